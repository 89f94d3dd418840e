#pragma once
// The Stratum V1 client record and its pool session.
//
// One record holds what outlives a single connection: the configuration copy,
// the negotiated pool state, the queue ends, the share path's buffers, the
// acceptance window, the failover, donation and split state and the shared
// status. The run loop owns it and lends it to one session at a time; the
// session (handshake, then the running phase) never reconnects by itself and
// tells the loop how it ended.

#include <brovand_stratum/acceptance_tracker.hpp>
#include <brovand_stratum/events.hpp>
#include <brovand_stratum/pool_failover.hpp>
#include <brovand_stratum/router_config.hpp>
#include <brovand_stratum/v1/connection.hpp>
#include <brovand_stratum/v1/errors.hpp>
#include <brovand_stratum/v1/messages.hpp>
#include <brovand_stratum/v1/share_results.hpp>
#include <brovand_stratum/v1/shared_pool_status.hpp>
#include <brovand_stratum/work.hpp>

#include <brovand_common/clock.hpp>
#include <brovand_common/log_budget.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/secret.hpp>
#include <brovand_common/sync/mpsc.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace brovand_stratum::v1::client {

using connection::ConnectionError;
using connection::StratumConnection;
using connection::StratumV1Error;

inline constexpr std::chrono::seconds HANDSHAKE_TIMEOUT{30};
inline constexpr std::chrono::seconds SESSION_CHECK_INTERVAL{15};
inline constexpr std::uint32_t MAX_EXTRANONCE2_SIZE = 8;
inline constexpr std::size_t MAX_OPERATOR_MESSAGE_BYTES = 1024;

// Share path bounds.
inline constexpr std::uint32_t NTIME_DRIFT_WINDOW_SECS = 7200;
inline constexpr std::size_t DUPLICATE_FILTER_JOBS = 3;
inline constexpr std::size_t DUPLICATE_KEYS_PER_JOB = 100000;
inline constexpr std::size_t MAX_PENDING_SUBMITS = 256;
inline constexpr std::size_t PENDING_SUBMITS_RESERVE = 64;
// The first mining.submit of a client has id FIRST_SUBMIT_ID_BASE + 1.
inline constexpr std::uint64_t FIRST_SUBMIT_ID_BASE = 10;

// The pool of one session.
struct PoolTarget {
    std::string url;
    std::string worker;
    brovand_common::SecretString password;
    friend bool operator==(const PoolTarget&, const PoolTarget&) = default;
};

// How a session ended when it did not fail.
struct SessionEnd {
    struct ShareChannelClosed {
        friend bool operator==(const ShareChannelClosed&, const ShareChannelClosed&) = default;
    };
    struct DonationPhaseElapsed {
        friend bool operator==(const DonationPhaseElapsed&, const DonationPhaseElapsed&) = default;
    };
    struct SplitSliceElapsed {
        friend bool operator==(const SplitSliceElapsed&, const SplitSliceElapsed&) = default;
    };
    struct FallbackWindowElapsed {
        friend bool operator==(const FallbackWindowElapsed&, const FallbackWindowElapsed&) = default;
    };
    // The pool sent client.reconnect. `host` and `port` are where to go: the
    // pool's target when it lies in the configured pool's domain, else the
    // configured pool's own host and port (see reconnect_target_allowed).
    struct Reconnect {
        std::string host;
        std::uint16_t port = 0;
        std::uint32_t wait_seconds = 0;
        friend bool operator==(const Reconnect&, const Reconnect&) = default;
    };

    using Kind = std::variant<ShareChannelClosed, DonationPhaseElapsed, SplitSliceElapsed, FallbackWindowElapsed,
                              Reconnect>;
    Kind kind;

    template <class T>
    SessionEnd(T value)  // NOLINT: implicit from each variant
        requires std::is_constructible_v<Kind, T&&>
        : kind(std::move(value)) {}

    template <class T>
    [[nodiscard]] const T* get_if() const {
        return std::get_if<T>(&kind);
    }
    // "ShareChannelClosed", "Reconnect { host: \"h\", port: 3333, wait_seconds: 0 }", ...
    [[nodiscard]] std::string debug() const;

    friend bool operator==(const SessionEnd&, const SessionEnd&) = default;
};

using SessionResult = std::expected<SessionEnd, StratumV1Error>;

