#include <brovand_api/config/config_document.hpp>
#include <brovand_api/routes/posture/posture.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/unix_time.hpp>

#include "session_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace rest = brovand_api::rest;
using brovand_api::ChainState;
using brovand_api::MinerState;
using brovand_api_types::OperatingMode;
using nlohmann::json;

constexpr std::uint64_t NOW_MS = 1'767'225'600'999;

ChainState chain(std::uint8_t id, std::optional<float> temp, std::uint8_t chips = 0) {
    ChainState c;
    c.id = id;
    c.temp_c = temp;
    c.chips = chips;
    c.status = "Active";
    return c;
}

rest::ThermalPostureInputs inputs(std::vector<ChainState> chains) {
    rest::ThermalPostureInputs in;
    in.miner.chains = std::move(chains);
    in.thresholds = rest::thermal_thresholds(rest::parse_config_text(""));
    in.now_ms = NOW_MS;
    return in;
}

rest::FrequencyCeilingEntry ceiling(std::optional<std::string> dominant, std::vector<std::string> active) {
    return rest::FrequencyCeilingEntry{.chain_id = 0, .effective_ceiling_mhz = 500,
                                       .dominant_source = std::move(dominant), .active_sources = std::move(active)};
}

TEST(ThermalPosture, StatusTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::string name;
        std::vector<ChainState> chains;
        std::uint8_t fan_pwm = 0;
        std::uint32_t fan_rpm = 0;
        std::vector<rest::FrequencyCeilingEntry> limits;
        std::string status;
    };
    const std::vector<Case> cases{
        {"no chains", {}, 0, 0, {}, "unknown"},
        {"all zero or invalid", {chain(0, 0.0F), chain(1, nan), chain(2, -4.0F), chain(3, std::nullopt)}, 0, 0, {},
         "unknown"},
        {"cool", {chain(0, 54.9F)}, 0, 0, {}, "ok"},
        {"exactly target", {chain(0, 55.0F)}, 0, 0, {}, "watch"},
        {"exactly hot", {chain(0, 65.0F)}, 0, 0, {}, "hot"},
        {"exactly dangerous", {chain(0, 40.0F), chain(1, 75.0F)}, 0, 0, {}, "critical"},
        {"tach suspect beats danger", {chain(0, 90.0F, 63)}, 40, 0, {}, "sensor_limited"},
        {"no chips: judged on temperature", {chain(0, 90.0F, 0)}, 40, 0, {}, "critical"},
        {"spinning fans", {chain(0, 50.0F, 63)}, 40, 3000, {}, "ok"},
        {"power cap dominant below hot", {chain(0, 50.0F)}, 0, 0, {ceiling("power_cap", {})}, "limited"},
        {"fan clamp among active", {chain(0, 60.0F)}, 0, 0, {ceiling(std::nullopt, {"user", "fan_clamp"})},
         "limited"},
        {"limit ignored without temperatures", {chain(0, 0.0F)}, 0, 0, {ceiling("thermal", {"thermal"})}, "unknown"},
        {"limit below hot beats watch but not hot", {chain(0, 66.0F)}, 0, 0, {ceiling("thermal", {})}, "hot"},
        {"unrelated source", {chain(0, 50.0F)}, 0, 0, {ceiling("user_cap", {"Thermal"})}, "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rest::ThermalPostureInputs in = inputs(c.chains);
        in.miner.fans.pwm_percent = c.fan_pwm;
        in.miner.fans.rpm = c.fan_rpm;
        in.dispatcher_limits = c.limits;
        const json doc = rest::thermal_posture_document(in);
        EXPECT_EQ(doc["status"], c.status);
        const bool blocker = c.status == "hot" || c.status == "limited" || c.status == "critical" ||
                             c.status == "sensor_limited";
        EXPECT_EQ(doc["safety"]["thermal_blocker"], blocker);
        EXPECT_EQ(doc.size(), 20U);
    }
}

TEST(ThermalPosture, ChainAggregatesAndFans) {
    rest::ThermalPostureInputs in = inputs({chain(4, 65.3F), chain(7, 0.0F), chain(2, 65.3F), chain(9, 60.0F)});
    in.miner.fans.pwm_percent = 35;
    in.miner.fans.per_fan = {{.id = 0, .rpm = 0, .pwm = 35}};
    const json doc = rest::thermal_posture_document(in);
    const json& t = doc["thermal"];
    EXPECT_EQ(t["hottest_chain_id"], 2);
    EXPECT_EQ(t["max_temp_c"].dump(), "65.30000305175781");
    EXPECT_EQ(t["valid_chain_count"], 3);
    EXPECT_EQ(t["missing_chain_count"], 1);
    EXPECT_DOUBLE_EQ(t["avg_temp_c"].get<double>(),
                     (2.0 * static_cast<double>(65.3F) + static_cast<double>(60.0F)) / 3.0);
    ASSERT_EQ(t["chains"].size(), 4U);
    EXPECT_TRUE(t["chains"][1]["temp_c"].is_null());
    EXPECT_EQ(t["chains"][1]["source"], "miner_state");
    const json& f = doc["fans"];
    EXPECT_EQ(f["rpm_feedback_available"], true);
    EXPECT_EQ(f["tach_suspect"], false);  // no chain reports chips
    EXPECT_TRUE(f["rpm"].is_null());
    EXPECT_EQ(f["per_fan"], (json::array({{{"id", 0}, {"pwm_percent", 35}, {"rpm", 0}}})));
    EXPECT_EQ(f["max_pwm"], 30);
    EXPECT_EQ(f["range_source"], "active_config_or_brovaos_defaults");

    const json none = rest::thermal_posture_document(inputs({chain(0, 0.0F), chain(1, 0.0F)}));
    for (const char* key : {"avg_temp_c", "max_temp_c", "hottest_chain_id"}) {
        EXPECT_TRUE(none["thermal"][key].is_null()) << key;
    }
    EXPECT_EQ(none["thermal"]["available"], false);
    EXPECT_EQ(none["thermal"]["missing_chain_count"], 2);
    EXPECT_EQ(none["fans"]["reason"],
              "No fan RPM feedback is currently available; PWM is still reported from miner state.");
}

