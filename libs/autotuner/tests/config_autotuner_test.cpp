#include <brovand_autotuner/config/autotuner_config.hpp>

#include "config_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brovand_autotuner::config {
namespace {

using testing::message_of;
using testing::read_key;
using testing::report_of;

AutoTunerConfig read_ok(std::string_view doc) {
    auto r = read_key<AutoTunerConfig>(doc, "autotuner");
    EXPECT_TRUE(r.has_value()) << doc << "\n" << (r ? "" : r.error().message);
    return r ? *r : AutoTunerConfig{};
}

// Every key written with the value the section documents as its default.
constexpr std::string_view DEFAULTS_WRITTEN_OUT = R"(
[autotuner]
enabled = false
target_mode = "efficiency"
measurement_window_s = 6
verification_window_s = 15
error_threshold_pct = 2.0
safety_margin_pct = 5.0
min_freq_mhz = 200
max_freq_mhz = 750
background_interval_s = 60
profile_path = "/data/brova"
max_consecutive_errors = 3
backoff_step_mhz = 25
thermal_compensation = true
aging_detection = true
thermal_derating_per_c = 0.003
voltage_optimization = false
min_voltage_mv = 8400
voltage_margin_mv = 20
target_watts = 0
power_step_w = 300
thermal_hysteresis_c = 3.0
min_hashrate_ratio = 0.7
enable_rollback = true
rollback_error_multiplier = 2.0
dvfs_enabled = false
dvfs_step_mv = 100
dvfs_voltage_points = 5
total_power_limit_w = 1400
weak_chip_compensation = true
target_hashrate_ths = 0.0
hashrate_step_ths = 11.0
dps_high_performance_mode = false
immersion_mode = false
immersion_temp_offset_c = 20.0
immersion_confirmed = false
boost_back_threshold = 30
max_boost_attempts = 3
current_fan_pwm = 0
auto_rollback_post_tune = true
thermal_refinement_enabled = true
thermal_refinement_max_s = 600
thermal_refinement_min_s = 120
thermal_refinement_window_s = 15
thermal_stability_c_per_min = 0.2
warm_start_thermal_check_s = 120
thermal_degradation_warn_pct = 15.0
am2_frequency_autotune = false
at3_rail_read = false
at3_rail_read_interval_s = 30
)";

// Every key away from its default, each value distinct from its neighbours'
// so a key read into the wrong field shows.
constexpr std::string_view EVERY_KEY = R"(
[autotuner]
enabled = true
preset = "Quiet Home 2"
target_mode = "hashrate_target"
tuner_mode = { mode = "manual", freq_mhz = 600, voltage_mv = 13800 }
measurement_window_s = 7
verification_window_s = 16
error_threshold_pct = 2.5
safety_margin_pct = 5.5
min_freq_mhz = 800
max_freq_mhz = 600
background_interval_s = 61
profile_path = "/tmp/profiles"
max_consecutive_errors = 4
backoff_step_mhz = 26
thermal_compensation = false
aging_detection = false
thermal_derating_per_c = 0
voltage_optimization = true
min_voltage_mv = 8500
voltage_margin_mv = 21
target_watts = 3200
power_step_w = 301
thermal_hysteresis_c = 3.5
min_hashrate_ratio = 1
enable_rollback = false
rollback_error_multiplier = 2.5
dvfs_enabled = true
dvfs_step_mv = 101
dvfs_voltage_points = 6
total_power_limit_w = 1401
weak_chip_compensation = false
target_hashrate_ths = 95.5
hashrate_step_ths = 11.5
dps_high_performance_mode = true
immersion_mode = true
immersion_temp_offset_c = 20.5
immersion_confirmed = true
boost_back_threshold = 31
max_boost_attempts = 5
current_fan_pwm = 255
circuit_capacity_watts = 2400
auto_rollback_post_tune = false
thermal_refinement_enabled = false
thermal_refinement_max_s = 601
thermal_refinement_min_s = 121
thermal_refinement_window_s = 17
thermal_stability_c_per_min = 0.25
warm_start_thermal_check_s = 122
thermal_degradation_warn_pct = 15.5
am2_frequency_autotune = true
at3_rail_read = true
at3_rail_read_interval_s = 33
)";

