// curl against brovand-sim's solar routes on an S9 (an exact beta anchor, so
// the save's capabilities are granted), with a bridge provider served on
// loopback by this process: a live test, a save that the daemon's own
// configuration loader accepts, the status waiting for a restart, and after
// the restart on the same tree the running solar policy's status and its
// verification history.
#include "api_unit.hpp"
#include "sim_process.hpp"

#include <brovand/config/load.hpp>
#include <brovand_common/sim/loopback_http.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace {

using brovand_common::sim::LoopbackHttpServer;
using brovand_common::sim::LoopbackReply;
using brovand_common::sim::LoopbackRequest;
using brovand_common::sim::TempRoot;
using brovand_e2e::HttpAnswer;
using brovand_e2e::read_file;
using nlohmann::json;

// Runs the daemon twice on one directory tree, with a bridge provider in this process that
// outlives both runs. The first run onboards the owner, tries the solar settings live and saves
// them, while its own status keeps saying that a restart is pending. The second run picks up the
// saved policy and polls the bridge by itself, and the test waits for those polls before it reads
// the status and the history. The tree, the ports and the owner's password carry over between the
// runs, whereas the session token is fetched anew.
constexpr const char* PASSWORD = "solar-owner-password";

// Parses without exceptions; a body that is not JSON gives a discarded value.
json json_of(const HttpAnswer& a) { return json::parse(a.body, nullptr, false); }

// The bridge document on every request; the second request of the running
// policy fulfils `second_poll` (by then its first record is in the history).
struct BridgePeer {
    LoopbackHttpServer server;
    // Guards `polls`, so that requests served at the same time cannot miss or repeat the count
    // that fulfils the promise.
    std::mutex mutex;
    // Counts over both runs of the daemon and is not reset in between.
    std::size_t polls = 0;
    std::promise<void> second_poll;

    BridgePeer() {
        server.handle_path("/bridge", [this](const LoopbackRequest&) {
            std::lock_guard lock(mutex);
            // The live test in the first run is request 1, so the restarted policy's polls are 2
            // and 3, and 3 is its second. The comparison is for equality because a promise can be
            // fulfilled only once; a fourth poll calling `set_value` again would throw.
            if (++polls == 3) second_poll.set_value();
            // The figures never change, so the live test and the recorded history can be checked
            // against the same 1200 and -300.
            return LoopbackReply{200, R"({"productionWatts":1200,"netGridWatts":-300,"batterySocPct":64})", {}, {}};
        });
    }
};

