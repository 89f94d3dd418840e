#pragma once
// The background monitor's per-chip limiter records: each chip runs at its
// current maximum (`base_mhz`) held under every ceiling in force (fan clamp,
// thermal, sensor safety). The records are the monitor's own; the dispatcher
// learns of every change through an acknowledged ceiling command.

#include <brovand_autotuner/chip_stats.hpp>

#include <cstdint>

namespace brovand_autotuner::chip_health {
class ChipHealthTracker;
}

namespace brovand_autotuner::tuner {

struct AutoTuner;

// The same record the limiter summary (evaluate_limiters) re-bases.
using ChipLimiterState = chip_stats::ChipRuntimeLimits;
// Keyed by (chain id, chip index).
using LimiterTable = chip_stats::ChipLimitsMap;

// A chip at its tuned frequency, no ceiling, every counter 0.
[[nodiscard]] ChipLimiterState fresh_limiter(std::uint8_t chain_id, std::uint8_t chip, std::uint16_t chip_family,
                                             std::uint16_t profile_mhz);

// The monitor's bookkeeping for one drained snapshot: the active-limiter
// label and the average effective frequency into the tuner, the snapshot into
// the health tracker, and the tracker's health list published.
void update_chip_statistics(AutoTuner& tuner, const LimiterTable& limiters, chip_health::ChipHealthTracker& health,
                            const chip_stats::ChipStatsSnapshot& snapshot);

}  // namespace brovand_autotuner::tuner
