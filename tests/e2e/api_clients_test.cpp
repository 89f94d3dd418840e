// Real clients against the built daemon's API listener, started idle-first
// under a temporary root with the listener on a loopback port.
#include "api_unit.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using brovand_common::sim::TempRoot;
using brovand_e2e::Daemon;

TEST(E2eApiHostileClients, HostileHttpClientsAreRefusedAndTheServerStaysUp) {
    TempRoot root;
    const std::uint16_t http = brovand_e2e::free_loopback_port();
    const std::uint16_t cgminer = brovand_e2e::free_loopback_port();
    root.write("/data/brovand.toml", "[mining]\nenabled = false\n\n[api]\nhttp_bind = \"127.0.0.1\"\nhttp_port = " +
                                         std::to_string(http) + "\ncgminer_port = " + std::to_string(cgminer) + "\n");
    Daemon daemon(root, {});
    ASSERT_TRUE(daemon.wait_for("Waiting for SIGTERM.")) << daemon.err() << daemon.out();

    const auto [status, output] = brovand_e2e::run_python_client("http_abuse.py", std::to_string(http));
    EXPECT_EQ(status, 0) << output;

    daemon.terminate();
    EXPECT_EQ(daemon.finish(), 0) << daemon.err();
    // Refusals never write the request target or query into the log.
    EXPECT_EQ(daemon.out().find("/api/config"), std::string::npos);
}

}  // namespace
