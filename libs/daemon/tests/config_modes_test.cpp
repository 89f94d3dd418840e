#include <brovand/config/heater.hpp>
#include <brovand/config/modes.hpp>

#include "config_test_support.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>

namespace brovand::config {
namespace {

using brovand_common::SecretString;

using test_support::expect_each_reads_as;
using test_support::expect_first_errors;
using test_support::read_ok;
using test_support::SectionError;

// ---- [mode] ----------------------------------------------------------------

TEST(ConfigModes, DefaultsAreTheDocumentedValues) {
    const ModeConfig expected{
        .active = "standard",
        .home = {.preset = "medium",
                 .target_watts = 0,
                 .temp_source = "manual",
                 .room_temp_c = 21.0F,
                 .electricity_rate = 0.12F,
                 .currency = "USD",
                 .electricity_rate_calibrated = false,
                 .sensor = {.url = "", .poll_interval_s = 60},
                 .homeassistant = {.entity_id = ""},
                 .night_mode = {.enabled = false,
                                .start_hour = 22,
                                .end_hour = 7,
                                .max_fan_pwm = 30,
                                .power_reduction_pct = 40},
                 .pool = {.url = "stratum+tcp://solo.brova.test:3333",
                          .worker = "brovaos-home",
                          .password = SecretString("x")}},
        .hacker = {.enable_raw_registers = true,
                   .enable_i2c_access = true,
                   .enable_asic_commands = true,
                   .enable_pid_override = true,
                   .max_frequency_mhz = 900,
                   .max_voltage_pic = 50,
                   .dangerous_temp_override = 85},
    };
    EXPECT_EQ(ModeConfig{}, expected);
    // The built-in home pool keeps the shape operators know.
    EXPECT_EQ(HomePoolConfig{}.url.size(), 34U);
    EXPECT_TRUE(HomePoolConfig{}.url.starts_with("stratum+tcp://"));
    EXPECT_TRUE(HomePoolConfig{}.url.ends_with(":3333"));

    expect_each_reads_as<ModeConfig>({"[mode]\n", "mode = []\n", "[mode.home]\n[mode.hacker]\n",
                                      "[mode.home.sensor]\n[mode.home.homeassistant]\n[mode.home.night_mode]\n"
                                      "[mode.home.pool]\n",
                                      "mode = ['standard', [], []]\n"},
                                     "mode", expected);
}

TEST(ConfigModes, EveryKeyIsRead) {
    const char* doc = R"(
[mode]
active = "Hacker"      # kept exactly as written

[mode.home]
preset = "whisper"
target_watts = 800
temp_source = "homeassistant"
room_temp_c = 19            # integer taken as a float
electricity_rate = 0.31
currency = "EUR"
electricity_rate_calibrated = true
sensor = { url = "http://192.0.2.7/temp", poll_interval_s = 65535 }
homeassistant.entity_id = "sensor.living_room"

[mode.home.night_mode]
enabled = true
start_hour = 21
end_hour = 25
max_fan_pwm = 20
power_reduction_pct = 255

[mode.home.pool]
url = "stratum+tcp://pool.example.net:4444"
worker = "bc1qexample.home"
password = "hunter2"

[mode.hacker]
enable_raw_registers = false
enable_i2c_access = false
enable_asic_commands = false
enable_pid_override = false
max_frequency_mhz = 1000
max_voltage_pic = 60
dangerous_temp_override = 95
)";
    const ModeConfig expected{
        .active = "Hacker",
        .home = {.preset = "whisper",
                 .target_watts = 800,
                 .temp_source = "homeassistant",
                 .room_temp_c = 19.0F,
                 .electricity_rate = 0.31F,
                 .currency = "EUR",
                 .electricity_rate_calibrated = true,
                 .sensor = {.url = "http://192.0.2.7/temp", .poll_interval_s = 65535},
                 .homeassistant = {.entity_id = "sensor.living_room"},
                 .night_mode = {.enabled = true,
                                .start_hour = 21,
                                .end_hour = 25,
                                .max_fan_pwm = 20,
                                .power_reduction_pct = 255},
                 .pool = {.url = "stratum+tcp://pool.example.net:4444",
                          .worker = "bc1qexample.home",
                          .password = SecretString("hunter2")}},
        .hacker = {.enable_raw_registers = false,
                   .enable_i2c_access = false,
                   .enable_asic_commands = false,
                   .enable_pid_override = false,
                   .max_frequency_mhz = 1000,
                   .max_voltage_pic = 60,
                   .dangerous_temp_override = 95},
    };
    EXPECT_EQ(read_ok<ModeConfig>(doc, "mode"), expected);
}

TEST(ConfigModes, PartialTablesKeepTheOtherDefaults) {
    ModeConfig m = read_ok<ModeConfig>("[mode.home]\ntarget_watts = 800\n", "mode");
    HomeModeConfig home;
    home.target_watts = 800;
    EXPECT_EQ(m.home, home);
    EXPECT_EQ(m.active, "standard");

    m = read_ok<ModeConfig>("[mode.home.pool]\nworker = \"me\"\n", "mode");
    EXPECT_EQ(m.home.pool, (HomePoolConfig{.worker = "me"}));

    m = read_ok<ModeConfig>("[mode.hacker]\nenable_i2c_access = false\n", "mode");
    EXPECT_EQ(m.hacker, (HackerModeConfig{.enable_i2c_access = false}));

    m = read_ok<ModeConfig>("[mode.home.night_mode]\nenabled = true\n", "mode");
    EXPECT_EQ(m.home.night_mode, (HomeNightModeConfig{.enabled = true}));

    // Array forms, with the record constructors filling what is left out.
    m = read_ok<ModeConfig>("[mode]\nhacker = [false]\nhome = ['high', 1200]\n", "mode");
    EXPECT_EQ(m.hacker, (HackerModeConfig{.enable_raw_registers = false}));
    EXPECT_EQ(m.home, (HomeModeConfig{.preset = "high", .target_watts = 1200}));

    m = read_ok<ModeConfig>("mode = ['home', {pool = ['stratum+tcp://p:1']}]\n", "mode");
    EXPECT_EQ(m.active, "home");
    EXPECT_EQ(m.home.pool, (HomePoolConfig{.url = "stratum+tcp://p:1"}));
}

TEST(ConfigModes, Errors) {
    const SectionError cases[] = {
        // Key lists of one, two and several names.
        {"[mode.home.homeassistant]\nentity = 'x'\n",
         "mode.home.homeassistant: unknown field `entity`, expected `entity_id`"},
        {"[mode.home.sensor]\ninterval = 5\n",
         "mode.home.sensor: unknown field `interval`, expected `url` or `poll_interval_s`"},
        {"[mode.home.pool]\nuser = 'x'\n",
         "mode.home.pool: unknown field `user`, expected one of `url`, `worker`, `password`"},
        {"[mode]\ntarget_watts = 800\n",
         "mode: unknown field `target_watts`, expected one of `active`, `home`, `hacker`"},
        {"[mode.home]\nnight = {}\n",
         "mode.home: unknown field `night`, expected one of `preset`, `target_watts`, `temp_source`, "
         "`room_temp_c`, `electricity_rate`, `currency`, `electricity_rate_calibrated`, `sensor`, "
         "`homeassistant`, `night_mode`, `pool`"},
        {"[mode.home.night_mode]\nstart = 1\n",
         "mode.home.night_mode: unknown field `start`, expected one of `enabled`, `start_hour`, `end_hour`, "
         "`max_fan_pwm`, `power_reduction_pct`"},
        {"[mode.hacker]\nenable_raw = true\n",
         "mode.hacker: unknown field `enable_raw`, expected one of `enable_raw_registers`, `enable_i2c_access`, "
         "`enable_asic_commands`, `enable_pid_override`, `max_frequency_mhz`, `max_voltage_pic`, "
         "`dangerous_temp_override`"},
        // Values.
        {"[mode]\nactive = 1\n", "mode.active: invalid type: integer `1`, expected a string"},
        {"[mode.home.night_mode]\npower_reduction_pct = 256\n",
         "mode.home.night_mode.power_reduction_pct: invalid value: integer `256`, expected u8"},
        {"[mode.home.sensor]\npoll_interval_s = 70000\n",
         "mode.home.sensor.poll_interval_s: invalid value: integer `70000`, expected u16"},
        {"[mode.home]\nroom_temp_c = \"21\"\n", "mode.home.room_temp_c: invalid type: string \"21\", expected f32"},
        {"[mode.home]\ntarget_watts = -1\n", "mode.home.target_watts: invalid value: integer `-1`, expected u32"},
        {"[mode.home.pool]\npassword = 1234\n",
         "mode.home.pool.password: invalid type: integer `1234`, expected a string"},
        {"[mode.hacker]\nmax_frequency_mhz = 1.5e3\n",
         "mode.hacker.max_frequency_mhz: invalid type: floating point `1500.0`, expected u16"},
        // Whole records of the wrong kind.
        {"mode = 'home'\n", "mode: invalid type: string \"home\", expected struct ModeConfig"},
        {"[mode]\nhome = 'x'\n", "mode.home: invalid type: string \"x\", expected struct HomeModeConfig"},
        {"[mode]\nhacker = true\n", "mode.hacker: invalid type: boolean `true`, expected struct HackerModeConfig"},
        {"[mode.home]\nsensor = 1\n", "mode.home.sensor: invalid type: integer `1`, expected struct HomeSensorConfig"},
        {"[mode.home]\nhomeassistant = 'sensor.x'\n",
         "mode.home.homeassistant: invalid type: string \"sensor.x\", expected struct HomeAssistantConfig"},
        {"[mode.home]\nnight_mode = false\n",
         "mode.home.night_mode: invalid type: boolean `false`, expected struct HomeNightModeConfig"},
        {"[mode.home]\npool = 'stratum+tcp://x:1'\n",
         "mode.home.pool: invalid type: string \"stratum+tcp://x:1\", expected struct HomePoolConfig"},
    };
    expect_first_errors<ModeConfig>(cases, "mode");
}

TEST(ConfigModes, PrintedRecordMasksThePoolPassword) {
    const ModeConfig m = read_ok<ModeConfig>("[mode.home.pool]\npassword = \"hunter2\"\n", "mode");
    ASSERT_EQ(m.home.pool.password, "hunter2");
    std::ostringstream os;
    os << m;
    EXPECT_EQ(os.str().find("hunter2"), std::string::npos) << os.str();
    std::ostringstream pool;
    pool << m.home.pool;
    EXPECT_EQ(pool.str(),
              "HomePoolConfig { url: \"stratum+tcp://solo.brova.test:3333\", worker: \"brovaos-home\", "
              "password: \"***\" }");
}

// ---- [heater] ----------------------------------------------------------------

TEST(ConfigLegacyHeater, ReadsAndDefaults) {
    EXPECT_EQ(LegacyHeaterConfig{}, (LegacyHeaterConfig{.target_watts = 0,
                                                        .night_mode = false,
                                                        .night_start_hour = 22,
                                                        .night_end_hour = 7,
                                                        .night_target_watts = 0}));
    struct Case {
        const char* doc;
        LegacyHeaterConfig expected;
    };
    const Case cases[] = {
        {"[heater]\n", {}},
        {"heater = []\n", {}},
        {"[heater]\ntarget_watts = 1200\n", {.target_watts = 1200}},
        {"heater = [1500, true]\n", {.target_watts = 1500, .night_mode = true}},
        // No range check beyond the integer width; extra array elements ignored.
        {"heater = [0, false, 23, 25, 2000, 'extra']\n",
         {.night_start_hour = 23, .night_end_hour = 25, .night_target_watts = 2000}},
        {"[heater]\ntarget_watts = 800\nnight_mode = true\nnight_start_hour = 20\nnight_end_hour = 6\n"
         "night_target_watts = 1600\n",
         {800, true, 20, 6, 1600}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        EXPECT_EQ(read_ok<LegacyHeaterConfig>(c.doc, "heater"), c.expected);
    }
}

TEST(ConfigLegacyHeater, Errors) {
    const SectionError cases[] = {
        {"[heater]\npower_reduction_pct = 40\n",
         "heater: unknown field `power_reduction_pct`, expected one of `target_watts`, `night_mode`, "
         "`night_start_hour`, `night_end_hour`, `night_target_watts`"},
        {"[heater]\ntarget_watts = -1\n", "heater.target_watts: invalid value: integer `-1`, expected u32"},
        {"[heater]\ntarget_watts = 1.5\n", "heater.target_watts: invalid type: floating point `1.5`, expected u32"},
        {"[heater]\nnight_start_hour = 300\n",
         "heater.night_start_hour: invalid value: integer `300`, expected u8"},
        {"[heater]\nnight_start_hour = 24.5\n",
         "heater.night_start_hour: invalid type: floating point `24.5`, expected u8"},
        {"heater = 1200\n", "heater: invalid type: integer `1200`, expected struct LegacyHeaterConfig"},
    };
    expect_first_errors<LegacyHeaterConfig>(cases, "heater");
}

}  // namespace
}  // namespace brovand::config