// A mode whose hardware holds the fans below the configured maximum
// advertises the range they can reach; a cap at or above it changes nothing.
TEST(ThermalPosture, ModeFanCapNarrowsTheAdvertisedRange) {
    struct Case {
        std::string toml;
        std::uint8_t cap;
        unsigned max_pwm;
        unsigned min_pwm;
        std::string source;
    };
    const std::vector<Case> cases{
        {"[thermal]\nfan_min_pwm = 40\nfan_max_pwm = 100\n", 30, 30, 30, "mode_fan_cap"},
        {"[thermal]\nfan_min_pwm = 20\nfan_max_pwm = 100\n", 64, 64, 20, "mode_fan_cap"},
        {"[thermal]\nfan_min_pwm = 20\nfan_max_pwm = 60\n", 64, 60, 20, "active_config_or_brovaos_defaults"},
        {"[thermal]\nfan_min_pwm = 20\nfan_max_pwm = 64\n", 64, 64, 20, "active_config_or_brovaos_defaults"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.toml + " cap " + std::to_string(c.cap));
        rest::ThermalPostureInputs in = inputs({chain(0, 50.0F)});
        in.thresholds = rest::thermal_thresholds(rest::parse_config_text(c.toml));
        in.miner.fan_cap_pwm = c.cap;
        const json fans = rest::thermal_posture_document(in)["fans"];
        EXPECT_EQ(fans["max_pwm"], c.max_pwm);
        EXPECT_EQ(fans["min_pwm"], c.min_pwm);
        EXPECT_EQ(fans["range_source"], c.source);
        EXPECT_EQ(brovand_api::reachable_fan_max_pwm(in.miner, in.thresholds.fan_max_pwm), c.max_pwm);
    }
}

TEST(ThermalPosture, ThresholdReader) {
    struct Case {
        std::string toml;
        std::uint8_t hot;
    };
    const std::vector<Case> cases{
        {"[thermal]\nhot_temp_c = 70\n", 70}, {"[thermal]\nhot_temp_c = 300\n", 65},
        {"[thermal]\nhot_temp_c = -5\n", 65}, {"[thermal]\nhot_temp_c = 70.5\n", 65},
        {"[thermal]\nhot_temp_c = 0\n", 0},   {"[thermal]\nhot_temp_c = \"70\"\n", 65},
        {"thermal = 5\n", 65},                {"[pool]\nurl = \"x\"\n", 65},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.toml);
        auto root = rest::parse_config_text(c.toml);
        ASSERT_TRUE(root) << root.error();
        EXPECT_EQ(rest::thermal_u8_or_default(*root, "hot_temp_c", 65), c.hot);
    }
    const rest::ThermalThresholds missing = rest::thermal_thresholds(rest::parse_config_text(""));
    EXPECT_EQ(missing.source, "active_config_or_brovaos_defaults");
    EXPECT_EQ(missing.fan_max_pwm, 30);
    const rest::ThermalThresholds bad =
        rest::thermal_thresholds(std::unexpected(std::string("Failed to parse config: boom")));
    EXPECT_EQ(bad.source, "brovaos_defaults_config_unreadable");
    EXPECT_EQ(bad.reason,
              "Active TOML could not be read or parsed; using BROVA_OS defaults for display only: Failed to parse "
              "config: boom");
    EXPECT_EQ(bad.dangerous_temp_c, 75);
}