// Inputs of one session besides the connection and the client.
struct SessionParams {
    PoolTarget target;
    bool donation_connection = false;
    // 0 primary, 1 and 2 the failover pools.
    std::uint32_t target_index = 0;
    // Zero: no phase timer.
    brovand_common::clock::Duration phase_time_left{};
    // Zero: no split timer.
    brovand_common::clock::Duration split_time_left{};
    // Absent: no fallback timer; zero: due at once.
    std::optional<brovand_common::clock::Duration> fallback_time_left;
};

// One job's remembered share keys.
struct RecentShareKeys {
    std::string job_id;
    std::unordered_set<std::string> keys;
};

// Whether a session-ending reconnect to `target_host` may be followed from a
// session on `configured_host`: the same host (any case), a subdomain of it,
// or a host with the same registrable domain (public suffix plus one label,
// by the Public Suffix List), so "eu.mypool.co.uk" is followed from
// "mypool.co.uk" and "attacker.co.uk" is not. An IP literal admits only
// itself.
[[nodiscard]] bool reconnect_target_allowed(std::string_view configured_host, std::string_view target_host);

// Why the failover state machine is told about a failure.
enum class FailoverTrigger : std::uint8_t { TooManyRejections, PoolInactivity };

// The Stratum V1 client. Fields are grouped by the part of the client that
// owns them; each part keeps to its own group.
class StratumV1Client {
public:
    using JobSender = brovand_common::sync::mpsc::Sender<work::StratumJob>;
    using ShareReceiver = brovand_common::sync::mpsc::Receiver<ShareSubmission>;
    using StatusSender = brovand_common::sync::mpsc::Sender<StratumEvent>;

    // The base record: configuration copy, queue ends, a fresh shared status
    // and the session and share-path state at their starting values. The run
    // loop's own state is set by create(). `clock` outlives the client.
    StratumV1Client(router::StratumRouterConfig config, brovand_common::clock::Clock& clock, JobSender job_tx,
                    ShareReceiver share_rx, StatusSender status_tx);

    // ---- Construction with the failover, donation and split state
    // (defined with the run loop's routines).
    [[nodiscard]] static StratumV1Client create(router::StratumRouterConfig config,
                                                brovand_common::clock::Clock& clock, JobSender job_tx,
                                                ShareReceiver share_rx, StatusSender status_tx);

    // ---- Session (handshake and running phase)

    // One session on an open connection; the connection is closed on return.
    // Unanswered pending submits stay in the client.
    [[nodiscard]] brovand_common::runtime::Task<SessionResult> run_session(StratumConnection connection,
                                                                           SessionParams params);

    // Waits for room on the status queue; a closed queue drops the event with
    // the WARN "Status channel closed".
    [[nodiscard]] brovand_common::runtime::Task<void> send_status(StratumEvent event);

    // ---- Job intake

    // Builds a job from a notify and sends it on the job queue. Never fails;
    // false when no job could be built from it (it is logged and skipped).
    [[nodiscard]] brovand_common::runtime::Task<bool> handle_notify(messages::ServerMessage message);
    // Re-sends the current job with the session's present parameters.
    [[nodiscard]] brovand_common::runtime::Task<void> refresh_current_job(std::string reason, bool clean_jobs);

    // ---- Share submission

    enum class SubmitOutcome : std::uint8_t { Submitted, Dropped };
    // Filters and submits the held share.
    [[nodiscard]] brovand_common::runtime::Task<std::expected<SubmitOutcome, ConnectionError>> submit_held_share(
        StratumConnection& connection, const PoolTarget& target, bool donation_connection,
        std::uint32_t target_index);

    // ---- Failover, donation and split routines used by the session
    // (defined with the run loop's routines).
    [[nodiscard]] brovand_common::runtime::Task<void> publish_pool_switch(std::string event,
                                                                          std::uint32_t consecutive_failures,
                                                                          std::uint64_t backoff_ms);
    [[nodiscard]] brovand_common::runtime::Task<void> publish_split_route(bool donation_override);
    void observe_failover(FailoverTrigger trigger);
    static void log_dropped_share(std::string_view phase, std::uint64_t dropped, const ShareSubmission& share);
    static void log_dropped_share_summary(std::string_view phase, std::uint64_t dropped);

    // ---- Configuration, clock and queue ends
    router::StratumRouterConfig config;
    brovand_common::clock::Clock* clock;
    JobSender job_tx;
    ShareReceiver share_rx;
    StatusSender status_tx;
    SharedPoolStatusHandle status;

