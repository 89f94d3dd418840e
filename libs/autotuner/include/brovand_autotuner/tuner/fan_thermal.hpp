#pragma once
// Two per-snapshot protections of the background monitor, both by per-chip
// ceilings rather than by the tuned frequencies: the fan clamp holds chips
// under their tuned frequency while the fans are set slow, and thermal
// compensation derates chips as the board heats, throttles all of them to
// the minimum in an emergency and lifts its ceilings once the board cooled.
//
// `tuner`, `limiters`, `health` and `thermal` belong to the monitor task and
// outlive each awaited step.

#include <brovand_autotuner/chip_health.hpp>
#include <brovand_autotuner/tuner/limiters.hpp>
#include <brovand_autotuner/tuner/verbs.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>


namespace brovand_autotuner::tuner {

struct ChainThermalSettings {
    // The chain's ladder, never empty.
    std::span<const std::uint16_t> ladder;
    // Fraction per °C.
    float derating_per_c = 0.0F;
    float threshold_c = 60.0F;
    float emergency_c = 75.0F;
    float hysteresis_c = 0.0F;
};

// The fan-clamp ceiling of a chip tuned to `profile_mhz` under `factor`: none
// at 0.99 or more, else the scaled frequency snapped down on `ladder`
// (`min_freq_mhz` when the ladder has nothing that low).
[[nodiscard]] std::optional<std::uint16_t> fan_clamp_ceiling(double factor, std::uint16_t profile_mhz,
                                                             std::span<const std::uint16_t> ladder,
                                                             std::uint16_t min_freq_mhz) noexcept;

// Closes a batch of frequency changes on a chain (these protections' and the
// health checks'): UpdateWorkTime for its lowest running frequency (the
// tuner's current one when it has no chips), logged as "AUTOTUNE:
// UpdateWorkTime chain=... min_freq=... MHz (<logged_as>)" when given, then
// the barrier.
[[nodiscard]] VerbResult<void> close_frequency_batch(const AutoTuner& tuner, CommandSender commands,
                                                    const LimiterTable& limiters, std::uint8_t chain_id,
                                                    std::optional<std::string_view> logged_as);

// Sends every chip of the chain whose fan-clamp ceiling differs from the
// recorded one its wanted ceiling (from the tuner's current_fan_pwm); a
// refused one stays unrecorded and is tried again next time. When a running
// frequency changed: UpdateWorkTime and a barrier.
[[nodiscard]] brovand_common::runtime::Task<void> apply_fan_clamp(AutoTuner& tuner, CommandSender commands,
                                                                  LimiterTable& limiters,
                                                                  chip_health::ChipHealthTracker* health,
                                                                  std::uint8_t chain_id);

// Derates, throttles or restores the snapshot's chain by its board
// temperature; nothing without settings for the chain or a temperature.
[[nodiscard]] brovand_common::runtime::Task<void> apply_thermal_compensation(
    AutoTuner& tuner, CommandSender commands, LimiterTable& limiters, chip_health::ChipHealthTracker* health,
    const std::map<std::uint8_t, ChainThermalSettings>& thermal, chip_stats::ChipStatsSnapshot snapshot);

// The board-temperature watchdog of the health checks: counts the chain's
// snapshots without a temperature and, from the SENSOR_MISSING_LIMIT-th on,
// holds every chip at min_freq_mhz under its own ceiling; the first snapshot
// with a temperature lifts those ceilings again. True when the safety is in
// force for this snapshot (the other per-chip checks must then not run).
[[nodiscard]] brovand_common::runtime::Task<bool> apply_sensor_safety(AutoTuner& tuner, CommandSender commands,
                                                                      LimiterTable& limiters,
                                                                      chip_health::ChipHealthTracker* health,
                                                                      chip_stats::ChipStatsSnapshot snapshot);

}  // namespace brovand_autotuner::tuner
