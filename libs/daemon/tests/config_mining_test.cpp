#include <brovand/config/hardware.hpp>
#include <brovand/config/mining.hpp>

#include <brovand_common/decode.hpp>

#include "config_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace brovand::config {
namespace {

namespace decode = brovand_common::decode;

// The three sections under their root keys, so errors carry the full key path.
struct Doc {
    MiningConfig mining;
    HashboardConfig hashboard;
    PsuConfig psu;
};

const decode::RecordSpec<Doc>& decode_spec(std::type_identity<Doc>) {
    static const decode::RecordSpec<Doc> spec = decode::record<Doc>(
        "Doc", decode::UnknownKeys::Refuse,
        {decode::field<&Doc::mining>("mining"), decode::field<&Doc::hashboard>("hashboard"),
         decode::field<&Doc::psu>("psu")});
    return spec;
}

using test_support::ErrorCase;
using test_support::MINING_NAMES;
using test_support::read_doc;

Doc ok(std::string_view text) { return test_support::read_doc_ok<Doc>(text); }

void expect_errors(const std::vector<ErrorCase>& cases) { test_support::expect_errors<Doc>(cases); }

// ---- [mining] ----------------------------------------------------------------

TEST(ConfigMining, DefaultRecordHoldsTheDocumentedDefaults) {
    const MiningConfig m{};
    EXPECT_FALSE(m.enabled);
    EXPECT_EQ(m.frequency_mhz, 650);
    EXPECT_EQ(m.voltage_mv, 0);
    EXPECT_EQ(m.suggest_difficulty, 8192U);
    EXPECT_FALSE(m.passthrough);
    EXPECT_TRUE(m.version_rolling);
    EXPECT_EQ(m.version_rolling_mask, 536862720U);
    EXPECT_EQ(m.degraded_hashrate_alert_floor_ghs, 0.0);
    EXPECT_EQ(m.degraded_hashrate_alert_pct, 0.0);
    EXPECT_EQ(m.pipeline_snapshot, (MiningPipelineSnapshotConfig{false, 5000}));
    EXPECT_EQ(m.recovery_ladder, (HashrateRecoveryLadderConfig{false, 3, 600, 900, 120, 5, 60, 3600}));
    EXPECT_FALSE(m.serial_device || m.serial_devices || m.serial_chip_count || m.min_chip_fraction ||
                 m.serial_chip_type || m.fpga_chain_base || m.fpga_chain_id || m.model);
    EXPECT_FALSE(m.enforce_mixed_chip_id_refusal_on_xil25 || m.skip_fifo_reset || m.skip_board_temp ||
                 m.am2_first_work_timeline || m.am2_force_braiins_glitch_mirror_write);
    EXPECT_EQ(m.am2_reset_hold_ms, 4000U);
    EXPECT_EQ(m.am2_post_enable_settle_ms, 4000U);
    EXPECT_TRUE(m.am2_pll_ramp);
    EXPECT_EQ(m.am2_no_nonce_timeout_s, 90U);
    EXPECT_EQ(m.am2_post_eeprom_dspic_grace_ms, 2000U);
    EXPECT_TRUE(m.am2_dspic_warmup_before_get_version);
    EXPECT_TRUE(m.am2_fan_gate_before_pic);
    EXPECT_EQ(m.stale_age_divisor, 4U);
}

TEST(ConfigMining, AbsentEmptyTableAndEmptyArrayAllGiveTheDefaults) {
    for (const char* text : {"", "[mining]\n", "mining = []\n", "mining = {}\n",
                             "[mining]\npipeline_snapshot = {}\nrecovery_ladder = []\n"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ok(text).mining, MiningConfig{});
    }
}

TEST(ConfigMining, EveryKeyReadBack) {
    const Doc d = ok(R"(
[mining]
enabled = true
frequency_mhz = 525
voltage_mv = 13700
suggest_difficulty = 65536
passthrough = true
version_rolling = false
version_rolling_mask = 0x00fff000
degraded_hashrate_alert_floor_ghs = 100     # an integer where a float is expected
degraded_hashrate_alert_pct = 12.5
pipeline_snapshot = { enabled = true, stale_after_ms = 2500 }
serial_device = "/dev/ttyS1"
serial_devices = ["/dev/ttyS1", "/dev/ttyS2"]
serial_chip_count = 0
min_chip_fraction = 0.9
enforce_mixed_chip_id_refusal_on_xil25 = true
serial_chip_type = "BM1366"
fpga_chain_base = "0x43C00000"
fpga_chain_id = 4
model = ""
skip_fifo_reset = true
skip_board_temp = true
am2_first_work_timeline = true
am2_force_uart_relay_init = true
am2_reset_hold_ms = 0
am2_post_enable_settle_ms = 1500
am2_pll_ramp = false
am2_no_nonce_timeout_s = 120
am2_post_eeprom_dspic_grace_ms = 0
am2_dspic_warmup_before_get_version = false
am2_fan_gate_before_pic = false
stale_age_divisor = 0

[mining.recovery_ladder]
enabled = true
max_attempts = 5
cooldown_s = 300
startup_grace_s = 60
post_wake_grace_s = 30
recovered_margin_pct = 255
recovered_hold_s = 10
give_up_backoff_s = 7200
)");
    MiningConfig want;
    want.enabled = true;
    want.frequency_mhz = 525;
    want.voltage_mv = 13700;
    want.suggest_difficulty = 65536;
    want.passthrough = true;
    want.version_rolling = false;
    want.version_rolling_mask = 0x00fff000;
    want.degraded_hashrate_alert_floor_ghs = 100.0;
    want.degraded_hashrate_alert_pct = 12.5;
    want.pipeline_snapshot = {true, 2500};
    want.recovery_ladder = {true, 5, 300, 60, 30, 255, 10, 7200};
    want.serial_device = "/dev/ttyS1";
    want.serial_devices = std::vector<std::string>{"/dev/ttyS1", "/dev/ttyS2"};
    want.serial_chip_count = 0;
    want.min_chip_fraction = 0.9F;
    want.enforce_mixed_chip_id_refusal_on_xil25 = true;
    want.serial_chip_type = "BM1366";
    want.fpga_chain_base = "0x43C00000";
    want.fpga_chain_id = 4;
    want.model = "";
    want.skip_fifo_reset = true;
    want.skip_board_temp = true;
    want.am2_first_work_timeline = true;
    want.am2_force_braiins_glitch_mirror_write = true;
    want.am2_reset_hold_ms = 0;
    want.am2_post_enable_settle_ms = 1500;
    want.am2_pll_ramp = false;
    want.am2_no_nonce_timeout_s = 120;
    want.am2_post_eeprom_dspic_grace_ms = 0;
    want.am2_dspic_warmup_before_get_version = false;
    want.am2_fan_gate_before_pic = false;
    want.stale_age_divisor = 0;
    EXPECT_EQ(d.mining, want);
}

TEST(ConfigMining, ValueFormsAndPresentEmptyOptionals) {
    EXPECT_EQ(ok("mining.version_rolling_mask = 0x1fffe000").mining.version_rolling_mask, 536862720U);
    EXPECT_EQ(ok("mining.version_rolling_mask = 536862720").mining.version_rolling_mask, 536862720U);
    EXPECT_EQ(ok("mining.version_rolling_mask = 0").mining.version_rolling_mask, 0U);
    EXPECT_EQ(ok("mining.min_chip_fraction = 1").mining.min_chip_fraction, 1.0F);
    // Present and empty is a value, not "absent".
    const Doc d = ok("[mining]\nserial_devices = []\nmodel = ''\n");
    ASSERT_TRUE(d.mining.serial_devices.has_value());
    EXPECT_TRUE(d.mining.serial_devices->empty());
    EXPECT_EQ(d.mining.model, std::optional<std::string>(""));
    // Sub-tables: a lone key keeps the other defaults, in any form.
    EXPECT_EQ(ok("mining.pipeline_snapshot = { enabled = true }").mining.pipeline_snapshot,
              (MiningPipelineSnapshotConfig{true, 5000}));
    EXPECT_EQ(ok("mining.pipeline_snapshot = [true]").mining.pipeline_snapshot,
              (MiningPipelineSnapshotConfig{true, 5000}));
    EXPECT_EQ(ok("[mining.recovery_ladder]\nenabled = true\n").mining.recovery_ladder,
              (HashrateRecoveryLadderConfig{true, 3, 600, 900, 120, 5, 60, 3600}));
}

TEST(ConfigMining, PositionalForm) {
    MiningConfig want;
    want.enabled = true;
    want.frequency_mhz = 700;
    EXPECT_EQ(ok("mining = [true, 700]").mining, want);

    // Positions 10 and 11 are the sub-tables, in any of their forms.
    const Doc d = ok("mining = [false, 650, 0, 8192, false, true, 536862720, 0.0, 0.0, [true, 7], {max_attempts = 9}]");
    EXPECT_EQ(d.mining.pipeline_snapshot, (MiningPipelineSnapshotConfig{true, 7}));
    EXPECT_EQ(d.mining.recovery_ladder.max_attempts, 9U);

    // 32 valid elements and 8 more of any kind: the extra ones are not looked at.
    const std::string full =
        "mining = [true, 600, 0, 1, false, true, 0, 0.0, 0.0, {}, {}, 's', ['a'], 3, 0.5, false, 't', '0x1', 1, "
        "'m', false, false, false, true, 1, 2, true, 3, 4, true, true, 7, "
        "'x', 'x', 1.5, {}, [], true, -1, 'x']";
    const Doc f = ok(full);
    EXPECT_TRUE(f.mining.am2_force_braiins_glitch_mirror_write);
    EXPECT_EQ(f.mining.stale_age_divisor, 7U);
    EXPECT_EQ(f.mining.model, std::optional<std::string>("m"));
}

TEST(ConfigMining, GlitchMirrorKeyHasTwoNamesThatCountAsOne) {
    EXPECT_TRUE(ok("mining.am2_force_uart_relay_init = true").mining.am2_force_braiins_glitch_mirror_write);
    // The duplicate is found in the table, which the error then points at.
    expect_errors({
        {"[mining]\nam2_force_braiins_glitch_mirror_write = false\nam2_force_uart_relay_init = true\n",
         "duplicate field `am2_force_braiins_glitch_mirror_write`", "mining", "[mining]"},
        {"[mining]\nam2_force_uart_relay_init = true\nam2_force_braiins_glitch_mirror_write = true\n",
         "duplicate field `am2_force_braiins_glitch_mirror_write`", "mining", "[mining]"},
    });
}

TEST(ConfigMining, ReadErrors) {
    const std::string unknown = std::string("unknown field `frequency`, expected ") + MINING_NAMES;
    expect_errors({
        {"[mining]\nfrequency = 600\n", unknown.c_str(), "mining", "frequency"},
        {"[mining.recovery_ladder]\nmax_attempt = 3\n",
         "unknown field `max_attempt`, expected one of `enabled`, `max_attempts`, `cooldown_s`, "
         "`startup_grace_s`, `post_wake_grace_s`, `recovered_margin_pct`, `recovered_hold_s`, "
         "`give_up_backoff_s`",
         "mining.recovery_ladder", "max_attempt"},
        {"mining.pipeline_snapshot.stale = 1",
         "unknown field `stale`, expected `enabled` or `stale_after_ms`", "mining.pipeline_snapshot", "stale"},
        {"mining.frequency_mhz = 70000", "invalid value: integer `70000`, expected u16", "mining.frequency_mhz",
         "70000"},
        {"mining.frequency_mhz = 600.0", "invalid type: floating point `600.0`, expected u16",
         "mining.frequency_mhz", "600.0"},
        {"mining.serial_chip_count = 256", "invalid value: integer `256`, expected u8", "mining.serial_chip_count",
         "256"},
        {"mining.recovery_ladder.recovered_margin_pct = 256", "invalid value: integer `256`, expected u8",
         "mining.recovery_ladder.recovered_margin_pct", "256"},
        {"mining.pipeline_snapshot.stale_after_ms = -1", "invalid value: integer `-1`, expected u64",
         "mining.pipeline_snapshot.stale_after_ms", "-1"},
        {"mining.version_rolling_mask = 4294967296", "invalid value: integer `4294967296`, expected u32",
         "mining.version_rolling_mask", "4294967296"},
        {"mining.recovery_ladder.max_attempts = 4294967296", "invalid value: integer `4294967296`, expected u32",
         "mining.recovery_ladder.max_attempts", "4294967296"},
        {"mining.version_rolling_mask = \"1fffe000\"", "invalid type: string \"1fffe000\", expected u32",
         "mining.version_rolling_mask", "\"1fffe000\""},
        {"mining.serial_devices = \"/dev/ttyS1\"", "invalid type: string \"/dev/ttyS1\", expected a sequence",
         "mining.serial_devices", "\"/dev/ttyS1\""},
        {"mining.serial_devices = [\"/dev/ttyS1\", 2]", "invalid type: integer `2`, expected a string",
         "mining.serial_devices", "2"},
        {"mining.enabled = \"true\"", "invalid type: string \"true\", expected a boolean", "mining.enabled",
         "\"true\""},
        {"mining = 5", "invalid type: integer `5`, expected struct MiningConfig", "mining", "5"},
        {"mining.recovery_ladder = true", "invalid type: boolean `true`, expected struct HashrateRecoveryLadderConfig",
         "mining.recovery_ladder", "true"},
        {"mining = [true, 'fast']", "invalid type: string \"fast\", expected u16", "mining", "'fast'"},
    });
}

TEST(ConfigMining, UnknownKeyReportPointsAtTheKey) {
    auto d = read_doc<Doc>("[mining]\nenabled = true\n  frequency = 600\n");
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().report, "TOML parse error at line 3, column 3\n"
                                "  |\n"
                                "3 |   frequency = 600\n"
                                "  |   ^^^^^^^^^\n"
                                "unknown field `frequency`, expected " +
                                    std::string(MINING_NAMES) + "\n");
}

