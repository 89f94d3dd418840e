// The efficiency and calibration routes and the quota calculator.

#include <brovand_api/routes/metrics/perf.hpp>

#include <brovand_api/config/config_table.hpp>
#include <brovand_api/config/power_calibration.hpp>
#include <brovand_autotuner/power_budget.hpp>
#include <brovand_common/sim/env_override.hpp>

#include "route_call_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace {

using nlohmann::json;
namespace pb = brovand_autotuner::power_budget;

// 2026-01-01T00:00:00Z, where the test clock's wall clock starts.
constexpr std::uint64_t WALL_START_MS = 1'767'225'600'000;
constexpr std::uint64_t DAY_MS = 86'400'000;

class SimApiPerfRoutes : public brovand_api::test::RouteCallFixture {
protected:
    SimApiPerfRoutes() { state->power_calibration = calibration; }

    void live(double wall, double board, std::string source, double jth = 30.0) {
        brovand_api::LivePowerState p;
        p.watts = wall;
        p.board_watts = board;
        p.source = std::move(source);
        p.efficiency_jth = jth;
        auto [tx, rx] = brovand_common::sync::watch::channel(std::move(p));
        live_tx.emplace(std::move(tx));
        state->live_power.emplace(std::move(rx));
    }
    json calibrate(const std::string& body) {
        auto r = post("/api/perf/calibrate", body);
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body);
    }
    json efficiency() { return json::parse(get("/api/perf/efficiency").body); }

    std::shared_ptr<pb::SharedPowerCalibration> calibration = std::make_shared<pb::SharedPowerCalibration>();
    std::optional<brovand_common::sync::watch::Sender<brovand_api::LivePowerState>> live_tx;
    brovand_common::sim::EnvOverride audit_path{"BROVAOS_AUDIT_LOG_PATH", "/data/audit.log"};
};

TEST_F(SimApiPerfRoutes, CalibrationRefusesImplausibleReadings) {
    struct Case {
        std::string body;
        std::string message_start;
        json live_ths;
    };
    const Case cases[] = {
        {R"({"hashrate_ghs":100000})", "measured_wall_watts must be between 50W and 5000W", nullptr},
        {R"({"measured_wall_watts":49.99,"hashrate_ghs":100000})", "measured_wall_watts must be", nullptr},
        {R"({"measured_wall_watts":5000.01,"hashrate_ghs":100000})", "measured_wall_watts must be", nullptr},
        {R"({"measured_wall_watts":3000,"hashrate_ghs":49})", "Live hashrate is not stable yet.", 0.049},
        {R"({"measured_wall_watts":3000})", "Live hashrate is not stable yet.", 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const json r = calibrate(c.body);
        EXPECT_EQ(r["status"], "error");
        EXPECT_TRUE(r["message"].get<std::string>().starts_with(c.message_start)) << r;
        if (!c.live_ths.is_null()) {
            EXPECT_EQ(r["live_hashrate_ths"], c.live_ths);
        }
    }
    EXPECT_FALSE(tmp.exists("/data/brovand.toml"));
    EXPECT_FALSE(tmp.exists("/data/audit.log"));
}

TEST_F(SimApiPerfRoutes, CalibrationStoresFileAndSharedRecordAndAudits) {
    struct Case {
        double live_wall;
        std::string body;
        double multiplier;
    };
    const Case cases[] = {
        {0, R"({"measured_wall_watts":3250,"hashrate_ghs":100000})", 1.0},
        {3000, R"({"measured_wall_watts":3300,"hashrate_ghs":100000})", 1.1},
        {3000, R"({"measured_wall_watts":1000,"hashrate_ghs":100000})", 0.5},
        {2000, R"({"measured_wall_watts":5000,"hashrate_ghs":10000000})", 1.5},
        {0, R"({"measured_wall_watts":50,"hashrate_ghs":50})", 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        live(c.live_wall, c.live_wall * 0.9, "pmbus");
        const json r = calibrate(c.body);
        EXPECT_EQ(r["status"], "ok");
        EXPECT_NEAR(r["multiplier"].get<double>(), c.multiplier, 1e-12);
        const pb::PowerCalibration shared = calibration->get();
        EXPECT_TRUE(shared.enabled && shared.operator_confirmed);
        EXPECT_NEAR(shared.multiplier, c.multiplier, 1e-12);
        EXPECT_EQ(shared.updated_at_ms, WALL_START_MS);
        auto doc = brovand_api::rest::parse_config_text(tmp.read("/data/brovand.toml"));
        ASSERT_TRUE(doc);
        const auto* power = brovand_api::rest::table_get(*doc, "power");
        ASSERT_NE(power, nullptr);
        const auto* table = brovand_api::rest::table_get(*power, "calibration");
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(brovand_api::rest::table_get(*table, "updated_at_ms")->integer,
                  static_cast<std::int64_t>(WALL_START_MS));
    }
    const pb::PowerCalibration no_live = [&] {
        live(0, 0, "");
        (void)calibrate(R"({"measured_wall_watts":3250,"hashrate_ghs":100000})");
        return calibration->get();
    }();
    EXPECT_EQ(no_live.estimated_wall_watts, 3250.0);
    EXPECT_EQ(no_live.estimated_board_watts, 3022.5);
    EXPECT_NE(tmp.read("/data/audit.log").find(
                  "Operator J/TH calibration: 3250.0 W / 100.00 TH/s = 32.5 J/TH (multiplier 1.0000)"),
              std::string::npos);

    const json cleared = calibrate(R"({"enabled":false,"measured_wall_watts":1})");
    EXPECT_EQ(cleared.dump(), R"({"enabled":false,"message":"Operator J/TH calibration cleared. Efficiency falls )"
                              R"(back to PMBus or modeled estimate.","status":"ok"})");
    EXPECT_EQ(calibration->get(), pb::PowerCalibration{});
    EXPECT_EQ(tmp.read("/data/brovand.toml").find("calibration"), std::string::npos);
    EXPECT_EQ(calibrate(R"({"enabled":false})")["status"], "ok");
}

