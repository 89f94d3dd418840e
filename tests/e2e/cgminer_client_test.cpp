// A fleet tool's cgminer client (python3, as those tools speak) against
// brovand-sim: the daemon's default run on the simulated unit in real time,
// with the cgminer API on every interface; then its owner walks the setup
// wizard with curl.
#include "api_unit.hpp"
#include "sim_process.hpp"

#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_data.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Checks one simulated unit from two sides in a single test. brovand-sim runs on two free ports
// and logs to a separate root; a python client reads the cgminer port and is judged by exit status
// and output. Then curl posts the setup steps in order, carrying the token that the password step
// returns. The last checks read the unit's config file and, after the stop, the log.
extern char** environ;

namespace {

using brovand_common::sim::TempRoot;

// A file that can't be opened gives an empty string, so a later search in it fails its check
// instead of throwing.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(E2eCgminerClient, FleetToolReadsTheSimulatedUnitAndItsOwnerClaimsIt) {
    TempRoot unit_root;
    TempRoot logs;
    const std::uint16_t http = brovand_e2e::free_loopback_port();
    const std::uint16_t cgminer = brovand_e2e::free_loopback_port();
    const std::string log = logs.path("/sim.log").string();
    brovand_e2e::SimProcess sim({"--seconds", "300", "--http-port", std::to_string(http), "--cgminer-port",
                                 std::to_string(cgminer), "--cgminer-bind-lan", "true", "--root",
                                 unit_root.root().base().string()},
                                log);
    ASSERT_TRUE(sim.started());

    const brovand_e2e::ClientRun client =
        brovand_e2e::run_python_client("cgminer_client.py", {std::to_string(cgminer)});
    EXPECT_EQ(client.status, 0) << client.output << "\n--- brovand-sim ---\n" << read_file(log);
    EXPECT_NE(client.output.find("ok"), std::string::npos) << client.output;

    // The same unit is claimed through its setup wizard, as from its own
    // dashboard.
    {
        const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(http);
        // An empty body sends neither content type nor data, and an empty bearer sends no
        // Authorization header. The first two steps rely on the latter, because no token exists
        // yet.
        auto post = [&](std::string_view target, std::string body, std::string bearer = {}) {
            std::vector<std::string> o{"-X", "POST", "-H", origin};
            if (!body.empty()) o.insert(o.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
            if (!bearer.empty()) o.insert(o.end(), {"-H", "Authorization: Bearer " + bearer});
            return brovand_e2e::curl(http, target, o);
        };
        EXPECT_EQ(post("/api/setup/step1-safety", {}).status, 200);
        const brovand_e2e::HttpAnswer password =
            post("/api/setup/step3-password", R"({"password":"sim-owner-password"})");
        // ASSERT, because the remaining steps need the token parsed from this body.
        ASSERT_EQ(password.status, 200) << password.body;
        const std::string token = nlohmann::json::parse(password.body)["api_token"];
        EXPECT_EQ(post("/api/setup/step4-mode", R"({"mode":"standard","hostname":"sim-rig"})", token).status, 200);
        EXPECT_EQ(post("/api/setup/step5-pool",
                       R"({"url":"stratum+tcp://pool.example:3333","worker":"bc1qsim.rig","password":"x"})", token)
                      .status,
                  200);
        EXPECT_EQ(post("/api/setup/complete", {}, token).status, 200);
        const brovand_e2e::HttpAnswer status =
            brovand_e2e::curl(http, "/api/setup/status", {"-H", "Authorization: Bearer " + token});
        EXPECT_EQ(nlohmann::json::parse(status.body, nullptr, false)["phase"], "configured") << status.body;
        // Once claimed, reads need the session too.
        EXPECT_EQ(brovand_e2e::curl(http, "/api/status").status, 401);
    }

    // The flag is the unit's own configuration, bound on every interface.
    EXPECT_NE(read_file(unit_root.path("/data/brovand.toml").string()).find("cgminer_bind_lan = true"),
              std::string::npos);
    // The stop comes before the log is read for the bind address, so the text covers the run to
    // its end.
    EXPECT_EQ(sim.stop(), 0) << read_file(log);
    const std::string text = read_file(log);
    const std::size_t listening = text.find("CGMiner API server listening");
    ASSERT_NE(listening, std::string::npos) << text;
    // Only the rest of the listening line is searched, so an address logged elsewhere doesn't
    // count. If no newline follows, the computed length is huge and substr stops at the end of the
    // text.
    EXPECT_NE(text.substr(listening, text.find('\n', listening) - listening).find("\"0.0.0.0\""), std::string::npos);
}

}  // namespace
