#include <brovand/config/validate.hpp>

#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using brovand::config::BrovandConfig;
using brovand::config::parse_toml;
using brovand_common::sim::EnvOverride;
using brovand_common::sim::TempRoot;

constexpr std::string_view AM1_CLAMP = "BROVA_FORCE_AM1_S9_VOLTAGE_CLAMP";
constexpr std::string_view AM2_CLAMP = "BROVA_FORCE_AM2_VOLTAGE_CLAMP";
constexpr std::string_view LONG_HOLD = "BROVA_AM2_HB_RESET_LONG_HOLD";

constexpr std::string_view V1_FORMS =
    "unsupported scheme; use stratum+tcp://host:port, stratum+tls://host:port, or stratum+ssl://host:port";
constexpr std::string_view SV2_FORMS = "unsupported scheme; use stratum2+tcp://host:port or sv2+tcp://host:port";

// A document, and the message of the first rule it breaks ("" when it
// passes). Messages whose middle sentence is free prose are matched on their
// beginning and end.
struct Case {
    std::string_view name;
    std::string_view doc;
    std::string expected;
    std::string_view ends_with = {};
};

// The switches of the board tests are pinned unset so the host's environment
// cannot leak in; cases that need one set it on top.
class ConfigValidate : public ::testing::Test {
protected:
    EnvOverride m_am1 = EnvOverride::unset(std::string(AM1_CLAMP));
    EnvOverride m_am2 = EnvOverride::unset(std::string(AM2_CLAMP));
    EnvOverride m_hold = EnvOverride::unset(std::string(LONG_HOLD));
    TempRoot m_root;

    // The first failing message, or "" when the document validates.
    std::string first_failure(std::string_view doc) const {
        auto cfg = parse_toml(doc);
        if (!cfg) {
            ADD_FAILURE() << "fixture does not parse:\n" << cfg.error().report;
            return "<parse error>";
        }
        auto result = brovand::config::validate(*cfg, m_root.root());
        if (result) return {};
        EXPECT_EQ(result.error().chain().size(), 1U) << "no context line over the rule's message";
        return result.error().display_chain();
    }

    void run(const std::vector<Case>& cases) const {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string got = first_failure(c.doc);
            if (c.ends_with.empty()) {
                EXPECT_EQ(got, c.expected);
            } else {
                EXPECT_TRUE(got.starts_with(c.expected)) << got;
                EXPECT_TRUE(got.ends_with(c.ends_with)) << got;
            }
        }
    }
};

TEST_F(ConfigValidate, EmptyDocumentPassesWithBuiltInDonationPools) {
    // Donation and its fallback are on by default, so the built-in URLs go
    // through the pool URL checker.
    EXPECT_EQ(first_failure(""), "");
    EXPECT_EQ(first_failure("[donation]\nenabled = true\nfallback_enabled = true\n"), "");
}

TEST_F(ConfigValidate, TemperaturesDonationShareNetworkBlockAndBind) {
    run({
        {"target not below hot", "[thermal]\ntarget_temp_c = 65\n",
         "thermal.target_temp_c (65) must be less than thermal.hot_temp_c (65)"},
        {"hot not below dangerous", "[thermal]\nhot_temp_c = 75\n",
         "thermal.hot_temp_c (75) must be less than thermal.dangerous_temp_c (75)"},
        {"dangerous above 90 hides a bad bind", "[thermal]\ndangerous_temp_c = 95\n[api]\nhttp_bind = \"localhost\"\n",
         "thermal.dangerous_temp_c (95) must be <= 90 (residential safety limit)"},
        {"dangerous at 90", "[thermal]\ndangerous_temp_c = 90\n", ""},
        {"hacker override", "[mode.hacker]\ndangerous_temp_override = 91\n",
         "mode.hacker.dangerous_temp_override (91) must be <= 90 (residential safety limit)"},
        {"donation share in its own width", "[donation]\npercent = 7.3\n",
         "donation.percent (7.3) must be between 0.0 and 5.0"},
        {"donation share negative", "[donation]\npercent = -0.5\n",
         "donation.percent (-0.5) must be between 0.0 and 5.0"},
        {"donation share not a number passes", "[donation]\npercent = nan\n", ""},
        {"donation cycle", "[donation]\ncycle_duration_s = 59\n",
         "donation.cycle_duration_s (59) must be between 60 and 86400"},
        {"node url blank while disabled", "[network_block]\nlocal_node_rpc_url = \" \"\n",
         "network_block.local_node_rpc_url must not be empty"},
        {"node url scheme", "[network_block]\nlocal_node_rpc_url = \"ftp://node:8332\"\n",
         "network_block.local_node_rpc_url must start with http:// or https://"},
        {"node url credentials", "[network_block]\nlocal_node_rpc_url = \"https://u:p@node:8332/\"\n",
         "network_block.local_node_rpc_url must not embed credentials; use user/password fields instead"},
        {"node url @ in the path", "[network_block]\nlocal_node_rpc_url = \" http://node:8332/wallet@x \"\n", ""},
        {"node timeout", "[network_block]\nrequest_timeout_ms = 3001\n",
         "network_block.request_timeout_ms must be between 250 and 3000"},
        {"node cache ttl", "[network_block]\ncache_ttl_ms = 4999\n",
         "network_block.cache_ttl_ms must be between 5000 and 300000"},
        {"node public fallback", "[network_block]\npublic_fallback_enabled = true\n",
         "network_block.public_fallback_enabled is not supported until an allowlisted provider design exists"},
        {"bind host name", "[api]\nhttp_bind = \"localhost\"\n",
         "api.http_bind ('localhost') must be an IP address such as 0.0.0.0, 127.0.0.1, or ::"},
        {"bind with port", "[api]\nhttp_bind = \"0.0.0.0:8080\"\n",
         "api.http_bind ('0.0.0.0:8080') must be an IP address such as 0.0.0.0, 127.0.0.1, or ::"},
        {"bind blank", "[api]\nhttp_bind = \"\"\n",
         "api.http_bind ('') must be an IP address such as 0.0.0.0, 127.0.0.1, or ::"},
        {"bind ipv6 any", "[api]\nhttp_bind = \"::\"\n", ""},
        {"snapshot without staleness", "[mining.pipeline_snapshot]\nenabled = true\nstale_after_ms = 0\n",
         "mining.pipeline_snapshot.stale_after_ms must be > 0 when mining.pipeline_snapshot.enabled is true"},
    });
}