constexpr std::string_view EVERY_KEY_POSITIONAL = R"(
autotuner = [true, "Quiet Home 2", "hashrate_target", ["manual", 600, 13800], 7, 16, 2.5, 5.5, 800, 600, 61,
  "/tmp/profiles", 4, 26, false, false, 0, true, 8500, 21, 3200, 301, 3.5, 1, false, 2.5, true, 101, 6, 1401,
  false, 95.5, 11.5, true, true, 20.5, true, 31, 5, 255, 2400, false, false, 601, 121, 17, 0.25, 122, 15.5,
  true, true, 33]
)";

AutoTunerConfig every_key_expected() {
    AutoTunerConfig c;
    c.enabled = true;
    c.preset = "Quiet Home 2";
    c.target_mode = TargetMode::HashrateTarget;
    c.tuner_mode = TunerMode::Manual{600, 13800};
    c.measurement_window_s = 7;
    c.verification_window_s = 16;
    c.error_threshold_pct = 2.5;
    c.safety_margin_pct = 5.5;
    c.min_freq_mhz = 800;
    c.max_freq_mhz = 600;
    c.background_interval_s = 61;
    c.profile_path = "/tmp/profiles";
    c.max_consecutive_errors = 4;
    c.backoff_step_mhz = 26;
    c.thermal_compensation = false;
    c.aging_detection = false;
    c.thermal_derating_per_c = 0.0F;
    c.voltage_optimization = true;
    c.min_voltage_mv = 8500;
    c.voltage_margin_mv = 21;
    c.target_watts = 3200;
    c.power_step_w = 301;
    c.thermal_hysteresis_c = 3.5F;
    c.min_hashrate_ratio = 1.0;
    c.enable_rollback = false;
    c.rollback_error_multiplier = 2.5;
    c.dvfs_enabled = true;
    c.dvfs_step_mv = 101;
    c.dvfs_voltage_points = 6;
    c.total_power_limit_w = 1401;
    c.weak_chip_compensation = false;
    c.target_hashrate_ths = 95.5;
    c.hashrate_step_ths = 11.5;
    c.dps_high_performance_mode = true;
    c.immersion_mode = true;
    c.immersion_temp_offset_c = 20.5F;
    c.immersion_confirmed = true;
    c.boost_back_threshold = 31;
    c.max_boost_attempts = 5;
    c.current_fan_pwm = 255;
    c.circuit_capacity_watts = 2400;
    c.auto_rollback_post_tune = false;
    c.thermal_refinement_enabled = false;
    c.thermal_refinement_max_s = 601;
    c.thermal_refinement_min_s = 121;
    c.thermal_refinement_window_s = 17;
    c.thermal_stability_c_per_min = 0.25F;
    c.warm_start_thermal_check_s = 122;
    c.thermal_degradation_warn_pct = 15.5F;
    c.am2_frequency_autotune = true;
    c.at3_rail_read = true;
    c.at3_rail_read_interval_s = 33;
    return c;
}

TEST(AutoTunerConfigSection, AbsentEmptyAndDocumentedDefaultsAreTheDefaultRecord) {
    const AutoTunerConfig defaults;
    EXPECT_EQ(read_ok(""), defaults);
    EXPECT_EQ(read_ok("[autotuner]\n"), defaults);
    EXPECT_EQ(read_ok("autotuner = []\n"), defaults);
    EXPECT_EQ(read_ok(DEFAULTS_WRITTEN_OUT), defaults);
    // The keys that have no written form for "none".
    EXPECT_FALSE(defaults.preset.has_value());
    EXPECT_FALSE(defaults.tuner_mode.has_value());
    EXPECT_FALSE(defaults.circuit_capacity_watts.has_value());
    EXPECT_EQ(default_data_dir(), "/data/brova");
}

