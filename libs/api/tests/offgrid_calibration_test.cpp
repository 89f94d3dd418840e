// The off-grid settings, test, presets and status routes and the wall-meter
// calibration routes through the whole router.
#include "route_call_fixture.hpp"

#include <brovand_api/routes/energy/offgrid.hpp>
#include <brovand_api/state.hpp>
#include <brovand_api/routes/energy/solar_config.hpp>
#include <brovand_api/routes/energy/solar_provider.hpp>
#include <brovand_common/json_reader.hpp>
#include <brovand_common/sync/watch.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using brovand_api::http::Response;
namespace audit = brovand_api_types::audit_log;
namespace rest = brovand_api::rest;
namespace pb = brovand_autotuner::power_budget;

nlohmann::json body_of(const Response& r) { return nlohmann::json::parse(r.body, nullptr, false); }

class OffGridRoutes : public brovand_api::test::RouteCallFixture {
protected:
    OffGridRoutes() { grant_capabilities(); }
    // The file the save wrote, as the daemon's configuration reader sees it.
    rest::OffGridConfigPayload reread() { return rest::read_offgrid_config(state->root); }
};

TEST_F(OffGridRoutes, SaveWritesWhatTheNextReadGivesBack) {
    tmp.write("/data/brovand.toml", "[general]\nhostname = \"rig\"\n\n[power.offgrid]\ncustom_full_v = 56.0\n");
    Response r = post("/api/offgrid/config",
                      R"({"enabled":true,"source_profile":"solar_battery","adc":{"type":"sysfs","voltage_path":"/x"},)"
                      R"("custom_low_v":46.5})");
    ASSERT_EQ(r.status, 200) << r.body;
    nlohmann::json b = body_of(r);
    EXPECT_EQ(b["message"], "Off-grid configuration saved. Restart brovand to activate the new power workflow.");
    EXPECT_EQ(b["config"]["ready"], true);
    EXPECT_EQ(b["config"]["restart_required"], true);
    EXPECT_EQ(b["config"]["adc"]["vref"], 1.7999999523162842);
    EXPECT_EQ(b["config"]["custom_full_v"], nullptr);

    const rest::OffGridConfigPayload back = reread();
    EXPECT_TRUE(back.enabled);
    EXPECT_EQ(back.source_profile, "solar_battery");
    EXPECT_EQ(back.custom_low_v, 46.5F);
    EXPECT_FALSE(back.custom_full_v.has_value());  // not sent again: gone
    ASSERT_TRUE(back.adc.has_value());
    const auto& sysfs = std::get<brovand_hal::adc::AdcBackendConfig::Sysfs>(back.adc->backend);
    EXPECT_EQ(sysfs.voltage_path, "/x");
    EXPECT_EQ(sysfs.bits, 12);
    EXPECT_NE(tmp.read("/data/brovand.toml").find("hostname = \"rig\""), std::string::npos);
    EXPECT_EQ(body_of(get("/api/offgrid/config")), b["config"]);

    // The onboarding record moved on.
    const std::string onboarding = tmp.read("/data/brova/onboarding.json");
    EXPECT_NE(onboarding.find("\"power_source\": \"solar_battery\""), std::string::npos) << onboarding;
    EXPECT_NE(onboarding.find("\"circuit_configured\": true"), std::string::npos);

    // An empty body is the default record: saved, not ready.
    r = post("/api/offgrid/config", "{}");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(body_of(r)["config"]["ready"], false);
    EXPECT_EQ(body_of(r)["config"]["readiness_message"],
              "Off-grid controller is disabled. Save a configuration, then restart brovand when you are ready to "
              "commission direct-DC or solar-battery mining.");
    EXPECT_EQ(reread(), rest::OffGridConfigPayload{});
}

