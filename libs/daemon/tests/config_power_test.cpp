#include <brovand/config/offgrid.hpp>
#include <brovand/config/power.hpp>
#include <brovand/config/solar.hpp>

#include <brovand_common/decode.hpp>

#include "config_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace brovand::config {
namespace {

namespace decode = brovand_common::decode;
using Adc = AdcBackendConfig;

// [power] under its root key, so errors carry the full key path.
struct Doc {
    PowerConfig power;
};

const decode::RecordSpec<Doc>& decode_spec(std::type_identity<Doc>) {
    static const decode::RecordSpec<Doc> spec =
        decode::record<Doc>("Doc", decode::UnknownKeys::Refuse, {decode::field<&Doc::power>("power")});
    return spec;
}

using test_support::ErrorCase;
using test_support::Fault;

std::expected<PowerConfig, Fault> read_power(std::string_view text) {
    auto doc = test_support::read_doc<Doc>(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    return doc->power;
}

PowerConfig ok(std::string_view text) { return test_support::read_doc_ok<Doc>(text).power; }

void expect_errors(const std::vector<ErrorCase>& cases) { test_support::expect_errors<Doc>(cases); }

// ---- [power] -----------------------------------------------------------------

TEST(ConfigPower, AbsentAndEmptyGiveDefaultsWithoutSubTables) {
    const PowerConfig defaults{0,           false,       std::nullopt, 1500,        1800,        std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(PowerConfig{}, defaults);
    for (const char* text : {"", "[power]\n", "power = []\n"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ok(text), defaults);
    }
}

TEST(ConfigPower, EverySubTableExistsOnlyWhenWritten) {
    // An empty sub-table is a record with its defaults, not "absent".
    const PowerConfig p = ok(R"(
[power.psu_override]
[power.offgrid]
[power.solar]
[power.curtailment]
[power.calibration]
)");
    EXPECT_EQ(p.psu_override, (PsuOverride{false, "APW7", 12.0, std::nullopt, std::nullopt}));
    EXPECT_EQ(p.offgrid, (OffGridConfig{false, "lifepo4_48v", std::nullopt, 25, 200, 2000, std::nullopt, std::nullopt, std::nullopt,
                                          std::nullopt, std::nullopt}));
    EXPECT_EQ(p.solar, SolarConfig{});
    EXPECT_EQ(p.curtailment, (CurtailmentScheduleConfig{false, 0, 0, 60, 0}));
    EXPECT_EQ(p.calibration, (PowerCalibration{false, 1.0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, std::nullopt}));
    EXPECT_EQ(ok("power.target_watts = 1").offgrid, std::nullopt);
    // A date-time in place of the calibration table: a record that skips
    // unknown keys reads it as an empty table.
    EXPECT_EQ(ok("power.calibration = 1979-05-27T07:32:00Z").calibration, PowerCalibration{});
}

TEST(ConfigPower, EveryKeyReadBack) {
    const PowerConfig p = ok(R"(
[power]
target_watts = 2000        # above max_watts: validation's business
psu_bypass = true
mode = "Bypass "
max_watts = 1400
circuit_capacity_watts = 2400
circuit_voltage_v = 240
circuit_amperage_a = 20
source_profile = "solar_battery"
psu_override = { enabled = true, model = "APW9", voltage_v = 13, no_smbus_peer = false, psu_hardware_variant = "rev-b" }

[power.curtailment]
enabled = true
start_hour = 22
end_hour = 6
poll_interval_s = 30
timezone_offset_hours = -5

[power.calibration]
enabled = true
multiplier = 2
reference_wall_watts = 3300.5
estimated_wall_watts = 3200
estimated_board_watts = 3000.25
updated_at_ms = 1700000000000
operator_confirmed = true
confirmed_hashrate_ths = 104.5
note = { from = "meter", nested = [1, 2] }   # skipped with its value
)");
    PowerConfig want;
    want.target_watts = 2000;
    want.psu_bypass = true;
    want.mode = "Bypass ";
    want.max_watts = 1400;
    want.circuit_capacity_watts = 2400;
    want.circuit_voltage_v = 240;
    want.circuit_amperage_a = 20;
    want.source_profile = "solar_battery";
    want.psu_override = PsuOverride{true, "APW9", 13.0, false, "rev-b"};
    want.curtailment = CurtailmentScheduleConfig{true, 22, 6, 30, -5};
    want.calibration = PowerCalibration{true, 2.0, 3300.5, 3200.0, 3000.25, 1700000000000ULL, true, 104.5};
    EXPECT_EQ(p, want);
}

TEST(ConfigPower, PositionalForms) {
    EXPECT_EQ(ok("power.psu_override = [true, \"APW7\", 13.5]").psu_override,
              (PsuOverride{true, "APW7", 13.5, std::nullopt, std::nullopt}));
    EXPECT_EQ(ok("power.curtailment = [true, 24]").curtailment, (CurtailmentScheduleConfig{true, 24, 0, 60, 0}));
    // Elements nine to thirteen are the sub-tables.
    const PowerConfig p = ok("power = [100, false, 'bypass', 1500, 1800, 120, 15, 'direct_dc', [true], {}, [true], "
                             "{start_hour = 1}, [true, 1.5], 'ignored']");
    EXPECT_EQ(p.target_watts, 100U);
    EXPECT_EQ(p.mode, std::optional<std::string>("bypass"));
    EXPECT_EQ(p.source_profile, std::optional<std::string>("direct_dc"));
    ASSERT_TRUE(p.psu_override && p.offgrid && p.solar && p.curtailment && p.calibration);
    EXPECT_TRUE(p.psu_override->enabled);
    EXPECT_EQ(*p.offgrid, OffGridConfig{});
    EXPECT_TRUE(p.solar->enabled);
    EXPECT_EQ(p.curtailment->start_hour, 1);
    EXPECT_EQ(p.calibration->multiplier, 1.5);
}

TEST(ConfigPower, ReadErrors) {
    expect_errors({
        {"[power]\nmax_wats = 1\n",
         "unknown field `max_wats`, expected one of `target_watts`, `psu_bypass`, `mode`, `max_watts`, "
         "`circuit_capacity_watts`, `circuit_voltage_v`, `circuit_amperage_a`, `source_profile`, `psu_override`, "
         "`offgrid`, `solar`, `curtailment`, `calibration`",
         "power", "max_wats"},
        {"power.psu_override.volts = 12",
         "unknown field `volts`, expected one of `enabled`, `model`, `voltage_v`, `no_smbus_peer`, "
         "`psu_hardware_variant`",
         "power.psu_override", "volts"},
        {"power.curtailment.start = 1",
         "unknown field `start`, expected one of `enabled`, `start_hour`, `end_hour`, `poll_interval_s`, "
         "`timezone_offset_hours`",
         "power.curtailment", "start"},
        {"power.target_watts = -5", "invalid value: integer `-5`, expected u32", "power.target_watts", "-5"},
        {"power.target_watts = 1200.0", "invalid type: floating point `1200.0`, expected u32", "power.target_watts",
         "1200.0"},
        {"power.max_watts = -1", "invalid value: integer `-1`, expected u32", "power.max_watts", "-1"},
        {"power.circuit_voltage_v = 70000", "invalid value: integer `70000`, expected u16", "power.circuit_voltage_v",
         "70000"},
        {"power.circuit_voltage_v = 120.5", "invalid type: floating point `120.5`, expected u16",
         "power.circuit_voltage_v", "120.5"},
        {"power.mode = true", "invalid type: boolean `true`, expected a string", "power.mode", "true"},
        {"power.psu_override.voltage_v = \"12\"", "invalid type: string \"12\", expected f64",
         "power.psu_override.voltage_v", "\"12\""},
        {"power.curtailment.timezone_offset_hours = 200", "invalid value: integer `200`, expected i8",
         "power.curtailment.timezone_offset_hours", "200"},
        {"power.curtailment.start_hour = 256", "invalid value: integer `256`, expected u8",
         "power.curtailment.start_hour", "256"},
        {"power.calibration.updated_at_ms = -1", "invalid value: integer `-1`, expected u64",
         "power.calibration.updated_at_ms", "-1"},
        {"power.psu_override = \"APW7\"", "invalid type: string \"APW7\", expected struct PsuOverride",
         "power.psu_override", "\"APW7\""},
        {"power = 1500", "invalid type: integer `1500`, expected struct PowerConfig", "power", "1500"},
        {"power.psu_override = 1979-05-27",
         "unknown field `$__brovand_toml_datetime`, expected one of `enabled`, `model`, `voltage_v`, "
         "`no_smbus_peer`, `psu_hardware_variant`",
         "power.psu_override", "1979-05-27"},
        {"power.calibration = 1", "invalid type: integer `1`, expected struct PowerCalibration", "power.calibration",
         "1"},
        {"power.curtailment = false", "invalid type: boolean `false`, expected struct CurtailmentScheduleConfig",
         "power.curtailment", "false"},
    });
}

// ---- power.offgrid -------------------------------------------------------------

TEST(ConfigOffGrid, EveryKeyReadBack) {
    const PowerConfig p = ok(R"(
[power.offgrid]
enabled = true
battery_preset = "LiFePO4_48V"     # read unchanged
freq_step_mhz = 50
min_frequency_mhz = 0
loop_interval_ms = 0
custom_critical_v = 41.5
custom_low_v = 48
custom_high_v = 53.0
custom_full_v = 54.0
custom_recovery_v = 49.5
adc = { type = "ina226", i2c_bus = 1, i2c_addr = 0x41, shunt_mohm = 2, voltage_divider = 11 }
)");
    ASSERT_TRUE(p.offgrid.has_value());
    EXPECT_EQ(*p.offgrid, (OffGridConfig{true, "LiFePO4_48V", Adc{Adc::Ina226{1, 0x41, 2, 11.0F}}, 50, 0, 0, 41.5F,
                                         48.0F, 53.0F, 54.0F, 49.5F}));
    EXPECT_EQ(ok("power.offgrid = [true, 'lead_acid_12v', ['sysfs', '/v'], 10]").offgrid,
              (OffGridConfig{true, "lead_acid_12v", Adc{Adc::Sysfs{"/v"}}, 10, 200, 2000, std::nullopt, std::nullopt,
                             std::nullopt, std::nullopt, std::nullopt}));
}

TEST(ConfigOffGrid, AdcBackendVariants) {
    struct Case {
        const char* adc;
        Adc want;
    };
    const Case cases[] = {
        {"{ type = 'ina226' }", Adc::Ina226{0, 64, 10, 1.0F}},
        {"{ i2c_addr = 0x40, type = 'ina226' }", Adc::Ina226{}},
        {"{ voltage_path = '/sys/adc', type = 'sysfs' }", Adc::Sysfs{"/sys/adc", 1.8F, 12, 1.0F}},
        // Keys of another variant are skipped.
        {"{ type = 'sysfs', voltage_path = '/a', shunt_mohm = 'x', bits = 16, vref = 3, voltage_divider = 2.5 }",
         Adc::Sysfs{"/a", 3.0F, 16, 2.5F}},
        {"{ type = 'simulated', voltage_v = 51.2 }", Adc::Simulated{51.2F, 0.0F}},
        {"{ type = 'simulated', voltage_v = 48, current_a = 20, channel = 3 }", Adc::Simulated{48.0F, 20.0F}},
        {"['ina226']", Adc::Ina226{}},
        {"['ina226', 2, 65, 5, 1.5]", Adc::Ina226{2, 65, 5, 1.5F}},
        {"['sysfs', '/v']", Adc::Sysfs{"/v"}},
        {"['simulated', 52, 1.5]", Adc::Simulated{52.0F, 1.5F}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.adc);
        const PowerConfig p = ok(std::string("power.offgrid.adc = ") + c.adc);
        ASSERT_TRUE(p.offgrid && p.offgrid->adc);
        EXPECT_EQ(*p.offgrid->adc, c.want);
    }
    // A header-opened table works the same.
    const PowerConfig p = ok("[power.offgrid.adc]\nvoltage_path = '/x'\ntype = 'sysfs'\n");
    EXPECT_EQ(p.offgrid->adc, std::optional<Adc>(Adc::Sysfs{"/x"}));
}

TEST(ConfigOffGrid, ReadErrors) {
    expect_errors({
        {"power.offgrid.batery_preset = 'x'",
         "unknown field `batery_preset`, expected one of `enabled`, `battery_preset`, `adc`, `freq_step_mhz`, "
         "`min_frequency_mhz`, `loop_interval_ms`, `custom_critical_v`, `custom_low_v`, `custom_high_v`, "
         "`custom_full_v`, `custom_recovery_v`",
         "power.offgrid", "batery_preset"},
        {"power.offgrid.freq_step_mhz = 70000", "invalid value: integer `70000`, expected u16",
         "power.offgrid.freq_step_mhz", "70000"},
        {"power.offgrid.loop_interval_ms = -1", "invalid value: integer `-1`, expected u64",
         "power.offgrid.loop_interval_ms", "-1"},
        {"power.offgrid.custom_low_v = '48'", "invalid type: string \"48\", expected f32",
         "power.offgrid.custom_low_v", "'48'"},
        {"power.offgrid = 'on'", "invalid type: string \"on\", expected struct OffGridConfig", "power.offgrid",
         "'on'"},
    });
}

TEST(ConfigOffGrid, AdcBackendErrors) {
    // The tag is read where it stands: keyed errors point at its value.
    // Errors in the variant's keys point at the whole table (the entries were
    // set aside before the tag was known), with the path ending at `adc`.
    expect_errors({
        {"power.offgrid.adc = { type = 'INA226' }",
         "unknown variant `INA226`, expected one of `ina226`, `sysfs`, `simulated`", "power.offgrid.adc.type",
         "'INA226'"},
        {"power.offgrid.adc = { type = 3 }", "invalid type: integer `3`, expected variant identifier",
         "power.offgrid.adc.type", "3"},
        {"power.offgrid.adc = { voltage_path = '/a', vref = 1.8 }", "missing field `type`", "power.offgrid.adc",
         "{ voltage_path = '/a', vref = 1.8 }"},
        {"power.offgrid.adc = []", "missing field `type`", "power.offgrid.adc", "[]"},
        {"power.offgrid.adc = 1979-05-27T07:32:00Z", "missing field `type`", "power.offgrid.adc",
         "1979-05-27T07:32:00Z"},
        {"power.offgrid.adc = { type = 'sysfs', vref = 1.8 }", "missing field `voltage_path`", "power.offgrid.adc",
         "{ type = 'sysfs', vref = 1.8 }"},
        {"power.offgrid.adc = { type = 'simulated' }", "missing field `voltage_v`", "power.offgrid.adc",
         "{ type = 'simulated' }"},
        {"power.offgrid.adc = { type = 'ina226', i2c_bus = 2.5 }",
         "invalid type: floating point `2.5`, expected u8", "power.offgrid.adc",
         "{ type = 'ina226', i2c_bus = 2.5 }"},
        {"power.offgrid.adc = { type = 'ina226', shunt_mohm = '10' }", "invalid type: string \"10\", expected u16",
         "power.offgrid.adc", "{ type = 'ina226', shunt_mohm = '10' }"},
        {"power.offgrid.adc = { type = 'sysfs', voltage_path = '/a', bits = 256 }",
         "invalid value: integer `256`, expected u8", "power.offgrid.adc",
         "{ type = 'sysfs', voltage_path = '/a', bits = 256 }"},
        {"power.offgrid.adc = ['INA226']", "unknown variant `INA226`, expected one of `ina226`, `sysfs`, `simulated`",
         "power.offgrid.adc", "'INA226'"},
        {"power.offgrid.adc = ['sysfs']",
         "invalid length 0, expected struct variant AdcBackendConfig::Sysfs with 4 elements", "power.offgrid.adc",
         "['sysfs']"},
        {"power.offgrid.adc = ['simulated']",
         "invalid length 0, expected struct variant AdcBackendConfig::Simulated with 2 elements",
         "power.offgrid.adc", "['simulated']"},
        {"power.offgrid.adc = ['simulated', 1, 2, 3]", "invalid length 3, expected 2 elements in sequence",
         "power.offgrid.adc", "['simulated', 1, 2, 3]"},
        {"power.offgrid.adc = ['ina226', 0, 64, 10, 1.0, 'x']", "invalid length 5, expected 4 elements in sequence",
         "power.offgrid.adc", "['ina226', 0, 64, 10, 1.0, 'x']"},
        {"power.offgrid.adc = 'sysfs'", "invalid type: string \"sysfs\", expected internally tagged enum AdcBackendConfig",
         "power.offgrid.adc", "'sysfs'"},
    });
}

TEST(ConfigOffGrid, VariantErrorReportUnderlinesTheWholeTable) {
    const std::string text = "[power.offgrid]\nadc = { type = \"sysfs\", vref = 1.8 }\n";
    auto p = read_power(text);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().report, "TOML parse error at line 2, column 7\n"
                                "  |\n"
                                "2 | adc = { type = \"sysfs\", vref = 1.8 }\n"
                                "  |       ^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n"
                                "missing field `voltage_path`\n");
}

// ---- battery threshold sets ------------------------------------------------------

TEST(ConfigOffGrid, BatteryPresetThresholds) {
    struct Case {
        const char* preset;
        BatteryThresholds want;  // critical, low, nominal, high, full, recovery
    };
    const Case cases[] = {
        {"lifepo4_48v", {40.0F, 47.0F, 51.2F, 53.6F, 54.4F, 49.0F}},
        {"lifepo4_24v", {20.0F, 23.5F, 25.6F, 26.8F, 27.2F, 24.5F}},
        {"lifepo4_12v", {10.0F, 11.8F, 12.8F, 13.4F, 13.6F, 12.2F}},
        {"lead_acid_48v", {42.0F, 46.0F, 48.0F, 50.4F, 57.6F, 48.0F}},
        {"lead_acid_24v", {21.0F, 23.0F, 24.0F, 25.2F, 28.8F, 24.0F}},
        {"lead_acid_12v", {10.5F, 11.5F, 12.0F, 12.6F, 14.4F, 12.0F}},
        // The presets list's spelling of the lead-acid banks.
        {"leadacid_48v", {42.0F, 46.0F, 48.0F, 50.4F, 57.6F, 48.0F}},
        {"leadacid_24v", {21.0F, 23.0F, 24.0F, 25.2F, 28.8F, 24.0F}},
        {"leadacid_12v", {10.5F, 11.5F, 12.0F, 12.6F, 14.4F, 12.0F}},
        {"custom", {10.0F, 11.5F, 12.0F, 13.0F, 14.0F, 12.0F}},
        // Exact match only: other spellings fall to the generic set.
        {"LIFEPO4_48V", {10.0F, 11.5F, 12.0F, 13.0F, 14.0F, 12.0F}},
        {" lifepo4_48v", {10.0F, 11.5F, 12.0F, 13.0F, 14.0F, 12.0F}},
        {"solar_battery", {10.0F, 11.5F, 12.0F, 13.0F, 14.0F, 12.0F}},
        {"", {10.0F, 11.5F, 12.0F, 13.0F, 14.0F, 12.0F}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preset);
        EXPECT_EQ(battery_preset_thresholds(c.preset), c.want);
        OffGridConfig cfg;
        cfg.battery_preset = c.preset;
        EXPECT_EQ(battery_thresholds(cfg), c.want);
    }
}

TEST(ConfigOffGrid, CustomVoltagesReplaceTheirOwnThresholdOnly) {
    OffGridConfig cfg;
    cfg.custom_low_v = 48.0F;
    EXPECT_EQ(battery_thresholds(cfg), (BatteryThresholds{40.0F, 48.0F, 51.2F, 53.6F, 54.4F, 49.0F}));

    cfg.battery_preset = "lead_acid_48v";
    cfg.custom_critical_v = 1.0F;
    cfg.custom_high_v = 3.0F;
    cfg.custom_full_v = 4.0F;
    cfg.custom_recovery_v = 5.0F;
    EXPECT_EQ(battery_thresholds(cfg), (BatteryThresholds{1.0F, 48.0F, 48.0F, 3.0F, 4.0F, 5.0F}));
}

// ---- power.solar ---------------------------------------------------------------

TEST(ConfigSolar, LoneSwitchKeepsEveryDefault) {
    const SolarConfig defaults{false, "manual", "", brovand_common::SecretString(), false, 500, 20, 3, 60000, 1, 75,
                               0, 0, std::nullopt};
    EXPECT_EQ(SolarConfig{}, defaults);
    SolarConfig want = defaults;
    want.enabled = true;
    EXPECT_EQ(ok("power.solar.enabled = true").solar, want);
}

TEST(ConfigSolar, EveryKeyReadBackAndPositionalForm) {
    const PowerConfig p = ok(R"(
[power.solar]
enabled = true
inverterBrand = ""
apiEndpoint = "mqtt://192.168.1.20:1883"
apiKey = "tok-123"
solarOnlyMode = true
baseLoadWatts = 0
batteryThresholdPct = 255
batteryWakeHysteresisPct = 60
providerMaxSampleAgeMs = 900000
providerFailureHysteresisSamples = 11
hybridImportDeadbandWatts = 4294967295
manualProductionWatts = 5200
manualSiteLoadWatts = 800
manualBatterySocPct = 80
)");
    ASSERT_TRUE(p.solar.has_value());
    EXPECT_EQ(*p.solar, (SolarConfig{true, "", "mqtt://192.168.1.20:1883", brovand_common::SecretString("tok-123"),
                                     true, 0, 255, 60, 900000, 11, 4294967295U, 5200, 800, 80.0F}));

    SolarConfig victron;
    victron.enabled = true;
    victron.inverterBrand = "victron";
    EXPECT_EQ(ok("power.solar = [true, \"victron\"]").solar, victron);
}

TEST(ConfigSolar, PrintedRecordsMaskTheApiKey) {
    const PowerConfig p = ok("power.solar.apiKey = \"s3cret\"\npower.offgrid.adc = ['simulated', 51.2]\n");
    ASSERT_TRUE(p.solar.has_value());
    EXPECT_EQ(p.solar->apiKey.expose(), "s3cret");
    EXPECT_EQ(fmt::format("{}", p.solar->apiKey), "***");

    const std::string text = testing::PrintToString(p);
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_NE(text.find("solar: Some(SolarConfig { enabled: false, inverterBrand: \"manual\", apiEndpoint: \"\", "
                        "apiKey: \"***\", solarOnlyMode: false,"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("adc: Some(Simulated { voltage_v: 51.2, current_a: 0.0 })"), std::string::npos) << text;
    EXPECT_NE(testing::PrintToString(SolarConfig{}).find("apiKey: \"\""), std::string::npos);
}

TEST(ConfigSolar, ReadErrors) {
    const char* const names =
        "one of `enabled`, `inverterBrand`, `apiEndpoint`, `apiKey`, `solarOnlyMode`, `baseLoadWatts`, "
        "`batteryThresholdPct`, `batteryWakeHysteresisPct`, `providerMaxSampleAgeMs`, "
        "`providerFailureHysteresisSamples`, `hybridImportDeadbandWatts`, `manualProductionWatts`, "
        "`manualSiteLoadWatts`, `manualBatterySocPct`";
    const std::string snake = std::string("unknown field `inverter_brand`, expected ") + names;
    const std::string folded = std::string("unknown field `InverterBrand`, expected ") + names;
    expect_errors({
        {"[power.solar]\ninverter_brand = 'victron'\n", snake.c_str(), "power.solar", "inverter_brand"},
        {"power.solar.InverterBrand = 'victron'", folded.c_str(), "power.solar", "InverterBrand"},
        {"power.solar.providerFailureHysteresisSamples = 300", "invalid value: integer `300`, expected u8",
         "power.solar.providerFailureHysteresisSamples", "300"},
        {"power.solar.batteryThresholdPct = 256", "invalid value: integer `256`, expected u8",
         "power.solar.batteryThresholdPct", "256"},
        {"power.solar.baseLoadWatts = -1", "invalid value: integer `-1`, expected u32", "power.solar.baseLoadWatts",
         "-1"},
        {"power.solar.baseLoadWatts = '500'", "invalid type: string \"500\", expected u32",
         "power.solar.baseLoadWatts", "'500'"},
        {"power.solar.hybridImportDeadbandWatts = 12.5", "invalid type: floating point `12.5`, expected u32",
         "power.solar.hybridImportDeadbandWatts", "12.5"},
        {"power.solar.apiKey = 1234", "invalid type: integer `1234`, expected a string", "power.solar.apiKey",
         "1234"},
        {"power.solar = true", "invalid type: boolean `true`, expected struct SolarConfig", "power.solar", "true"},
    });
}

}  // namespace
}  // namespace brovand::config