TEST(ThermalPosture, ModeEnvelopes) {
    struct Case {
        OperatingMode mode;
        json envelope;
    };
    const std::vector<Case> cases{
        {OperatingMode::Home,
         {{"allow_overclock", false}, {"allow_raw_registers", false}, {"dangerous_temp_c", 70},
          {"max_frequency_mhz", 650}, {"max_power_watts", 1200}, {"min_fan_pwm", 10}}},
        {OperatingMode::Standard,
         {{"allow_overclock", false}, {"allow_raw_registers", false}, {"dangerous_temp_c", 75},
          {"max_frequency_mhz", 700}, {"max_power_watts", 1400}, {"min_fan_pwm", 0}}},
        {OperatingMode::Hacker,
         {{"allow_overclock", true}, {"allow_raw_registers", true}, {"dangerous_temp_c", 85},
          {"max_frequency_mhz", 900}, {"max_power_watts", 1800}, {"min_fan_pwm", 0}}},
    };
    for (const Case& c : cases) {
        rest::ThermalPostureInputs in = inputs({});
        in.mode = c.mode;
        const json doc = rest::thermal_posture_document(in);
        EXPECT_EQ(doc["safety"]["envelope"], c.envelope);
        EXPECT_EQ(doc["mode"], brovand_api_types::to_string(c.mode));
        EXPECT_EQ(doc["safety"]["mode"], doc["mode"]);
    }
}

TEST(ThermalPosture, PowerBlock) {
    // Not live: the model's figures are withheld.
    rest::ThermalPostureInputs in = inputs({chain(0, 60.0F, 63)});
    in.power = brovand_api::cgminer_luxos::classify_power_source({}, in.miner, "");
    in.power_updated_at_ms = NOW_MS + 5;
    json p = rest::thermal_posture_document(in)["power"];
    EXPECT_EQ(p.size(), 18U);
    EXPECT_EQ(p["available"], false);
    for (const char* key : {"board_watts", "wall_watts", "efficiency_jth", "btu_h", "calibration_multiplier",
                            "age_s", "watt_cap"}) {
        EXPECT_TRUE(p[key].is_null()) << key;
    }
    EXPECT_EQ(p["modeled"], true);
    EXPECT_EQ(p["note"], p["reason"]);

    // Live, measured, capped and limited.
    in.power.live_power_available = true;
    in.power.watts = 1200;
    in.power.wall_watts = 1320;
    in.power.efficiency_jth = 29.5;
    in.power.btu_h = 4500.0;
    in.power.source_detail = "pmbus_measured";
    in.power.calibration_multiplier = 1.05;
    in.power_updated_at_ms = NOW_MS - 2999;
    in.watt_cap = brovand_api::PowerCapState{.cap_watts = 1300, .headroom_watts = -20.0, .overage_watts = 20.0,
                                             .utilization_pct = 101.5, .throttling = true};
    in.dispatcher_limits = {ceiling("power_cap", {"power_cap"})};
    const json doc = rest::thermal_posture_document(in);
    p = doc["power"];
    EXPECT_EQ(p["age_s"], 2);
    EXPECT_EQ(p["board_watts"], 1200);
    EXPECT_EQ(p["wall_watts"], 1320);
    EXPECT_EQ(p["calibration_multiplier"], 1.05);
    EXPECT_EQ(p["dispatcher_limit_count"], 1);
    EXPECT_EQ(p["watt_cap"]["cap_watts"], 1300);
    EXPECT_EQ(p["runtime_limits"][0]["dominant_source"], "power_cap");
    EXPECT_EQ(doc["runtime_ownership"]["power_cap_active"], true);
    EXPECT_EQ(doc["runtime_ownership"]["thermal_related_limit"], true);
    EXPECT_EQ(doc["hardware_support"]["pmbus_measured"], true);
}

class ThermalPostureRoute : public brovand_api::test::SessionFixture {};

TEST_F(ThermalPostureRoute, ReadsTheFileAndTheCurtailmentState) {
    tmp.write("/data/brovand.toml", "[thermal]\nhot_temp_c = 60\n");
    state->curtailment = std::make_shared<brovand_thermal::SleepStateCell>(
        brovand_thermal::SleepCell{.sleep_fan_duty = 0, .state = brovand_thermal::SleepState::Sleeping});
    auto get = [this] {
        return call(rest::thermal_posture,
                    brovand_api::test::route_request(brovand_api::http::Method::Get, "/api/thermal/posture"));
    };
    auto r = get();
    ASSERT_EQ(r.status, 200);
    json b = brovand_api::test::body_of(r);
    EXPECT_EQ(b["curtailment"]["state"], "Sleeping");
    EXPECT_EQ(b["thermal"]["thresholds"]["hot_c"], 60);
    EXPECT_EQ(b["fetched_at_ms"], brovand_common::clock::unix_ms(clock->wall_now()));
    EXPECT_EQ(b["generated_at_s"], b["fetched_at_ms"].get<std::uint64_t>() / 1000);

    tmp.write("/data/brovand.toml", "[thermal\n");
    state->curtailment.reset();
    b = brovand_api::test::body_of(get());
    EXPECT_EQ(b["curtailment"]["state"], "Active");
    EXPECT_EQ(b["thermal"]["thresholds"]["source"], "brovaos_defaults_config_unreadable");
    EXPECT_TRUE(b["thermal"]["thresholds"]["reason"].get<std::string>().starts_with(
        "Active TOML could not be read or parsed; using BROVA_OS defaults for display only: Failed to parse config: "));
    EXPECT_EQ(b["thermal"]["thresholds"]["hot_c"], 65);
}

}  // namespace
