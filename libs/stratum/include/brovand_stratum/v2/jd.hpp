#pragma once
// Job Declaration: the miner builds its own block templates. A template
// provider (usually the local Bitcoin node) hands out templates, a job
// declarator hands out mining-job tokens, and the supervisor probes both at
// an interval and publishes what it found as a JdRuntimeStatus, whose ready
// candidate a work-selection mining channel declares to the pool.
//
// This file holds the records the supervisor works from and publishes, the
// endpoint schemes and the six messages it exchanges with the two endpoints.
// Connections are in jd_connection.hpp.

#include <brovand_stratum/v2/framing.hpp>
#include <brovand_stratum/v2/jd_candidate.hpp>

#include <brovand_common/secret.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brovand_stratum::v2::jd {

using framing::Bytes;
using framing::U256;

inline constexpr std::string_view LOG_TARGET = "brovand_stratum::v2::jd";

// Template Distribution and Job Declaration message types.
inline constexpr std::uint8_t COINBASE_OUTPUT_CONSTRAINTS = 0x70;
inline constexpr std::uint8_t NEW_TEMPLATE = 0x71;
inline constexpr std::uint8_t SET_NEW_PREV_HASH = 0x72;
inline constexpr std::uint8_t ALLOCATE_MINING_JOB_TOKEN = 0x50;
inline constexpr std::uint8_t ALLOCATE_MINING_JOB_TOKEN_SUCCESS = 0x51;
inline constexpr std::uint8_t ALLOCATE_MINING_JOB_TOKEN_ERROR = 0x59;

// SetupConnection protocol numbers of the two endpoints.
inline constexpr std::uint8_t PROTOCOL_JOB_DECLARATION = 1;
inline constexpr std::uint8_t PROTOCOL_TEMPLATE_DISTRIBUTION = 2;

// Our user identifier when no coinbase output address is configured; also the
// device id of our SetupConnection.
inline constexpr std::string_view DEFAULT_USER_IDENTIFIER = "brovaos-jdc";
// The only token request a probe makes.
inline constexpr std::uint32_t TOKEN_REQUEST_ID = 1;

enum class JdMode : std::uint8_t { CoinbaseOnly, FullTemplate };

// "CoinbaseOnly", "FullTemplate".
[[nodiscard]] std::string_view to_string(JdMode mode);

struct JdSettings {
    std::string bitcoind_rpc_url;
    std::string bitcoind_rpc_user;
    // Secrets of the operator's node: never logged.
    brovand_common::SecretString bitcoind_rpc_password;
    brovand_common::SecretString bitcoind_rpc_cookie;
    std::string template_provider_url;
    std::string job_declarator_url;
    std::string coinbase_output_address;
    std::uint32_t template_refresh_interval_s = 30;
    std::uint32_t coinbase_output_max_additional_size = 512;
    std::uint16_t coinbase_output_max_additional_sigops = 0;
    bool enabled = false;
    JdMode mode = JdMode::CoinbaseOnly;
    bool fallback_to_pool_templates = true;
    // True in FullTemplate mode whatever was configured.
    bool declare_tx_data = false;

    friend bool operator==(const JdSettings&, const JdSettings&) = default;
};

// Created once per daemon run and moved into the supervisor.
class JobDeclarationClient {
public:
    // Logs the configuration (URLs redacted).
    explicit JobDeclarationClient(JdSettings settings);

    [[nodiscard]] const JdSettings& settings() const { return m_settings; }

private:
    JdSettings m_settings;
};

// What the supervisor publishes after every probe; the API, the router and
// the mining session read its latest value.
struct JdRuntimeStatus {
    std::optional<std::uint64_t> last_template_age_s;
    std::optional<std::uint64_t> current_template_id;
    std::optional<std::uint64_t> coinbase_value_remaining_sats;
    std::optional<std::uint64_t> custom_job_last_template_id;
    std::optional<std::uint64_t> last_connection_attempt_s;
    std::optional<std::uint64_t> last_update_s;
    std::optional<std::uint32_t> current_tx_count;
    std::optional<std::uint32_t> coinbase_output_count;
    std::optional<std::uint32_t> last_declared_job_id;
    std::optional<std::uint32_t> custom_job_last_request_id;
    // Set exactly when custom_job_candidate_ready; shared, since every
    // reader of the channel copies the status.
    std::shared_ptr<const CustomJobCandidate> candidate;
    std::uint64_t templates_constructed = 0;
    std::string runtime_state;
    // Shown to operators: credentials in them are removed.
    std::string bitcoind_rpc_url;
    std::string template_provider_url;
    std::string job_declarator_url;
    std::optional<std::string> last_error;
    bool enabled = false;
    bool configured = false;
    bool protocol_ready = true;
    bool connected = false;
    bool template_provider_connected = false;
    bool job_declarator_connected = false;
    bool mining_job_token_available = false;
    bool template_prev_hash_ready = false;
    bool custom_job_candidate_ready = false;
    bool full_template = false;

    // The candidate to declare: set only while it is ready.
    [[nodiscard]] std::shared_ptr<const CustomJobCandidate> ready_candidate() const {
        return custom_job_candidate_ready ? candidate : nullptr;
    }

    // The record before any probe; both time stamps `now_s` (wall-clock
    // seconds since 1970).
    [[nodiscard]] static JdRuntimeStatus from_settings(const JdSettings& settings, std::uint64_t now_s);
};