    // ---- Negotiated pool state (session, job intake)
    std::vector<std::uint8_t> extranonce1;
    std::uint32_t extranonce2_size = 0;
    std::uint32_t version_mask = 0;
    double difficulty = 1.0;
    bool job_delivered = false;
    std::optional<work::StratumJob> current_job;
    // A pool can send malformed jobs as fast as it likes: their warning goes
    // out once a minute with the count held back.
    std::shared_ptr<brovand_common::log::LineBudget> malformed_job_log =
        std::make_shared<brovand_common::log::LineBudget>(std::chrono::minutes(1));

    // ---- Share path
    std::optional<ShareSubmission> held_share;
    std::uint64_t last_request_id = FIRST_SUBMIT_ID_BASE;
    std::deque<RecentShareKeys> recent_share_keys;
    std::deque<PendingSubmit> pending_submits;
    std::uint64_t dropped_pending_total = 0;
    std::uint64_t donation_shares_submitted = 0;
    std::uint64_t split_second_pool_shares = 0;
    // Pending-submit records cleared at session ends.
    std::uint64_t pending_cleared_total = 0;
    acceptance_tracker::AcceptanceTracker acceptance;

    // ---- Failover, donation and split state (read by the session and the
    // share path; kept by the run loop)
    std::uint32_t active_pool_index = 0;
    DonationPhase donation_phase = DonationPhase::Disabled;
    std::uint32_t donation_pool_index = 0;
    bool split_active = false;

    // ---- Run loop, failover, donation and split (client_run.cpp,
    // client_routing.cpp)
    using Duration = brovand_common::clock::Duration;
    using Instant = brovand_common::clock::Instant;

    // Runs sessions until the fallback window (when given) has passed;
    // without a window it does not return.
    [[nodiscard]] brovand_common::runtime::Task<void> run(std::optional<Duration> fallback_window);

    // 1 + the configured failover entries.
    [[nodiscard]] std::uint32_t configured_pool_count() const;
    [[nodiscard]] std::uint32_t split_route_index() const;
    [[nodiscard]] Duration split_slice_remaining() const;
    [[nodiscard]] Duration donation_phase_remaining() const;
    // Index 1 or 2 naming an absent entry, or any other index: the primary.
    [[nodiscard]] router::RouterEndpoint endpoint_for_index(std::uint32_t index) const;
    [[nodiscard]] router::RouterEndpoint donation_endpoint(bool use_fallback) const;
    bool try_donation_fallback(std::string_view reason);
    void publish_donation_status();
    [[nodiscard]] brovand_common::runtime::Task<void> flush_before_switch(bool leaving_donation);
    [[nodiscard]] brovand_common::runtime::Task<void> sleep_draining_shares(Duration delay, std::string_view phase);
    // Back to a full user phase from now.
    void return_to_user_phase();

    // The session the run loop runs; empty means run_session. Tests put a
    // scripted session here.
    using SessionRunner =
        std::function<brovand_common::runtime::Task<SessionResult>(StratumV1Client&, StratumConnection, SessionParams)>;
    SessionRunner session_runner;
    // Roots for TLS pools; the built-in set when empty.
    std::optional<connection::TrustStore> trust;

    Duration donation_user_len{};
    Duration donation_len{};
    Instant donation_cycle_start{};
    std::uint64_t donated_total_s = 0;
    std::uint16_t split_primary_bps = 0;
    std::uint16_t split_secondary_bps = 0;
    Instant split_slice_start{};
    Duration split_primary_len{};
    Duration split_secondary_len{};
    std::uint64_t split_switch_count = 0;
    std::uint64_t pool_switch_count = 0;
    std::optional<std::string> last_switch_reason;
    std::optional<std::string> last_failure_reason;
    std::optional<std::uint32_t> last_failed_pool_index;
    std::optional<Instant> primary_left_at;
    bool stale_jobs_flushed_on_switch = false;
    // A pool-directed reconnect target, used by the next attempt only.
    std::optional<connection::PoolAddress> reconnect_target;
    // Pending submits cleared at the last session end.
    std::uint64_t orphaned_submits = 0;
    std::optional<pool_failover::PoolFailoverFsm> failover_fsm;
};

}  // namespace brovand_stratum::v1::client