TEST_F(OffGridRoutes, SaveRefusalsWriteNothing) {
    tmp.write("/data/brovand.toml", "[power]\nsource_profile = \"direct_dc\"\n");
    const std::string before = tmp.read("/data/brovand.toml");
    struct Case {
        std::string body;
        std::string message;
    };
    const std::vector<Case> cases{
        {R"({"enabled":true})",
         "Off-grid mode requires an explicit INA226 or Sysfs ADC backend before protection can be enabled."},
        {R"({"adc":{"type":"simulated","voltage_v":48}})",
         "Simulated ADC is lab-only and cannot be saved as off-grid protection config. Use Test ADC Path for simulated "
         "lab probes; choose INA226 or Sysfs ADC before saving commissioning config."},
        {R"({"source_profile":"grid"})", "Off-grid config currently supports source_profile 'direct_dc' or 'solar_battery'."},
        {R"({"freq_step_mhz":4})", "freq_step_mhz must be at least 5 MHz"},
        {R"({"min_frequency_mhz":99})", "min_frequency_mhz must be at least 100 MHz"},
        {R"({"loop_interval_ms":499})", "loop_interval_ms must be at least 500 ms"},
        // More than the file's integers hold: refused, not a failed write.
        {R"({"loop_interval_ms":9223372036854775808})", "loop_interval_ms must be at most 9223372036854775807 ms"},
        // The next start would refuse this file and come up management-only.
        {R"({"enabled":true,"adc":{"type":"ina226"},"loop_interval_ms":600001})",
         brovand_thermal::offgrid_loop_interval_refusal(600001)},
        {R"({"battery_preset":"lead_acid_12v","custom_low_v":9})", "critical_v (10.5) must be less than low_v (9)"},
        {R"({"battery_preset":"custom","custom_critical_v":4,"custom_low_v":4.5,"custom_recovery_v":4.8})",
         "critical_v (4) is dangerously low"},
        {R"({"custom_critical_v":48})", "critical_v (48) must be less than low_v (47)"},
        {R"({"custom_recovery_v":40})", "recovery_v (40) must be greater than critical_v (40)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const Response r = post("/api/offgrid/config", c.body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(body_of(r), (nlohmann::json{{"code", "legacy_error"}, {"error", c.message}}));
    }
    EXPECT_EQ(tmp.read("/data/brovand.toml"), before);
    EXPECT_FALSE(tmp.exists("/data/brova/onboarding.json"));
    // Boundaries pass; a disabled long period is no start-up refusal.
    for (const char* ok : {R"({"freq_step_mhz":5,"min_frequency_mhz":100,"loop_interval_ms":500})",
                           R"({"loop_interval_ms":900000})"}) {
        EXPECT_EQ(post("/api/offgrid/config", ok).status, 200) << ok;
    }
    // The body reader refuses what the record cannot hold.
    for (const char* bad : {R"({"adc":{"type":"sysfs"}})", R"({"adc":{"type":"INA226"}})", R"({"enabled":"yes"})",
                            R"({"freq_step_mhz":70000})"}) {
        EXPECT_EQ(post("/api/offgrid/config", bad).status, 422) << bad;
    }
    tmp.write("/data/brovand.toml", "power = 3\n");
    const Response r = post("/api/offgrid/config", "{}");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(body_of(r)["error"], "[power] is not a TOML table");
}

TEST_F(OffGridRoutes, FileReadingIsLenient) {
    tmp.write("/data/brovand.toml",
              "[power]\nsource_profile = \"\"\n[power.offgrid]\nenabled = \"true\"\nbattery_preset = \"\"\n"
              "freq_step_mhz = 70000\nmin_frequency_mhz = -5\nloop_interval_ms = -1\ncustom_low_v = 12\n"
              "custom_high_v = \"12\"\n[power.offgrid.adc]\ntype = \"sysfs\"\n");
    const rest::OffGridConfigPayload p = reread();
    EXPECT_EQ(p.source_profile, "direct_dc");
    EXPECT_FALSE(p.enabled);
    EXPECT_EQ(p.battery_preset, "");
    EXPECT_EQ(p.freq_step_mhz, 25);
    EXPECT_EQ(p.min_frequency_mhz, 200);
    EXPECT_EQ(p.loop_interval_ms, 2000U);
    EXPECT_EQ(p.custom_low_v, 12.0F);
    EXPECT_FALSE(p.custom_high_v.has_value());
    EXPECT_FALSE(p.adc.has_value());
}

TEST_F(OffGridRoutes, PresetsAndPendingStatus) {
    const nlohmann::json presets = body_of(get("/api/offgrid/presets"))["presets"];
    ASSERT_EQ(presets.size(), 6U);
    EXPECT_EQ(presets[5], (nlohmann::json{{"critical_v", 10.5}, {"full_v", 14.399999618530273}, {"high_v", 12.600000381469727},
                                          {"id", "leadacid_12v"}, {"label", "Lead Acid 12V"}, {"low_v", 11.5},
                                          {"normal_v", 12.0}, {"recovery_v", 12.0}}));
    EXPECT_EQ(presets[0]["normal_v"], 51.20000076293945);

    EXPECT_EQ(body_of(get("/api/offgrid/status")),
              (nlohmann::json{{"enabled", false},
                              {"message", "Off-grid mode is not enabled. Configure it in Energy Tools or via /api/offgrid/config."}}));

    struct Case {
        const char* offgrid;
        float critical;
        float low;
        bool has_current;
    };
    const std::vector<Case> cases{
        {"battery_preset = \"lead_acid_24v\"\ncustom_low_v = 22.0\n[power.offgrid.adc]\ntype = \"sysfs\"\nvoltage_path = \"/v\"\n",
         21.0F, 22.0F, false},
        // A file written with the presets list's spelling still names its bank.
        {"battery_preset = \"leadacid_48v\"\n[power.offgrid.adc]\ntype = \"simulated\"\nvoltage_v = 1.0\n", 42.0F, 46.0F,
         true},
        // An unknown name takes the generic row, as the running controller does.
        {"battery_preset = \"lead-acid-48v\"\n[power.offgrid.adc]\ntype = \"simulated\"\nvoltage_v = 1.0\n", 10.0F, 11.5F,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offgrid);
        tmp.write("/data/brovand.toml", std::string("[power.offgrid]\nenabled = true\nmin_frequency_mhz = 350\n") + c.offgrid);
        const nlohmann::json s = body_of(get("/api/offgrid/status"));
        EXPECT_EQ(s["state"], "PendingRestart");
        EXPECT_EQ(s["zone"], "pending_restart");
        EXPECT_EQ(s["target_freq_mhz"], 350);
        EXPECT_EQ(s["critical_v"], static_cast<double>(c.critical));
        EXPECT_EQ(s["low_v"], static_cast<double>(c.low));
        EXPECT_EQ(s["has_current"], c.has_current);
        EXPECT_EQ(s["sensor_ok"], false);
        EXPECT_EQ(s.size(), 20U);
    }

    // A running controller's record wins over the file.
    brovand_thermal::OffGridStatus live;
    live.zone = "low";
    live.state = "RampingDown";
    live.bus_voltage_v = 51.2F;
    auto channel = brovand_common::sync::watch::channel(std::optional<brovand_thermal::OffGridStatus>(live));
    state->offgrid_status = channel.second;
    const nlohmann::json s = body_of(get("/api/offgrid/status"));
    EXPECT_EQ(s["state"], "RampingDown");
    EXPECT_EQ(s["bus_voltage_v"], 51.20000076293945);
}

// Every bank the presets list offers, saved by its id, is the bank the saved
// file and the pending status then hold: never the generic row.
TEST_F(OffGridRoutes, EachListedPresetSavedByItsIdKeepsItsOwnThresholds) {
    const nlohmann::json presets = body_of(get("/api/offgrid/presets"))["presets"];
    ASSERT_EQ(presets.size(), 6U);
    const brovand_thermal::BatteryThresholds generic = rest::offgrid_preset_thresholds("custom");
    for (const nlohmann::json& preset : presets) {
        const std::string id = preset["id"];
        SCOPED_TRACE(id);
        const Response r = post("/api/offgrid/config",
                                nlohmann::json{{"enabled", true},
                                               {"battery_preset", id},
                                               {"adc", {{"type", "ina226"}}}}
                                    .dump());
        ASSERT_EQ(r.status, 200) << r.body;

        const brovand_thermal::BatteryThresholds saved = rest::offgrid_preset_thresholds(reread().battery_preset);
        EXPECT_NE(saved, generic);
        const nlohmann::json status = body_of(get("/api/offgrid/status"));
        for (const char* key : {"critical_v", "low_v", "high_v", "full_v"}) {
            EXPECT_EQ(status[key], preset[key]) << key;
        }
        EXPECT_EQ(static_cast<double>(saved.nominal_v), preset["normal_v"].get<double>());
        EXPECT_EQ(static_cast<double>(saved.recovery_v), preset["recovery_v"].get<double>());
    }
    // The lead-acid ids are stored as the configuration's names.
    EXPECT_EQ(reread().battery_preset, "lead_acid_12v");
}

TEST_F(OffGridRoutes, AdcTestProbesWithoutSaving) {
    struct Case {
        std::string body;
        bool ok;
        bool plausible;
        std::string message;
    };
    tmp.write("/sys/adc/in0", "0\n");
    const std::vector<Case> cases{
        {"{}", false, false, "Select an ADC backend before testing the Off-Grid sensor path."},
        {R"({"adc":{"type":"simulated","voltage_v":600},"battery_preset":"custom"})", true, false,
         "Simulated ADC path responded. This confirms lab wiring and UI flow only; do not treat it as field protection."},
        {R"({"adc":{"type":"sysfs","voltage_path":"/sys/adc/in0"}})", true, false,
         "ADC probe returned implausible values (0.00 V, 0.00 A, 0 W). Verify divider, path, and live wiring before "
         "trusting this backend."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const Response r = post("/api/offgrid/test", c.body);
        ASSERT_EQ(r.status, 200);
        const nlohmann::json b = body_of(r);
        EXPECT_EQ(b["ok"], c.ok);
        EXPECT_EQ(b["plausible"], c.plausible);
        EXPECT_EQ(b["message"], c.message);
    }
    // The configuration file named as the value file: refused without a
    // word of its content in the answer.
    tmp.write("/data/brovand.toml", "[mqtt]\npassword = \"hunter2\"\n");
    const Response r = post("/api/offgrid/test", R"({"adc":{"type":"sysfs","voltage_path":"/data/brovand.toml"}})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body_of(r)["ok"], false);
    EXPECT_EQ(r.body.find("hunter2"), std::string::npos);
    EXPECT_FALSE(tmp.exists("/data/brova/onboarding.json"));
}

// ---- power calibration ---------------------------------------------------------

class CalibrationRoutes : public OffGridRoutes {
protected:
    CalibrationRoutes() {
        state->power_calibration = std::make_shared<pb::SharedPowerCalibration>();
        auto channel = brovand_common::sync::watch::channel(brovand_api::LivePowerState{});
        power_tx.emplace(std::move(channel.first));
        state->live_power = channel.second;
    }
    void live(double wall, double board) {
        brovand_api::LivePowerState s;
        s.watts = wall;
        s.board_watts = board;
        s.source = "estimated";
        (void)power_tx->send_replace(s);
    }
    std::optional<brovand_common::sync::watch::Sender<brovand_api::LivePowerState>> power_tx;
};

TEST_F(CalibrationRoutes, CalibrateAndClearKeepFileAndLiveRecordEqual) {
    // No live estimate yet.
    nlohmann::json b = body_of(post("/api/config/power-calibration", R"({"measured_wall_watts":1000})"));
    EXPECT_EQ(b["message"], "Live power estimate is not available yet. Let the miner run for a few seconds and try again.");
    EXPECT_EQ(b["current_reported_wall_watts"], 0.0);

    live(1000.0, 900.0);
    struct Case {
        const char* body;
        const char* message;
    };
    const std::vector<Case> refused{
        {R"({"enabled":true})", "Measured wall watts must be between 50W and 5000W."},
        {R"({"measured_wall_watts":"1000"})", "Measured wall watts must be between 50W and 5000W."},
        {R"({"measured_wall_watts":49.9})", "Measured wall watts must be between 50W and 5000W."},
        {R"({"measured_wall_watts":5000.1})", "Measured wall watts must be between 50W and 5000W."},
        {R"({"measured_wall_watts":1600})",
         "Calibration multiplier is out of range. Re-check the wall-meter reading and only calibrate while the miner is "
         "stable."},
        {R"({"measured_wall_watts":499})",
         "Calibration multiplier is out of range. Re-check the wall-meter reading and only calibrate while the miner is "
         "stable."},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.body);
        const Response r = post("/api/config/power-calibration", c.body);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(body_of(r)["status"], "error");
        EXPECT_EQ(body_of(r)["message"], c.message);
    }
    EXPECT_FALSE(tmp.exists("/data/brovand.toml"));
    EXPECT_TRUE(audit_records().empty());

    clock->set_wall(brovand_common::clock::SystemTime{std::chrono::milliseconds(1'700'000'000'123)});
    b = body_of(post("/api/config/power-calibration", R"({"measured_wall_watts":1100})"));
    ASSERT_EQ(b["status"], "ok") << b;
    EXPECT_DOUBLE_EQ(b["multiplier"].get<double>(), 1.1);
    EXPECT_DOUBLE_EQ(b["projected_wall_watts"].get<double>(), 1100.0);
    EXPECT_EQ(b["projected_power_source_detail"], "wall_calibrated_estimate");
    const pb::PowerCalibration held = state->power_calibration->get();
    EXPECT_TRUE(held.enabled);
    EXPECT_EQ(held.updated_at_ms, 1'700'000'000'123U);
    EXPECT_EQ(held.estimated_board_watts, 900.0);
    EXPECT_NE(tmp.read("/data/brovand.toml").find("[power.calibration]"), std::string::npos);
    EXPECT_EQ(std::get<audit::Free>(audit_records().back().event),
              (audit::Free{"power_calibration", "Power calibration saved: multiplier=1.1000, measured_wall_watts=1100.0"}));
    EXPECT_EQ(body_of(post("/api/config/power-calibration", R"({"measured_wall_watts":1500})"))["status"], "ok");

    // enabled false wins over a measurement.
    b = body_of(post("/api/config/power-calibration", R"({"enabled":false,"measured_wall_watts":1000})"));
    EXPECT_EQ(b["message"], "Power calibration cleared. The uncalibrated estimate will return on the next power refresh.");
    EXPECT_EQ(tmp.read("/data/brovand.toml").find("calibration"), std::string::npos);
    const nlohmann::json view = body_of(get("/api/config/power-calibration"));
    EXPECT_EQ(view["enabled"], false);
    EXPECT_EQ(view["multiplier"], 1.0);
    EXPECT_EQ(view["reference_wall_watts"], nullptr);
    EXPECT_EQ(view["updated_at_ms"], nullptr);
    EXPECT_EQ(view["current_reported_wall_watts"], 1000.0);
}

// ---- solar settings ---------------------------------------------------------------

TEST(SolarConfigCheck, FirstFailingRuleWins) {
    struct Case {
        const char* body;
        const char* message;  // nullptr: passes
    };
    const std::vector<Case> cases{
        {"{}", nullptr},
        {R"({"batteryThresholdPct":101,"batteryWakeHysteresisPct":60,"inverterBrand":"nope"})",
         "batteryThresholdPct must be between 0 and 100"},
        {R"({"batteryThresholdPct":60,"batteryWakeHysteresisPct":41})",
         "batteryThresholdPct plus batteryWakeHysteresisPct must stay at or below 100"},
        {R"({"batteryThresholdPct":50,"batteryWakeHysteresisPct":50})", nullptr},
        {R"({"providerMaxSampleAgeMs":300001})", "providerMaxSampleAgeMs must be between 0 and 300000"},
        {R"({"providerFailureHysteresisSamples":0})", "providerFailureHysteresisSamples must be between 1 and 10"},
        {R"({"hybridImportDeadbandWatts":5001})", "hybridImportDeadbandWatts must be between 0 and 5000"},
        {R"({"inverterBrand":"Tesla"})",
         "Unknown solar provider. Use manual, victron, bridge, ecoflow, enphase, solaredge, or tesla."},
        {R"({"inverterBrand":" manual "})", "apiEndpoint is required for non-manual solar providers"},
        {R"({"inverterBrand":"victron","apiEndpoint":"  "})", "apiEndpoint is required for non-manual solar providers"},
        {R"({"inverterBrand":"ecoflow","apiEndpoint":"https://x"})", nullptr},
        {R"({"inverterBrand":"ecoflow","apiEndpoint":"HTTPS://x"})",
         "ecoflow requires an HTTP(S) or MQTT/WS endpoint serving one of the supported normalized EcoFlow bridge "
         "payload shapes; direct EcoFlow auth/protocol coverage is intentionally out of scope"},
        // The trimmed name: the next start would refuse this file.
        {R"({"inverterBrand":" ecoflow","apiEndpoint":"tcp://x"})",
         "ecoflow requires an HTTP(S) or MQTT/WS endpoint serving one of the supported normalized EcoFlow bridge "
         "payload shapes; direct EcoFlow auth/protocol coverage is intentionally out of scope"},
        {R"({"manualBatterySocPct":150})", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        auto payload = brovand_common::json::from_str<rest::SolarConfigPayload>(c.body);
        ASSERT_TRUE(payload.has_value()) << payload.error().text();
        const auto problem = rest::validate_solar_config(*payload);
        if (c.message == nullptr) {
            EXPECT_FALSE(problem.has_value()) << *problem;
        } else {
            EXPECT_EQ(problem.value_or(""), c.message);
        }
    }
}

TEST_F(OffGridRoutes, SolarSaveKeepsTheKeySecretAndReplacesTheTable) {
    tmp.write("/data/brovand.toml", "[power.solar]\napi_key = \"old\"\nbase_load_watts = 900\n");
    Response r = post("/api/solar/config", R"({"inverterBrand":"victron","apiEndpoint":"mqtt://gx:1883",)"
                                           R"("apiKey":"k-secret","manualBatterySocPct":33.3})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body.find("k-secret"), std::string::npos);
    nlohmann::json b = body_of(r);
    EXPECT_EQ(b["config"]["apiKey"], "<redacted>");
    EXPECT_EQ(b["providerTelemetryBacked"], true);
    EXPECT_EQ(b["message"], "Solar integration config saved.");
    EXPECT_EQ(b["restart_required"], true);
    std::string saved = tmp.read("/data/brovand.toml");
    EXPECT_EQ(saved.find("base_load_watts"), std::string::npos);
    EXPECT_NE(saved.find("manualBatterySocPct = 33.29999923706055"), std::string::npos) << saved;

    r = post("/api/solar/config", R"({"inverterBrand":"victron","apiEndpoint":"mqtt://gx:1883","apiKey":"<redacted>"})");
    ASSERT_EQ(r.status, 200);
    saved = tmp.read("/data/brovand.toml");
    EXPECT_NE(saved.find("k-secret"), std::string::npos);
    EXPECT_EQ(saved.find("manualBatterySocPct"), std::string::npos);
    b = body_of(get("/api/solar/config"));
    EXPECT_EQ(b["apiKey"], "<redacted>");
    EXPECT_EQ(b["manualBatterySocPct"], nullptr);
    EXPECT_EQ(b["inverterBrand"], "victron");
    EXPECT_FALSE(b.contains("providerMaxSampleAgeMs"));

    const std::string before = tmp.read("/data/brovand.toml");
    // The stored key goes only to the endpoint it was saved for.
    r = post("/api/solar/config", R"({"inverterBrand":"victron","apiEndpoint":"mqtt://attacker:1883",)"
                                  R"("apiKey":"<redacted>"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body_of(r)["error"], "The saved solar API key is kept only for the saved apiEndpoint — enter the key to "
                                   "save another endpoint");
    EXPECT_EQ(post("/api/solar/config", R"({"providerFailureHysteresisSamples":11})").status, 400);
    EXPECT_EQ(post("/api/solar/config", R"({"batteryThresholdPct":20.0})").status, 422);
    EXPECT_EQ(tmp.read("/data/brovand.toml"), before);
}

// Names and endpoints are compared as passed once the provider is known;
// a blank power label names nothing.
TEST(SolarProviderWords, TransportAndMinerLoadSource) {
    EXPECT_EQ(rest::classify_provider_endpoint(" ecoflow", "mqtt://x"), "mqtt");
    EXPECT_EQ(rest::classify_provider_endpoint("victron", " http://x"), "mqtt");
    EXPECT_EQ(rest::classify_provider_endpoint(" manual", ""), "mqtt");
    EXPECT_EQ(rest::classify_provider_endpoint("manual", ""), "manual");
    EXPECT_EQ(rest::classify_provider_endpoint("Tesla", "http://x"), "staged");
    const rest::MinerLoad blank = rest::miner_load_source_text({.watts = 812.5, .source = "  ", .calibrated = false});
    EXPECT_EQ(blank.source, "live_power_watch");
    EXPECT_EQ(blank.watts, 813U);
    EXPECT_TRUE(blank.modeled);
    EXPECT_EQ(rest::miner_load_source_text({.watts = 812.5, .source = " apw12", .calibrated = false}).source, " apw12");
}

TEST_F(CalibrationRoutes, SolarStatusFollowsThePolicyElseTheSavedSettings) {
    live(812.5, 700.0);
    nlohmann::json s = body_of(get("/api/solar/status"));
    EXPECT_EQ(s["commissioningState"], "disabled");
    EXPECT_EQ(s["message"], "Solar integration is disabled.");
    EXPECT_EQ(s["netGridWatts"], s["miningWatts"]);
    EXPECT_EQ(s["miningWatts"], 813);
    EXPECT_FALSE(s.contains("stale"));

    struct Case {
        const char* solar;
        bool configured;
        bool telemetry;
    };
    const std::vector<Case> cases{
        {"enabled = true\ninverterBrand = \"manual\"\n", true, false},
        {"enabled = true\ninverterBrand = \"victron\"\n", false, true},
        {"enabled = true\ninverterBrand = \"victron\"\napiEndpoint = \"mqtt://gx\"\n", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.solar);
        tmp.write("/data/brovand.toml", std::string("[power.solar]\n") + c.solar);
        s = body_of(get("/api/solar/status"));
        EXPECT_EQ(s["commissioningState"], "pending_restart");
        EXPECT_EQ(s["stale"], true);
        EXPECT_EQ(s["sourceProfile"], "grid");
        EXPECT_EQ(s["providerConfigured"], c.configured);
        EXPECT_EQ(s["providerTelemetryBacked"], c.telemetry);
        EXPECT_EQ(s["runtimeAdopted"], false);
    }
    EXPECT_EQ(s["transport"], "mqtt");

    // A running policy's record is answered; a disabled one is not.
    rest::SolarRuntimeStatus published;
    published.provider = "victron";
    published.transport = "mqtt";
    published.power_input_mode = "telemetry_live";
    published.enabled = false;
    auto channel = brovand_common::sync::watch::channel(published);
    state->solar_status = channel.second;
    EXPECT_EQ(body_of(get("/api/solar/status"))["runtimeAdopted"], false);
    published.enabled = true;
    (void)channel.first.send_replace(published);
    s = body_of(get("/api/solar/status"));
    EXPECT_EQ(s["runtimeAdopted"], true);
    EXPECT_EQ(s["commissioningState"], "telemetry_live");
    EXPECT_EQ(s["providerStage"], "live");
    EXPECT_EQ(s.size(), 35U);
}

// The ring keeps the newest 720 records; the route answers them oldest first
// with null for absent figures, and stamps the answer with the wall clock.
TEST_F(CalibrationRoutes, VerificationHistoryAnswersTheRingInOrder) {
    clock->set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'767'225'600'123)));
    EXPECT_EQ(get("/api/solar/verification-history").body, R"({"entries":[],"generatedAtMs":1767225600123})");

    for (std::uint64_t i = 0; i < rest::SOLAR_VERIFICATION_CAPACITY + 1; ++i) {
        rest::SolarVerificationRecord r;
        r.timestamp_ms = i;
        r.provider = "bridge";
        r.transport = "http-json";
        r.battery_soc_pct = i == rest::SOLAR_VERIFICATION_CAPACITY ? std::optional<float>(51.2f) : std::nullopt;
        r.net_grid_watts = -300;
        r.matched_fields = {"productionWatts", "netGridWatts"};
        state->solar_verification->push(std::move(r));
    }
    const Response r = get("/api/solar/verification-history");
    EXPECT_EQ(r.status, 200);
    const nlohmann::json b = body_of(r);
    ASSERT_EQ(b["entries"].size(), rest::SOLAR_VERIFICATION_CAPACITY);
    EXPECT_EQ(b["entries"].front()["timestampMs"], 1);
    const nlohmann::json& newest = b["entries"].back();
    EXPECT_EQ(newest.dump(),
              R"({"batterySocPct":51.20000076293945,"connected":false,"consecutiveFailures":0,"consumptionWatts":0,)"
              R"("lastSuccessMs":null,"matchedFields":["productionWatts","netGridWatts"],"message":"",)"
              R"("netGridWatts":-300,"productionWatts":0,"provider":"bridge","sampleAgeMs":null,"stale":false,)"
              R"("timestampMs":720,"transport":"http-json"})");
    EXPECT_EQ(b["entries"].front()["batterySocPct"], nullptr);
}

}  // namespace
