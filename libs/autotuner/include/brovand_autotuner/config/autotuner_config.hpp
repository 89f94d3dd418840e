#pragma once
// The [autotuner] section: whether the autotuner runs, the operator preset,
// its objective and target, measurement windows, thresholds, frequency band,
// profile storage, back-off, thermal handling, voltage optimisation, power and
// hashrate steps, rollback, DVFS, immersion, boost-back, thermal refinement
// and two board-family switches.
//
// Keys it does not know are skipped rather than refused, so a file written by
// a later version still loads. A default-constructed record is exactly what an
// absent or empty section reads as.

#include <brovand_autotuner/config/tuner_mode.hpp>

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace brovand_autotuner::config {

// Objective of tuning, written as "hashrate", "power", "efficiency",
// "hashrate_target" or "efficiency_jth" (or a one-key table naming one).
enum class TargetMode : std::uint8_t {
    Hashrate,
    Power,
    Efficiency,
    HashrateTarget,
    EfficiencyJth,
};

// One hour range of the power schedule, [autotuner.dps_schedule] `slots`.
struct DpsScheduleSlot {
    std::string label;
    std::uint32_t target_watts = 0;
    // Local hours 0..=23; a slot with start > end wraps midnight, one with
    // start == end holds no hour.
    std::uint8_t start_hour = 0;
    std::uint8_t end_hour = 0;
    friend bool operator==(const DpsScheduleSlot&, const DpsScheduleSlot&) = default;
};

// [autotuner.dps_schedule]: the power target by hour of the day. Off unless
// `enabled`; the first slot holding the local hour wins.
struct DpsSchedule {
    bool enabled = false;
    std::vector<DpsScheduleSlot> slots;
    // Added to the UTC hour.
    std::int8_t timezone_offset_hours = 0;
    friend bool operator==(const DpsSchedule&, const DpsSchedule&) = default;
};

// Where the autotuner keeps its files unless `profile_path` says otherwise.
[[nodiscard]] std::string default_data_dir();

struct AutoTunerConfig {
    bool enabled = false;
    // Any text; the autotuner recognises its preset slugs.
    std::optional<std::string> preset;
    TargetMode target_mode = TargetMode::Efficiency;
    std::optional<TunerMode> tuner_mode;
    std::uint64_t measurement_window_s = 6;
    std::uint64_t verification_window_s = 15;
    double error_threshold_pct = 2.0;
    double safety_margin_pct = 5.0;
    std::uint16_t min_freq_mhz = 200;
    std::uint16_t max_freq_mhz = 750;
    std::uint64_t background_interval_s = 60;
    std::string profile_path = default_data_dir();
    std::uint32_t max_consecutive_errors = 3;
    std::uint16_t backoff_step_mhz = 25;
    bool thermal_compensation = true;
    bool aging_detection = true;
    // Fraction per degree Celsius above the derating threshold.
    float thermal_derating_per_c = 0.003F;
    bool voltage_optimization = false;
    std::uint16_t min_voltage_mv = 8400;
    std::uint16_t voltage_margin_mv = 20;
    // 0: no power target.
    std::uint32_t target_watts = 0;
    std::uint32_t power_step_w = 300;
    float thermal_hysteresis_c = 3.0F;
    double min_hashrate_ratio = 0.7;
    bool enable_rollback = true;
    double rollback_error_multiplier = 2.0;
    bool dvfs_enabled = false;
    std::uint16_t dvfs_step_mv = 100;
    std::uint8_t dvfs_voltage_points = 5;
    std::uint32_t total_power_limit_w = 1400;
    bool weak_chip_compensation = true;
    // 0.0: no hashrate target.
    double target_hashrate_ths = 0.0;
    double hashrate_step_ths = 11.0;
    bool dps_high_performance_mode = false;
    bool immersion_mode = false;
    float immersion_temp_offset_c = 20.0F;
    // Without the operator's confirmation the immersion offset is not applied.
    bool immersion_confirmed = false;
    std::uint32_t boost_back_threshold = 30;
    std::uint32_t max_boost_attempts = 3;
    std::uint8_t current_fan_pwm = 0;
    std::optional<std::uint32_t> circuit_capacity_watts;
    bool auto_rollback_post_tune = true;
    bool thermal_refinement_enabled = true;
    std::uint64_t thermal_refinement_max_s = 600;
    std::uint64_t thermal_refinement_min_s = 120;
    std::uint64_t thermal_refinement_window_s = 15;
    float thermal_stability_c_per_min = 0.2F;
    std::uint64_t warm_start_thermal_check_s = 120;
    float thermal_degradation_warn_pct = 15.0F;
    // am2 boards with BM1362 chips: frequency-only tuning, no voltage writes.
    bool am2_frequency_autotune = false;
    bool at3_rail_read = false;
    std::uint64_t at3_rail_read_interval_s = 30;
    DpsSchedule dps_schedule{};

    friend bool operator==(const AutoTunerConfig&, const AutoTunerConfig&) = default;
};

// Debug forms: "Efficiency", "AutoTunerConfig { enabled: false, preset: None, ... }".
std::ostream& operator<<(std::ostream& os, TargetMode mode);
std::ostream& operator<<(std::ostream& os, const AutoTunerConfig& c);

// Readers.
[[nodiscard]] const decode::RecordSpec<AutoTunerConfig>& decode_spec(std::type_identity<AutoTunerConfig>);
[[nodiscard]] const decode::RecordSpec<DpsSchedule>& decode_spec(std::type_identity<DpsSchedule>);
[[nodiscard]] const decode::RecordSpec<DpsScheduleSlot>& decode_spec(std::type_identity<DpsScheduleSlot>);
[[nodiscard]] std::expected<TargetMode, decode::ReadError> decode_value(std::type_identity<TargetMode>,
                                                                        const decode::Context& ctx,
                                                                        const decode::Node& node);

}  // namespace brovand_autotuner::config
