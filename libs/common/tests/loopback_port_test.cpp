#include <brovand_common/sim/loopback_port.hpp>

#include <gtest/gtest.h>

#include <set>

// Ports handed out in turn, below the kernel's ephemeral range, each free
// when handed out: no two picks of a run share one.
TEST(LoopbackPort, PicksAreDistinctFreeAndBelowTheEphemeralRange) {
    std::set<std::uint16_t> seen;
    for (int i = 0; i < 64; ++i) {
        const std::uint16_t port = brovand_common::sim::free_loopback_port();
        ASSERT_NE(port, 0);
        EXPECT_LT(port, 32768);
        EXPECT_TRUE(seen.insert(port).second) << port;
    }
}
