#pragma once
// The receive side of one Stratum V2 mining connection.
//
// The session hands every decrypted frame, in arrival order, to
// handle_message. The handler never sends, waits or fails: it updates the
// channel state, appends ChannelActions to the pending list and traces the
// message. After each batch of frames the session takes the whole pending
// list and acts on it in order.
//
// Byte orders: the pool's 256-bit targets arrive little-endian and are
// reversed before their difficulty is taken; previous-block hashes and
// merkle roots stay as received (header order).

#include <brovand_stratum/v2/framing.hpp>
#include <brovand_stratum/v2/job_tables.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace brovand_stratum::v2::messages {
class MessageTrace;
class MiningMessages;
}  // namespace brovand_stratum::v2::messages

namespace brovand_stratum::v2::channel {

// Where one mining connection's channel stands: set up, opened, confirmed by
// the pool (with its channel id) or failed (with the reason). The message
// builders and the session move it before the channel opens; the handler
// here sets Open and Failed.
struct ChannelStatus {
    enum class Kind : std::uint8_t { Disconnected, SetupSent, OpenSent, Open, Failed };
    Kind kind = Kind::Disconnected;
    std::uint32_t channel_id = 0;  // Open only
    std::string reason;            // Failed only

    [[nodiscard]] static ChannelStatus setup_sent() { return {Kind::SetupSent, 0, {}}; }
    [[nodiscard]] static ChannelStatus open_sent() { return {Kind::OpenSent, 0, {}}; }
    [[nodiscard]] static ChannelStatus open(std::uint32_t id) { return {Kind::Open, id, {}}; }
    [[nodiscard]] static ChannelStatus failed(std::string why) { return {Kind::Failed, 0, std::move(why)}; }
    [[nodiscard]] bool is_open() const { return kind == Kind::Open; }
    // The channel id while Open.
    [[nodiscard]] std::optional<std::uint32_t> open_channel_id() const {
        return is_open() ? std::optional<std::uint32_t>(channel_id) : std::nullopt;
    }
    friend bool operator==(const ChannelStatus&, const ChannelStatus&) = default;
};

// ---- actions, in the order of the variant ---------------------------------

// A standard-channel job ready to mine. prev_hash is header order.
struct StandardJob {
    std::uint32_t job_id = 0;
    std::uint32_t version = 0;
    U256 prev_hash{};
    U256 merkle_root{};
    std::uint32_t nbits = 0;
    std::uint32_t ntime = 0;
    bool clean_jobs = true;
    friend bool operator==(const StandardJob&, const StandardJob&) = default;
};

// An extended-channel job ready to mine (the coinbase is completed by the
// adapter). prev_hash is header order.
struct ExtendedJob {
    std::vector<U256> merkle_path;
    Bytes coinbase_tx_prefix;
    Bytes coinbase_tx_suffix;
    std::uint32_t job_id = 0;
    std::uint32_t version = 0;
    U256 prev_hash{};
    std::uint32_t nbits = 0;
    std::uint32_t ntime = 0;
    bool version_rolling_allowed = false;
    bool clean_jobs = true;
    friend bool operator==(const ExtendedJob&, const ExtendedJob&) = default;
};

// The approximate difficulty of the pool's new share target.
struct TargetChanged {
    double difficulty = 0.0;
    friend bool operator==(const TargetChanged&, const TargetChanged&) = default;
};

struct SharesAccepted {
    std::uint64_t new_shares_sum = 0;
    std::uint32_t job_id = 0;  // always 0
    std::uint32_t last_sequence_number = 0;
    std::uint32_t new_submits_accepted_count = 0;
    friend bool operator==(const SharesAccepted&, const SharesAccepted&) = default;
};

struct ShareRejected {
    std::string reason;
    std::uint32_t job_id = 0;  // always 0
    friend bool operator==(const ShareRejected&, const ShareRejected&) = default;
};

struct SetupAccepted {
    friend bool operator==(const SetupAccepted&, const SetupAccepted&) = default;
};

// The same reason is held by the Failed status.
struct ChannelFailed {
    std::string reason;
    friend bool operator==(const ChannelFailed&, const ChannelFailed&) = default;
};

struct Reconnect {
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const Reconnect&, const Reconnect&) = default;
};

