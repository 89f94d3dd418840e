// curl against the daemon's API on loopback at first boot: the health
// document is an open read (the am2 diagnostics are not), the wizard's pool test
// reaches a loopback listener from the dashboard's origin, and the actions
// wait for an owner password.
#include "api_unit.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using brovand_e2e::curl;
using brovand_e2e::HttpAnswer;

// Checks what a unit without an owner password lets a caller do. Each test gets a freshly started
// daemon from the fixture, so nothing one test does reaches the next. Requests go out with curl,
// with or without the dashboard's Origin header, and refusals are told apart by their body text
// because several share status 403.
class E2eApiSystemActions : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a daemon
    // that is not serving.
    void SetUp() override {
        unit.start();
        ASSERT_TRUE(unit.serving()) << "the daemon's HTTP server did not answer GET /";
    }

    // Built from the unit's actual port, since the origin has to match the address the daemon is
    // serving on.
    [[nodiscard]] std::string origin() const { return "Origin: http://127.0.0.1:" + std::to_string(unit.port()); }

    brovand_e2e::ApiUnit unit;
};

// A listening loopback socket on a free port; never accepts.
struct Listener {
    // Port 0 in the address lets the kernel pick a free one, which `getsockname` then reads back.
    // Once `listen` succeeds the kernel completes handshakes by itself, so a client can connect
    // although nothing accepts.
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 16) != 0) return;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
    // A copy would close the same descriptor a second time.
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    int fd = -1;
    // Stays 0 when binding or listening fails, which the test checks before using it.
    std::uint16_t port = 0;
};

TEST_F(E2eApiSystemActions, HealthIsAnOpenReadTheAm2DiagnosticsAreNot) {
    const HttpAnswer health = curl(unit.port(), "/api/system/health");
    ASSERT_EQ(health.status, 200);
    EXPECT_EQ(health.header("content-type"), "application/json");
    const nlohmann::json doc = nlohmann::json::parse(health.body, nullptr, false);
    EXPECT_EQ(doc["api_contract_version"], "brovaos.api.v1");
    EXPECT_EQ(doc["mode"], "native");
    EXPECT_EQ(doc["watchdog"]["state"], "unavailable");
    EXPECT_EQ(doc["daemon"]["is_mining"], false);
    EXPECT_GT(doc["daemon"]["pid"].get<long>(), 0);

    for (const char* path : {"/api/env/recipe", "/api/mining/handoff/state", "/api/mining/chain/presence"}) {
        SCOPED_TRACE(path);
        const HttpAnswer a = curl(unit.port(), path);
        // The answer is 403 and not 401 because there is no password yet to log in with.
        EXPECT_EQ(a.status, 403);
        EXPECT_NE(a.body.find("Password setup required"), std::string::npos) << a.body;
    }
}

TEST_F(E2eApiSystemActions, WizardPoolTestFromTheDashboardOrigin) {
    Listener listener;
    ASSERT_NE(listener.port, 0);
    const std::string body = R"({"url":"stratum+tcp://127.0.0.1:)" + std::to_string(listener.port) +
                             R"(","worker":"bc1q.rig","password":"x"})";
    const std::vector<std::string> post{"--header", origin(), "--header", "Content-Type: application/json",
                                        "--data", body};
    const HttpAnswer reached = curl(unit.port(), "/api/setup/test-pool", post);
    EXPECT_EQ(reached.status, 200);
    EXPECT_EQ(reached.body, R"({"message":"Reached 127.0.0.1:)" + std::to_string(listener.port) +
                                R"(","reachable":true,"status":"ok"})");

    const std::vector<std::string> sv2{"--header", origin(), "--header", "Content-Type: application/json", "--data",
                                       R"({"url":"sv2+tcp://127.0.0.1:3336","worker":"w","password":"x"})"};
    // The origin is right this time, so the 400 comes from the URL's scheme, and the code in the
    // body confirms it.
    const HttpAnswer refused = curl(unit.port(), "/api/setup/test-pool", sv2);
    EXPECT_EQ(refused.status, 400);
    EXPECT_NE(refused.body.find(R"("code":"pool_validation")"), std::string::npos) << refused.body;

    // Without the dashboard's origin the wizard's step is refused.
    const HttpAnswer foreign = curl(unit.port(), "/api/setup/test-pool",
                                    {"--header", "Content-Type: application/json", "--data", body});
    // The body is the one that got 200 above; only the Origin header is gone.
    EXPECT_EQ(foreign.status, 403);
}

TEST_F(E2eApiSystemActions, ActionsWaitForTheOwnerPassword) {
    for (const char* path : {"/api/system/identify", "/api/system/restart", "/api/action/restart", "/api/pools/test"}) {
        SCOPED_TRACE(path);
        // `--request POST` is spelled out because without `--data` curl would send a GET.
        const HttpAnswer a = curl(unit.port(), path, {"--request", "POST"});
        EXPECT_EQ(a.status, 403);
        EXPECT_NE(a.body.find("Password setup required"), std::string::npos) << a.body;
    }
    // The refused restarts must not have left their marker file behind.
    EXPECT_FALSE(unit.root().exists("/tmp/brovand_restart"));
}

}  // namespace
