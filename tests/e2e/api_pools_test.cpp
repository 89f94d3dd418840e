// curl against brovand-sim's pool routes: the owner reads the pool view,
// points the unit at a second pool through POST /api/pools, restarts it on
// the same tree, and the second pool gets the unit's shares.
#include "api_unit.hpp"
#include "sim_process.hpp"

#include <brovand_common/runtime.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_data.hpp>
#include <brovand_stratum/sim/v1_pool_sim.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>


#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

namespace {

using brovand_common::runtime::Task;
using brovand_common::sim::TempRoot;
using brovand_e2e::HttpAnswer;
using brovand_e2e::read_file;
using brovand_e2e::wait_for_text;
using nlohmann::json;

constexpr const char* PASSWORD = "pool-owner-password";

json json_of(const HttpAnswer& a) { return json::parse(a.body, nullptr, false); }

// The second pool, served in this process: the handshake, a difficulty the
// simulated chips meet, one job, and true for every share. The first valid
// share fulfils `first_valid`.
struct SecondPool {
    std::atomic<std::size_t> valid{0};
    std::promise<void> first_valid;
    std::atomic<bool> signalled{false};
};

Task<void> serve_second_pool(brovand_stratum::sim::V1PoolSim* pool, SecondPool* side) {
    for (;;) {
        std::unique_ptr<brovand_stratum::sim::V1PoolConn> conn = co_await pool->accept();
        if (!conn) co_return;
        (void)co_await conn->serve_handshake();
        (void)co_await conn->set_difficulty(1.0 / 16777216.0);
        (void)co_await conn->notify(brovand_stratum::sim::SimJob::block_100000());
        for (;;) {
            std::optional<brovand_stratum::sim::SubmitRecord> record = co_await conn->serve_submit();
            if (!record) break;
            if (!record->valid) continue;
            side->valid.fetch_add(1);
            if (!side->signalled.exchange(true)) side->first_valid.set_value();
        }
    }
}

TEST(E2eApiPools, SavedPoolIsWhatTheNextStartMines) {
    auto runtime = brovand_common::runtime::Runtime::create();
    ASSERT_TRUE(runtime.has_value());
    auto second = brovand_stratum::sim::V1PoolSim::start((*runtime)->executor());
    ASSERT_TRUE(second.has_value()) << second.error();
    SecondPool side;
    std::future<void> mined = side.first_valid.get_future();
    brovand_common::runtime::TaskScope serving((*runtime)->executor());
    // The serving task waits on the second pool's socket: on every way out
    // of the test it ends before the pool is dropped, or its cancellation
    // reaches a closed socket.
    struct EndServing {
        brovand_common::runtime::Runtime& runtime;
        brovand_common::runtime::TaskScope& scope;
        ~EndServing() {
            scope.cancel();
            (void)runtime.block_on(scope.join_all());
        }
    } end_serving{**runtime, serving};
    serving.spawn(serve_second_pool(second->get(), &side));

    TempRoot unit_root;
    TempRoot logs;
    const std::uint16_t http = brovand_e2e::free_loopback_port();
    const std::uint16_t cgminer = brovand_e2e::free_loopback_port();
    const std::string log = logs.path("/sim.log").string();
    const std::vector<std::string> args = {"--unit", "s9", "--seconds", "300", "--http-port", std::to_string(http),
                                           "--cgminer-port", std::to_string(cgminer), "--root",
                                           unit_root.root().base().string(), "--keep-config", "true"};
    const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(http);
    auto post = [&](std::string_view target, std::string body, std::string bearer = {}) {
        std::vector<std::string> o{"-X", "POST", "-H", origin};
        if (!body.empty()) o.insert(o.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
        if (!bearer.empty()) o.insert(o.end(), {"-H", "Authorization: Bearer " + bearer});
        return brovand_e2e::curl(http, target, o);
    };
    auto get = [&](std::string_view target, const std::string& bearer) {
        return brovand_e2e::curl(http, target, {"-H", "Authorization: Bearer " + bearer});
    };

    {
        brovand_e2e::SimProcess sim(args, log, {.append_log = true, .env = {}});
        ASSERT_TRUE(sim.started());
        // At first boot the view is open. curl waits for the listener.
        const HttpAnswer first = brovand_e2e::curl(
            http, "/api/pools", {"--retry", "180", "--retry-connrefused", "--retry-delay", "1"});
        ASSERT_EQ(first.status, 200) << first.body << read_file(log);
        const json view = json_of(first);
        ASSERT_EQ(view["pools"].size(), 1U) << first.body;
        EXPECT_EQ(view["failover"]["schema"], "brovaos.pool_failover.v1");
        EXPECT_EQ(view["hashrate_split"]["schema"], "brovaos.hashrate_split.v1");

        EXPECT_EQ(post("/api/setup/step1-safety", {}).status, 200);
        const HttpAnswer password = post("/api/setup/step3-password", json{{"password", PASSWORD}}.dump());
        ASSERT_EQ(password.status, 200) << password.body;
        const std::string token = json_of(password)["api_token"];
        EXPECT_EQ(post("/api/setup/step2-circuit", R"({"source":"grid","voltage":240,"amperage":30})", token).status,
                  200);
        EXPECT_EQ(post("/api/setup/step4-mode", R"({"mode":"standard"})", token).status, 200);
        // The wizard's pool is one nobody serves; the pool save replaces it.
        EXPECT_EQ(post("/api/setup/step5-pool", R"({"url":"stratum+tcp://127.0.0.1:9","worker":"first.rig","password":"x"})",
                       token)
                      .status,
                  200);
        EXPECT_EQ(post("/api/setup/complete", {}, token).status, 200);

        const json saving = {{"pools", {{{"url", (*second)->url()}, {"worker", "second.rig"}, {"password", "x"}}}}};
        const HttpAnswer saved = post("/api/pools", saving.dump(), token);
        ASSERT_EQ(saved.status, 200) << saved.body;
        EXPECT_EQ(json_of(saved)["pool"]["url"], (*second)->url());
        EXPECT_EQ(saved.body.find("\"x\""), std::string::npos);
        // Saved, not applied: the view shows the file at once.
        const json after = json_of(get("/api/pools", token));
        ASSERT_EQ(after["pools"].size(), 1U);
        EXPECT_EQ(after["pools"][0]["url"], (*second)->url());
        // Stopped once bring-up has settled the rails of the three chains.
        EXPECT_TRUE(wait_for_text(log, "Deferred voltage reduction applied", 3, std::chrono::seconds(120)));
        EXPECT_EQ(sim.stop(), 0) << read_file(log);
    }
    EXPECT_NE(read_file(unit_root.path("/data/audit.log").string()).find("pool_config_write"), std::string::npos);

    // The same tree started again: the saved pool is what it mines on.
    brovand_e2e::SimProcess restarted(args, log, {.append_log = true, .env = {}});
    ASSERT_TRUE(restarted.started());
    EXPECT_EQ(mined.wait_for(std::chrono::seconds(240)), std::future_status::ready) << read_file(log);
    EXPECT_GT(side.valid.load(), 0U);
    EXPECT_EQ(restarted.stop(), 0) << read_file(log);
}

}  // namespace

namespace {

// A restart of the same tree with the configuration kept: the simulator's
// pool listens on a new port each run, and the kept file must follow it.
TEST(E2eApiPools, AKeptConfigurationMinesOnTheSimulatorsPoolAgain) {
    TempRoot unit_root;
    TempRoot logs;
    const std::uint16_t http = brovand_e2e::free_loopback_port();
    const std::vector<std::string> args = {"--unit", "s19pro", "--seconds", "300", "--http-port",
                                           std::to_string(http), "--cgminer-port",
                                           std::to_string(brovand_e2e::free_loopback_port()), "--root",
                                           unit_root.root().base().string(), "--keep-config", "true"};
    {
        // The first run writes the file and notes its pool; it may stop
        // once the daemon answers, before the unit is up.
        const std::string log = logs.path("/first.log").string();
        brovand_e2e::SimProcess sim(args, log);
        ASSERT_TRUE(sim.started());
        ASSERT_EQ(brovand_e2e::curl(http, "/api/auth/status", {"--retry", "180", "--retry-connrefused", "--retry-delay", "1"})
                      .status,
                  200)
            << read_file(log);
        EXPECT_EQ(sim.stop(), 0) << read_file(log);
    }
    const std::string log = logs.path("/second.log").string();
    brovand_e2e::SimProcess sim(args, log);
    ASSERT_TRUE(sim.started());
    EXPECT_TRUE(wait_for_text(log, "first share accepted", 1, std::chrono::seconds(180))) << read_file(log);
    EXPECT_EQ(sim.stop(), 0) << read_file(log);
}

}  // namespace
