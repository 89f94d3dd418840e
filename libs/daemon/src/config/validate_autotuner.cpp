#include <brovand/config/validate_autotuner.hpp>

#include <brovand_autotuner/config/autotuner_config.hpp>
#include <brovand_autotuner/config/tuner_mode.hpp>
#include <brovand_common/text.hpp>

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace brovand::config {

namespace {

namespace text = brovand_common::text;
using brovand_autotuner::config::AutoTunerConfig;
using brovand_autotuner::config::TargetMode;
using brovand_common::fail;
using brovand_common::Status;

// Rail-read cadence bounds. The lower check refuses only 0 although its
// message names the 15 s floor: stored files may hold 1 to 14, and nothing
// unsafe follows from a faster sweep, so they keep loading.
constexpr std::uint64_t AT3_RAIL_READ_MIN_S = 15;
constexpr std::uint64_t AT3_RAIL_READ_MAX_S = 120;
constexpr std::uint64_t AT3_RAIL_READ_DEFAULT_S = 30;

constexpr std::uint32_t MAX_CONSECUTIVE_ERRORS = 50;
constexpr std::uint16_t MIN_VOLTAGE_FLOOR_MV = 5000;
constexpr std::uint16_t MIN_VOLTAGE_CEILING_MV = 20000;
constexpr std::uint32_t TOTAL_POWER_LIMIT_FLOOR_W = 200;
constexpr std::uint32_t CIRCUIT_CAPACITY_FLOOR_W = 100;

// Presets that carry their own power target, so a power objective without
// target_watts is still complete.
bool preset_supplies_watts(const std::optional<std::string>& preset) {
    if (!preset) return false;
    return *preset == "watt_cap" || *preset == "balanced_home" || *preset == "quiet_home";
}

// The bounds and operands are compared in the field's own width so that a
// value written exactly at a bound stays inside it.
bool outside(float v, float lo, float hi) { return v < lo || v > hi; }
bool outside(double v, double lo, double hi) { return v < lo || v > hi; }

Status check_core(const AutoTunerConfig& c) {
    if (c.min_freq_mhz > c.max_freq_mhz) {
        return fail(fmt::format("autotuner.min_freq_mhz ({}) must be <= max_freq_mhz ({})", c.min_freq_mhz,
                                c.max_freq_mhz));
    }
    if (c.measurement_window_s == 0) return fail("autotuner.measurement_window_s must be >= 1");
    if (c.background_interval_s == 0) return fail("autotuner.background_interval_s must be >= 1");
    if (c.at3_rail_read_interval_s == 0) {
        return fail(fmt::format("autotuner.at3_rail_read_interval_s ({}) must be >= {} s \u2014 a 0 cadence is "
                                "meaningless (the dsPIC samples its own ADC on a ~1 Hz sweep). Set it within "
                                "[{}, {}] s; the default is {} s.",
                                c.at3_rail_read_interval_s, AT3_RAIL_READ_MIN_S, AT3_RAIL_READ_MIN_S,
                                AT3_RAIL_READ_MAX_S, AT3_RAIL_READ_DEFAULT_S));
    }
    if (c.at3_rail_read_interval_s > AT3_RAIL_READ_MAX_S) {
        return fail(fmt::format("autotuner.at3_rail_read_interval_s ({}) exceeds the {} s ceiling \u2014 values "
                                "above this are almost always a typo. Set it within [{}, {}] s; the default is "
                                "{} s.",
                                c.at3_rail_read_interval_s, AT3_RAIL_READ_MAX_S, AT3_RAIL_READ_MIN_S,
                                AT3_RAIL_READ_MAX_S, AT3_RAIL_READ_DEFAULT_S));
    }
    if (c.error_threshold_pct <= 0.0 || c.error_threshold_pct >= 100.0) {
        return fail(fmt::format("autotuner.error_threshold_pct ({}) must be in (0.0, 100.0)",
                                text::display_f64(c.error_threshold_pct)));
    }
    if (c.safety_margin_pct <= 0.0 || c.safety_margin_pct >= 50.0) {
        return fail(fmt::format("autotuner.safety_margin_pct ({}) must be in (0.0, 50.0)",
                                text::display_f64(c.safety_margin_pct)));
    }
    if (c.backoff_step_mhz == 0) return fail("autotuner.backoff_step_mhz must be >= 1");
    if (c.max_consecutive_errors == 0) return fail("autotuner.max_consecutive_errors must be >= 1");
    if (c.max_consecutive_errors > MAX_CONSECUTIVE_ERRORS) {
        return fail(fmt::format("autotuner.max_consecutive_errors ({}) must be <= {}", c.max_consecutive_errors,
                                MAX_CONSECUTIVE_ERRORS));
    }
    if (c.power_step_w == 0 || c.power_step_w > AUTOTUNER_ABSOLUTE_MAX_WATTS) {
        return fail(fmt::format("autotuner.power_step_w ({}) must be in [1, {}]", c.power_step_w,
                                AUTOTUNER_ABSOLUTE_MAX_WATTS));
    }
    // A NaN fails here: the comparison with zero is false for it.
    if (!std::isfinite(c.hashrate_step_ths) || !(c.hashrate_step_ths > 0.0)) {
        return fail(fmt::format("autotuner.hashrate_step_ths ({}) must be a positive finite value",
                                text::display_f64(c.hashrate_step_ths)));
    }
    if (c.tuner_mode) {
        auto mode_ok = brovand_autotuner::config::validate_tuner_mode(*c.tuner_mode);
        if (!mode_ok) return fail(std::move(mode_ok.error()));
    }
    return {};
}

Status check_voltage(const AutoTunerConfig& c) {
    if (!c.voltage_optimization) return {};
    if (c.min_voltage_mv < MIN_VOLTAGE_FLOOR_MV) {
        return fail(fmt::format("autotuner.min_voltage_mv ({}) must be >= {} for supported miner families",
                                c.min_voltage_mv, MIN_VOLTAGE_FLOOR_MV));
    }
    if (c.min_voltage_mv > MIN_VOLTAGE_CEILING_MV) {
        return fail(fmt::format("autotuner.min_voltage_mv ({}) must be <= {} for supported miner families",
                                c.min_voltage_mv, MIN_VOLTAGE_CEILING_MV));
    }
    if (c.voltage_margin_mv < 10) return fail("autotuner.voltage_margin_mv must be >= 10 mV for safety");
    if (c.voltage_margin_mv > 200) {
        return fail(fmt::format("autotuner.voltage_margin_mv ({}) must be <= 200", c.voltage_margin_mv));
    }
    return {};
}

Status check_targets_and_power(const AutoTunerConfig& c) {
    if (outside(c.thermal_derating_per_c, 0.001F, 0.01F)) {
        return fail(fmt::format("autotuner.thermal_derating_per_c ({}) must be in [0.001, 0.01]",
                                text::display_f32(c.thermal_derating_per_c)));
    }
    if (c.target_mode == TargetMode::Power && c.target_watts == 0 && !preset_supplies_watts(c.preset)) {
        return fail("autotuner.target_watts must be > 0 when target_mode is 'power'");
    }
    if (c.target_mode == TargetMode::HashrateTarget && c.target_hashrate_ths <= 0.0) {
        return fail("autotuner.target_hashrate_ths must be > 0 when target_mode is 'hashrate_target'");
    }
    if (c.immersion_mode && outside(c.immersion_temp_offset_c, 5.0F, 40.0F)) {
        return fail(fmt::format("autotuner.immersion_temp_offset_c ({}) must be in [5.0, 40.0]",
                                text::display_f32(c.immersion_temp_offset_c)));
    }
    // 0 means no limit.
    if (c.total_power_limit_w > 0 && c.total_power_limit_w < TOTAL_POWER_LIMIT_FLOOR_W) {
        return fail(fmt::format("autotuner.total_power_limit_w ({}) is unreasonably low (min 200W when set)",
                                c.total_power_limit_w));
    }
    if (c.total_power_limit_w > AUTOTUNER_ABSOLUTE_MAX_WATTS) {
        return fail(fmt::format("autotuner.total_power_limit_w ({}) exceeds absolute safety max ({} W)",
                                c.total_power_limit_w, AUTOTUNER_ABSOLUTE_MAX_WATTS));
    }
    if (c.target_watts > AUTOTUNER_ABSOLUTE_MAX_WATTS) {
        return fail(fmt::format("autotuner.target_watts ({}) exceeds absolute safety max ({} W)", c.target_watts,
                                AUTOTUNER_ABSOLUTE_MAX_WATTS));
    }
    if (c.circuit_capacity_watts) {
        const std::uint32_t cap = *c.circuit_capacity_watts;
        if (cap > AUTOTUNER_ABSOLUTE_MAX_WATTS) {
            return fail(fmt::format("autotuner.circuit_capacity_watts ({}) exceeds absolute safety max ({} W)", cap,
                                    AUTOTUNER_ABSOLUTE_MAX_WATTS));
        }
        if (cap < CIRCUIT_CAPACITY_FLOOR_W) {
            return fail(fmt::format("autotuner.circuit_capacity_watts ({}) is unreasonably low (min 100W)", cap));
        }
    }
    return {};
}

Status check_boost_and_rollback(const AutoTunerConfig& c) {
    if (c.boost_back_threshold < 10 || c.boost_back_threshold > 120) {
        return fail(fmt::format("autotuner.boost_back_threshold ({}) must be in [10, 120]", c.boost_back_threshold));
    }
    if (c.max_boost_attempts < 1 || c.max_boost_attempts > 10) {
        return fail(fmt::format("autotuner.max_boost_attempts ({}) must be in [1, 10]", c.max_boost_attempts));
    }
    if (outside(c.thermal_hysteresis_c, 1.0F, 10.0F)) {
        return fail(fmt::format("autotuner.thermal_hysteresis_c ({}) must be in [1.0, 10.0]",
                                text::display_f32(c.thermal_hysteresis_c)));
    }
    if (outside(c.min_hashrate_ratio, 0.3, 1.0)) {
        return fail(fmt::format("autotuner.min_hashrate_ratio ({}) must be in [0.3, 1.0]",
                                text::display_f64(c.min_hashrate_ratio)));
    }
    if (outside(c.rollback_error_multiplier, 1.5, 10.0)) {
        return fail(fmt::format("autotuner.rollback_error_multiplier ({}) must be in [1.5, 10.0]",
                                text::display_f64(c.rollback_error_multiplier)));
    }
    return {};
}

Status check_thermal_refinement(const AutoTunerConfig& c) {
    if (!c.thermal_refinement_enabled) return {};
    if (c.thermal_refinement_max_s < 60 || c.thermal_refinement_max_s > 1800) {
        return fail(fmt::format("autotuner.thermal_refinement_max_s ({}) must be in [60, 1800]",
                                c.thermal_refinement_max_s));
    }
    if (c.thermal_refinement_min_s < 30 || c.thermal_refinement_min_s > 600) {
        return fail(fmt::format("autotuner.thermal_refinement_min_s ({}) must be in [30, 600]",
                                c.thermal_refinement_min_s));
    }
    if (c.thermal_refinement_min_s > c.thermal_refinement_max_s) {
        return fail(fmt::format("autotuner.thermal_refinement_min_s ({}) must be <= thermal_refinement_max_s ({})",
                                c.thermal_refinement_min_s, c.thermal_refinement_max_s));
    }
    if (c.thermal_refinement_window_s < 5 || c.thermal_refinement_window_s > 60) {
        return fail(fmt::format("autotuner.thermal_refinement_window_s ({}) must be in [5, 60]",
                                c.thermal_refinement_window_s));
    }
    if (outside(c.thermal_stability_c_per_min, 0.05F, 1.0F)) {
        return fail(fmt::format("autotuner.thermal_stability_c_per_min ({}) must be in [0.05, 1.0]",
                                text::display_f32(c.thermal_stability_c_per_min)));
    }
    if (c.warm_start_thermal_check_s > 600) {
        return fail(fmt::format("autotuner.warm_start_thermal_check_s ({}) must be in [0, 600]",
                                c.warm_start_thermal_check_s));
    }
    if (outside(c.thermal_degradation_warn_pct, 5.0F, 50.0F)) {
        return fail(fmt::format("autotuner.thermal_degradation_warn_pct ({}) must be in [5.0, 50.0]",
                                text::display_f32(c.thermal_degradation_warn_pct)));
    }
    return {};
}

Status check_dvfs(const AutoTunerConfig& c) {
    if (!c.dvfs_enabled) return {};
    if (c.dvfs_step_mv < 50 || c.dvfs_step_mv > 200) {
        return fail(fmt::format("autotuner.dvfs_step_mv ({}) must be in [50, 200]", c.dvfs_step_mv));
    }
    if (c.dvfs_voltage_points < 2 || c.dvfs_voltage_points > 8) {
        return fail(fmt::format("autotuner.dvfs_voltage_points ({}) must be in [2, 8]",
                                static_cast<unsigned>(c.dvfs_voltage_points)));
    }
    return {};
}

// The schedule's hours are local hours of one day; its offsets those of the
// world's time zones. A slot's wattage is bounded later by the total power
// limit; here only values no unit can draw are refused.
constexpr std::uint8_t LAST_HOUR = 23;
constexpr int TIMEZONE_OFFSET_MIN = -12;
constexpr int TIMEZONE_OFFSET_MAX = 14;
constexpr std::size_t DPS_LABEL_MAX = 64;

Status check_dps_schedule(const AutoTunerConfig& c) {
    const auto& schedule = c.dps_schedule;
    if (schedule.timezone_offset_hours < TIMEZONE_OFFSET_MIN || schedule.timezone_offset_hours > TIMEZONE_OFFSET_MAX) {
        return fail(fmt::format("autotuner.dps_schedule.timezone_offset_hours ({}) must be in [{}, {}]",
                                static_cast<int>(schedule.timezone_offset_hours), TIMEZONE_OFFSET_MIN,
                                TIMEZONE_OFFSET_MAX));
    }
    for (std::size_t i = 0; i < schedule.slots.size(); ++i) {
        const auto& slot = schedule.slots[i];
        for (const auto& [name, hour] : {std::pair{"start_hour", slot.start_hour}, {"end_hour", slot.end_hour}}) {
            if (hour > LAST_HOUR) {
                return fail(fmt::format("autotuner.dps_schedule.slots[{}].{} ({}) must be in [0, {}]", i, name,
                                        static_cast<unsigned>(hour), static_cast<unsigned>(LAST_HOUR)));
            }
        }
        if (slot.target_watts > AUTOTUNER_ABSOLUTE_MAX_WATTS) {
            return fail(fmt::format("autotuner.dps_schedule.slots[{}].target_watts ({}) must be <= {}", i,
                                    slot.target_watts, AUTOTUNER_ABSOLUTE_MAX_WATTS));
        }
        if (slot.label.size() > DPS_LABEL_MAX) {
            return fail(fmt::format("autotuner.dps_schedule.slots[{}].label must be at most {} bytes", i,
                                    DPS_LABEL_MAX));
        }
    }
    return {};
}

}  // namespace

Status validate_autotuner_settings(const AutoTunerConfig& autotuner) {
    for (auto* check : {&check_core, &check_voltage, &check_targets_and_power, &check_boost_and_rollback,
                        &check_thermal_refinement, &check_dvfs, &check_dps_schedule}) {
        auto r = check(autotuner);
        if (!r) return r;
    }
    return {};
}

}  // namespace brovand::config
