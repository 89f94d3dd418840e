#pragma once
// The records that cross between the pool clients and the rest of the daemon:
// found shares (share queue), pool events (status queue) and the status
// snapshots those events carry. Plain data; jobs travel as work::StratumJob.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace brovand_common::json {
class Writer;
}

namespace brovand_stratum {

// One found share, moved from the work dispatcher to the pool client.
struct ShareSubmission {
    // The difficulty the share's hash proves, when the dispatcher checked it.
    std::optional<double> achieved_difficulty;
    // Filled by the dispatcher; the pool clients carry it unread.
    std::string worker;
    std::string job_id;
    std::string extranonce2;  // hex, as mining.submit carries it
    std::string ntime;        // hex
    std::string nonce;        // hex
    // Rolled version bits in hex, only for shares found with version rolling.
    std::optional<std::string> version_bits;
    // Full block version; the V2 session submits it (0 when absent).
    std::optional<std::uint32_t> version;

    friend bool operator==(const ShareSubmission&, const ShareSubmission&) = default;
};

enum class PoolConnectionState : std::uint8_t {
    Disconnected = 0,
    Connecting = 1,
    Authorized = 2,
    Alive = 3,
    Donating = 4,
    AuthFailed = 5,
};

// "Disconnected", "Connecting", ...
[[nodiscard]] std::string_view pool_connection_state_name(PoolConnectionState state);

struct PoolFailoverStatus {
    bool enabled = false;
    bool smart_failover_enabled = false;
    std::uint32_t configured_pool_count = 0;
    std::uint32_t active_pool_index = 0;
    std::uint32_t active_pool_priority = 0;
    std::string active_pool_url;
    // The worker the active pool is mined under (each pool has its own).
    // Not part of the JSON form, which predates it.
    std::string active_pool_worker;
    std::uint32_t consecutive_failures = 0;
    std::uint64_t switch_count = 0;
    std::optional<std::string> last_switch_reason;
    std::optional<std::string> last_failure_reason;
    std::optional<std::uint32_t> last_failure_pool_index;
    std::optional<std::uint32_t> last_failure_pool_priority;
    bool stale_jobs_flushed_on_switch = false;
    std::uint64_t pending_submit_correlations_cleared = 0;
    std::uint64_t shares_unresolved = 0;
    std::uint64_t pending_submit_dropped = 0;
    bool pending_share_preserved = false;
    std::uint64_t backoff_ms = 0;
    std::string event;
    std::string telemetry_source;

    friend bool operator==(const PoolFailoverStatus&, const PoolFailoverStatus&) = default;
};

struct HashrateSplitStatus {
    bool enabled = false;
    bool active = false;
    std::string active_route;
    std::uint32_t active_pool_index = 0;
    std::uint32_t active_pool_priority = 0;
    std::uint16_t primary_bps = 0;
    std::uint16_t secondary_bps = 0;
    std::uint64_t cycle_duration_s = 0;
    std::uint64_t cycle_remaining_s = 0;
    std::uint64_t switch_count = 0;
    std::uint64_t secondary_shares = 0;
    std::string telemetry_source;
    // The pool the route in force connects to; empty while no split route is
    // active (disabled, or a donation window holds the connection).
    std::string active_pool_url;
    std::string active_pool_worker;

    friend bool operator==(const HashrateSplitStatus&, const HashrateSplitStatus&) = default;
};

struct Sv2SessionStats {
    std::string cipher_suite;
    std::uint64_t handshake_latency_ms = 0;
    std::string pool_pubkey_fingerprint;
    std::uint64_t certificate_valid_from = 0;
    std::uint64_t certificate_not_after = 0;
    std::optional<std::uint32_t> channel_id;
    std::uint64_t noise_nonce_tx = 0;
    std::uint64_t noise_nonce_rx = 0;
    std::uint64_t bytes_encrypted = 0;
    std::uint64_t bytes_decrypted = 0;
    std::uint64_t messages_sent = 0;
    std::uint64_t messages_received = 0;