TEST(E2eApiSolar, TestSaveStatusAndVerificationHistory) {
    BridgePeer bridge;
    const std::string endpoint = bridge.server.base_url() + "/bridge";
    TempRoot unit_root;
    TempRoot logs;
    const std::uint16_t http = brovand_e2e::free_loopback_port();
    // The log lives outside the unit's tree, and both runs append to it, so a failure after the
    // restart also prints the first run's output.
    const std::string log = logs.path("/sim.log").string();
    // Both runs get these same arguments: the second has to find the first one's configuration,
    // and `origin`, `post` and `get` stay bound to one port.
    const std::vector<std::string> args = {"--unit", "s9", "--model", "s9", "--seconds", "300", "--http-port",
                                           std::to_string(http), "--cgminer-port",
                                           std::to_string(brovand_e2e::free_loopback_port()), "--root",
                                           unit_root.root().base().string(), "--keep-config", "true"};
    const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(http);
    // The lambdas capture the token by reference, so they send whatever it holds at the time of
    // the call: nothing before the password step, then the first run's token, and the new one
    // after the login.
    std::string token;
    auto post = [&](std::string_view target, const std::string& body) {
        std::vector<std::string> o{"-X", "POST", "-H", origin};
        if (!body.empty()) o.insert(o.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
        if (!token.empty()) o.insert(o.end(), {"-H", "Authorization: Bearer " + token});
        return brovand_e2e::curl(http, target, o);
    };
    auto get = [&](std::string_view target) {
        return brovand_e2e::curl(http, target, {"-H", "Authorization: Bearer " + token});
    };
    // One document serves both the live test and the save, so what is stored is exactly what was
    // tried.
    const json settings = {{"enabled", true},       {"inverterBrand", "bridge"}, {"apiEndpoint", endpoint},
                           {"apiKey", "bridge-k3y"}, {"baseLoadWatts", 400}};

    {
        // The inner scope ends this process before the second one starts on the same ports and
        // tree.
        brovand_e2e::SimProcess sim(args, log, {.append_log = true, .env = {}});
        ASSERT_TRUE(sim.started());
        ASSERT_EQ(brovand_e2e::curl(http, "/api/auth/status",
                                    {"--retry", "180", "--retry-connrefused", "--retry-delay", "1"})
                      .status,
                  200)
            << read_file(log);
        EXPECT_EQ(post("/api/setup/step1-safety", {}).status, 200);
        const HttpAnswer password = post("/api/setup/step3-password", json{{"password", PASSWORD}}.dump());
        ASSERT_EQ(password.status, 200) << password.body;
        token = json_of(password)["api_token"];
        EXPECT_EQ(post("/api/setup/step2-circuit", R"({"source":"grid","voltage":240,"amperage":30})").status, 200);
        EXPECT_EQ(post("/api/setup/step4-mode", R"({"mode":"standard"})").status, 200);
        EXPECT_EQ(post("/api/setup/step5-pool", R"({"url":"stratum+tcp://127.0.0.1:9","worker":"s9.rig","password":"x"})")
                      .status,
                  200);
        EXPECT_EQ(post("/api/setup/complete", {}).status, 200);

        // The live test reads the bridge once and stores nothing.
        const HttpAnswer tested = post("/api/solar/test", settings.dump());
        ASSERT_EQ(tested.status, 200) << tested.body;
        const json t = json_of(tested);
        EXPECT_EQ(t["ok"], true) << tested.body;
        EXPECT_EQ(t["productionWatts"], 1200);
        EXPECT_EQ(t["netGridWatts"], -300);
        EXPECT_EQ(t["matchedFields"], json::array({"productionWatts", "netGridWatts", "batterySocPct"}));
        ASSERT_EQ(bridge.server.requests().size(), 1U);
        EXPECT_EQ(bridge.server.requests()[0].header("authorization"), "Bearer bridge-k3y");
        // The key is absent from the configuration file after the test, which shows that trying
        // settings does not save them.
        EXPECT_EQ(read_file(unit_root.path("/data/brovand.toml").string()).find("bridge-k3y"), std::string::npos);

        const HttpAnswer saved = post("/api/solar/config", settings.dump());
        ASSERT_EQ(saved.status, 200) << saved.body;
        EXPECT_EQ(saved.body.find("bridge-k3y"), std::string::npos);
        EXPECT_EQ(json_of(saved)["config"]["apiKey"], "<redacted>");

        // The daemon's own loader takes the file the save wrote.
        auto loaded = brovand::config::load(unit_root.root(), "/data/brovand.toml");
        ASSERT_TRUE(loaded.has_value()) << loaded.error().display_chain();
        // Asserted before the fields below are read through the optional.
        ASSERT_TRUE(loaded->power.solar.has_value());
        EXPECT_TRUE(loaded->power.solar->enabled);
        EXPECT_EQ(loaded->power.solar->inverterBrand, "bridge");
        EXPECT_EQ(loaded->power.solar->apiEndpoint, endpoint);
        EXPECT_EQ(loaded->power.solar->baseLoadWatts, 400U);

        // This process started before the save, so it reports the new settings as pending, and
        // with no policy running the history is still empty.
        const json pending = json_of(get("/api/solar/status"));
        EXPECT_EQ(pending["commissioningState"], "pending_restart") << pending;
        EXPECT_EQ(pending["runtimeAdopted"], false);
        EXPECT_EQ(pending["transport"], "http-json");
        EXPECT_EQ(json_of(get("/api/solar/verification-history"))["entries"], json::array());
        EXPECT_EQ(sim.stop(), 0) << read_file(log);
    }

    // Started again on the same tree, the daemon runs the saved policy.
    brovand_e2e::SimProcess restarted(args, log, {.append_log = true, .env = {}});
    ASSERT_TRUE(restarted.started());
    // Waiting for the second poll, not the first, matters: a poll reaches the bridge before its
    // result can be recorded, and only the next one shows that the earlier record was made.
    ASSERT_EQ(bridge.second_poll.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready)
        << read_file(log);
    ASSERT_EQ(brovand_e2e::curl(http, "/api/auth/status",
                                {"--retry", "180", "--retry-connrefused", "--retry-delay", "1"})
                  .status,
              200);
    // The password set in the first run is accepted here, so it survived the restart along with
    // the solar settings.
    const HttpAnswer login = post("/api/auth/session", json{{"password", PASSWORD}}.dump());
    ASSERT_EQ(login.status, 200) << login.body;
    token = json_of(login)["api_token"];
    const HttpAnswer status = get("/api/solar/status");
    ASSERT_EQ(status.status, 200) << status.body;
    const json s = json_of(status);
    EXPECT_EQ(s["runtimeAdopted"], true) << status.body;
    EXPECT_EQ(s["provider"], "bridge");
    EXPECT_EQ(s["transport"], "http-json");

    const HttpAnswer history = get("/api/solar/verification-history");
    ASSERT_EQ(history.status, 200) << history.body;
    const json h = json_of(history);
    // Keeps the access to entry 0 below from reading an empty array.
    ASSERT_FALSE(h["entries"].empty()) << history.body;
    const json& first = h["entries"][0];
    EXPECT_EQ(first["provider"], "bridge");
    EXPECT_EQ(first["connected"], true) << first;
    EXPECT_EQ(first["productionWatts"], 1200);
    EXPECT_EQ(first["netGridWatts"], -300);
    // The answer is generated after the record it contains, so its time may equal the record's but
    // not precede it.
    EXPECT_GE(h["generatedAtMs"].get<std::uint64_t>(), first["timestampMs"].get<std::uint64_t>());
    // The history must not carry the provider's key either.
    EXPECT_EQ(history.body.find("bridge-k3y"), std::string::npos);
    EXPECT_EQ(restarted.stop(), 0) << read_file(log);
}

}  // namespace
