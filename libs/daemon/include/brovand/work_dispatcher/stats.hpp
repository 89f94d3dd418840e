#pragma once
// The statistics steps of the supervision tick: per-chain figures for the
// runtime state, the power-and-limits snapshot for the API, the periodic
// hashrate report, and the session summary at shutdown.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <brovand/work_dispatcher/dispatch_chain.hpp>
#include <brovand/work_dispatcher/counters.hpp>
#include <brovand_api/live_power.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_api_types/dispatcher.hpp>
#include <brovand_autotuner/power_budget.hpp>

namespace brovand::work_dispatcher {

using brovand_api_types::dispatcher::ChainLimiterReport;
using brovand_api_types::dispatcher::DispatcherSnapshot;

// The hashrate behind the efficiency figure, smoothed over supervision
// ticks; started again after every tick without hashrate.
struct SmoothedHashrate {
    static constexpr double FACTOR = 0.3;
    // Samples before the snapshot stops warming up.
    static constexpr std::uint32_t WARM_SAMPLES = 6;

    std::optional<double> ths;
    std::uint32_t samples = 0;

    // One sample in TH/s; a negative or non-finite value is left out.
    void add(double sample_ths);
    [[nodiscard]] bool warming_up() const { return samples < WARM_SAMPLES; }
    // wall / smoothed; 0.0 while that is absent, 0 or not finite.
    [[nodiscard]] double efficiency_jth(double wall_watts) const;
};

// The snapshot of one supervision tick with a positive hashrate: the
// estimate's figures, the cap figures when a cap is set, the limiter
// reports, and the efficiency after `hashrate_5s_ghs` joined the smoothing.
[[nodiscard]] DispatcherSnapshot build_dispatcher_snapshot(const brovand_autotuner::power_budget::PowerEstimate& estimate,
                                                           std::optional<std::uint32_t> cap_watts,
                                                           std::vector<ChainLimiterReport> limiters,
                                                           SmoothedHashrate& smoothed, double hashrate_5s_ghs);

// The snapshot's wall and board watts as the run's one power reading, with
// its source label ("estimated", "curtailment"), calibration, the
// estimate's per-chain watts and the chains' frequency ceilings.
[[nodiscard]] brovand_api::LivePowerState wall_power_reading(const DispatcherSnapshot& snapshot);

// A chain's ERR_CNT register (CRC errors).
[[nodiscard]] std::uint32_t read_crc_errors(const DispatchChain& chain);

// Per chain position, what the runtime state shows: the chain's hashrate
// when the tracker has one for it, and its CRC errors unless register access
// is paused.
struct ChainFigures {
    // The last 5-second window.
    std::optional<double> hashrate_ghs;
    // The longer windows; present together with hashrate_ghs.
    std::optional<brovand_api::HashrateWindows> windows;
    std::optional<std::uint32_t> crc_errors;
};
[[nodiscard]] std::vector<ChainFigures> chain_figures(std::span<const DispatchChain> chains,
                                                      const HashrateTracker& tracker, bool hardware_paused);

// "{avg}MHz" per active chain that has an applied list ("0" for an empty
// list), joined by ",".
[[nodiscard]] std::string freq_avgs(std::span<const DispatchChain> chains,
                                    std::span<const std::vector<std::uint16_t>> applied);

// Work items per second since mining started; 0.0 at time zero.
[[nodiscard]] double work_rate(std::uint64_t work_dispatched, double seconds_since_start);

struct PeriodicReport {
    double hashrate_5s_ghs = 0.0;
    double hashrate_avg_ghs = 0.0;
    std::uint64_t total_nonces = 0;
    double work_rate_per_sec = 0.0;
    std::uint64_t pool_accepted = 0;
    std::uint64_t pool_rejected = 0;
    // Sum of ERR_CNT over all chains.
    std::uint64_t chain_errors = 0;
    double board_watts = 0.0;
    double wall_watts = 0.0;
    double efficiency_jth = 0.0;
    std::size_t chains_mining = 0;
    std::string freq_avgs;
};

// The INFO hashrate line with its fields.
void log_periodic_report(const PeriodicReport& report, const DispatcherCounters& counters);
// One DEBUG line per active chain position with a hashrate.
void log_chain_hashrates(std::span<const DispatchChain> chains, std::span<const ChainFigures> figures);

// Hardware errors as a percentage of the nonces (at least one).
[[nodiscard]] double hw_error_pct(std::uint64_t hw_errors, std::uint64_t total_nonces);
// The session summary at shutdown, with the hardware-error warning above 1 %.
void log_final_report(const DispatcherCounters& counters, std::uint64_t total_nonces);

}  // namespace brovand::work_dispatcher