    friend bool operator==(const Sv2SessionStats&, const Sv2SessionStats&) = default;
};

// Status-queue message. The variant index is the event's tag.
struct StratumEvent {
    struct StateChanged {
        PoolConnectionState state = PoolConnectionState::Disconnected;
        friend bool operator==(const StateChanged&, const StateChanged&) = default;
    };
    struct DifficultyChanged {
        double difficulty = 0.0;
        friend bool operator==(const DifficultyChanged&, const DifficultyChanged&) = default;
    };
    struct ShareAccepted {
        std::string job_id;
        double pool_target_difficulty = 0.0;
        std::optional<ShareSubmission> share;
        friend bool operator==(const ShareAccepted&, const ShareAccepted&) = default;
    };
    struct ShareRejected {
        std::string job_id;
        std::int64_t error_code = 0;
        std::string error;
        std::optional<ShareSubmission> share;
        friend bool operator==(const ShareRejected&, const ShareRejected&) = default;
    };
    struct PoolMessage {
        std::string message;
        friend bool operator==(const PoolMessage&, const PoolMessage&) = default;
    };
    struct ReconnectRequested {
        std::string host;
        std::uint16_t port = 0;
        std::uint32_t wait_s = 0;
        friend bool operator==(const ReconnectRequested&, const ReconnectRequested&) = default;
    };
    struct PoolFailover {
        PoolFailoverStatus status;
        friend bool operator==(const PoolFailover&, const PoolFailover&) = default;
    };
    struct HashrateSplit {
        HashrateSplitStatus status;
        friend bool operator==(const HashrateSplit&, const HashrateSplit&) = default;
    };
    struct Latency {
        std::uint64_t latency_ms = 0;
        friend bool operator==(const Latency&, const Latency&) = default;
    };
    struct Donation {
        bool donating = false;
        float percent = 0.0F;
        std::uint32_t pool_index = 0;
        std::string active_url;
        std::string active_worker;
        std::uint64_t remaining_s = 0;
        friend bool operator==(const Donation&, const Donation&) = default;
    };
    struct AutoFallback {
        bool active = false;
        std::string reason;
        std::uint64_t retry_after_s = 0;
        friend bool operator==(const AutoFallback&, const AutoFallback&) = default;
    };
    struct LocalAccounting {
        std::uint32_t accepted = 0;
        std::uint32_t total = 0;
        double acceptance_pct = 0.0;
        friend bool operator==(const LocalAccounting&, const LocalAccounting&) = default;
    };
    struct Sv2Session {
        Sv2SessionStats stats;
        friend bool operator==(const Sv2Session&, const Sv2Session&) = default;
    };
    struct JdCustomJobDeclared {
        std::uint32_t channel_id = 0;
        std::uint32_t request_id = 0;
        std::uint64_t template_id = 0;
        friend bool operator==(const JdCustomJobDeclared&, const JdCustomJobDeclared&) = default;
    };
    struct JdCustomJobAccepted {
        std::uint32_t channel_id = 0;
        std::uint32_t request_id = 0;
        std::uint64_t template_id = 0;
        std::uint32_t job_id = 0;
        friend bool operator==(const JdCustomJobAccepted&, const JdCustomJobAccepted&) = default;
    };
    struct JdCustomJobRejected {
        std::uint32_t channel_id = 0;
        std::uint32_t request_id = 0;
        std::uint64_t template_id = 0;
        std::string reason;
        friend bool operator==(const JdCustomJobRejected&, const JdCustomJobRejected&) = default;
    };

    using Kind = std::variant<StateChanged, DifficultyChanged, ShareAccepted, ShareRejected, PoolMessage,
                              ReconnectRequested, PoolFailover, HashrateSplit, Latency, Donation, AutoFallback,
                              LocalAccounting, Sv2Session, JdCustomJobDeclared, JdCustomJobAccepted,
                              JdCustomJobRejected>;

    Kind kind;

    template <class T>
    StratumEvent(T value)  // NOLINT: implicit from each variant
        requires std::is_constructible_v<Kind, T&&>
        : kind(std::move(value)) {}

    [[nodiscard]] std::size_t tag() const { return kind.index(); }
    template <class T>
    [[nodiscard]] const T* get_if() const {
        return std::get_if<T>(&kind);
    }

    friend bool operator==(const StratumEvent&, const StratumEvent&) = default;
};

// JSON objects with the members in declaration order; absent optionals as null.
void write_json(brovand_common::json::Writer& w, const PoolFailoverStatus& status);
void write_json(brovand_common::json::Writer& w, const HashrateSplitStatus& status);
void write_json(brovand_common::json::Writer& w, const Sv2SessionStats& stats);

// Display form of a pool or endpoint URL: trimmed, and with any user name and
// password before the host removed; scheme, host, port and path remain.
[[nodiscard]] std::string redact_url(std::string_view url);

}  // namespace brovand_stratum
