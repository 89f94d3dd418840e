#pragma once
// The monitor's power bookkeeping: every fifth tick an estimate of the
// chains' power and efficiency for the status publishers, and, on that same
// tick, a fit of the power model's effective capacitance to every measured
// wall power the drained snapshots carry.

#include <brovand_autotuner/chip_stats.hpp>
#include <brovand_autotuner/tuner/limiters.hpp>

#include <cstdint>

namespace brovand_autotuner::tuner {

struct AutoTuner;

// The wall-meter factor the estimate uses: the operator's calibration
// multiplier held to 0.5..1.5, 1.0 without an enabled calibration.
[[nodiscard]] double wall_power_factor(const AutoTuner& tuner);

// Estimates all chains' power and efficiency with wall_power_factor() and
// publishes it on the tuner's power snapshot channel and watch slot (each
// only when present; the watch slot only while watched).
void publish_power_snapshot(const AutoTuner& tuner);

// Re-fits C_eff to the snapshot's measured wall power when it carries one
// and `five_tick_counter` is 0 (the power snapshot's tick), with the model
// P = k x (shared + per-chain overhead x chains + C_eff x sum(V^2 x sum chip MHz)),
// V each chain's voltage and the MHz its counted chips' effective
// frequencies. Writes the result into every chain's profile as its
// calibrated C_eff; a measurement that does not cover the overheads, or no
// counted frequency, writes the family reference. Mixed-family runs are left
// alone.
void calibrate_power_model(AutoTuner& tuner, const LimiterTable& limiters,
                           const chip_stats::ChipStatsSnapshot& snapshot, std::uint32_t five_tick_counter);

}  // namespace brovand_autotuner::tuner