TEST_F(ConfigValidate, LadderSerialDevicesChipsAndPower) {
    run({
        {"ladder attempts", "[mining.recovery_ladder]\nenabled = true\nmax_attempts = 0\n",
         "recovery_ladder.max_attempts must be >= 1 when enabled"},
        {"ladder hold", "[mining.recovery_ladder]\nenabled = true\nrecovered_hold_s = 0\n",
         "recovery_ladder.recovered_hold_s must be >= 1 when enabled"},
        {"ladder off", "[mining.recovery_ladder]\nenabled = false\nmax_attempts = 0\ncooldown_s = 0\n", ""},
        {"serial list empty", "[mining]\nserial_devices = []\n",
         "mining.serial_devices cannot be empty; remove it or list at least one tty path"},
        {"serial entry blank", "[mining]\nserial_devices = [\"/dev/ttyS1\", \"  \"]\n",
         "mining.serial_devices[1] cannot be empty"},
        {"serial entry with leading blank", "[mining]\nserial_devices = [\" /dev/ttyS1\"]\n",
         "mining.serial_devices[0] (' /dev/ttyS1') must be a /dev/ttyS* chain UART path"},
        {"serial entry not a chain uart", "[mining]\nserial_devices = [\"/dev/ttyUSB0\"]\n",
         "mining.serial_devices[0] ('/dev/ttyUSB0') must be a /dev/ttyS* chain UART path"},
        {"serial duplicate after trimming", "[mining]\nserial_devices = [\"/dev/ttyS1\", \"/dev/ttyS1 \"]\n",
         "mining.serial_devices contains duplicate path '/dev/ttyS1'"},
        {"serial list distinct", "[mining]\nserial_devices = [\"/dev/ttyS1\", \"/dev/ttyS2\"]\n", ""},
        {"zero chips", "[mining]\nserial_chip_count = 0\n",
         "mining.serial_chip_count must be >= 1 (0 chips is not a valid chain geometry; it divide-by-zero panics "
         "chain address assignment at init)"},
        {"chip fraction above one", "[mining]\nmin_chip_fraction = 1.5\n",
         "mining.min_chip_fraction (1.5) must be a finite fraction between 0.0 and 1.0"},
        {"chip fraction not a number", "[mining]\nmin_chip_fraction = nan\n",
         "mining.min_chip_fraction (NaN) must be a finite fraction between 0.0 and 1.0"},
        {"target above ceiling", "[power]\ntarget_watts = 1501\n",
         "power.target_watts (1501) cannot exceed power.max_watts (1500)"},
        {"psu override at 5 V even when off", "[power.psu_override]\nenabled = false\nvoltage_v = 5.0\n",
         "power.psu_override.voltage_v (5.00) is outside the sane PSU rail range (5.0-20.0 V). This is the PSU "
         "OUTPUT rail (APW3/APW7 ~12.0-14.0 V), NOT the ~1.3 V chip voltage. A value this far out is almost always "
         "a typo; set it to the PSU's physically-set output (default 12.0)."},
        {"psu override at 20 V", "[power.psu_override]\nvoltage_v = 20.0\n", ""},
    });
}