TEST(AutoTunerConfigSection, EveryKeyIsReadInBothForms) {
    EXPECT_EQ(read_ok(EVERY_KEY), every_key_expected());
    EXPECT_EQ(read_ok(EVERY_KEY_POSITIONAL), every_key_expected());
}

TEST(AutoTunerConfigSection, ShortArraysAndOtherFormsKeepTheRestAtDefaults) {
    AutoTunerConfig only_enabled;
    only_enabled.enabled = true;
    EXPECT_EQ(read_ok("autotuner = [true]\n"), only_enabled);
    EXPECT_EQ(read_ok("[autotuner]\nenabled = true\n"), only_enabled);

    AutoTunerConfig three = only_enabled;
    three.preset = "quiet_home";
    three.target_mode = TargetMode::Hashrate;
    EXPECT_EQ(read_ok(R"(autotuner = [true, "quiet_home", "hashrate"])"), three);

    // A date-time in place of the section is a table of one unknown key.
    EXPECT_EQ(read_ok("autotuner = 2024-01-01T00:00:00Z\n"), AutoTunerConfig{});

    // Unknown keys are skipped whatever they hold; a misspelt key changes nothing.
    EXPECT_EQ(read_ok("[autotuner]\nenable = true\nnote = \"x\"\nfuture = [1, {a = 2}]\n"
                      "[autotuner.extra]\nkp = 1\n"),
              AutoTunerConfig{});
    // An empty preset is still a preset.
    EXPECT_EQ(read_ok("[autotuner]\npreset = \"\"\n").preset, std::optional<std::string>(""));
}

TEST(AutoTunerConfigSection, TargetModeForms) {
    struct Case {
        std::string_view value;
        TargetMode expected;
    };
    const std::vector<Case> cases = {
        {R"("hashrate")", TargetMode::Hashrate},
        {R"("power")", TargetMode::Power},
        {R"("efficiency")", TargetMode::Efficiency},
        {R"("hashrate_target")", TargetMode::HashrateTarget},
        {R"("efficiency_jth")", TargetMode::EfficiencyJth},
        {"{ power = {} }", TargetMode::Power},
        {"{ efficiency_jth = [] }", TargetMode::EfficiencyJth},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(read_ok("[autotuner]\ntarget_mode = " + std::string(c.value) + "\n").target_mode, c.expected);
    }
    // A table opened by its own header.
    EXPECT_EQ(read_ok("[autotuner.target_mode.power]\n").target_mode, TargetMode::Power);
}

