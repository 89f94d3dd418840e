#pragma once
// What the dispatcher counts in its mining pipeline, and the 5-second
// hashrate tracker that turns nonce counts into GH/s.

#include <brovand_common/clock.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace brovand::work_dispatcher {

struct DispatcherCounters {
    // Nonces counted as work: they passed the check against the chips'
    // ticket difficulty (or come from work that cannot be rebuilt).
    std::uint64_t total_nonces = 0;
    std::uint64_t nonces_received = 0;
    std::uint64_t work_dispatched = 0;
    std::uint64_t shares_found = 0;
    std::uint64_t shares_submitted = 0;
    std::uint64_t discarded = 0;
    std::uint64_t dedup_discarded = 0;
    // Nonce words that failed to decode, and nonces whose hash misses the
    // chips' ticket difficulty.
    std::uint64_t hw_errors = 0;
    std::uint64_t stale_nonces = 0;
    std::uint64_t stale_overwrite_nonces = 0;
    std::uint64_t stale_empty_slot_nonces = 0;
    std::uint64_t local_header_rejects_bm1398 = 0;
    std::uint64_t local_share_rejects_legacy = 0;
    std::uint64_t unsupported_version_drops = 0;
    std::uint64_t clean_job_flushes = 0;
    double pool_difficulty = 0.0;

    // local_header_rejects_bm1398 + local_share_rejects_legacy, saturating.
    [[nodiscard]] std::uint64_t local_validation_drops() const noexcept;
};

// Dispatches and nonces since the last mining-sync burst, total and per
// chain position; saturating.
struct BurstCounters {
    std::uint32_t dispatches = 0;
    std::uint32_t nonces = 0;
    std::vector<std::uint32_t> chain_dispatches;
    std::vector<std::uint32_t> chain_nonces;

    explicit BurstCounters(std::size_t chains = 0) : chain_dispatches(chains, 0), chain_nonces(chains, 0) {}
    void count_nonce(std::size_t position) noexcept;
    void count_dispatch(std::size_t position) noexcept;
};

class HashrateTracker {
public:
    using Instant = brovand_common::clock::Instant;
    static constexpr std::chrono::seconds WINDOW{5};
    // The window is closed by the 5 s supervision tick, whose own latency
    // varies: a tick that comes this much short of the full window still
    // closes it (its rate is over the time that really passed), instead of
    // leaving a stale figure up for a second window.
    static constexpr std::chrono::milliseconds WINDOW_TOLERANCE{500};
    static constexpr double SMOOTHING = 0.1;

    // For `chains` tracked chains, every window starting at `now`.
    HashrateTracker(std::size_t chains, Instant now);

    // Longest span the windowed rates look back over.
    static constexpr std::chrono::minutes LONGEST_SPAN{15};

    // One nonce of counted work of the tracked chain `active_index` (ignored
    // for the per-chain count when out of range).
    void count_nonce(std::size_t active_index) noexcept;
    // Closes the window when it has lasted 5 s, less the tolerance above;
    // `nonce_difficulty` is D, every
    // nonce standing for D x 2^32 hashes. False when too early.
    bool update(Instant now, std::uint64_t nonce_difficulty);

    [[nodiscard]] double hashrate_5s() const noexcept { return m_hashrate_5s; }
    [[nodiscard]] double hashrate_avg() const noexcept { return m_hashrate_avg; }
    // Work over the closed windows of the last minute, 5 and 15 minutes, and
    // since mining began, GH/s. The windows before the first counted nonce
    // are left out, so a span not yet covered averages what there is.
    [[nodiscard]] double hashrate_1m() const noexcept { return m_hashrate_1m; }
    [[nodiscard]] double hashrate_5m() const noexcept { return m_hashrate_5m; }
    [[nodiscard]] double hashrate_15m() const noexcept { return m_hashrate_15m; }
    [[nodiscard]] double hashrate_mean() const noexcept { return m_hashrate_mean; }
    [[nodiscard]] std::uint64_t total_nonces() const noexcept { return m_total_nonces; }
    [[nodiscard]] std::uint64_t window_nonces() const noexcept { return m_window_nonces; }
    [[nodiscard]] const std::vector<double>& chain_hashrate() const noexcept { return m_chain_hashrate; }
    // Nonces counted as work on each tracked chain since the start.
    [[nodiscard]] const std::vector<std::uint64_t>& chain_total_nonces() const noexcept { return m_chain_total_nonces; }
    [[nodiscard]] const std::vector<std::uint64_t>& chain_window_nonces() const noexcept {
        return m_chain_window_nonces;
    }
    // The windowed rates of each tracked chain, over the same closed windows
    // as the unit's (so they add up to the unit's figure), GH/s.
    [[nodiscard]] const std::vector<double>& chain_hashrate_1m() const noexcept { return m_chain_hashrate_1m; }
    [[nodiscard]] const std::vector<double>& chain_hashrate_5m() const noexcept { return m_chain_hashrate_5m; }
    [[nodiscard]] const std::vector<double>& chain_hashrate_15m() const noexcept { return m_chain_hashrate_15m; }
    [[nodiscard]] const std::vector<double>& chain_hashrate_mean() const noexcept { return m_chain_hashrate_mean; }

private:
    struct ClosedWindow {
        std::uint64_t nonces = 0;
        double seconds = 0.0;
        // Per tracked chain, in active-index order.
        std::vector<std::uint64_t> chain_nonces;
    };
    // Rate over the newest closed windows that together last `span`: the
    // unit's into `unit`, each chain's into `chains`.
    void rate_over(std::chrono::seconds span, std::uint64_t nonce_difficulty, double& unit,
                   std::vector<double>& chains) const;

    Instant m_window_start;
    std::uint64_t m_window_nonces = 0;
    double m_hashrate_5s = 0.0;
    double m_hashrate_avg = 0.0;
    double m_hashrate_1m = 0.0;
    double m_hashrate_5m = 0.0;
    double m_hashrate_15m = 0.0;
    double m_hashrate_mean = 0.0;
    // Newest last; LONGEST_SPAN of them at most.
    std::deque<ClosedWindow> m_closed;
    double m_closed_seconds = 0.0;
    std::uint64_t m_mined_nonces = 0;
    double m_mined_seconds = 0.0;
    std::uint64_t m_total_nonces = 0;
    std::vector<std::uint64_t> m_chain_window_nonces;
    std::vector<std::uint64_t> m_chain_total_nonces;
    std::vector<Instant> m_chain_window_start;
    std::vector<double> m_chain_hashrate;
    std::vector<std::uint64_t> m_chain_mined_nonces;
    std::vector<double> m_chain_hashrate_1m;
    std::vector<double> m_chain_hashrate_5m;
    std::vector<double> m_chain_hashrate_15m;
    std::vector<double> m_chain_hashrate_mean;
};

}  // namespace brovand::work_dispatcher