TEST_F(ConfigValidate, AutotunerRulesRunBetweenPowerAndOffGrid) {
    run({
        {"power before autotuner", "[power]\ntarget_watts = 1501\n[autotuner]\nmeasurement_window_s = 0\n",
         "power.target_watts (1501) cannot exceed power.max_watts (1500)"},
        {"autotuner before off-grid",
         "[autotuner]\nmeasurement_window_s = 0\n[power.offgrid]\nenabled = true\nloop_interval_ms = 0\n",
         "autotuner.measurement_window_s must be >= 1"},
        {"low power limit before low circuit capacity",
         "[autotuner]\ntotal_power_limit_w = 150\ncircuit_capacity_watts = 99\n",
         "autotuner.total_power_limit_w (150) is unreasonably low (min 200W when set)"},
        {"refinement floor range before its order", "[autotuner]\nthermal_refinement_min_s = 700\n",
         "autotuner.thermal_refinement_min_s (700) must be in [30, 600]"},
    });
}

TEST_F(ConfigValidate, OffGridFansAndCurtailment) {
    constexpr std::string_view loop_tail = "Matches the REST handler's 500 ms floor. Default is 2000.";
    run({
        {"preset with custom low",
         "[power.offgrid]\nenabled = true\nbattery_preset = \"lead_acid_48v\"\ncustom_low_v = 41\n",
         "offgrid: critical_v (42.0) must be less than low_v (41.0)"},
        {"same values while disabled", "[power.offgrid]\nbattery_preset = \"lead_acid_48v\"\ncustom_low_v = 41\n", ""},
        {"low not below high", "[power.offgrid]\nenabled = true\ncustom_high_v = 46.5\n",
         "offgrid: low_v (47.0) must be less than high_v (46.5)"},
        {"high not below full", "[power.offgrid]\nenabled = true\ncustom_full_v = 53.6\n",
         "offgrid: high_v (53.6) must be less than full_v (53.6)"},
        {"recovery not above critical", "[power.offgrid]\nenabled = true\ncustom_recovery_v = 40\n",
         "offgrid: recovery_v (40.0) must be greater than critical_v (40.0) to prevent permanent sleep"},
        {"critical too low", "[power.offgrid]\nenabled = true\nbattery_preset = \"custom\"\ncustom_critical_v = 4.5\n",
         "offgrid: critical_v (4.5) is dangerously low \u2014 no battery can safely discharge below 5V"},
        {"threshold not a number", "[power.offgrid]\nenabled = true\ncustom_critical_v = nan\n",
         "offgrid: critical_v (NaN) must be less than low_v (47.0)"},
        {"loop interval", "[power.offgrid]\nenabled = true\nloop_interval_ms = 499\n",
         "power.offgrid.loop_interval_ms (499) must be 500-600000 ms when off-grid is enabled", loop_tail},
        {"fan min above max", "[thermal]\nfan_min_pwm = 40\n",
         "thermal.fan_min_pwm (40) must be <= thermal.fan_max_pwm (30)"},
        {"fan max above range", "[thermal]\nfan_max_pwm = 101\n",
         "thermal.fan_max_pwm (101) must be <= 100 (verified fan-control PWM range)"},
        {"idle above max", "[thermal]\nfan_max_pwm = 20\nfan_idle_pwm = 25\n",
         "thermal.fan_idle_pwm (25) must be <= thermal.fan_max_pwm (20)"},
        {"idle above home cap", "[thermal]\nfan_max_pwm = 100\nfan_idle_pwm = 31\n",
         "thermal.fan_idle_pwm (31) must be <= 30 (PWM_SAFETY_MAX \u2014 home-mining absolute fan cap)"},
        {"night hour", "[thermal.night_mode]\nenabled = true\nend_hour = 24\n",
         "thermal.night_mode start_hour (22) / end_hour (24) must each be 0-23 (24h clock) when night_mode is "
         "enabled \u2014 an out-of-range hour silently disables the night fan/frequency cap."},
        {"night hour while disabled", "[thermal.night_mode]\nend_hour = 24\ntimezone_offset_hours = 15\n", ""},
        {"night offset", "[thermal.night_mode]\nenabled = true\ntimezone_offset_hours = -13\n",
         "thermal.night_mode.timezone_offset_hours (-13) must be in [-12, 14] (whole-hour UTC offset, e.g. -5 for "
         "EST)."},
        {"curtailment hour", "[power.curtailment]\nenabled = true\nstart_hour = 24\nend_hour = 6\n",
         "power.curtailment start_hour (24) / end_hour (6) must each be 0-23 (24h clock) when curtailment is "
         "enabled."},
        {"curtailment empty window", "[power.curtailment]\nenabled = true\nstart_hour = 5\nend_hour = 5\n",
         "power.curtailment start_hour and end_hour are both 5 \u2014 an empty window never curtails. Set distinct "
         "hours (the window may wrap past midnight, e.g. start_hour=22, end_hour=6)."},
        {"curtailment offset", "[power.curtailment]\nenabled = true\nend_hour = 6\ntimezone_offset_hours = 15\n",
         "power.curtailment.timezone_offset_hours (15) must be in [-12, 14] (whole-hour UTC offset, e.g. -5 for "
         "EST)."},
        {"curtailment poll", "[power.curtailment]\nenabled = true\nend_hour = 6\npoll_interval_s = 3601\n",
         "power.curtailment.poll_interval_s (3601) must be between 5 and 3600 seconds."},
        {"curtailment wrapping window", "[power.curtailment]\nenabled = true\nstart_hour = 22\nend_hour = 6\n", ""},
        {"curtailment off", "[power.curtailment]\nstart_hour = 5\nend_hour = 5\n", ""},
    });
}