TEST(AutoTunerConfigSection, RefusedValues) {
    const std::string five = "one of `hashrate`, `power`, `efficiency`, `hashrate_target`, `efficiency_jth`";
    struct Case {
        std::string_view doc;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"autotuner = \"on\"", "invalid type: string \"on\", expected struct AutoTunerConfig"},
        {"autotuner = 1", "invalid type: integer `1`, expected struct AutoTunerConfig"},
        {"[autotuner]\ndvfs_voltage_points = 256", "invalid value: integer `256`, expected u8"},
        {"[autotuner]\ncurrent_fan_pwm = 256", "invalid value: integer `256`, expected u8"},
        {"[autotuner]\nmin_voltage_mv = 70000", "invalid value: integer `70000`, expected u16"},
        {"[autotuner]\nmeasurement_window_s = -1", "invalid value: integer `-1`, expected u64"},
        {"[autotuner]\nmax_consecutive_errors = 1.5", "invalid type: floating point `1.5`, expected u32"},
        {"[autotuner]\nmin_freq_mhz = 80.0", "invalid type: floating point `80.0`, expected u16"},
        {"[autotuner]\nenabled = \"true\"", "invalid type: string \"true\", expected a boolean"},
        {"[autotuner]\ncircuit_capacity_watts = -5", "invalid value: integer `-5`, expected u32"},
        {"[autotuner]\npreset = 3", "invalid type: integer `3`, expected a string"},
        {"[autotuner]\nthermal_hysteresis_c = \"3\"", "invalid type: string \"3\", expected f32"},
        {"[autotuner]\nmin_hashrate_ratio = true", "invalid type: boolean `true`, expected f64"},
        {"[autotuner]\nmin_freq_mhz = 2024-01-01", "invalid type: map, expected u16"},
        // Objective.
        {"[autotuner]\ntarget_mode = \"Power\"", "unknown variant `Power`, expected " + five},
        {"[autotuner]\ntarget_mode = \"efficiency-jth\"", "unknown variant `efficiency-jth`, expected " + five},
        {"[autotuner]\ntarget_mode = 1", "wanted string or table"},
        {"[autotuner]\ntarget_mode = [\"power\"]", "wanted string or table"},
        {"[autotuner]\ntarget_mode = 2024-01-01", "wanted string or table"},
        {"[autotuner]\ntarget_mode = {}", "wanted exactly 1 element, found 0 elements"},
        {"[autotuner]\ntarget_mode = { power = {}, hashrate = {} }", "wanted exactly 1 element, more than 1 element"},
        {"[autotuner]\ntarget_mode = { watts = {} }", "unknown variant `watts`, expected " + five},
        {"[autotuner]\ntarget_mode = { power = { a = 1 } }", "expected empty table"},
        {"[autotuner]\ntarget_mode = { power = [1] }", "expected empty table"},
        {"[[autotuner.target_mode.power]]\na = 1", "expected empty array"},
        {"[autotuner]\ntarget_mode = { power = 1 }", "expected table, found integer"},
        {"[autotuner]\ntarget_mode = { power = \"x\" }", "expected table, found string"},
        {"[autotuner]\ntarget_mode = { power = 2024-01-01 }", "expected table, found datetime"},
        // Positional: each element by its key's type.
        {"autotuner = [true, 5]", "invalid type: integer `5`, expected a string"},
        {"autotuner = [true, \"p\", \"Power\"]", "unknown variant `Power`, expected " + five},
        {"autotuner = [true, \"p\", \"power\", \"manual\"]",
         "invalid type: string \"manual\", expected internally tagged enum TunerMode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        EXPECT_EQ(message_of<AutoTunerConfig>(c.doc, "autotuner"), c.message);
    }
}

TEST(AutoTunerConfigSection, ReportsPointAtTheOffendingValue) {
    EXPECT_EQ(report_of<AutoTunerConfig>("[autotuner]\nenabled = true\nmin_freq_mhz = 70000\n", "autotuner"),
              "TOML parse error at line 3, column 16\n"
              "  |\n"
              "3 | min_freq_mhz = 70000\n"
              "  |                ^^^^^\n"
              "invalid value: integer `70000`, expected u16\n");
    EXPECT_EQ(report_of<AutoTunerConfig>("[autotuner]\ntarget_mode = \"Power\"\n", "autotuner"),
              "TOML parse error at line 2, column 15\n"
              "  |\n"
              "2 | target_mode = \"Power\"\n"
              "  |               ^^^^^^^\n"
              "unknown variant `Power`, expected one of `hashrate`, `power`, `efficiency`, `hashrate_target`, "
              "`efficiency_jth`\n");
    // A fault inside the tuner mode's variant points at the whole mode and
    // names the path down to it.
    auto err = read_key<AutoTunerConfig>("[autotuner]\ntuner_mode = { mode = \"manual\", freq_mhz = 600 }\n",
                                         "autotuner");
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().message, "missing field `voltage_mv`");
    EXPECT_EQ(err.error().path, (std::vector<std::string>{"autotuner", "tuner_mode"}));
    EXPECT_EQ(report_of<AutoTunerConfig>("[autotuner]\ntuner_mode = { mode = \"manual\", freq_mhz = 600 }\n",
                                         "autotuner"),
              "TOML parse error at line 2, column 14\n"
              "  |\n"
              "2 | tuner_mode = { mode = \"manual\", freq_mhz = 600 }\n"
              "  |              ^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n"
              "missing field `voltage_mv`\n");
}

}  // namespace
}  // namespace brovand_autotuner::config