// ---- [hashboard] and [psu] ---------------------------------------------------------

TEST(ConfigHardware, AbsentEmptyAndDefaults) {
    for (const char* text : {"", "[hashboard]\n[psu]\n", "hashboard = []\npsu = []\n"}) {
        SCOPED_TRACE(text);
        const Doc d = ok(text);
        EXPECT_EQ(d.hashboard, HashboardConfig{});
        EXPECT_EQ(d.psu, PsuConfig{});
    }
    EXPECT_EQ(HashboardConfig{}, (HashboardConfig{"auto", std::nullopt, std::nullopt}));
    EXPECT_EQ(PsuConfig{}, (PsuConfig{"APW121215a", 15200, 1, true, 16, "kernel_i2c", std::nullopt, std::nullopt,
                                      std::nullopt, std::nullopt, std::nullopt}));
}

TEST(ConfigHardware, EveryKeyReadBack) {
    const Doc d = ok(R"(
[hashboard]
eeprom_parser = "BHB42"          # read unchanged; validation judges it
eeprom_key_file = ""
decoded_reference_file = "/data/ref.bin"

[psu]
model = "APW12"
voltage_mv = 14800
heartbeat_hz = 255
watchdog_enabled = false
i2c_address = 0x10
transport = "gpio_bitbang"
pwr_control_gpio = "gpio:907"
power_target_w = 3250
power_step_w = 0
hashrate_target_ths = 90
hashrate_step_ths = 2.5
)");
    EXPECT_EQ(d.hashboard, (HashboardConfig{"BHB42", "", "/data/ref.bin"}));
    EXPECT_EQ(d.psu, (PsuConfig{"APW12", 14800, 255, false, 16, "gpio_bitbang", "gpio:907", 3250U, 0U, 90.0, 2.5}));
}

