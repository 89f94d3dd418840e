// The routing rule between the chain's serial I/O thread and the lab
// uart_trans path.
#include <brovand/modes/serial/routing.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>

#include <gtest/gtest.h>

namespace brovand::serial_mining {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;

// Checks that a comma-separated device list becomes either a full set of chains or nothing: one
// name outside the known ttyO devices, or an empty entry after a trailing comma, rejects the whole
// list.
TEST(SerialRouting, DeviceListsSelectUartTransChains) {
    struct Case {
        const char* device;
        std::optional<std::vector<std::uint8_t>> chains;
        std::uint8_t mask;
    };
    // ttyO1, ttyO2 and ttyO4 map to chains 0, 1 and 2, so the chain isn't simply the number less
    // one. Chains 0 and 2 set bits 0 and 2, giving 0b0101. A repeated device counts once.
    const Case cases[] = {
        {"/dev/ttyO2", std::vector<std::uint8_t>{1}, 0b0010},
        {"/dev/ttyO1, /dev/ttyO4", std::vector<std::uint8_t>{0, 2}, 0b0101},
        {"/dev/ttyO2,/dev/ttyO2", std::vector<std::uint8_t>{1}, 0b0010},
        {"/dev/ttyO1,/dev/ttyS1", std::nullopt, 0},
        {"/dev/ttyO1,", std::nullopt, 0},
        {"/dev/ttyS2", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        const auto chains = uart_trans_chains(c.device);
        EXPECT_EQ(chains, c.chains);
        // Rejected lists have no chains to build a mask from, so their 0 is never compared.
        if (chains) {
            EXPECT_EQ(uart_trans_chain_mask(*chains), c.mask);
        }
    }
}

TEST(SerialRouting, LabSwitchDecidesAndOnlyForBm1362) {
    CaptureSubscriber logs;
    {
        auto off = EnvOverride::unset("BROVA_AM3_BB_ENABLE_UART_TRANS_LAB");
        // This list is routable, so the unset switch alone keeps it on serial I/O.
        EXPECT_EQ(choose_io_route(true, "/dev/ttyO1, /dev/ttyO4"), IoRoute::SerialIo);
        EXPECT_EQ(logs.with_message("BM1362 /dev/ttyO* uart_trans routing skipped by default; set "
                                    "BROVA_AM3_BB_ENABLE_UART_TRANS_LAB=1 only for R6-9 capture work")
                      .size(),
                  1U);
    }
    EnvOverride on("BROVA_AM3_BB_ENABLE_UART_TRANS_LAB", "");
    EXPECT_EQ(choose_io_route(false, "/dev/ttyO2"), IoRoute::SerialIo);
    EXPECT_EQ(choose_io_route(true, "/dev/ttyO1,/dev/ttyS1"), IoRoute::SerialIo);
    EXPECT_EQ(choose_io_route(true, "/dev/ttyO1, /dev/ttyO4"), IoRoute::UartTrans);
    // Of the three calls with the switch set, only the last may log a routing.
    const auto routed = logs.with_message("Routing BM1362 /dev/ttyO* work through userspace uart_trans");
    ASSERT_EQ(routed.size(), 1U);
    EXPECT_EQ(routed[0].field("selected_chains"), "[0, 2]");
}

}  // namespace
}  // namespace brovand::serial_mining