// "tp+tcp" 8442, "jd+tcp" 8443, "tcp", "sv2", "sv2+tcp", "stratum2+tcp"
// 34255; nothing for any other text (compared case-sensitively).
[[nodiscard]] std::optional<std::uint16_t> default_port_for_scheme(std::string_view scheme);

// A whole frame: extension type 0, `msg_type`, the payload. Panics at 2^24
// bytes or more (none of our messages comes near).
[[nodiscard]] Bytes encode_frame(std::uint8_t msg_type, std::span<const std::uint8_t> payload);

// A cursor over one received payload: the frame reader plus STR0_255.
// Errors: "SV2 buffer offset overflow", "SV2 buffer too short: need {} bytes
// at {}, have {}", "invalid SV2 bool value {}", "STR0_255 is not valid UTF-8".
class JdPayloadReader : public framing::Reader {
public:
    using framing::Reader::Reader;

    [[nodiscard]] Result<std::string> read_str0_255();
    // Checked item by item, so a short path reports the first missing
    // 32-byte element.
    [[nodiscard]] Result<std::vector<U256>> read_seq0_255_u256();

    [[nodiscard]] std::size_t position() const { return offset(); }
};

// ---- messages --------------------------------------------------------------

// 6 bytes: max additional size U32, max additional sigops U16.
[[nodiscard]] Bytes encode_coinbase_output_constraints(std::uint32_t max_additional_size,
                                                       std::uint16_t max_additional_sigops);

struct NewTemplate {
    std::uint64_t template_id = 0;
    bool future_template = false;
    std::uint32_t version = 0;
    std::uint32_t coinbase_tx_version = 0;
    Bytes coinbase_prefix;
    std::uint32_t coinbase_tx_input_sequence = 0;
    std::uint64_t coinbase_tx_value_remaining = 0;
    std::uint32_t coinbase_tx_outputs_count = 0;
    Bytes coinbase_tx_outputs;
    std::uint32_t coinbase_tx_locktime = 0;
    std::vector<U256> merkle_path;
    friend bool operator==(const NewTemplate&, const NewTemplate&) = default;
};
[[nodiscard]] std::expected<NewTemplate, std::string> parse_new_template(std::span<const std::uint8_t> payload);
[[nodiscard]] std::expected<Bytes, std::string> encode_new_template(const NewTemplate& m);

struct SetNewPrevHash {
    std::uint64_t template_id = 0;
    U256 prev_hash{};
    std::uint32_t header_timestamp = 0;
    std::uint32_t n_bits = 0;
    U256 target{};
    friend bool operator==(const SetNewPrevHash&, const SetNewPrevHash&) = default;
};
[[nodiscard]] std::expected<SetNewPrevHash, std::string> parse_set_new_prev_hash(std::span<const std::uint8_t> payload);
[[nodiscard]] Bytes encode_set_new_prev_hash(const SetNewPrevHash& m);

// user_identifier = the trimmed coinbase output address, or "brovaos-jdc"
// when that is empty; request id 1. Fails with "STR0_255 value too long".
[[nodiscard]] std::expected<Bytes, std::string> encode_allocate_mining_job_token(std::string_view coinbase_output_address);

struct AllocateMiningJobToken {
    std::string user_identifier;
    std::uint32_t request_id = 0;
};
[[nodiscard]] std::expected<AllocateMiningJobToken, std::string> parse_allocate_mining_job_token(
    std::span<const std::uint8_t> payload);

struct AllocateMiningJobTokenSuccess {
    std::uint32_t request_id = 0;
    Bytes mining_job_token;
    Bytes coinbase_outputs;
    friend bool operator==(const AllocateMiningJobTokenSuccess&, const AllocateMiningJobTokenSuccess&) = default;
};
[[nodiscard]] std::expected<AllocateMiningJobTokenSuccess, std::string> parse_allocate_mining_job_token_success(
    std::span<const std::uint8_t> payload);
[[nodiscard]] std::expected<Bytes, std::string> encode_allocate_mining_job_token_success(
    const AllocateMiningJobTokenSuccess& m);

struct AllocateMiningJobTokenError {
    std::uint32_t request_id = 0;
    std::string error_code;
};
[[nodiscard]] std::expected<AllocateMiningJobTokenError, std::string> parse_allocate_mining_job_token_error(
    std::span<const std::uint8_t> payload);
[[nodiscard]] std::expected<Bytes, std::string> encode_allocate_mining_job_token_error(
    const AllocateMiningJobTokenError& m);

// ---- candidate -------------------------------------------------------------

// Bitcoin's CompactSize: 1 byte below 253, else 0xFD/0xFE/0xFF and 2/4/8 bytes.
void write_compact_size(Bytes& out, std::uint64_t n);

// The custom job of one probe: the template's fields, the previous hash, the
// token, and the coinbase outputs (the declarator's, the first one paid the
// template's remaining value, then the template's) under one count. Errors:
// "template_provider: NewTemplate and SetNewPrevHash template IDs differ",
// "truncated CompactSize u16|u32|u64", "JDS coinbase output is too short for
// value allocation", "coinbase output count overflow", "SetCustomMiningJob
// coinbase_tx_outputs exceeds B0_64K".
[[nodiscard]] std::expected<CustomJobCandidate, std::string> assemble_candidate(
    const NewTemplate& tmpl, const SetNewPrevHash& prev, const AllocateMiningJobTokenSuccess& token);

}  // namespace brovand_stratum::v2::jd