TEST_F(ConfigValidate, MiningGateAndPoolEntries) {
    run({
        {"mining without worker",
         "[mining]\nenabled = true\n[pool]\nurl = \"stratum+tcp://pool:3333\"\nworker = \" \"\n",
         "mining.enabled requires both pool.url and pool.worker \u2014 configure a pool before enabling mining"},
        {"mining on a model not yet promoted",
         "[mining]\nenabled = true\nmodel = \"s17pro\"\n[pool]\nurl = \"stratum+tcp://pool:3333\"\nworker = \"w\"\n",
         "mining.enabled is blocked for Antminer S17 / S17 Pro: this platform is an Experimental feature / In "
         "development and must boot management-only until its platform promotion gates are complete"},
        {"mining with a pool", "[mining]\nenabled = true\n[pool]\nurl = \"stratum+tcp://pool:3333\"\nworker = \"w\"\n",
         ""},
        {"primary scheme", "[pool]\nurl = \"http://pool:3333\"\n", "pool.url is invalid: " + std::string(V1_FORMS)},
        {"primary url with blanks around", "[pool]\nurl = \" stratum+tcp://pool:3333\"\n",
         "pool.url is invalid: URL must not contain leading or trailing whitespace"},
        {"blank url is not checked", "[pool]\nurl = \"   \"\n", ""},
        {"v2 protocol checks url as v2", "[pool]\nurl = \"stratum+tcp://pool:3333\"\nprotocol = \" SV2 \"\n",
         "pool.url is invalid: " + std::string(SV2_FORMS)},
        {"v2 protocol with v2 url", "[pool]\nurl = \"sv2+tcp://pool:3336\"\nprotocol = \"V2\"\n", ""},
        {"v2 endpoint beside a v1 url",
         "[pool]\nurl = \"stratum+tcp://pool:3333\"\nsv2_url = \"stratum+tcp://pool:3336\"\n",
         "pool.sv2_url is invalid: " + std::string(SV2_FORMS)},
        {"v2 endpoint with v2 protocol keeps url v1",
         "[pool]\nurl = \"stratum+tls://pool:3334\"\nsv2_url = \"stratum2+tcp://pool:3336\"\nprotocol = \"sv2\"\n", ""},
        {"failover entry", "[pool.failover1]\nurl = \"tcp://backup:3333\"\n",
         "pool.failover1.url is invalid: " + std::string(V1_FORMS)},
        {"bad failover2 url before the gap", "[pool.failover2]\nurl = \"tcp://backup:3333\"\n",
         "pool.failover2.url is invalid: " + std::string(V1_FORMS)},
        {"gap in the failover list", "[pool.failover2]\nurl = \"stratum+tcp://backup:3333\"\n",
         "pool.failover2 is set without pool.failover1 \u2014 the failover list must have no gaps (configure "
         "pool.failover1 first, or move this pool to pool.failover1). The failover2 pool would otherwise never be "
         "connected."},
    });
}

TEST_F(ConfigValidate, PoolRouting) {
    // Primary and secondary with url and worker; each case adds its weights.
    constexpr std::string_view two_pools =
        "[pool]\nurl = \"stratum+tcp://a:3333\"\nworker = \"w\"\nrouting_mode = \"weighted_split\"\n";
    auto split = [&](std::string_view pool_extra, std::string_view secondary_extra) {
        return std::string(two_pools) + std::string(pool_extra) +
               "[pool.failover1]\nurl = \"stratum+tcp://b:3333\"\nworker = \"w\"\n" + std::string(secondary_extra);
    };
    const std::string defaults = split("", "");
    const std::string zero = split("split_bps = 10000\n", "split_bps = 0\n");
    const std::string uneven = split("split_bps = 9500\n", "");
    const std::string short_cycle = split("split_cycle_duration_s = 100\n", "");
    const std::string short_window = split("split_bps = 9500\nsplit_cycle_duration_s = 1000\n", "split_bps = 500\n");
    const std::string just_enough = split("split_bps = 9500\nsplit_cycle_duration_s = 1200\n", "split_bps = 500\n");
    const std::string sv2_secondary = split("", "sv2_url = \"sv2+tcp://b:3336\"\n");
    run({
        {"default weights", defaults, ""},
        {"trimmed mode word", "[pool]\nrouting_mode = \" failover \"\n", ""},
        {"unknown mode, shown as written", "[pool]\nrouting_mode = \" round_robin\"\n",
         "pool.routing_mode (' round_robin') must be 'failover' or 'weighted_split'"},
        {"split without a secondary", two_pools, "pool.routing_mode='weighted_split' requires [pool.failover1]"},
        {"split with a third pool", defaults + "[pool.failover2]\nurl = \"stratum+tcp://c:3333\"\n",
         "pool.routing_mode='weighted_split' currently supports pool.url plus pool.failover1 only"},
        {"split without secondary worker",
         std::string(two_pools) + "[pool.failover1]\nurl = \"stratum+tcp://b:3333\"\n",
         "pool.routing_mode='weighted_split' requires both primary and secondary pool url/worker"},
        {"zero weight", zero, "pool weighted split weights must both be greater than 0 bps"},
        {"weights not summing", uneven, "pool weighted split weights must sum to 10000 bps; got 9500 + 2000"},
        {"cycle too short", short_cycle, "pool.split_cycle_duration_s (100) must be between 120 and 86400"},
        {"route window too short", short_window,
         "pool weighted split smallest route window is 50 s; increase pool.split_cycle_duration_s or route weight "
         "so every route is at least 60s"},
        {"route window of 60 s", just_enough, ""},
        {"v2 on a split route", sv2_secondary,
         "pool.routing_mode='weighted_split' is V1-only in this build; remove SV2 URLs and use protocol='sv1' or "
         "omit protocol"},
    });
}

