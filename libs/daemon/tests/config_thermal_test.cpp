#include <brovand/config/thermal.hpp>

#include <brovand_common/toml.hpp>

#include "config_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace brovand::config {
namespace {

namespace toml = brovand_common::toml;

using test_support::expect_each_reads_as;
using test_support::expect_first_errors;
using test_support::read_ok;
using test_support::read_section;
using test_support::SectionError;

constexpr std::string_view THERMAL_KEYS =
    "one of `target_temp_c`, `hot_temp_c`, `dangerous_temp_c`, `fan_min_pwm`, `fan_max_pwm`, `fan_idle_pwm`, "
    "`pid_interval_s`, `hysteresis_c`, `night_mode`, `supervisor`, `immersion`, `die_temp_calibration`";

TEST(ConfigThermal, DefaultsAreTheDocumentedValues) {
    const ThermalConfig expected{
        .target_temp_c = 55,
        .hot_temp_c = 65,
        .dangerous_temp_c = 75,
        .fan_min_pwm = 0,
        .fan_max_pwm = 30,
        .fan_idle_pwm = 10,
        .pid_interval_s = 5.0F,
        .hysteresis_c = 3,
        .night_mode = {.enabled = false,
                       .start_hour = 22,
                       .end_hour = 7,
                       .max_fan_pwm = 30,
                       .max_frequency_mhz = 400,
                       .timezone_offset_hours = 0},
        .supervisor = {.enabled = false,
                       .board_target_c = 55.0F,
                       .board_hot_c = 65.0F,
                       .board_panic_c = 70.0F,
                       .chip_hot_c = 93.0F,
                       .chip_panic_c = 100.0F,
                       .atm_temp_window_c = 5.0F,
                       .atm_chip_temp_window_c = 8.0F,
                       .atm_startup_grace_secs = 900,
                       .atm_post_ramp_grace_secs = 900,
                       .fan_max_pwm = 30,
                       .fan_min_pwm = 10,
                       .min_fans = 1,
                       .min_per_board = 1,
                       .bad_average_threshold_c = 2.0F,
                       .max_bad_readings = 10,
                       .chip_imbalance_threshold_c = 15.0F,
                       .hydro_configured = false,
                       .hydro_flow_loss_margin_c = 1.0F,
                       .hydro_inlet_startup_min_c = 15.0F,
                       .hydro_inlet_panic_c = 50.0F,
                       .max_reboot = 5,
                       .overtemp_auto_recovery = true},
        .immersion = {.enabled = false, .acknowledge_air_cooled_override = false},
        .die_temp_calibration = {.enabled = false,
                                 .max_abs_offset_c = 15.0F,
                                 .max_chip_spread_c = 10.0F,
                                 .baseline_max_reference_c = 60.0F,
                                 .apply_epsilon_c = 0.5F},
    };
    EXPECT_EQ(ThermalConfig{}, expected);

    // Empty table, empty array and empty subtables all give the defaults.
    expect_each_reads_as<ThermalConfig>({"[thermal]\n", "thermal = []\n",
                                         "[thermal.night_mode]\n[thermal.supervisor]\n[thermal.immersion]\n"
                                         "[thermal.die_temp_calibration]\n",
                                         "thermal = [55, 65, 75, 0, 30, 10, 5.0, 3, [], [], {}, {}]\n"},
                                        "thermal", expected);
}

TEST(ConfigThermal, EveryKeyIsRead) {
    const char* doc = R"(
[thermal]
target_temp_c = 60
hot_temp_c = 70
dangerous_temp_c = 80
fan_min_pwm = 5
fan_max_pwm = 100
fan_idle_pwm = 20
pid_interval_s = 4          # an integer is taken as a float
hysteresis_c = 2

[thermal.night_mode]
enabled = true
start_hour = 23
end_hour = 6
max_fan_pwm = 25
max_frequency_mhz = 500
timezone_offset_hours = -5

[thermal.supervisor]
enabled = true
board_target_c = 56.5
board_hot_c = 66
board_panic_c = 71.0
chip_hot_c = 94.0
chip_panic_c = 101.0
atm_temp_window_c = 6.0
atm_chip_temp_window_c = 9.0
atm_startup_grace_secs = 600
atm_post_ramp_grace_secs = 300
fan_max_pwm = 80
fan_min_pwm = 20
min_fans = 2
min_per_board = 3
bad_average_threshold_c = 2.5
max_bad_readings = 4294967295
chip_imbalance_threshold_c = 12.0
hydro_configured = true
hydro_flow_loss_margin_c = 1.5
hydro_inlet_startup_min_c = 10.0
hydro_inlet_panic_c = 45.0
max_reboot = 0
overtemp_auto_recovery = false

[thermal.immersion]
enabled = true
acknowledge_air_cooled_override = true

[thermal.die_temp_calibration]
enabled = true
max_abs_offset_c = 12.5
max_chip_spread_c = 8
baseline_max_reference_c = 55.0
apply_epsilon_c = 0.25
)";
    const ThermalConfig expected{
        .target_temp_c = 60,
        .hot_temp_c = 70,
        .dangerous_temp_c = 80,
        .fan_min_pwm = 5,
        .fan_max_pwm = 100,
        .fan_idle_pwm = 20,
        .pid_interval_s = 4.0F,
        .hysteresis_c = 2,
        .night_mode = {.enabled = true,
                       .start_hour = 23,
                       .end_hour = 6,
                       .max_fan_pwm = 25,
                       .max_frequency_mhz = 500,
                       .timezone_offset_hours = -5},
        .supervisor = {.enabled = true,
                       .board_target_c = 56.5F,
                       .board_hot_c = 66.0F,
                       .board_panic_c = 71.0F,
                       .chip_hot_c = 94.0F,
                       .chip_panic_c = 101.0F,
                       .atm_temp_window_c = 6.0F,
                       .atm_chip_temp_window_c = 9.0F,
                       .atm_startup_grace_secs = 600,
                       .atm_post_ramp_grace_secs = 300,
                       .fan_max_pwm = 80,
                       .fan_min_pwm = 20,
                       .min_fans = 2,
                       .min_per_board = 3,
                       .bad_average_threshold_c = 2.5F,
                       .max_bad_readings = 4294967295U,
                       .chip_imbalance_threshold_c = 12.0F,
                       .hydro_configured = true,
                       .hydro_flow_loss_margin_c = 1.5F,
                       .hydro_inlet_startup_min_c = 10.0F,
                       .hydro_inlet_panic_c = 45.0F,
                       .max_reboot = 0,
                       .overtemp_auto_recovery = false},
        .immersion = {.enabled = true, .acknowledge_air_cooled_override = true},
        .die_temp_calibration = {.enabled = true,
                                 .max_abs_offset_c = 12.5F,
                                 .max_chip_spread_c = 8.0F,
                                 .baseline_max_reference_c = 55.0F,
                                 .apply_epsilon_c = 0.25F},
    };
    EXPECT_EQ(read_ok<ThermalConfig>(doc, "thermal"), expected);
}