TEST(ConfigHardware, LoneKeysAndPositionalForm) {
    PsuConfig gpio;
    gpio.transport = "gpio_bitbang";
    EXPECT_EQ(ok("[psu]\ntransport = \"gpio_bitbang\"\n").psu, gpio);

    PsuConfig apw12;
    apw12.model = "APW12";
    EXPECT_EQ(ok("psu = [\"APW12\"]").psu, apw12);

    const Doc d = ok("psu = [\"APW121215a\", 14800]\nhashboard = [\"x21_aes\", \"/k\"]\n");
    EXPECT_EQ(d.psu.voltage_mv, 14800U);
    EXPECT_EQ(d.psu.model, "APW121215a");
    EXPECT_EQ(d.hashboard, (HashboardConfig{"x21_aes", "/k", std::nullopt}));
}

TEST(ConfigHardware, ReadErrors) {
    expect_errors({
        {"[psu]\nvoltage_v = 12\n",
         "unknown field `voltage_v`, expected one of `model`, `voltage_mv`, `heartbeat_hz`, `watchdog_enabled`, "
         "`i2c_address`, `transport`, `pwr_control_gpio`, `power_target_w`, `power_step_w`, "
         "`hashrate_target_ths`, `hashrate_step_ths`",
         "psu", "voltage_v"},
        {"[hashboard]\neeprom = 'x'\n",
         "unknown field `eeprom`, expected one of `eeprom_parser`, `eeprom_key_file`, `decoded_reference_file`",
         "hashboard", "eeprom"},
        {"psu.i2c_address = 256", "invalid value: integer `256`, expected u8", "psu.i2c_address", "256"},
        {"psu.heartbeat_hz = 256", "invalid value: integer `256`, expected u8", "psu.heartbeat_hz", "256"},
        {"psu.i2c_address = \"0x10\"", "invalid type: string \"0x10\", expected u8", "psu.i2c_address", "\"0x10\""},
        {"psu.voltage_mv = -1", "invalid value: integer `-1`, expected u32", "psu.voltage_mv", "-1"},
        {"psu.voltage_mv = 4294967296", "invalid value: integer `4294967296`, expected u32", "psu.voltage_mv",
         "4294967296"},
        {"psu.power_target_w = 3200.5", "invalid type: floating point `3200.5`, expected u32", "psu.power_target_w",
         "3200.5"},
        {"psu.model = 121215", "invalid type: integer `121215`, expected a string", "psu.model", "121215"},
        {"psu.watchdog_enabled = \"yes\"", "invalid type: string \"yes\", expected a boolean",
         "psu.watchdog_enabled", "\"yes\""},
        {"hashboard.eeprom_key_file = true", "invalid type: boolean `true`, expected a string",
         "hashboard.eeprom_key_file", "true"},
        {"psu = 'APW12'", "invalid type: string \"APW12\", expected struct PsuConfig", "psu", "'APW12'"},
        {"hashboard = 1.5", "invalid type: floating point `1.5`, expected struct HashboardConfig", "hashboard",
         "1.5"},
    });
}

}  // namespace
}  // namespace brovand::config
