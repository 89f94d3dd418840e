// Whole documents: a real unit's file read into the expected records, and a
// table of faulty documents with the exact report the operator sees.

#include <brovand/config/config.hpp>

#include <brovand_common/toml.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <brovand_common/sim/test_data.hpp>

#include "config_test_support.hpp"

namespace brovand::config {
namespace {

using brovand_common::SecretString;
namespace at = brovand_autotuner::config;
using test_support::MINING_NAMES;

std::string read_fixture(const std::string& name) {
    std::ifstream in(brovand_common::sim::test_data_path("config/" + name));
    EXPECT_TRUE(in.good()) << name;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Defaults plus exactly the keys the fixture writes.
BrovandConfig expected_real_unit() {
    BrovandConfig c;
    c.logging.mask_logs = false;
    c.general = {"s19j-rack3-07", "debug", 4};

    c.pool.url = "stratum+tcp://pool.example.net:3333";
    c.pool.worker = "bc1qexampleaddress.rack3-07";
    c.pool.protocol = "auto";
    c.pool.routing_mode = "weighted_split";
    c.pool.split_cycle_duration_s = 3600;
    c.pool.split_bps = 7500;
    c.pool.smart_failover_enabled = true;
    c.pool.no_notify_failover_secs = 240;
    c.pool.reject_rate_failover_pct = 15;
    c.pool.failover1 = PoolEndpoint{"stratum+tcp://backup.example.net:3333", "bc1qexampleaddress.rack3-07",
                                    SecretString("s3cret"), "stratum2+tcp://backup.example.net:3336", {}, 2500, {}};
    c.pool.failover2 = PoolEndpoint{"stratum+tcp://backup2.example.net:443", "rack3-07", SecretString("x"), {}, {},
                                    {}, 2};

    c.mining.enabled = true;
    c.mining.frequency_mhz = 525;
    c.mining.voltage_mv = 13600;
    c.mining.suggest_difficulty = 65536;
    c.mining.version_rolling_mask = 0x1fffe000;
    c.mining.degraded_hashrate_alert_pct = 80.0;
    c.mining.model = "S19j Pro";
    c.mining.am2_force_braiins_glitch_mirror_write = true;
    c.mining.pipeline_snapshot = {true, 2500};
    c.mining.recovery_ladder.enabled = true;
    c.mining.recovery_ladder.max_attempts = 5;

    c.power.target_watts = 3000;
    c.power.max_watts = 3250;
    c.power.circuit_capacity_watts = 3600;
    c.power.circuit_voltage_v = 240;
    c.power.circuit_amperage_a = 20;
    PsuOverride psu_override;
    psu_override.enabled = true;
    psu_override.model = "APW12";
    psu_override.voltage_v = 12.5;
    psu_override.no_smbus_peer = false;
    c.power.psu_override = psu_override;
    OffGridConfig offgrid;
    offgrid.enabled = true;
    offgrid.freq_step_mhz = 50;
    offgrid.custom_low_v = 48.5F;
    offgrid.adc = AdcBackendConfig(AdcBackendConfig::Ina226{1, 0x41, 5, 1.0F});
    c.power.offgrid = offgrid;
    SolarConfig solar;
    solar.enabled = true;
    solar.inverterBrand = "victron";
    solar.apiEndpoint = "http://192.0.2.10";
    solar.apiKey = SecretString("victron-key");
    solar.solarOnlyMode = true;
    solar.baseLoadWatts = 400;
    solar.manualBatterySocPct = 80.0F;
    c.power.solar = solar;
    CurtailmentScheduleConfig curtailment;
    curtailment.enabled = true;
    curtailment.start_hour = 17;
    curtailment.end_hour = 21;
    curtailment.timezone_offset_hours = -5;
    c.power.curtailment = curtailment;
    PowerCalibration calibration;
    calibration.enabled = true;
    calibration.multiplier = 1.04;
    calibration.reference_wall_watts = 3120.0;
    calibration.updated_at_ms = 1765432100000ULL;
    calibration.operator_confirmed = true;
    c.power.calibration = calibration;

    c.thermal.target_temp_c = 60;
    c.thermal.hot_temp_c = 70;
    c.thermal.dangerous_temp_c = 80;
    c.thermal.fan_min_pwm = 20;
    c.thermal.pid_interval_s = 2.5F;
    c.thermal.night_mode.enabled = true;
    c.thermal.night_mode.max_frequency_mhz = 450;
    c.thermal.supervisor.enabled = true;
    c.thermal.supervisor.board_hot_c = 68.5F;
    c.thermal.supervisor.fan_max_pwm = 100;
    c.thermal.supervisor.max_reboot = 3;
    c.thermal.immersion = {true, true};
    c.thermal.die_temp_calibration.enabled = true;
    c.thermal.die_temp_calibration.apply_epsilon_c = 0.25F;

    c.api.http_port = 80;
    c.api.auth_enabled = true;
    c.api.auth_password = SecretString("admin-pass");
    c.api.cgminer_bind_lan = true;
    c.api.grpc.enabled = true;
    c.api.grpc.port = 50052;

    c.network_block.enabled = true;
    c.network_block.local_node_rpc_url = "http://192.0.2.20:8332";
    c.network_block.local_node_rpc_cookie = "/data/bitcoin/.cookie";
    c.network_block.request_timeout_ms = 2000;

    c.donation.percent = 1.5F;
    c.donation.fallback_enabled = false;

    c.mqtt.enabled = true;
    c.mqtt.broker = "mqtt://192.0.2.30:1883";
    c.mqtt.username = "miner";
    c.mqtt.password = SecretString("mqtt-pass");
    c.mqtt.publish_interval_s = 10;

    c.watchdog = {true, 60, 10};
    c.hash_on_disconnect.max_ntime_advance_s = 3600;

    c.mode.active = "home";
    HomeModeConfig& home = c.mode.home;
    home.preset = "high";
    home.target_watts = 1500;
    home.temp_source = "homeassistant";
    home.electricity_rate = 0.21F;
    home.currency = "EUR";
    home.sensor = {"http://192.0.2.40/temp", 30};
    home.homeassistant.entity_id = "sensor.living_room_temperature";
    home.night_mode.enabled = true;
    home.night_mode.power_reduction_pct = 50;
    home.pool = {"stratum+tcp://solo.example.net:3333", "bc1qexampleaddress", SecretString("home-pass")};
    c.mode.hacker.enable_raw_registers = false;
    c.mode.hacker.max_frequency_mhz = 700;

    LegacyHeaterConfig heater;
    heater.target_watts = 1200;
    heater.night_mode = true;
    c.heater = heater;

    c.autotuner.enabled = true;
    c.autotuner.preset = "balanced";
    c.autotuner.target_mode = at::TargetMode::Power;
    c.autotuner.tuner_mode = at::TunerMode(at::TunerMode::Manual{600, 13800});
    c.autotuner.max_freq_mhz = 700;
    c.autotuner.profile_path = "/data/brova/profiles";
    c.autotuner.circuit_capacity_watts = 3600;

    c.autotune.power_target.enabled = true;
    c.autotune.power_target.target_watts = 2800;
    c.autotune.dps.enabled = true;
    c.autotune.dps.objective = DpsObjective::target_power;
    c.autotune.dps.target_power_w = 2800;
    c.autotune.bad_chip.enabled = true;
    c.autotune.bad_chip.min_samples = 240;
    c.autotune.bad_chip.board_profile_step_fraction = 0.25F;
    at::AutotuneMode::Heater heater_mode;
    heater_mode.target_watts = 1200;
    heater_mode.voltage_mv = 13500;
    c.autotune.mode = heater_mode;

    c.led.locate_pattern = "blink";
    c.led.night_mode_disable = true;

    c.sv2.pool_authority_pubkey = "9auqWEzQDVyd2oe1JVGFLMLHZtCo2FFqZwtKA5gd9xbuEu7PH72";
    c.sv2.channel_type = "extended";

    c.job_declaration.enabled = true;
    c.job_declaration.mode = "full_template";
    c.job_declaration.bitcoind_rpc_user = "rpc";
    c.job_declaration.bitcoind_rpc_password = SecretString("rpc-pass");
    c.job_declaration.job_declarator_url = "sv2+tcp://jd.example.net:34264";
    c.job_declaration.coinbase_output_address = "bc1qexampleaddress";

    WebhookConfig webhook;
    webhook.enabled = true;
    webhook.url = WebhookUrl("https://hooks.example.net/services/T000/B000/token");
    webhook.events = {"offline", "overheat"};
    webhook.format = WebhookFormat::Slack;
    c.webhook = webhook;

    c.psu.model = "APW12";
    c.psu.voltage_mv = 14800;
    c.psu.i2c_address = 0x10;
    c.hashboard.eeprom_parser = "bhb42";
    c.stratum_proxy = StratumProxyConfig{"127.0.0.1:3333", "stratum+tcp://pool.example.net:3333", {}};
    c.bridge.enabled = true;
    c.bridge.gateway_override = "192.0.2.50";
    return c;
}

// Compared section by section, so a mismatch names its section.
#define EXPECT_SECTION(f) EXPECT_TRUE(got.f == want.f) << "section " #f

TEST(ConfigGolden, RealUnitFileLoadsCompletely) {
    auto cfg = parse_toml(read_fixture("real_unit.toml"));
    ASSERT_TRUE(cfg) << cfg.error().report;
    const BrovandConfig& got = *cfg;
    const BrovandConfig want = expected_real_unit();
    EXPECT_SECTION(general);
    EXPECT_SECTION(logging);
    EXPECT_SECTION(pool);
    EXPECT_SECTION(mining);
    EXPECT_SECTION(power);
    EXPECT_SECTION(thermal);
    EXPECT_SECTION(api);
    EXPECT_SECTION(network_block);
    EXPECT_SECTION(donation);
    EXPECT_SECTION(mqtt);
    EXPECT_SECTION(watchdog);
    EXPECT_SECTION(hash_on_disconnect);
    EXPECT_SECTION(mode);
    EXPECT_SECTION(heater);
    EXPECT_SECTION(autotuner);
    EXPECT_SECTION(autotune);
    EXPECT_SECTION(led);
    EXPECT_SECTION(sv2);
    EXPECT_SECTION(job_declaration);
    EXPECT_SECTION(webhook);
    EXPECT_SECTION(psu);
    EXPECT_SECTION(hashboard);
    EXPECT_SECTION(stratum_proxy);
    EXPECT_SECTION(bridge);
    EXPECT_TRUE(got == want);
}

// ---- faulty documents ----------------------------------------------------------------

// The report for a fault at (line, column) of `source_line`, `carets` long.
std::string report(int line, int column, std::string_view source_line, int carets, std::string_view message) {
    const std::string gutter(std::to_string(line).size() + 1, ' ');
    return gutter + "|\n" + std::to_string(line) + " | " + std::string(source_line) + "\n" + gutter + "|" +
           std::string(static_cast<std::size_t>(column), ' ') + std::string(static_cast<std::size_t>(carets), '^') +
           "\n" + std::string(message) + "\n";
}

std::string fault_at(int line, int column, std::string_view source_line, int carets, std::string_view message) {
    return "TOML parse error at line " + std::to_string(line) + ", column " + std::to_string(column) + "\n" +
           report(line, column, source_line, carets, message);
}

constexpr std::string_view ROOT_NAMES =
    "one of `general`, `logging`, `pool`, `mining`, `power`, `thermal`, `api`, `network_block`, `donation`, "
    "`mqtt`, `watchdog`, `hash_on_disconnect`, `mode`, `heater`, `autotuner`, `autotune`, `led`, `sv2`, "
    "`job_declaration`, `webhook`, `psu`, `hashboard`, `stratum_proxy`, `bridge`";
constexpr std::string_view POOL_NAMES =
    "one of `url`, `worker`, `password`, `sv2_url`, `protocol`, `routing_mode`, `split_cycle_duration_s`, "
    "`split_bps`, `priority`, `failover1`, `failover2`, `smart_failover_enabled`, `smart_failover_drive`, "
    "`primary_return_stability_secs`, `no_notify_failover_secs`, `reject_rate_failover_pct`, "
    "`reject_rate_failover_min_samples`";
constexpr std::string_view TUNER_TAGS =
    "one of `performance`, `power_target`, `hashrate_target`, `manual`, `efficiency`, `heater`";

std::string s(std::string_view a, std::string_view b) { return std::string(a) + std::string(b); }

struct Golden {
    std::string_view name;
    std::string_view toml;
    std::string report;
};

TEST(ConfigGolden, FaultyDocumentsGiveTheExactReport) {
    const std::string marker(brovand_common::toml::DATETIME_MARKER);
    const Golden cases[] = {
        // -- undeclared keys: one, two, many names; the root's 24; mining's 33
        {"one name", "[logging]\nmask_log = true\n",
         fault_at(2, 1, "mask_log = true", 8, "unknown field `mask_log`, expected `mask_logs`")},
        {"two names", "[hash_on_disconnect]\nenable = true\n",
         fault_at(2, 1, "enable = true", 6, "unknown field `enable`, expected `enabled` or `max_ntime_advance_s`")},
        {"pool names, case-sensitive", "[pool]\nURL = \"stratum+tcp://a:1\"\n",
         fault_at(2, 1, "URL = \"stratum+tcp://a:1\"", 3, s("unknown field `URL`, expected ", POOL_NAMES))},
        {"root names", "[general]\n\n[pools]\nurl = \"a\"\n",
         fault_at(3, 2, "[pools]", 5, s("unknown field `pools`, expected ", ROOT_NAMES))},
        {"key above the first header", "hostname = \"rig\"\n[general]\n",
         fault_at(1, 1, "hostname = \"rig\"", 8, s("unknown field `hostname`, expected ", ROOT_NAMES))},
        {"mining names with the second name", "[mining]\nfrequency = 600\n",
         fault_at(2, 1, "frequency = 600", 9, s("unknown field `frequency`, expected ", MINING_NAMES))},
        {"date-time as a failover entry", "[pool]\nfailover1 = 1979-05-27T07:32:00Z\n",
         fault_at(2, 13, "failover1 = 1979-05-27T07:32:00Z", 20,
            "unknown field `" + marker +
                "`, expected one of `url`, `worker`, `password`, `sv2_url`, `protocol`, `split_bps`, `priority`")},

        // -- type and value errors with their found parts
        {"float for u16", "[api]\nhttp_port = 80.0\n",
         fault_at(2, 13, "http_port = 80.0", 4, "invalid type: floating point `80.0`, expected u16")},
        {"NaN for u16", "[api]\nhttp_port = nan\n",
         fault_at(2, 13, "http_port = nan", 3, "invalid type: floating point `NaN`, expected u16")},
        {"negative infinity for u8", "[thermal]\nhot_temp_c = -inf\n",
         fault_at(2, 14, "hot_temp_c = -inf", 4, "invalid type: floating point `-inf`, expected u8")},
        {"quoted number", "[api]\nhttp_port = \"8080\"\n",
         fault_at(2, 13, "http_port = \"8080\"", 6, "invalid type: string \"8080\", expected u16")},
        {"escaped string", "[logging]\nmask_logs = \"say \\\"yes\\\"\\\\no\\t\"\n",
         fault_at(2, 13, "mask_logs = \"say \\\"yes\\\"\\\\no\\t\"", 19,
            "invalid type: string \"say \\\"yes\\\"\\\\no\\t\", expected a boolean")},
        {"out of range", "[api]\nhttp_port = 70000\n",
         fault_at(2, 13, "http_port = 70000", 5, "invalid value: integer `70000`, expected u16")},
        {"negative u64", "[donation]\ncycle_duration_s = -60\n",
         fault_at(2, 20, "cycle_duration_s = -60", 3, "invalid value: integer `-60`, expected u64")},
        {"time for u16", "[api]\nhttp_port = 07:32:00\n",
         fault_at(2, 13, "http_port = 07:32:00", 8, "invalid type: map, expected u16")},
        {"string for a list", "[webhook]\nevents = \"offline\"\n",
         fault_at(2, 10, "events = \"offline\"", 9, "invalid type: string \"offline\", expected a sequence")},
        {"section of the wrong kind", "mining = true\n",
         fault_at(1, 10, "mining = true", 4, "invalid type: boolean `true`, expected struct MiningConfig")},
        {"array of tables as [general]", "[[general]]\nhostname = \"a\"\n",
         fault_at(1, 1, "[[general]]", 11, "invalid type: map, expected a string")},

        // -- a key and its second name together
        {"alias duplicate",
         "[mining]\nam2_force_braiins_glitch_mirror_write = true\nam2_force_uart_relay_init = false\n",
         fault_at(1, 1, "[mining]", 8, "duplicate field `am2_force_braiins_glitch_mirror_write`")},

        // -- length errors
        {"empty failover array", "[pool]\nfailover1 = []\n",
         fault_at(2, 13, "failover1 = []", 2, "invalid length 0, expected struct PoolEndpoint with 7 elements")},
        {"empty proxy array", "stratum_proxy = []\n",
         fault_at(1, 17, "stratum_proxy = []", 2, "invalid length 1, expected struct StratumProxyConfig with 3 elements")},
        {"variant array too short", "[autotuner]\ntuner_mode = [\"manual\", 500]\n",
         fault_at(2, 14, "tuner_mode = [\"manual\", 500]", 15,
            "invalid length 1, expected struct variant TunerMode::Manual with 2 elements")},
        {"variant array too long", "[autotuner]\ntuner_mode = [\"power_target\", 1000, 2]\n",
         fault_at(2, 14, "tuner_mode = [\"power_target\", 1000, 2]", 25, "invalid length 2, expected 1 element in sequence")},

        // -- tagged enums
        {"no tag", "[autotuner]\ntuner_mode = { watts = 1000 }\n",
         fault_at(2, 14, "tuner_mode = { watts = 1000 }", 16, "missing field `mode`")},
        {"tag 3", "[autotuner]\ntuner_mode = { mode = 3 }\n",
         fault_at(2, 23, "tuner_mode = { mode = 3 }", 1, "invalid type: integer `3`, expected variant identifier")},
        {"unknown tag", "[autotuner]\ntuner_mode = { mode = \"turbo\" }\n",
         fault_at(2, 23, "tuner_mode = { mode = \"turbo\" }", 7, s("unknown variant `turbo`, expected ", TUNER_TAGS))},
        {"variant key missing: the whole table", "[autotuner]\ntuner_mode = { mode = \"power_target\" }\n",
         fault_at(2, 14, "tuner_mode = { mode = \"power_target\" }", 25, "missing field `watts`")},
        {"variant key of the wrong type: the whole table",
         "[autotuner]\ntuner_mode = { mode = \"power_target\", watts = \"1k\" }\n",
         fault_at(2, 14, "tuner_mode = { mode = \"power_target\", watts = \"1k\" }", 39,
            "invalid type: string \"1k\", expected u32")},
        {"bare string as tagged enum", "[autotuner]\ntuner_mode = \"manual\"\n",
         fault_at(2, 14, "tuner_mode = \"manual\"", 8,
            "invalid type: string \"manual\", expected internally tagged enum TunerMode")},
        {"date-time as autotune mode", "[autotune]\nmode = 1979-05-27\n",
         fault_at(2, 8, "mode = 1979-05-27", 10, "missing field `mode`")},

        // -- plain enums: string or one-key table
        {"plain enum integer", "[webhook]\nformat = 5\n", fault_at(2, 10, "format = 5", 1, "wanted string or table")},
        {"plain enum unknown name", "[webhook]\nformat = \"teams\"\n",
         fault_at(2, 10, "format = \"teams\"", 7,
            "unknown variant `teams`, expected one of `generic`, `discord`, `slack`, `telegram`")},
        {"plain enum empty table", "[webhook]\nformat = {}\n",
         fault_at(2, 10, "format = {}", 2, "wanted exactly 1 element, found 0 elements")},
        {"plain enum two entries", "[webhook]\nformat = { slack = {}, discord = {} }\n",
         fault_at(2, 10, "format = { slack = {}, discord = {} }", 28, "wanted exactly 1 element, more than 1 element")},
        {"plain enum non-empty table", "[webhook]\nformat = { slack = { a = 1 } }\n",
         fault_at(2, 20, "format = { slack = { a = 1 } }", 9, "expected empty table")},
        {"plain enum entry of another kind", "[webhook]\nformat = { slack = true }\n",
         fault_at(2, 20, "format = { slack = true }", 4, "expected table, found boolean")},

        // -- the TOML reader's own faults
        {"duplicate key in a table", "[pool]\nurl = \"a\"\nurl = \"b\"\n",
         fault_at(3, 1, "url = \"b\"", 3, "duplicate key `url` in table `pool`")},
        {"duplicate section", "[pool]\n[general]\n[pool]\n",
         fault_at(3, 2, "[pool]", 4, "duplicate key `pool` in document root")},
        {"dotted key over a value", "[mining]\nrecovery_ladder = 5\nrecovery_ladder.enabled = true\n",
         fault_at(3, 1, "recovery_ladder.enabled = true", 15,
            "dotted key `recovery_ladder` attempted to extend non-table type (integer)")},
    };
    for (const Golden& c : cases) {
        SCOPED_TRACE(c.name);
        auto cfg = parse_toml(c.toml);
        ASSERT_FALSE(cfg) << c.toml;
        EXPECT_EQ(cfg.error().report, c.report);
    }
}

// Readers keep their texts inside a report; the key path still names the
// place for callers that show the message alone.
TEST(ConfigGolden, ErrorCarriesMessageAndKeyPath) {
    auto cfg = parse_toml("[mode.home.pool]\npassword = 5\n");
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message, "invalid type: integer `5`, expected a string");
    EXPECT_EQ(cfg.error().key_path, (std::vector<std::string>{"mode", "home", "pool", "password"}));
    EXPECT_EQ(cfg.error().report, fault_at(2, 12, "password = 5", 1, "invalid type: integer `5`, expected a string"));
}

}  // namespace
}  // namespace brovand::config
