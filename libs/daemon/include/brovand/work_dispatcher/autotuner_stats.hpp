#pragma once
// The autotuner-snapshot tick: closes each chain's measurement window once
// it has lasted the configured length and offers the windows to the
// autotuner without waiting. Chains without a fresh board temperature of
// their own get the control board's die temperature first.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <brovand/work_dispatcher/dispatch_chain.hpp>
#include <brovand_autotuner/chip_stats.hpp>
#include <brovand_common/sync/mpsc.hpp>

namespace brovand_common::clock {
class Clock;
}

namespace brovand::work_dispatcher {

// The record the autotuner receives: one chain's closed window.
using ChainStatsSnapshot = brovand_autotuner::chip_stats::ChipStatsSnapshot;
using ChainStatsSender = brovand_common::sync::mpsc::Sender<ChainStatsSnapshot>;

// A board sample at most this many whole seconds old is the chain's own.
inline constexpr std::uint32_t DIE_TEMP_FRESH_LIMIT_S = 31;

struct AutotunerStatsTick {
    const brovand_common::clock::Clock& clock;
    // Every chain of the board, in chain order.
    std::span<const DispatchChain> chains;
    // Per chain position: the last good board sample's time in whole seconds
    // since daemon_start, 0 = never.
    std::span<const SharedCell> board_temperature_times;
    std::chrono::steady_clock::time_point daemon_start{};
    // Die temperature in f32 bits; absent on boards without one.
    const std::atomic<std::uint32_t>* die_temp_fallback = nullptr;
    // Minimum window length (0: every tick closes every window).
    std::uint64_t autotuner_snapshot_secs = 0;
    // The metered wall power at this tick; every window closed carries it.
    std::optional<double> measured_wall_w{};
    // Per chain position: the last good board sample in f32 bits, stamped in
    // board_temperature_times. Another reader may fill them (the dsPIC
    // heartbeat reads the boards' sensors where the chip driver reads none).
    std::span<const SharedCell> board_temperature_cells{};
};

// One tick. Does nothing without a statistics block or a sender. Returns
// the number of snapshots the channel accepted.
std::size_t run_autotuner_stats_tick(const AutotunerStatsTick& tick, brovand_autotuner::chip_stats::ChipStats* stats,
                                     const ChainStatsSender* sender);

}  // namespace brovand::work_dispatcher