struct CustomJobAccepted {
    std::uint32_t channel_id = 0;
    std::uint32_t request_id = 0;
    std::uint32_t job_id = 0;
    friend bool operator==(const CustomJobAccepted&, const CustomJobAccepted&) = default;
};

struct CustomJobRejected {
    std::string reason;
    std::uint32_t channel_id = 0;
    std::uint32_t request_id = 0;
    friend bool operator==(const CustomJobRejected&, const CustomJobRejected&) = default;
};

struct GroupChannel {
    std::vector<std::uint32_t> channel_ids;
    std::uint32_t group_channel_id = 0;
    friend bool operator==(const GroupChannel&, const GroupChannel&) = default;
};

struct ExtranoncePrefix {
    Bytes prefix;
    std::uint32_t channel_id = 0;
    friend bool operator==(const ExtranoncePrefix&, const ExtranoncePrefix&) = default;
};

using ChannelAction = std::variant<StandardJob, ExtendedJob, TargetChanged, SharesAccepted, ShareRejected,
                                   SetupAccepted, ChannelFailed, Reconnect, CustomJobAccepted, CustomJobRejected,
                                   GroupChannel, ExtranoncePrefix>;

// ---- the channel's state --------------------------------------------------

// The channel members of one connection's client record. A reconnect starts
// a new one: no channel, empty tables, no previous-block hash.
struct ChannelState {
    ChannelStatus status;
    std::optional<std::uint32_t> group_channel_id;
    // At most 32 bytes.
    Bytes extranonce_prefix;
    // Extranonce bytes the miner controls (extended channels); 0 otherwise.
    std::uint16_t extranonce_size = 0;
    std::optional<CurrentPrevHash> prev_hash;
    StandardJobTable standard_jobs;
    ExtendedJobTable extended_jobs;
    // Appended by the handler, taken whole by the session.
    std::vector<ChannelAction> pending_actions;

    // The pending actions in arrival order; leaves the list empty.
    [[nodiscard]] std::vector<ChannelAction> take_pending_actions() { return std::exchange(pending_actions, {}); }

    // A message for this channel id is for our channel.
    [[nodiscard]] bool is_our_channel(std::uint32_t channel_id) const {
        return status.is_open() && status.channel_id == channel_id;
    }
    // ... or for the group our channel is in.
    [[nodiscard]] bool is_our_channel_or_group(std::uint32_t channel_id) const {
        return is_our_channel(channel_id) || (group_channel_id && *group_channel_id == channel_id);
    }
};

// Handles one frame received from the pool (extension type, message type and
// payload) against the connection's client record: its channel state and
// message trace. Never fails.
void handle_message(messages::MiningMessages& client, framing::Sv2Frame frame);
// The same on the two parts directly.
void handle_message(ChannelState& state, messages::MessageTrace& trace, std::uint16_t extension_type,
                    std::uint8_t msg_type, std::span<const std::uint8_t> payload);

// An SV2 STR0_255 at `offset`: the text (invalid UTF-8 replaced by U+FFFD)
// and the bytes consumed, or "decode_str: offset {} past end (len={})",
// "decode_str: need {} bytes for string, have {}".
struct DecodedStr {
    std::string text;
    std::size_t consumed = 0;
};
[[nodiscard]] std::expected<DecodedStr, std::string> decode_str(std::span<const std::uint8_t> payload,
                                                                std::size_t offset);

// Records in the trace whose direction is "sent", respectively "recv".
[[nodiscard]] std::size_t count_sent_messages(const messages::MessageTrace& trace);
[[nodiscard]] std::size_t count_received_messages(const messages::MessageTrace& trace);

}  // namespace brovand_stratum::v2::channel
