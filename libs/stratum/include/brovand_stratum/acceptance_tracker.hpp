#pragma once
// The 30-minute share-acceptance window, the classification of a pool's share
// rejection, and the per-session pool telemetry a mode folds events into.

#include <brovand_stratum/events.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brovand_common::clock {
class Clock;
}

namespace brovand_stratum::acceptance_tracker {

using Instant = std::chrono::steady_clock::time_point;

// Every tracker of the program uses this window.
inline constexpr std::chrono::seconds ACCEPTANCE_WINDOW{1800};

class AcceptanceTracker {
public:
    // Reads `clock` for every call; the clock outlives the tracker.
    explicit AcceptanceTracker(const brovand_common::clock::Clock& clock,
                               std::chrono::nanoseconds window = ACCEPTANCE_WINDOW);

    // Prunes expired samples, then appends one stamped now.
    void record(bool accepted);
    // Prunes, then the accepted share of the window in percent; 100.0 when empty.
    [[nodiscard]] double acceptance_pct();
    // (accepted, total) inside the window, without removing any sample.
    [[nodiscard]] std::pair<std::uint32_t, std::uint32_t> counts() const;

    // The same at an explicit instant.
    void record_at(Instant now, bool accepted);
    [[nodiscard]] double acceptance_pct_at(Instant now);
    [[nodiscard]] std::pair<std::uint32_t, std::uint32_t> counts_at(Instant now) const;

    [[nodiscard]] std::size_t sample_count() const { return m_samples.size(); }

private:
    struct Sample {
        Instant at;
        bool accepted = false;
    };

    [[nodiscard]] bool expired(Instant now, Instant at) const;
    void prune(Instant now);

    const brovand_common::clock::Clock* m_clock;
    std::chrono::nanoseconds m_window;
    std::deque<Sample> m_samples;
};

enum class RejectReason : std::uint8_t {
    LowDifficulty = 0,
    Stale = 1,
    Duplicate = 2,
    AboveTarget = 3,
    Unauthorized = 4,
    Other = 5,
};
inline constexpr std::size_t REJECT_REASON_COUNT = 6;

// Codes 21..25 decide alone; otherwise the message's lower-cased text does.
[[nodiscard]] RejectReason classify_reject(std::int64_t error_code, std::string_view message);

// Where a group of telemetry fields came from.
inline constexpr std::string_view SOURCE_STRATUM_STATUS = "stratum_status";
inline constexpr std::string_view SOURCE_LOCAL_ACCOUNTING = "local_accounting";

// Pool counters of one mode, changed only through apply_event. The owner
// picks the initial values; labels start empty.
struct PoolSessionTelemetry {
    PoolConnectionState state = PoolConnectionState::Disconnected;
    std::optional<std::uint64_t> donation_remaining_s;
    std::optional<std::uint64_t> auto_retry_sv2_after_s;
    std::optional<float> donation_percent;
    std::optional<PoolFailoverStatus> failover;
    std::optional<Sv2SessionStats> sv2_session;
    HashrateSplitStatus hashrate_split;
    std::uint64_t latency_ms = 0;
    std::array<std::uint64_t, REJECT_REASON_COUNT> rejects_by_reason{};
    double rolling_acceptance_pct_30min = 100.0;
    std::uint32_t rolling_accepted = 0;
    std::uint32_t rolling_total = 0;
    std::string donation_active_url;
    std::string donation_active_worker;
    std::optional<std::string> auto_fallback_reason;
    std::uint32_t donation_pool_index = 0;
    // The pool in use is a V2 one: set by its first handshake's figures,
    // cleared by a fallback to V1, kept through a dropped connection.
    // `sv2_session` holds the figures of the connection that runs.
    bool sv2_session_active = false;
    bool donating = false;
    bool auto_fallback_active = false;

    std::string_view sv2_session_source;
    std::string_view sv2_session_active_source;
    std::string_view donation_source;
    std::string_view auto_fallback_source;
    std::string_view failover_source;
    std::string_view hashrate_split_source;
    std::string_view latency_ms_source;
    std::string_view reject_reason_counts_source;
    std::string_view rolling_acceptance_source;

    void apply_event(const StratumEvent& event);

    [[nodiscard]] std::uint64_t rejects(RejectReason reason) const {
        return rejects_by_reason[static_cast<std::size_t>(reason)];
    }
};

}  // namespace brovand_stratum::acceptance_tracker
