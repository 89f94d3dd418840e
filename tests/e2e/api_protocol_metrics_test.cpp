// curl against brovand-sim's protocol, metrics and parity routes on an S9
// (which grants "config-rw") in standard mode: the Job Declaration settings,
// status and connection test against a python3 fake Bitcoin Core node (its
// port also standing for the SV2 endpoints), calibration and the audit trail
// it leaves, the quota calculator, rolling metrics, the runtime views, the
// network and donation pages, a log bundle whose dmesg secrets are blanked,
// and the V/F profile file.
#include "sim_owner_session.hpp"

#include <brovand/config/load.hpp>
#include <brovand_common/sim/test_data.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

namespace {

using brovand_e2e::occurrences;
using nlohmann::json;

// tests/e2e/clients/fake_bitcoind.py on a port of its own; stopped with
// the test.
class FakeNode {
public:
    FakeNode(std::uint16_t port, const std::string& auth_log) : m_port(port) {
        std::vector<std::string> args{"/usr/bin/python3",
                                      brovand_common::sim::test_path_from_env("BROVAND_E2E_CLIENTS") + "/fake_bitcoind.py",
                                      std::to_string(port), auth_log};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) m_pid = -1;
    }
    FakeNode(const FakeNode&) = delete;
    FakeNode& operator=(const FakeNode&) = delete;
    ~FakeNode() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
    // Waits until it takes connections.
    [[nodiscard]] bool ready() const {
        return m_pid > 0 &&
               brovand_e2e::curl(m_port, "/", {"--retry", "30", "--retry-connrefused", "--retry-delay", "1"}).status ==
                   405;
    }
    [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    [[nodiscard]] std::string endpoint() const { return "tcp://127.0.0.1:" + std::to_string(m_port); }

private:
    std::uint16_t m_port;
    pid_t m_pid = -1;
};

TEST(E2eApiProtocolMetrics, EveryRouteOverCurlOnAnS9) {
    brovand_e2e::SimOwnerSession sim;
    const std::string auth_log = sim.root().path("/node-auth.log").string();
    FakeNode node(brovand_e2e::free_loopback_port(), auth_log);
    ASSERT_TRUE(node.ready());
    ASSERT_NO_FATAL_FAILURE(
        sim.start({"--unit", "s9", "--tool", "dmesg=0:[  1.0] wlan0: wifi_password=hunter2 up\n"}, "standard"));

    // Job Declaration: saved, shown without the password, tested against
    // the node with the saved credentials as Basic authentication.
    const std::string settings = R"({"enabled":true,"mode":"coinbase_only","bitcoind_rpc_url":")" + node.url() +
                                 R"(","bitcoind_rpc_user":"rpcuser","bitcoind_rpc_password":"rpcpass",)"
                                 R"("template_provider_url":")" + node.endpoint() + R"(","job_declarator_url":")" +
                                 node.endpoint() + R"("})";
    json saved = sim.post_json("/api/jd/config", settings);
    EXPECT_EQ(saved["restart_required"], true);
    EXPECT_EQ(saved["config"]["bitcoind_rpc_password_set"], true);
    EXPECT_EQ(saved.dump().find("rpcpass"), std::string::npos) << saved.dump();
    const json status = sim.get_json("/api/jd/status");
    EXPECT_EQ(status["config"]["template_provider_url"], node.endpoint());
    EXPECT_EQ(status.dump().find("rpcpass"), std::string::npos);
    const json tested = sim.post_json("/api/jd/test-connection", settings);
    EXPECT_EQ(tested["message"], "Bitcoin Core template RPC and configured SV2 endpoints are ready");
    ASSERT_EQ(tested["checks"].size(), 3U) << tested.dump();
    EXPECT_EQ(tested["checks"][0]["status"], "template_ready");
    // "rpcuser:rpcpass"
    EXPECT_GE(occurrences(brovand_e2e::read_file(auth_log), "Basic cnBjdXNlcjpycGNwYXNz\n"), 1U);
    const std::string unready = R"({"bitcoind_rpc_url":")" + node.url() + R"(","template_provider_url":")" +
                                node.endpoint() + R"(","job_declarator_url":"tcp://127.0.0.1:9"})";
    EXPECT_EQ(sim.post_json("/api/jd/test-connection", unready, 502),
              (json{{"code", "legacy_error"},
                    {"error", "Bitcoin Core template RPC or one of the configured SV2 endpoints is not ready"}}));

    // Calibration, efficiency and the audit trail the calibration leaves.
    EXPECT_EQ(sim.post_json("/api/perf/calibrate", R"({"measured_wall_watts":1300,"hashrate_ghs":14000})")["status"],
              "ok");
    EXPECT_TRUE(sim.get_json("/api/perf/efficiency").is_object());
    const json audit = sim.get_json("/api/audit-log?limit=50");
    EXPECT_NE(audit.dump().find("Operator J/TH calibration: 1300.0 W"), std::string::npos) << audit.dump();
    EXPECT_EQ(audit.dump().find("rpcpass"), std::string::npos);
    EXPECT_EQ(sim.post_json("/api/autotuner/quota", R"({"fraction":0.5,"rated_max_ths":14,"rated_max_watts":1400})")
                  ["resolved"]["target_watts"],
              700);
    EXPECT_EQ(sim.post_json("/api/autotuner/quota", "{}", 400)["error"],
              "supply exactly one of `fraction` or `absolute_ths`");

    // Rolling metrics: each read adds a sample.
    const json first = sim.get_json("/api/metrics/rolling");
    const auto csv = sim.get("/api/metrics/rolling.csv");
    EXPECT_EQ(csv.status, 200);
    EXPECT_EQ(csv.header("content-type"), "text/csv; charset=utf-8");
    EXPECT_GT(sim.get_json("/api/metrics/rolling")["total_samples"].get<std::uint64_t>(),
              first["total_samples"].get<std::uint64_t>());

    // Runtime views: no SV2 session on a V1 pool, the boot phase the run is
    // in, the timeline not exposed by default.
    for (const char* path : {"/api/pool/sv2/status", "/api/pool/sv2/handshake", "/api/pool/sv2/messages"}) {
        EXPECT_EQ(sim.get_json(path), (json{{"connected", false}, {"protocol", "sv1"}})) << path;
    }
    const json phase = sim.get_json("/api/boot/phase");
    EXPECT_EQ(phase["phase"]["kind"], "generic") << phase.dump();
    EXPECT_EQ(phase["is_live"], true);
    EXPECT_EQ(sim.get_json("/api/boot/timeline", 404)["error"], "boot timeline not exposed");
    EXPECT_TRUE(sim.get_json("/api/chips/health").contains("available"));
    EXPECT_TRUE(sim.get_json("/api/miner/pvt-table").is_object());
    EXPECT_TRUE(sim.get_json("/api/miner/type").is_object());

    // Network and donation pages; the host name is saved for the next start.
    EXPECT_TRUE(sim.get_json("/api/network/info").is_object());
    EXPECT_EQ(sim.post_json("/api/network/hostname", R"({"hostname":" Rig-9 "})")["hostname"], "rig-9");
    EXPECT_EQ(sim.post_json("/api/network/hostname", R"({"hostname":"a..b"})", 400)["code"], "invalid_hostname");
    const auto donation = brovand_e2e::curl(sim.port(), "/api/donation/info");
    EXPECT_EQ(donation.status, 200) << donation.body;
    EXPECT_EQ(json::parse(donation.body)["trust_model"], "trust_but_verify");

    // The log bundle: dmesg run, its secret blanked.
    const auto bundle = sim.get("/api/log/backup");
    EXPECT_EQ(bundle.status, 200);
    EXPECT_NE(bundle.body.find("wifi_password=<redacted>"), std::string::npos) << bundle.body.substr(0, 2000);
    EXPECT_EQ(bundle.body.find("hunter2"), std::string::npos);
    EXPECT_GE(occurrences(sim.log(), "sim: ran dmesg -T\n"), 1U);

    // The V/F profile, byte for byte.
    EXPECT_EQ(sim.get("/api/profile/download").status, 404);
    const std::string profile = "{ \"chains\": [ {\"freq\": 525} ] }";
    EXPECT_EQ(sim.post_json("/api/profile/upload", profile)["bytes"], profile.size());
    const auto back = sim.get("/api/profile/download");
    EXPECT_EQ(back.status, 200);
    EXPECT_EQ(back.body, profile);
    EXPECT_EQ(sim.root().read("/data/brova/vf_profile_active.json"), profile);

    const auto reloaded = brovand::config::load(sim.root().root(), brovand::config::PRIMARY_CONFIG_PATH);
    EXPECT_TRUE(reloaded) << reloaded.error().display_chain() << "\n" << sim.root().read("/data/brovand.toml");
}

}  // namespace
