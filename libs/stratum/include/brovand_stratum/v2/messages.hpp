#pragma once
// Stratum V2 mining-protocol messages: the type codes of everything the
// client writes or reads, the payload encoders of the messages it writes,
// and the bounded trace of messages a connection keeps.
//
// Encoders of SetupConnection, the channel opens and the share submissions
// cannot fail (their texts are cut, not refused); SetCustomMiningJob fails on
// the encoder bounds of its variable fields.
//
// A work-selection connection also declares the Job Declaration side's
// custom job to the pool: once per distinct candidate, remembered as pending
// under its request id until the pool accepts it.

#include <brovand_stratum/v2/channel.hpp>
#include <brovand_stratum/v2/framing.hpp>

#include <brovand_common/runtime.hpp>

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brovand_stratum::v2::jd {
struct CustomJobCandidate;
}  // namespace brovand_stratum::v2::jd

namespace brovand_stratum::v2::messages {

using framing::Bytes;
using framing::U256;

inline constexpr std::uint8_t SETUP_CONNECTION = 0x00;
inline constexpr std::uint8_t SETUP_CONNECTION_SUCCESS = 0x01;
inline constexpr std::uint8_t SETUP_CONNECTION_ERROR = 0x02;
inline constexpr std::uint8_t CHANNEL_ENDPOINT_CHANGED = 0x03;
inline constexpr std::uint8_t RECONNECT = 0x04;
inline constexpr std::uint8_t OPEN_STANDARD_MINING_CHANNEL = 0x10;
inline constexpr std::uint8_t OPEN_STANDARD_MINING_CHANNEL_SUCCESS = 0x11;
inline constexpr std::uint8_t OPEN_MINING_CHANNEL_ERROR = 0x12;
inline constexpr std::uint8_t OPEN_EXTENDED_MINING_CHANNEL = 0x13;
inline constexpr std::uint8_t OPEN_EXTENDED_MINING_CHANNEL_SUCCESS = 0x14;
inline constexpr std::uint8_t NEW_MINING_JOB = 0x15;
inline constexpr std::uint8_t UPDATE_CHANNEL_ERROR = 0x17;
inline constexpr std::uint8_t CLOSE_CHANNEL = 0x18;
inline constexpr std::uint8_t SET_EXTRANONCE_PREFIX = 0x19;
inline constexpr std::uint8_t SUBMIT_SHARES_STANDARD = 0x1a;
inline constexpr std::uint8_t SUBMIT_SHARES_EXTENDED = 0x1b;
inline constexpr std::uint8_t SUBMIT_SHARES_SUCCESS = 0x1c;
inline constexpr std::uint8_t SUBMIT_SHARES_ERROR = 0x1d;
inline constexpr std::uint8_t NEW_EXTENDED_MINING_JOB = 0x1f;
inline constexpr std::uint8_t SET_NEW_PREV_HASH = 0x20;
inline constexpr std::uint8_t SET_TARGET = 0x21;
inline constexpr std::uint8_t SET_CUSTOM_MINING_JOB = 0x22;
inline constexpr std::uint8_t SET_CUSTOM_MINING_JOB_SUCCESS = 0x23;
inline constexpr std::uint8_t SET_CUSTOM_MINING_JOB_ERROR = 0x24;
inline constexpr std::uint8_t SET_GROUP_CHANNEL = 0x25;

// The message's name ("SetupConnection", ...), also its trace name; empty for
// a code the client neither writes nor reads.
[[nodiscard]] std::string_view message_name(std::uint8_t msg_type);

// SetupConnection flags.
inline constexpr std::uint32_t FLAGS_STANDARD = 5;        // standard jobs + version rolling
inline constexpr std::uint32_t FLAGS_WORK_SELECTION = 6;  // work selection + version rolling

// SetupConnection for the mining protocol, versions 2..2, the flags chosen by
// `work_selection`, our vendor texts and an empty device id.
[[nodiscard]] Bytes encode_setup_connection(std::string_view endpoint_host, std::uint16_t endpoint_port,
                                            bool work_selection);

// OpenStandardMiningChannel; the extended open is this plus min_extranonce_size 0.
[[nodiscard]] Bytes encode_open_standard_mining_channel(std::uint32_t request_id, std::string_view user_identity,
                                                        float nominal_hash_rate, const U256& max_target);
[[nodiscard]] Bytes encode_open_extended_mining_channel(std::uint32_t request_id, std::string_view user_identity,
                                                        float nominal_hash_rate, const U256& max_target);

struct ShareFields {
    std::uint32_t channel_id = 0;
    std::uint32_t sequence_number = 0;
    std::uint32_t job_id = 0;
    std::uint32_t nonce = 0;
    std::uint32_t ntime = 0;
    std::uint32_t version = 0;
};

// 24 bytes.
[[nodiscard]] Bytes encode_submit_shares_standard(const ShareFields& share);
// The six fields and the extranonce, cut to its first 32 bytes.
[[nodiscard]] Bytes encode_submit_shares_extended(const ShareFields& share, std::span<const std::uint8_t> extranonce);

struct SetCustomMiningJob {
    std::uint32_t channel_id = 0;
    std::uint32_t request_id = 0;
    Bytes mining_job_token;
    std::uint32_t version = 0;
    U256 prev_hash{};
    std::uint32_t min_ntime = 0;
    std::uint32_t nbits = 0;
    std::uint32_t coinbase_tx_version = 0;
    Bytes coinbase_prefix;
    std::uint32_t coinbase_tx_input_n_sequence = 0;
    Bytes coinbase_tx_outputs;
    std::uint32_t coinbase_tx_locktime = 0;
    std::vector<U256> merkle_path;
};

// Fails with the refusing encoders' texts ("B0_255 value too long",
// "B0_64K value too long", "SEQ0_255[U256] too long").
[[nodiscard]] std::expected<Bytes, std::string> encode_set_custom_mining_job(const SetCustomMiningJob& job);

// The configured rate in GH/s as hashes per second, in single precision.
[[nodiscard]] float nominal_hash_rate(float configured_ghs);

// ---- message trace --------------------------------------------------------

struct TraceRecord {
    std::string_view direction;  // "sent" or "recv"
    std::uint64_t time_ms = 0;   // since the Unix epoch; 0 before it
    std::string_view name;
    std::uint8_t msg_type = 0;
    std::uint32_t payload_len = 0;
    friend bool operator==(const TraceRecord&, const TraceRecord&) = default;
};

// The last TRACE_CAPACITY messages of a connection, oldest first.
class MessageTrace {
public:
    static constexpr std::size_t TRACE_CAPACITY = 200;