// A mining mode without a running calibration record: the saved calibration
// is not used, and the answer does not claim it is.
TEST_F(SimApiPerfRoutes, CalibrationSavedWhereNoRunningRecordSaysItIsUnused) {
    state->power_calibration = nullptr;
    const json r = calibrate(R"({"measured_wall_watts":3250,"hashrate_ghs":100000})");
    EXPECT_EQ(r["status"], "ok");
    EXPECT_EQ(r["message"], "Operator J/TH calibration saved to [power.calibration]. This mining mode does not use it: "
                            "its power figures and efficiency stay on its own model.");
    EXPECT_NE(tmp.read("/data/brovand.toml").find("calibration"), std::string::npos);
    EXPECT_EQ(efficiency()["source"], "model");
}

TEST_F(SimApiPerfRoutes, EfficiencyPrefersTheOperatorThenMeasuredPowerThenNothing) {
    // Written as a record: the members in their declared order.
    EXPECT_EQ(get("/api/perf/efficiency").body,
              R"({"j_per_th":null,"source":"model","confidence":"low","measured_at_ms":null,"jth_target_active":false})");

    live(3000, 2700, "ina226", 30.0);
    const json measured = efficiency();
    EXPECT_EQ(measured["source"], "pmbus");
    EXPECT_EQ(measured["confidence"], "high");
    EXPECT_EQ(measured["measured_at_ms"], WALL_START_MS);
    EXPECT_FALSE(measured.contains("operator_wall_watts"));
    live(3000, 2700, "estimated", 31.0);
    EXPECT_EQ(efficiency()["source"], "model");
    EXPECT_EQ(efficiency()["j_per_th"], 31.0);

    struct Case {
        std::optional<std::uint64_t> updated;
        bool confirmed;
        std::string confidence;
    };
    const Case cases[] = {
        {WALL_START_MS - 6 * DAY_MS, true, "high"},
        {WALL_START_MS - 8 * DAY_MS, true, "medium"},
        {std::nullopt, true, "medium"},
        {WALL_START_MS + DAY_MS, true, "high"},
        {WALL_START_MS, false, "low"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.confidence);
        calibration->set({.enabled = true,
                          .multiplier = 1.0,
                          .reference_wall_watts = 3250.0,
                          .estimated_wall_watts = {},
                          .estimated_board_watts = {},
                          .updated_at_ms = c.updated,
                          .operator_confirmed = c.confirmed,
                          .confirmed_hashrate_ths = 100.0});
        const json e = efficiency();
        EXPECT_EQ(e["confidence"], c.confidence);
        EXPECT_EQ(e.contains("operator_wall_watts"), c.confirmed);
        if (c.confirmed) {
            EXPECT_EQ(e["j_per_th"], 32.5);
        }
    }
}