TEST(ConfigThermal, PositionalForms) {
    // Subtables in array form keep the defaults of the keys they leave out.
    auto t = read_ok<ThermalConfig>("[thermal]\nnight_mode = [true, 23]\nsupervisor = [true, 60.0]\n", "thermal");
    EXPECT_EQ(t.night_mode, (NightModeConfig{.enabled = true, .start_hour = 23}));
    EXPECT_EQ(t.supervisor, (ThermalSupervisorConfig{.enabled = true, .board_target_c = 60.0F}));

    // The whole section as an array; elements past the last key are not examined.
    t = read_ok<ThermalConfig>(
        "thermal = [50, 60, 70, 1, 90, 15, 2.5, 4, [true], [true], [true, true], [true, 1.0], 'extra', {x = 1}]\n",
        "thermal");
    EXPECT_EQ(t.target_temp_c, 50);
    EXPECT_EQ(t.fan_max_pwm, 90);
    EXPECT_EQ(t.pid_interval_s, 2.5F);
    EXPECT_TRUE(t.night_mode.enabled);
    EXPECT_EQ(t.night_mode.start_hour, 22);
    EXPECT_TRUE(t.supervisor.enabled);
    EXPECT_EQ(t.immersion, (ImmersionConfig{true, true}));
    EXPECT_EQ(t.die_temp_calibration, (DieCalibrationConfig{.enabled = true, .max_abs_offset_c = 1.0F}));
}

TEST(ConfigThermal, SkippingTablesIgnoreUnknownKeysOfAnyKind) {
    const char* doc = R"(
[thermal.supervisor]
board_panic = 1
future = { nested = [1, "two", { deep = true }] }
board_panic_c = 72.0
[thermal.immersion]
target_temp = "x"
[thermal.die_temp_calibration]
max_abs_offset = []
enabled = true
)";
    auto t = read_ok<ThermalConfig>(doc, "thermal");
    EXPECT_EQ(t.supervisor, (ThermalSupervisorConfig{.board_panic_c = 72.0F}));
    EXPECT_EQ(t.immersion, ImmersionConfig{});
    EXPECT_EQ(t.die_temp_calibration, (DieCalibrationConfig{.enabled = true}));

    // A date-time in place of a skipping table is a table of one unknown key.
    EXPECT_EQ(read_ok<ThermalConfig>("[thermal]\nsupervisor = 1979-05-27T07:32:00Z\n", "thermal").supervisor,
              ThermalSupervisorConfig{});
}

TEST(ConfigThermal, IntegerRanges) {
    EXPECT_EQ(read_ok<ThermalConfig>("[thermal.night_mode]\ntimezone_offset_hours = 127\n", "thermal")
                  .night_mode.timezone_offset_hours,
              127);
    EXPECT_EQ(read_ok<ThermalConfig>("[thermal.night_mode]\ntimezone_offset_hours = -128\n", "thermal")
                  .night_mode.timezone_offset_hours,
              -128);
    EXPECT_EQ(read_ok<ThermalConfig>("[thermal]\ntarget_temp_c = 255\n", "thermal").target_temp_c, 255);
}