    // Records a message with the system clock's time; drops the oldest when full.
    void record_sent(std::uint8_t msg_type, std::uint32_t payload_len);
    void record_recv(std::uint8_t msg_type, std::uint32_t payload_len);
    void push(TraceRecord record);

    [[nodiscard]] const std::deque<TraceRecord>& records() const { return m_records; }
    [[nodiscard]] std::size_t count_sent_messages() const;
    [[nodiscard]] std::size_t count_received_messages() const;

private:
    std::deque<TraceRecord> m_records;
};

// ---- custom jobs ----------------------------------------------------------

// A custom job declared on this connection and not yet accepted: the
// candidate it was built from and the extranonce it is mined with
// (extranonce_size zero bytes).
struct PendingCustomJob {
    std::shared_ptr<const jd::CustomJobCandidate> candidate;
    Bytes extranonce;
};

// Declarations kept waiting for the pool's answer: a pool that never answers
// would otherwise hold every template declared for as long as the
// connection lasts.
inline constexpr std::size_t PENDING_CUSTOM_JOB_RECORDS = 16;

// What a declaration step did.
struct NothingToDeclare {
    friend bool operator==(const NothingToDeclare&, const NothingToDeclare&) = default;
};
struct Declared {
    std::uint32_t channel_id = 0;
    std::uint32_t request_id = 0;
    std::uint64_t template_id = 0;
    friend bool operator==(const Declared&, const Declared&) = default;
};
struct DeclareFailed {
    std::string text;
    friend bool operator==(const DeclareFailed&, const DeclareFailed&) = default;
};
using DeclareOutcome = std::variant<NothingToDeclare, Declared, DeclareFailed>;

// A SetCustomMiningJob ready to send (already stored as pending).
struct PreparedDeclaration {
    Declared declared;
    Bytes frame;
};

// Sends one plaintext frame through the connection's encrypted sender; the
// error is the sender's text.
using FrameSender = std::function<brovand_common::runtime::Task<std::expected<void, std::string>>(Bytes)>;

// ---- the connection's message state --------------------------------------

// What the builders of one mining connection read and update: identity and
// rate, endpoint, work-selection flag, channel status, the share sequence and
// custom-job request counters, and the trace. One per connection; a
// reconnect starts a new one.
class MiningMessages {
public:
    // The worker name and the configured rate in GH/s.
    MiningMessages(std::string user_identity, float configured_ghs);

    [[nodiscard]] const std::string& user_identity() const { return m_user_identity; }
    [[nodiscard]] float nominal_hash_rate() const { return m_nominal_hash_rate; }

    // Replaces any earlier endpoint.
    void set_endpoint(std::string host, std::uint16_t port);
    [[nodiscard]] const std::string& endpoint_host() const { return m_endpoint_host; }
    [[nodiscard]] std::uint16_t endpoint_port() const { return m_endpoint_port; }