TEST_F(SimApiPerfRoutes, OverlappingCalibrationsLeaveFileAndSharedRecordEqual) {
    // The first writer holds the lock between its file update and its swap;
    // the second request is sent only once that file update is done, and the
    // first swaps only once the second has been sent. Both stores must end
    // equal.
    std::promise<void> file_written;
    std::promise<void> second_sent;
    std::thread first([this, &file_written, sent = second_sent.get_future()]() mutable {
        const std::lock_guard hold(brovand_api::routes::perf::calibration_write_lock());
        pb::PowerCalibration stale;
        stale.enabled = true;
        stale.multiplier = 0.75;
        EXPECT_TRUE(brovand_api::rest::apply_power_calibration(tmp.root(), stale));
        file_written.set_value();
        sent.wait();
        calibration->set(stale);
    });
    file_written.get_future().wait();
    second_sent.set_value();
    (void)calibrate(R"({"measured_wall_watts":3300,"hashrate_ghs":100000})");
    first.join();
    auto doc = brovand_api::rest::parse_config_text(tmp.read("/data/brovand.toml"));
    const auto* table = brovand_api::rest::table_get(*brovand_api::rest::table_get(*doc, "power"), "calibration");
    EXPECT_EQ(brovand_api::rest::table_get(*table, "multiplier")->number, calibration->get().multiplier);
}

TEST_F(SimApiPerfRoutes, QuotaResolvesCapsAndWritesTheBlock) {
    struct Case {
        std::string body;
        int status;
        std::string message;  // refusals
        json target_watts;    // successes
        json hashrate_ths;
    };
    const Case cases[] = {
        {"{}", 400, "supply exactly one of `fraction` or `absolute_ths`", nullptr, nullptr},
        {R"({"fraction":0.009})", 400, "fraction must be in [0.01, 1.0], got 0.009", nullptr, nullptr},
        {R"({"fraction":1.01})", 400, "fraction must be in [0.01, 1.0], got 1.01", nullptr, nullptr},
        {R"({"absolute_ths":0})", 400, "absolute_ths must be > 0 TH/s", nullptr, nullptr},
        {R"({"rated_max_watts":0,"fraction":0.5})", 400, "rated_max_watts must be > 0", nullptr, nullptr},
        {R"({"rated_max_ths":0,"rated_max_watts":0,"fraction":0.5})", 400, "rated_max_ths must be > 0 TH/s", nullptr,
         nullptr},
        {R"({"rated_max_watts":-1,"fraction":0.5})", 422, "", nullptr, nullptr},
        {R"({"fraction":1.0})", 200, "", 1400, 14.0},
        {R"({"absolute_ths":20})", 200, "", 1400, 14.0},
        {R"({"fraction":0.01,"rated_max_ths":100,"rated_max_watts":3000})", 200, "", 30, 1.0},
        {R"({"fraction":0.01,"rated_max_watts":1})", 200, "", 1, 0.14},
        {R"({"absolute_ths":0.005})", 200, "", 1, 0.005},
        {R"({"absolute_ths":1,"rated_max_ths":2,"rated_max_watts":3})", 200, "", 2, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto r = post("/api/autotuner/quota", c.body);
        ASSERT_EQ(r.status, c.status) << r.body;
        if (c.status == 422) continue;
        const json j = json::parse(r.body);
        if (c.status == 400) {
            EXPECT_EQ(j["error"], c.message);
            continue;
        }
        EXPECT_EQ(j["resolved"]["target_watts"], c.target_watts);
        EXPECT_NEAR(j["resolved"]["hashrate_ths"].get<double>(), c.hashrate_ths.get<double>(), 1e-12);
        EXPECT_EQ(j["applies"], false);
        EXPECT_EQ(j["needs_restart"], true);
    }
    const json half = json::parse(post("/api/autotuner/quota", R"({"fraction":0.5})").body);
    EXPECT_EQ(half["autotune_toml_block"],
              "[autotune]\nmode = \"hashrate-quota\"\nfraction = 0.5\nrated_max_ths = 14\nrated_max_watts = 1400\n"
              "home_mode = true\n");
    EXPECT_EQ(half["resolved"]["target_watts"], 700);
    const json both = json::parse(post("/api/autotuner/quota", R"({"absolute_ths":5,"fraction":7,"home_mode":false})").body);
    EXPECT_EQ(both["autotune_toml_block"],
              "[autotune]\nmode = \"hashrate-quota\"\nabsolute_ths = 5\nrated_max_ths = 14\nrated_max_watts = 1400\n"
              "home_mode = false\n");
}

}  // namespace