TEST_F(ConfigValidate, RejectRatePsuHashboardSolarAndDonation) {
    constexpr std::string_view ecoflow_refusal =
        "power.solar provider 'ecoflow' requires an HTTP(S) or MQTT/WS endpoint that serves one of the supported "
        "normalized EcoFlow bridge payload shapes; direct EcoFlow auth/protocol coverage is intentionally out of "
        "scope";
    run({
        {"reject rate", "[pool]\nreject_rate_failover_pct = 150\n",
         "pool.reject_rate_failover_pct (150) must be between 0 and 100 (0 = disabled)"},
        {"psu transport is exact", "[psu]\ntransport = \"Kernel_i2c\"\n",
         "psu.transport ('Kernel_i2c') must be 'kernel_i2c' or 'gpio_bitbang'"},
        {"psu rail", "[psu]\nvoltage_mv = 16001\n",
         "psu.voltage_mv (16001) is outside the sane PSU rail range (10000-16000 mV). This is the PSU OUTPUT rail "
         "(APW121215a = 15200 mV), NOT the per-chain mining.voltage_mv. A value this far out is almost always a typo "
         "(dropped or extra decimal); the HAL would silently clamp it to 11.96-15.20 V at write time. Set "
         "psu.voltage_mv to the real rail target (default 15200)."},
        {"eeprom parser", "[hashboard]\neeprom_parser = \"bhb42 \"\n",
         "hashboard.eeprom_parser ('bhb42 ') must be one of: auto, bhb42, x21_aes"},
        {"solar defaults", "[power.solar]\n", ""},
        {"battery threshold", "[power.solar]\nbatteryThresholdPct = 101\n",
         "power.solar.battery_threshold_pct (101) must be between 0 and 100"},
        {"wake hysteresis", "[power.solar]\nbatteryWakeHysteresisPct = 51\n",
         "power.solar.battery_wake_hysteresis_pct (51) must be between 0 and 50"},
        {"threshold plus hysteresis", "[power.solar]\nbatteryThresholdPct = 60\nbatteryWakeHysteresisPct = 45\n",
         "power.solar battery threshold 60% plus wake hysteresis 45% must stay at or below 100%"},
        {"sample age", "[power.solar]\nproviderMaxSampleAgeMs = 300001\n",
         "power.solar.provider_max_sample_age_ms (300001) must be 0-300000 ms"},
        {"failure samples", "[power.solar]\nproviderFailureHysteresisSamples = 0\n",
         "power.solar.provider_failure_hysteresis_samples (0) must be between 1 and 10"},
        {"import deadband", "[power.solar]\nhybridImportDeadbandWatts = 5001\n",
         "power.solar.hybrid_import_deadband_watts (5001) must be between 0 and 5000 W"},
        {"provider blank", "[power.solar]\ninverterBrand = \" \"\n", "power.solar.inverter_brand cannot be empty"},
        {"provider unknown, trimmed", "[power.solar]\ninverterBrand = \" sma \"\n",
         "power.solar provider 'sma' is not supported; use manual, victron, bridge, ecoflow, enphase, solaredge, or "
         "tesla"},
        {"provider in capitals", "[power.solar]\ninverterBrand = \"Victron\"\n",
         "power.solar provider 'Victron' is not supported; use manual, victron, bridge, ecoflow, enphase, solaredge, "
         "or tesla"},
        {"bridge enabled", "[power.solar]\nenabled = true\ninverterBrand = \"bridge\"\napiEndpoint = \"http://b\"\n",
         ""},
        {"endpoint missing", "[power.solar]\ninverterBrand = \"victron\"\napiEndpoint = \" \"\n",
         "power.solar.api_endpoint is required for non-manual solar providers"},
        {"ecoflow over tcp", "[power.solar]\ninverterBrand = \"ecoflow\"\napiEndpoint = \"tcp://eco:1883\"\n",
         std::string(ecoflow_refusal)},
        {"ecoflow endpoint with a leading blank",
         "[power.solar]\ninverterBrand = \"ecoflow\"\napiEndpoint = \" mqtt://eco\"\n",
         std::string(ecoflow_refusal)},
        {"ecoflow over mqtts",
         "[power.solar]\nenabled = true\ninverterBrand = \"ecoflow\"\napiEndpoint = \"mqtts://eco\"\n",
         ""},
        {"donation worker blank", "[donation]\nworker = \" \"\n",
         "donation.enabled requires both donation.pool_url and donation.worker"},
        {"donation pool scheme", "[donation]\npool_url = \"http://donate:3333\"\n",
         "donation.pool_url is invalid: " + std::string(V1_FORMS)},
        {"donation fallback worker blank", "[donation]\nfallback_worker = \"\"\n",
         "donation.fallback_enabled requires both donation.fallback_pool_url and donation.fallback_worker"},
        {"donation fallback scheme", "[donation]\nfallback_pool_url = \"sv2+tcp://donate:3336\"\n",
         "donation.fallback_pool_url is invalid: " + std::string(V1_FORMS)},
        {"donation fallback off", "[donation]\nfallback_enabled = false\nfallback_pool_url = \"x\"\n", ""},
        {"donation off", "[donation]\nenabled = false\npool_url = \"\"\nfallback_pool_url = \"x\"\n", ""},
    });
}

