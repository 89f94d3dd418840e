// Python's websockets clients against the built daemon's "/ws", started
// idle-first under a temporary root with the listener on a loopback port.
// The clients reach the endpoint as the dashboard's development proxy does.
#include "api_unit.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using brovand_common::sim::TempRoot;
using brovand_e2e::Daemon;

TEST(E2eWsClients, HandshakeKeepAlivesAndTheSessionCap) {
    TempRoot root;
    const std::uint16_t http = brovand_e2e::free_loopback_port();
    const std::uint16_t cgminer = brovand_e2e::free_loopback_port();
    root.write("/data/brovand.toml", "[mining]\nenabled = false\n\n[api]\nhttp_bind = \"127.0.0.1\"\nhttp_port = " +
                                         std::to_string(http) + "\ncgminer_port = " + std::to_string(cgminer) + "\n");
    const std::string proxy = "e2e-ws-dev-proxy";
    Daemon daemon(root, {}, {"BROVA_DASHBOARD_DEV_PROXY_VALUE=" + proxy});
    ASSERT_TRUE(daemon.wait_for("Waiting for SIGTERM.")) << daemon.err() << daemon.out();
    // The listener binds on its own task.
    for (int i = 0; i < 100 && !brovand_e2e::exchange_raw(http, "", 0); ++i) {
        (void)daemon.wait_for("\x01", std::chrono::milliseconds(50));
    }

    const brovand_e2e::ClientRun client =
        brovand_e2e::run_python_client("ws_client.py", {std::to_string(http), proxy});
    EXPECT_EQ(client.status, 0) << client.output;
    EXPECT_NE(client.output.find("OK"), std::string::npos) << client.output;

    daemon.terminate();
    EXPECT_EQ(daemon.finish(), 0) << daemon.err();
    const std::string log = daemon.out() + daemon.err();
    EXPECT_NE(log.find("WebSocket connection rejected: concurrent cap reached"), std::string::npos) << log;
    // The proxy value is never written out.
    EXPECT_EQ(log.find(proxy), std::string::npos);
}

}  // namespace
