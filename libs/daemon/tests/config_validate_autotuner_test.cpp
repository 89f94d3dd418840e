#include <brovand/config/validate_autotuner.hpp>

#include <brovand_autotuner/config/autotuner_config.hpp>
#include <brovand_common/decode.hpp>
#include <brovand_common/toml.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace brovand::config {
namespace {

namespace decode = brovand_common::decode;
namespace toml = brovand_common::toml;
using brovand_autotuner::config::AutoTunerConfig;
using brovand_autotuner::config::TargetMode;
using brovand_autotuner::config::TunerMode;

// The section under its own root key, read the way the daemon reads it, so
// the values checked are those an operator's file produces (f32 fields
// narrowed from the written decimal, integers at their widths).
struct Doc {
    AutoTunerConfig autotuner;
};

const decode::RecordSpec<Doc>& decode_spec(std::type_identity<Doc>) {
    static const decode::RecordSpec<Doc> spec =
        decode::record<Doc>("Doc", decode::UnknownKeys::Refuse, {decode::field<&Doc::autotuner>("autotuner")});
    return spec;
}

std::string first_failure(std::string_view body) {
    const std::string text = "[autotuner]\n" + std::string(body);
    auto root = toml::parse(text);
    if (!root) return "unreadable: " + root.error().message;
    auto doc = decode::read<Doc>(decode::Context{}, *root);
    if (!doc) return "unreadable: " + doc.error().message;
    auto r = validate_autotuner_settings(doc->autotuner);
    if (r) return "";
    EXPECT_EQ(r.error().chain().size(), 1U) << "a check's message carries no context line";
    return r.error().display_chain();
}

constexpr const char* AT3_FLOOR =
    "autotuner.at3_rail_read_interval_s (0) must be >= 15 s \u2014 a 0 cadence is meaningless (the dsPIC samples "
    "its own ADC on a ~1 Hz sweep). Set it within [15, 120] s; the default is 30 s.";
constexpr const char* AT3_CEILING =
    "autotuner.at3_rail_read_interval_s (121) exceeds the 120 s ceiling \u2014 values above this are almost always "
    "a typo. Set it within [15, 120] s; the default is 30 s.";

// Written documents: boundaries on both sides of each bound, the checks that
// only run behind a switch, number forms in messages, and values that are not
// numbers. An empty expectation means the section passes.
TEST(ValidateAutotunerSettings, DocumentsGiveTheFirstFailingMessage) {
    struct Case {
        const char* body;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"", ""},
        // Frequency band: equal ends are a one-point band.
        {"min_freq_mhz = 500\nmax_freq_mhz = 500\n", ""},
        {"min_freq_mhz = 751\n", "autotuner.min_freq_mhz (751) must be <= max_freq_mhz (750)"},
        {"measurement_window_s = 0\nbackground_interval_s = 0\n", "autotuner.measurement_window_s must be >= 1"},
        {"background_interval_s = 0\n", "autotuner.background_interval_s must be >= 1"},
        // Rail-read cadence: only 0 is refused below, although the text names 15.
        {"at3_rail_read_interval_s = 0\n", AT3_FLOOR},
        {"at3_rail_read_interval_s = 1\n", ""},
        {"at3_rail_read_interval_s = 5\n", ""},
        {"at3_rail_read_interval_s = 120\n", ""},
        {"at3_rail_read_interval_s = 121\n", AT3_CEILING},
        // Open intervals: the bounds themselves fail; whole values print bare.
        {"error_threshold_pct = 100.0\n", "autotuner.error_threshold_pct (100) must be in (0.0, 100.0)"},
        {"error_threshold_pct = 99.9\n", ""},
        {"error_threshold_pct = 0.0\n", "autotuner.error_threshold_pct (0) must be in (0.0, 100.0)"},
        {"error_threshold_pct = -0.5\n", "autotuner.error_threshold_pct (-0.5) must be in (0.0, 100.0)"},
        {"error_threshold_pct = nan\n", ""},
        {"safety_margin_pct = 50.0\n", "autotuner.safety_margin_pct (50) must be in (0.0, 50.0)"},
        {"safety_margin_pct = 49.99\n", ""},
        {"safety_margin_pct = 0.0\n", "autotuner.safety_margin_pct (0) must be in (0.0, 50.0)"},
        {"backoff_step_mhz = 0\n", "autotuner.backoff_step_mhz must be >= 1"},
        {"max_consecutive_errors = 0\n", "autotuner.max_consecutive_errors must be >= 1"},
        {"max_consecutive_errors = 50\n", ""},
        {"max_consecutive_errors = 51\n", "autotuner.max_consecutive_errors (51) must be <= 50"},
        {"power_step_w = 0\n", "autotuner.power_step_w (0) must be in [1, 1800]"},
        {"power_step_w = 1\n", ""},
        {"power_step_w = 1800\n", ""},
        {"power_step_w = 1801\n", "autotuner.power_step_w (1801) must be in [1, 1800]"},
        // The power schedule: hours of one day, offsets of the world's zones,
        // watts a unit can draw; an unknown key or a slot without hours is
        // refused by the reader.
        {"[autotuner.dps_schedule]\nenabled = true\ntimezone_offset_hours = -5\n"
         "slots = [{ label = \"night\", target_watts = 900, start_hour = 22, end_hour = 6 }]\n",
         ""},
        {"[autotuner.dps_schedule]\nslots = [{ target_watts = 900, start_hour = 22, end_hour = 24 }]\n",
         "autotuner.dps_schedule.slots[0].end_hour (24) must be in [0, 23]"},
        {"[autotuner.dps_schedule]\nslots = [{ target_watts = 900, start_hour = 1, end_hour = 2 },\n"
         "  { target_watts = 1801, start_hour = 3, end_hour = 4 }]\n",
         "autotuner.dps_schedule.slots[1].target_watts (1801) must be <= 1800"},
        {"[autotuner.dps_schedule]\ntimezone_offset_hours = 15\n",
         "autotuner.dps_schedule.timezone_offset_hours (15) must be in [-12, 14]"},
        {"[autotuner.dps_schedule]\nslots = [{ target_watts = 900, start_hour = 1 }]\n",
         "unreadable: missing field `end_hour`"},
        {"[autotuner.dps_schedule]\nenable = true\n",
         "unreadable: unknown field `enable`, expected one of `enabled`, `slots`, `timezone_offset_hours`"},
        // The hashrate step must be a positive finite number: NaN fails too.
        {"hashrate_step_ths = 0.0\n", "autotuner.hashrate_step_ths (0) must be a positive finite value"},
        {"hashrate_step_ths = -2.5\n", "autotuner.hashrate_step_ths (-2.5) must be a positive finite value"},
        {"hashrate_step_ths = inf\n", "autotuner.hashrate_step_ths (inf) must be a positive finite value"},
        {"hashrate_step_ths = nan\n", "autotuner.hashrate_step_ths (NaN) must be a positive finite value"},
        {"hashrate_step_ths = 1e-300\n", ""},
        // The target mode's own rules, passed on unchanged.
        {"tuner_mode = { mode = \"manual\", freq_mhz = 0, voltage_mv = 13800 }\n",
         "autotuner.tuner_mode manual freq_mhz must be > 0"},
        {"tuner_mode = { mode = \"power_target\", watts = 1801 }\n",
         "autotuner.tuner_mode power target (1801) must be in [1, 1800]"},
        {"tuner_mode = { mode = \"power_target\", watts = 1200 }\n", ""},
        // Voltage checks run only with voltage optimisation on.
        {"min_voltage_mv = 4999\nvoltage_margin_mv = 9\n", ""},
        {"voltage_optimization = true\nmin_voltage_mv = 4999\n",
         "autotuner.min_voltage_mv (4999) must be >= 5000 for supported miner families"},
        {"voltage_optimization = true\nmin_voltage_mv = 5000\nvoltage_margin_mv = 10\n", ""},
        {"voltage_optimization = true\nmin_voltage_mv = 20000\nvoltage_margin_mv = 200\n", ""},
        {"voltage_optimization = true\nmin_voltage_mv = 20001\n",
         "autotuner.min_voltage_mv (20001) must be <= 20000 for supported miner families"},
        {"voltage_optimization = true\nvoltage_margin_mv = 9\n",
         "autotuner.voltage_margin_mv must be >= 10 mV for safety"},
        {"voltage_optimization = true\nvoltage_margin_mv = 201\n", "autotuner.voltage_margin_mv (201) must be <= 200"},
        // f32 bounds: the written bound itself stays inside after narrowing.
        {"thermal_derating_per_c = 0.001\n", ""},
        {"thermal_derating_per_c = 0.01\n", ""},
        {"thermal_derating_per_c = 0.0009\n", "autotuner.thermal_derating_per_c (0.0009) must be in [0.001, 0.01]"},
        {"thermal_derating_per_c = 0.011\n", "autotuner.thermal_derating_per_c (0.011) must be in [0.001, 0.01]"},
        {"thermal_derating_per_c = nan\n", ""},
        // A power objective needs watts unless the preset brings its own.
        {"target_mode = \"power\"\n", "autotuner.target_watts must be > 0 when target_mode is 'power'"},
        {"target_mode = \"power\"\npreset = \"quiet_home\"\n", ""},
        {"target_mode = \"power\"\npreset = \"watt_cap\"\n", ""},
        {"target_mode = \"power\"\npreset = \"balanced_home\"\n", ""},
        {"target_mode = \"power\"\npreset = \"Quiet_Home\"\n",
         "autotuner.target_watts must be > 0 when target_mode is 'power'"},
        {"target_mode = \"power\"\ntarget_watts = 1\n", ""},
        {"target_mode = \"efficiency\"\n", ""},
        {"target_mode = \"hashrate_target\"\n",
         "autotuner.target_hashrate_ths must be > 0 when target_mode is 'hashrate_target'"},
        {"target_mode = \"hashrate_target\"\ntarget_hashrate_ths = -1.0\n",
         "autotuner.target_hashrate_ths must be > 0 when target_mode is 'hashrate_target'"},
        {"target_mode = \"hashrate_target\"\ntarget_hashrate_ths = 0.5\n", ""},
        {"target_mode = \"hashrate_target\"\ntarget_hashrate_ths = nan\n", ""},
        // Immersion offset only matters in immersion mode.
        {"immersion_temp_offset_c = 4.5\n", ""},
        {"immersion_mode = true\nimmersion_temp_offset_c = 5.0\n", ""},
        {"immersion_mode = true\nimmersion_temp_offset_c = 40.0\n", ""},
        {"immersion_mode = true\nimmersion_temp_offset_c = 4.9\n",
         "autotuner.immersion_temp_offset_c (4.9) must be in [5.0, 40.0]"},
        {"immersion_mode = true\nimmersion_temp_offset_c = 40.5\n",
         "autotuner.immersion_temp_offset_c (40.5) must be in [5.0, 40.0]"},
        // Total power limit: 0 is unset; 1..199 is too low; the ceiling is 1800.
        {"total_power_limit_w = 0\n", ""},
        {"total_power_limit_w = 1\n", "autotuner.total_power_limit_w (1) is unreasonably low (min 200W when set)"},
        {"total_power_limit_w = 150\n",
         "autotuner.total_power_limit_w (150) is unreasonably low (min 200W when set)"},
        {"total_power_limit_w = 200\n", ""},
        {"total_power_limit_w = 1800\n", ""},
        {"total_power_limit_w = 1900\n",
         "autotuner.total_power_limit_w (1900) exceeds absolute safety max (1800 W)"},
        {"target_watts = 1800\n", ""},
        {"target_watts = 1801\n", "autotuner.target_watts (1801) exceeds absolute safety max (1800 W)"},
        {"circuit_capacity_watts = 1801\n",
         "autotuner.circuit_capacity_watts (1801) exceeds absolute safety max (1800 W)"},
        {"circuit_capacity_watts = 100\n", ""},
        {"circuit_capacity_watts = 1800\n", ""},
        // A too low circuit is reported only once the power ceilings passed.
        {"circuit_capacity_watts = 99\ntarget_watts = 1801\n",
         "autotuner.target_watts (1801) exceeds absolute safety max (1800 W)"},
        {"circuit_capacity_watts = 99\n", "autotuner.circuit_capacity_watts (99) is unreasonably low (min 100W)"},
        {"boost_back_threshold = 10\nmax_boost_attempts = 1\n", ""},
        {"boost_back_threshold = 120\nmax_boost_attempts = 10\n", ""},
        {"boost_back_threshold = 9\n", "autotuner.boost_back_threshold (9) must be in [10, 120]"},
        {"boost_back_threshold = 121\n", "autotuner.boost_back_threshold (121) must be in [10, 120]"},
        {"max_boost_attempts = 0\n", "autotuner.max_boost_attempts (0) must be in [1, 10]"},
        {"max_boost_attempts = 11\n", "autotuner.max_boost_attempts (11) must be in [1, 10]"},
        {"thermal_hysteresis_c = 1.0\n", ""},
        {"thermal_hysteresis_c = 10.0\n", ""},
        {"thermal_hysteresis_c = 0.9\n", "autotuner.thermal_hysteresis_c (0.9) must be in [1.0, 10.0]"},
        {"thermal_hysteresis_c = 10.1\n", "autotuner.thermal_hysteresis_c (10.1) must be in [1.0, 10.0]"},
        {"min_hashrate_ratio = 0.3\n", ""},
        {"min_hashrate_ratio = 1.0\n", ""},
        {"min_hashrate_ratio = 0.29\n", "autotuner.min_hashrate_ratio (0.29) must be in [0.3, 1.0]"},
        {"min_hashrate_ratio = 1.01\n", "autotuner.min_hashrate_ratio (1.01) must be in [0.3, 1.0]"},
        {"rollback_error_multiplier = 1.5\n", ""},
        {"rollback_error_multiplier = 10.0\n", ""},
        {"rollback_error_multiplier = 1.4\n", "autotuner.rollback_error_multiplier (1.4) must be in [1.5, 10.0]"},
        {"rollback_error_multiplier = 11.0\n", "autotuner.rollback_error_multiplier (11) must be in [1.5, 10.0]"},
        // Thermal refinement is on by default; off, its values are not looked at.
        {"thermal_refinement_enabled = false\nthermal_refinement_max_s = 0\nthermal_refinement_min_s = 0\n"
         "thermal_refinement_window_s = 0\nthermal_stability_c_per_min = 0.0\nwarm_start_thermal_check_s = 9999\n"
         "thermal_degradation_warn_pct = 0.0\n",
         ""},
        {"thermal_refinement_max_s = 60\nthermal_refinement_min_s = 60\n", ""},
        {"thermal_refinement_max_s = 1800\nthermal_refinement_min_s = 600\n", ""},
        {"thermal_refinement_max_s = 59\n", "autotuner.thermal_refinement_max_s (59) must be in [60, 1800]"},
        {"thermal_refinement_max_s = 1801\n", "autotuner.thermal_refinement_max_s (1801) must be in [60, 1800]"},
        {"thermal_refinement_min_s = 29\n", "autotuner.thermal_refinement_min_s (29) must be in [30, 600]"},
        // Above its own range and above the maximum: the range check speaks first.
        {"thermal_refinement_min_s = 700\n", "autotuner.thermal_refinement_min_s (700) must be in [30, 600]"},
        {"thermal_refinement_min_s = 500\nthermal_refinement_max_s = 400\n",
         "autotuner.thermal_refinement_min_s (500) must be <= thermal_refinement_max_s (400)"},
        {"thermal_refinement_window_s = 5\n", ""},
        {"thermal_refinement_window_s = 60\n", ""},
        {"thermal_refinement_window_s = 4\n", "autotuner.thermal_refinement_window_s (4) must be in [5, 60]"},
        {"thermal_refinement_window_s = 61\n", "autotuner.thermal_refinement_window_s (61) must be in [5, 60]"},
        {"thermal_stability_c_per_min = 0.05\n", ""},
        {"thermal_stability_c_per_min = 1.0\n", ""},
        {"thermal_stability_c_per_min = 0.04\n",
         "autotuner.thermal_stability_c_per_min (0.04) must be in [0.05, 1.0]"},
        {"thermal_stability_c_per_min = 1.5\n", "autotuner.thermal_stability_c_per_min (1.5) must be in [0.05, 1.0]"},
        {"warm_start_thermal_check_s = 0\n", ""},
        {"warm_start_thermal_check_s = 600\n", ""},
        {"warm_start_thermal_check_s = 601\n", "autotuner.warm_start_thermal_check_s (601) must be in [0, 600]"},
        {"thermal_degradation_warn_pct = 5.0\n", ""},
        {"thermal_degradation_warn_pct = 50.0\n", ""},
        {"thermal_degradation_warn_pct = 4.9\n",
         "autotuner.thermal_degradation_warn_pct (4.9) must be in [5.0, 50.0]"},
        {"thermal_degradation_warn_pct = 50.5\n",
         "autotuner.thermal_degradation_warn_pct (50.5) must be in [5.0, 50.0]"},
        // DVFS values only matter with DVFS on.
        {"dvfs_step_mv = 0\ndvfs_voltage_points = 0\n", ""},
        {"dvfs_enabled = true\ndvfs_step_mv = 50\ndvfs_voltage_points = 2\n", ""},
        {"dvfs_enabled = true\ndvfs_step_mv = 200\ndvfs_voltage_points = 8\n", ""},
        {"dvfs_enabled = true\ndvfs_step_mv = 49\n", "autotuner.dvfs_step_mv (49) must be in [50, 200]"},
        {"dvfs_enabled = true\ndvfs_step_mv = 201\n", "autotuner.dvfs_step_mv (201) must be in [50, 200]"},
        {"dvfs_enabled = true\ndvfs_voltage_points = 1\n", "autotuner.dvfs_voltage_points (1) must be in [2, 8]"},
        {"dvfs_enabled = true\ndvfs_voltage_points = 9\n", "autotuner.dvfs_voltage_points (9) must be in [2, 8]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(first_failure(c.body), c.expected);
    }
}

// Walks the checks from the last to the first, breaking one more each step
// while every later one stays broken: each step must report the check just
// broken, so every check runs before all those after it.
TEST(ValidateAutotunerSettings, EachCheckIsReportedBeforeEveryLaterOne) {
    using Tweak = std::function<void(AutoTunerConfig&)>;
    struct Step {
        Tweak tweak;
        std::string expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Step> steps = {
        {[](AutoTunerConfig& c) { c.min_freq_mhz = 800; },
         "autotuner.min_freq_mhz (800) must be <= max_freq_mhz (750)"},
        {[](AutoTunerConfig& c) { c.measurement_window_s = 0; }, "autotuner.measurement_window_s must be >= 1"},
        {[](AutoTunerConfig& c) { c.background_interval_s = 0; }, "autotuner.background_interval_s must be >= 1"},
        {[](AutoTunerConfig& c) { c.at3_rail_read_interval_s = 0; }, AT3_FLOOR},
        {[](AutoTunerConfig& c) { c.at3_rail_read_interval_s = 121; }, AT3_CEILING},
        {[](AutoTunerConfig& c) { c.error_threshold_pct = 150.0; },
         "autotuner.error_threshold_pct (150) must be in (0.0, 100.0)"},
        {[](AutoTunerConfig& c) { c.safety_margin_pct = -1.25; },
         "autotuner.safety_margin_pct (-1.25) must be in (0.0, 50.0)"},
        {[](AutoTunerConfig& c) { c.backoff_step_mhz = 0; }, "autotuner.backoff_step_mhz must be >= 1"},
        {[](AutoTunerConfig& c) { c.max_consecutive_errors = 0; }, "autotuner.max_consecutive_errors must be >= 1"},
        {[](AutoTunerConfig& c) { c.max_consecutive_errors = 4294967295U; },
         "autotuner.max_consecutive_errors (4294967295) must be <= 50"},
        {[](AutoTunerConfig& c) { c.power_step_w = 0; }, "autotuner.power_step_w (0) must be in [1, 1800]"},
        {[nan](AutoTunerConfig& c) { c.hashrate_step_ths = nan; },
         "autotuner.hashrate_step_ths (NaN) must be a positive finite value"},
        {[](AutoTunerConfig& c) { c.tuner_mode = TunerMode{TunerMode::Heater{0}}; },
         "autotuner.tuner_mode heater btu_h must be > 0"},
        {[](AutoTunerConfig& c) { c.min_voltage_mv = 0; },
         "autotuner.min_voltage_mv (0) must be >= 5000 for supported miner families"},
        {[](AutoTunerConfig& c) { c.min_voltage_mv = 65535; },
         "autotuner.min_voltage_mv (65535) must be <= 20000 for supported miner families"},
        {[](AutoTunerConfig& c) { c.voltage_margin_mv = 0; },
         "autotuner.voltage_margin_mv must be >= 10 mV for safety"},
        {[](AutoTunerConfig& c) { c.voltage_margin_mv = 1000; }, "autotuner.voltage_margin_mv (1000) must be <= 200"},
        {[](AutoTunerConfig& c) { c.thermal_derating_per_c = -0.5F; },
         "autotuner.thermal_derating_per_c (-0.5) must be in [0.001, 0.01]"},
        // A power objective needs target_watts at 0, so the ceiling on it is mended here.
        {[](AutoTunerConfig& c) {
             c.target_mode = TargetMode::Power;
             c.target_watts = 0;
         },
         "autotuner.target_watts must be > 0 when target_mode is 'power'"},
        {[](AutoTunerConfig& c) { c.target_mode = TargetMode::HashrateTarget; },
         "autotuner.target_hashrate_ths must be > 0 when target_mode is 'hashrate_target'"},
        {[](AutoTunerConfig& c) { c.immersion_temp_offset_c = 4.2F; },
         "autotuner.immersion_temp_offset_c (4.2) must be in [5.0, 40.0]"},
        {[](AutoTunerConfig& c) { c.total_power_limit_w = 199; },
         "autotuner.total_power_limit_w (199) is unreasonably low (min 200W when set)"},
        {[](AutoTunerConfig& c) { c.total_power_limit_w = 1801; },
         "autotuner.total_power_limit_w (1801) exceeds absolute safety max (1800 W)"},
        {[](AutoTunerConfig& c) { c.target_watts = 5000; },
         "autotuner.target_watts (5000) exceeds absolute safety max (1800 W)"},
        {[](AutoTunerConfig& c) { c.circuit_capacity_watts = 1801; },
         "autotuner.circuit_capacity_watts (1801) exceeds absolute safety max (1800 W)"},
        {[](AutoTunerConfig& c) { c.circuit_capacity_watts = 0; },
         "autotuner.circuit_capacity_watts (0) is unreasonably low (min 100W)"},
        {[](AutoTunerConfig& c) { c.boost_back_threshold = 0; },
         "autotuner.boost_back_threshold (0) must be in [10, 120]"},
        {[](AutoTunerConfig& c) { c.max_boost_attempts = 0; }, "autotuner.max_boost_attempts (0) must be in [1, 10]"},
        {[](AutoTunerConfig& c) { c.thermal_hysteresis_c = 12.5F; },
         "autotuner.thermal_hysteresis_c (12.5) must be in [1.0, 10.0]"},
        {[](AutoTunerConfig& c) { c.min_hashrate_ratio = 0.0; },
         "autotuner.min_hashrate_ratio (0) must be in [0.3, 1.0]"},
        {[](AutoTunerConfig& c) { c.rollback_error_multiplier = 1.0; },
         "autotuner.rollback_error_multiplier (1) must be in [1.5, 10.0]"},
        {[](AutoTunerConfig& c) { c.thermal_refinement_max_s = 10; },
         "autotuner.thermal_refinement_max_s (10) must be in [60, 1800]"},
        {[](AutoTunerConfig& c) { c.thermal_refinement_min_s = 1000; },
         "autotuner.thermal_refinement_min_s (1000) must be in [30, 600]"},
        {[](AutoTunerConfig& c) {
             c.thermal_refinement_min_s = 500;
             c.thermal_refinement_max_s = 100;
         },
         "autotuner.thermal_refinement_min_s (500) must be <= thermal_refinement_max_s (100)"},
        {[](AutoTunerConfig& c) { c.thermal_refinement_window_s = 0; },
         "autotuner.thermal_refinement_window_s (0) must be in [5, 60]"},
        {[](AutoTunerConfig& c) { c.thermal_stability_c_per_min = 0.0F; },
         "autotuner.thermal_stability_c_per_min (0) must be in [0.05, 1.0]"},
        {[](AutoTunerConfig& c) { c.warm_start_thermal_check_s = 18446744073709551615U; },
         "autotuner.warm_start_thermal_check_s (18446744073709551615) must be in [0, 600]"},
        {[](AutoTunerConfig& c) { c.thermal_degradation_warn_pct = 100.0F; },
         "autotuner.thermal_degradation_warn_pct (100) must be in [5.0, 50.0]"},
        {[](AutoTunerConfig& c) { c.dvfs_step_mv = 0; }, "autotuner.dvfs_step_mv (0) must be in [50, 200]"},
        {[](AutoTunerConfig& c) { c.dvfs_voltage_points = 255; },
         "autotuner.dvfs_voltage_points (255) must be in [2, 8]"},
    };
    ASSERT_EQ(steps.size(), 40U);

    // The switches that gate whole groups are on, so every check is live.
    AutoTunerConfig c;
    c.voltage_optimization = true;
    c.immersion_mode = true;
    c.thermal_refinement_enabled = true;
    c.dvfs_enabled = true;
    ASSERT_TRUE(validate_autotuner_settings(c).has_value());
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        SCOPED_TRACE(it->expected);
        it->tweak(c);
        auto r = validate_autotuner_settings(c);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display_chain(), it->expected);
    }
}

}  // namespace
}  // namespace brovand::config