TEST_F(ConfigValidate, ChipClockAlertsAm2TimingsModeAndWatchdog) {
    constexpr std::string_view pid_tail = "Default is 5.0 (the BM1387 time constant is ~2-4 s).";
    run({
        {"frequency", "[mining]\nfrequency_mhz = 1201\n",
         "mining.frequency_mhz (1201) is outside safe range (50-1200 MHz)"},
        {"frequency and voltage left to the profile", "[mining]\nfrequency_mhz = 0\nvoltage_mv = 0\n", ""},
        {"voltage", "[mining]\nvoltage_mv = 4999\n", "mining.voltage_mv (4999) is outside safe range (5000-20000 mV)"},
        {"voltage on an unknown board", "[mining]\nvoltage_mv = 20000\n", ""},
        {"alert floor negative", "[mining]\ndegraded_hashrate_alert_floor_ghs = -0.5\n",
         "mining.degraded_hashrate_alert_floor_ghs (-0.5) must be a finite, non-negative GH/s value (0 = disabled)"},
        {"alert floor negative zero", "[mining]\ndegraded_hashrate_alert_floor_ghs = -0.0\n", ""},
        {"alert floor not a number", "[mining]\ndegraded_hashrate_alert_floor_ghs = nan\n",
         "mining.degraded_hashrate_alert_floor_ghs (NaN) must be a finite, non-negative GH/s value (0 = disabled)"},
        {"alert share above 100", "[mining]\ndegraded_hashrate_alert_pct = 100.5\n",
         "mining.degraded_hashrate_alert_pct (100.5) must be a finite value in 0-100 (0 = disabled)"},
        {"alert share infinite", "[mining]\ndegraded_hashrate_alert_pct = inf\n",
         "mining.degraded_hashrate_alert_pct (inf) must be a finite value in 0-100 (0 = disabled)"},
        {"eeprom grace", "[mining]\nam2_post_eeprom_dspic_grace_ms = 10001\n",
         "mining.am2_post_eeprom_dspic_grace_ms (10001) exceeds the 10_000 ms (10 s) safety ceiling \u2014 values "
         "above this stall the hybrid-mining run thread for an unbounded window and are almost always a typo. The "
         "default is 2000 ms (4\u00d7 BraiinsOS RESET_DELAY); set to 0 to disable the grace sleep entirely. See CE "
         "review `docs/reviews/2026-05-22-wave22-expert-review/CE-architecture-review.md` \u00a75."},
        {"reset hold", "[mining]\nam2_reset_hold_ms = 60000\n",
         "mining.am2_reset_hold_ms (60000) exceeds the 10000 ms safety ceiling \u2014 it holds all four chain RESET "
         "lines LOW for that long on the cold-boot run thread and is almost always a typo. Default 4000; 0 disables "
         "the extended hold. For the bosminer-faithful ~92 s cold-reset hold (W1 RE 2026-06-13), set "
         "BROVA_AM2_HB_RESET_LONG_HOLD=1 to raise the ceiling to 120_000 ms."},
        {"settle", "[mining]\nam2_post_enable_settle_ms = 10001\n",
         "mining.am2_post_enable_settle_ms (10001) exceeds the 10_000 ms (10 s) safety ceiling \u2014 values above "
         "this stall the run thread AFTER the chip rail is energized (Phase 3c), leaving boards at 13.7 V with no "
         "nonce-timeout feedback for the stall window. Default 4000; 0 to disable."},
        {"pid zero", "[thermal]\npid_interval_s = 0.0\n", "thermal.pid_interval_s (0) must be finite and in (0, 60] s",
         pid_tail},
        {"pid not a number", "[thermal]\npid_interval_s = nan\n",
         "thermal.pid_interval_s (NaN) must be finite and in (0, 60] s", pid_tail},
        {"pid at 60", "[thermal]\npid_interval_s = 60.0\n", ""},
        {"mode alias in capitals", "[mode]\nactive = \" Mining \"\n", ""},
        {"mode empty", "[mode]\nactive = \"\"\n",
         "mode.active ('') is not a known mode \u2014 expected one of home | standard | hacker (alias: mining). An "
         "unknown value is silently coerced to Standard, discarding operator intent on the field that gates the "
         "quiet/home thermal posture."},
        {"legacy heater name reaching the check", "[mode]\nactive = \"heater\"\n",
         "mode.active ('heater') is not a known mode \u2014 expected one of home | standard | hacker (alias: mining). "
         "An unknown value is silently coerced to Standard, discarding operator intent on the field that gates the "
         "quiet/home thermal posture."},
        {"kick zero", "[watchdog]\nkick_interval_s = 0\n",
         "watchdog.kick_interval_s must be > 0 when watchdog.enabled is true", "Default is 5."},
        {"kick equal to timeout", "[watchdog]\nkick_interval_s = 30\n",
         "watchdog.kick_interval_s (30) must be less than watchdog.timeout_s (30) \u2014 a kick interval at or above "
         "the hardware timeout means even a healthy daemon cannot kick before the watchdog fires, so the SoC reboots "
         "on a working unit. Default is kick=5 / timeout=30."},
        {"watchdog off", "[watchdog]\nenabled = false\nkick_interval_s = 0\n", ""},
    });
}