    void set_work_selection(bool on) { m_work_selection = on; }
    [[nodiscard]] bool work_selection() const { return m_work_selection; }

    // The channel members the received messages update (status, prefix,
    // extranonce size, job tables, pending actions).
    [[nodiscard]] channel::ChannelState& channel() { return m_channel; }
    [[nodiscard]] const channel::ChannelState& channel() const { return m_channel; }
    [[nodiscard]] channel::ChannelStatus& channel_status() { return m_channel.status; }
    [[nodiscard]] const channel::ChannelStatus& channel_status() const { return m_channel.status; }

    // SetupConnection frame; records the trace and moves the status to setup-sent.
    [[nodiscard]] Bytes build_setup_connection();

    // Share frames: the sequence number advances first (the first share is 1),
    // shared by both forms.
    [[nodiscard]] Bytes build_submit_shares_standard(std::uint32_t channel_id, std::uint32_t job_id, std::uint32_t nonce,
                                                     std::uint32_t ntime, std::uint32_t version);
    [[nodiscard]] Bytes build_submit_shares_extended(std::uint32_t channel_id, std::uint32_t job_id, std::uint32_t nonce,
                                                     std::uint32_t ntime, std::uint32_t version,
                                                     std::span<const std::uint8_t> extranonce);

    // SetCustomMiningJob for `job` (its channel and request ids are filled
    // here): the request id and the frame. Errors: "SV2: cannot set custom job
    // before channel open", "SV2: custom jobs require work-selection mode", or
    // an encoder bound (the request counter has then advanced).
    [[nodiscard]] std::expected<std::pair<std::uint32_t, Bytes>, std::string> build_set_custom_mining_job(
        SetCustomMiningJob job);

    // The open channel's id, or "SV2: no channel open for custom job".
    [[nodiscard]] std::expected<std::uint32_t, std::string> custom_job_channel_id() const;

    // The first half of a declaration: NothingToDeclare without work
    // selection, an open channel or a candidate (null), or when `candidate`
    // repeats the last one declared here; DeclareFailed for an extranonce
    // size above 32 or a SetCustomMiningJob refusal; else the frame, with the
    // job stored as pending under its request id (replacing an earlier one;
    // the oldest pending one is dropped past PENDING_CUSTOM_JOB_RECORDS).
    [[nodiscard]] std::variant<NothingToDeclare, PreparedDeclaration, DeclareFailed> prepare_custom_job_declaration(
        const std::shared_ptr<const jd::CustomJobCandidate>& candidate);
    // The second half after a successful send: `candidate` becomes the last
    // one declared, so it is not declared again on this connection.
    void mark_custom_job_declared(const jd::CustomJobCandidate& candidate);

    // Takes the pending job declared under `request_id`, if any.
    [[nodiscard]] std::optional<PendingCustomJob> take_pending_custom_job(std::uint32_t request_id);
    [[nodiscard]] const std::map<std::uint32_t, PendingCustomJob>& pending_custom_jobs() const {
        return m_pending_custom_jobs;
    }

    [[nodiscard]] std::uint32_t share_sequence() const { return m_share_sequence; }
    [[nodiscard]] std::uint32_t custom_request_id() const { return m_custom_request_id; }
    [[nodiscard]] MessageTrace& trace() { return m_trace; }
    [[nodiscard]] const MessageTrace& trace() const { return m_trace; }

private:
    std::string m_user_identity;
    float m_nominal_hash_rate = 0.0F;
    std::string m_endpoint_host;
    std::uint16_t m_endpoint_port = 0;
    bool m_work_selection = false;
    channel::ChannelState m_channel;
    std::uint32_t m_share_sequence = 0;
    std::uint32_t m_custom_request_id = 0;
    MessageTrace m_trace;
    std::map<std::uint32_t, PendingCustomJob> m_pending_custom_jobs;

    // What makes a candidate the same job again: prev_hash, min_ntime, nbits
    // and its template id.
    struct DeclaredKey {
        U256 prev_hash{};
        std::uint32_t min_ntime = 0;
        std::uint32_t nbits = 0;
        std::uint64_t template_id = 0;
        friend bool operator==(const DeclaredKey&, const DeclaredKey&) = default;
    };
    [[nodiscard]] static DeclaredKey declared_key(const jd::CustomJobCandidate& candidate);
    std::optional<DeclaredKey> m_last_declared;
};

// Declares the current custom job on the mining channel: the two halves
// above around one send. A send error fails the step with the sender's text
// and keeps the last declared candidate, so the next step tries again.
[[nodiscard]] brovand_common::runtime::Task<DeclareOutcome> declare_custom_job(
    MiningMessages& client, std::shared_ptr<const jd::CustomJobCandidate> candidate, FrameSender send);

}  // namespace brovand_stratum::v2::messages