TEST(ConfigThermal, Errors) {
    const std::string marker(toml::DATETIME_MARKER);
    const SectionError cases[] = {
        {"[thermal]\ntarget_temp = 50\n", "thermal: unknown field `target_temp`, expected " + std::string(THERMAL_KEYS)},
        {"[thermal.night_mode]\nenable = true\n",
         "thermal.night_mode: unknown field `enable`, expected one of `enabled`, `start_hour`, `end_hour`, "
         "`max_fan_pwm`, `max_frequency_mhz`, `timezone_offset_hours`"},
        {"[thermal]\ntarget_temp_c = 256\n", "thermal.target_temp_c: invalid value: integer `256`, expected u8"},
        {"[thermal]\nhysteresis_c = 2.5\n", "thermal.hysteresis_c: invalid type: floating point `2.5`, expected u8"},
        {"[thermal]\nfan_max_pwm = \"30\"\n", "thermal.fan_max_pwm: invalid type: string \"30\", expected u8"},
        {"[thermal]\npid_interval_s = \"5\"\n", "thermal.pid_interval_s: invalid type: string \"5\", expected f32"},
        {"[thermal.night_mode]\nmax_frequency_mhz = 70000\n",
         "thermal.night_mode.max_frequency_mhz: invalid value: integer `70000`, expected u16"},
        {"[thermal.night_mode]\ntimezone_offset_hours = 128\n",
         "thermal.night_mode.timezone_offset_hours: invalid value: integer `128`, expected i8"},
        {"[thermal.night_mode]\ntimezone_offset_hours = -200\n",
         "thermal.night_mode.timezone_offset_hours: invalid value: integer `-200`, expected i8"},
        {"[thermal.supervisor]\nfan_min_pwm = 256\n",
         "thermal.supervisor.fan_min_pwm: invalid value: integer `256`, expected u8"},
        {"[thermal.supervisor]\nmax_bad_readings = -1\n",
         "thermal.supervisor.max_bad_readings: invalid value: integer `-1`, expected u32"},
        {"[thermal.supervisor]\nenabled = \"yes\"\n",
         "thermal.supervisor.enabled: invalid type: string \"yes\", expected a boolean"},
        {"[thermal.die_temp_calibration]\napply_epsilon_c = true\n",
         "thermal.die_temp_calibration.apply_epsilon_c: invalid type: boolean `true`, expected f32"},
        {"[thermal.immersion]\nenabled = 1\n", "thermal.immersion.enabled: invalid type: integer `1`, expected a boolean"},
        {"thermal = true\n", "thermal: invalid type: boolean `true`, expected struct ThermalConfig"},
        {"[thermal]\nsupervisor = \"on\"\n",
         "thermal.supervisor: invalid type: string \"on\", expected struct ThermalSupervisorConfig"},
        {"[thermal]\nimmersion = 1\n", "thermal.immersion: invalid type: integer `1`, expected struct ImmersionConfig"},
        {"[thermal]\ndie_temp_calibration = 1.5\n",
         "thermal.die_temp_calibration: invalid type: floating point `1.5`, expected struct DieCalibrationConfig"},
        {"[thermal]\nnight_mode = false\n",
         "thermal.night_mode: invalid type: boolean `false`, expected struct NightModeConfig"},
        {"[thermal]\nfan_idle_pwm = 07:32:00\n", "thermal.fan_idle_pwm: invalid type: map, expected u8"},
        {"thermal = 1979-05-27\n",
         "thermal: unknown field `" + marker + "`, expected " + std::string(THERMAL_KEYS)},
        // Positional elements are read by the same rules.
        {"[thermal]\nnight_mode = [true, 24.0]\n",
         "thermal.night_mode: invalid type: floating point `24.0`, expected u8"},
    };
    expect_first_errors<ThermalConfig>(cases, "thermal");
}

TEST(ConfigThermal, ReportPointsAtTheKey) {
    const char* doc = "[thermal]\nfan_max_pwm = 30\ntarget_temp = 50\n";
    auto r = read_section<ThermalConfig>(doc, "thermal");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().report,
              "TOML parse error at line 3, column 1\n"
              "  |\n"
              "3 | target_temp = 50\n"
              "  | ^^^^^^^^^^^\n"
              "unknown field `target_temp`, expected " +
                  std::string(THERMAL_KEYS) + "\n");

    r = read_section<ThermalConfig>("[thermal.supervisor]\nmin_fans = 300\n", "thermal");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().report,
              "TOML parse error at line 2, column 12\n"
              "  |\n"
              "2 | min_fans = 300\n"
              "  |            ^^^\n"
              "invalid value: integer `300`, expected u8\n");
}

}  // namespace
}  // namespace brovand::config