// The chip-rail ceilings depend on what board this is: identity files under
// the root and two force switches.
TEST_F(ConfigValidate, ChipRailCeilingsFollowTheBoard) {
    const std::string am1_refusal =
        "mining.voltage_mv (9500) exceeds am1-s9 PIC16 chip-rail ceiling 9400 mV. S9/BM1387 voltage is commanded "
        "through a PIC DAC whose safe maximum is 9.40 V; reduce voltage_mv to <= 9400 or leave it at 0 for profile "
        "auto-detect.";
    const std::string am2_refusal =
        "mining.voltage_mv (14501) exceeds am2 chip-rail ceiling 14500 mV. BHB42xxx hashboards via APW121215a/dsPIC "
        "regulators are not specified above 14.5 V chip-rail and exceeding it risks dsPIC corruption and EEPROM "
        "damage (see .74 hb2 incident 2026-04-29). Reduce voltage_mv to <= 14500. Note: voltage_mv is the per-CHAIN "
        "chip rail the dsPIC regulates to \u2014 NOT the PSU rail (which is set via [psu].voltage_mv at ~15.2 V "
        "upstream).";
    struct BoardCase {
        std::string_view name;
        std::vector<std::pair<std::string_view, std::string_view>> files;
        std::optional<std::pair<std::string_view, std::string_view>> env;
        unsigned voltage_mv;
        std::string expected;
    };
    const std::vector<BoardCase> cases = {
        {"no identity", {}, std::nullopt, 14600, ""},
        {"am1-s9 target in capitals", {{"/etc/brovaos/board_target", " AM1-S9\n"}}, std::nullopt, 9500, am1_refusal},
        {"am1-s9 at its ceiling", {{"/etc/brovaos/board_target", "am1-s9"}}, std::nullopt, 9400, ""},
        {"am1-s9 platform naming bm1-s9", {{"/etc/brovaos/platform", "Zynq-BM1-S9-v2\n"}}, std::nullopt, 9500,
         am1_refusal},
        {"am1-s9 forced", {}, std::pair{AM1_CLAMP, "1"}, 9500, am1_refusal},
        {"am1-s9 force needs exactly 1", {}, std::pair{AM1_CLAMP, "yes"}, 9500, ""},
        {"other target", {{"/etc/brovaos/board_target", "am1-s19"}}, std::nullopt, 9500, ""},
        {"am2 family", {{"/etc/brovaos/board_family", "AM2\n"}}, std::nullopt, 14501, am2_refusal},
        {"am2 at its ceiling", {{"/etc/brovaos/board_family", "am2"}}, std::nullopt, 14500, ""},
        {"am2 platform prefix", {{"/etc/brovaos/platform", "zynq-bm3-am2-s17\n"}}, std::nullopt, 14501, am2_refusal},
        {"am2 platform prefix is case-sensitive", {{"/etc/brovaos/platform", "ZYNQ-BM3-AM2"}}, std::nullopt, 14501,
         ""},
        {"am2 forced", {}, std::pair{AM2_CLAMP, "1"}, 14501, am2_refusal},
        {"am1-s9 ceiling first on a board that is both", {{"/etc/brovaos/board_family", "am2"}},
         std::pair{AM1_CLAMP, "1"}, 14501, "mining.voltage_mv (14501) exceeds am1-s9 PIC16 chip-rail ceiling 9400 mV. "
                                           "S9/BM1387 voltage is commanded through a PIC DAC whose safe maximum is "
                                           "9.40 V; reduce voltage_mv to <= 9400 or leave it at 0 for profile "
                                           "auto-detect."},
    };
    for (const BoardCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        for (const auto& [path, content] : c.files) root.write(path, content);
        std::optional<EnvOverride> env;
        if (c.env) env.emplace(std::string(c.env->first), std::string(c.env->second));
        auto cfg = parse_toml("[mining]\nvoltage_mv = " + std::to_string(c.voltage_mv) + "\n");
        ASSERT_TRUE(cfg);
        auto result = brovand::config::validate(*cfg, root.root());
        EXPECT_EQ(result ? std::string() : result.error().display_chain(), c.expected);
    }
}

TEST_F(ConfigValidate, UnreadableIdentityFilesMatchNoBoard) {
    m_root.mkdir("/etc/brovaos/board_target");
    m_root.write("/etc/brovaos/board_family", "\xff\xfe" "am2");
    EXPECT_EQ(first_failure("[mining]\nvoltage_mv = 15000\n"), "");
}

TEST_F(ConfigValidate, LongResetHoldSwitchRaisesTheCeiling) {
    struct HoldCase {
        std::string_view switch_value;
        unsigned hold_ms;
        std::string_view ceiling;  // empty: passes
    };
    const std::vector<HoldCase> cases = {
        {" yes ", 60000, ""},     {"TRUE", 120000, ""},     {"1", 120001, "120000"},
        {"True", 60000, "10000"}, {"", 10001, "10000"},     {"on", 10001, ""},
    };
    for (const HoldCase& c : cases) {
        SCOPED_TRACE(std::string(c.switch_value) + " / " + std::to_string(c.hold_ms));
        EnvOverride hold(std::string(LONG_HOLD), std::string(c.switch_value));
        const std::string got = first_failure("[mining]\nam2_reset_hold_ms = " + std::to_string(c.hold_ms) + "\n");
        if (c.ceiling.empty()) {
            EXPECT_EQ(got, "");
        } else {
            EXPECT_TRUE(got.starts_with("mining.am2_reset_hold_ms (" + std::to_string(c.hold_ms) + ") exceeds the " +
                                        std::string(c.ceiling) + " ms safety ceiling"))
                << got;
        }
    }
}

TEST(ConfigPoolProtocol, Sv1MeansNoV2ProtocolAndNoV2Endpoint) {
    using brovand::config::protocol_is_sv1;
    using O = std::optional<std::string>;
    struct ProtoCase {
        O protocol;
        O sv2_url;
        bool sv1;
    };
    const std::vector<ProtoCase> cases = {
        {std::nullopt, std::nullopt, true}, {O{"  "}, std::nullopt, true},   {O{" SV1 "}, O{""}, true},
        {O{"v1"}, O{" "}, true},            {O{"v2"}, std::nullopt, false},  {O{"sv1"}, O{"sv2+tcp://p:1"}, false},
        {O{"stratum"}, std::nullopt, false},
    };
    for (const ProtoCase& c : cases) {
        SCOPED_TRACE(c.protocol.value_or("<none>") + " / " + c.sv2_url.value_or("<none>"));
        EXPECT_EQ(protocol_is_sv1(c.protocol, c.sv2_url), c.sv1);
    }
}

TEST(ConfigMiningGate, PoolConfiguredAndMiningReady) {
    BrovandConfig cfg;
    cfg.pool.worker = "w";
    cfg.pool.url = " \t";
    cfg.mining.enabled = true;
    EXPECT_FALSE(brovand::config::pool_configured(cfg));
    EXPECT_FALSE(brovand::config::mining_ready(cfg));
    cfg.pool.url = "stratum+tcp://pool:3333";
    // A fail-over pool does not stand in for the primary one.
    brovand::config::PoolEndpoint backup;
    backup.url = "stratum+tcp://b:1";
    backup.worker = "w";
    cfg.pool.failover1 = backup;
    cfg.pool.worker = "";
    EXPECT_FALSE(brovand::config::pool_configured(cfg));
    cfg.pool.worker = "w";
    EXPECT_TRUE(brovand::config::pool_configured(cfg));
    EXPECT_TRUE(brovand::config::mining_ready(cfg));
    cfg.mining.enabled = false;
    EXPECT_FALSE(brovand::config::mining_ready(cfg));
}

TEST(ConfigMiningGate, SerialDeviceListFallsBackInOrder) {
    using brovand::config::serial_device_list;
    brovand::config::MiningConfig m;
    EXPECT_EQ(serial_device_list(m), std::vector<std::string>{"/dev/ttyS2"});
    m.serial_devices = std::vector<std::string>{};
    m.serial_device = "/dev/ttyS3";
    EXPECT_EQ(serial_device_list(m), std::vector<std::string>{"/dev/ttyS3"});
    m.serial_devices = std::vector<std::string>{"/dev/ttyS1 ", "/dev/ttyS4"};
    EXPECT_EQ(serial_device_list(m), (std::vector<std::string>{"/dev/ttyS1 ", "/dev/ttyS4"}));
}

}  // namespace
