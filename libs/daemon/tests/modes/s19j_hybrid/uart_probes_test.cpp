/*
 * Runs the hybrid mode's two UART probes against a simulated chain rig. Each test builds a rig
 * with a chosen chip count, passes its environment to the probe, and checks the returned value
 * together with the captured log lines. Log captures are opened before the probe call they check,
 * and the read test uses a fresh one for its second call so that the message counts stay separate.
 */
#include <brovand/modes/s19j_hybrid/uart_probes.hpp>

#include <vector>

#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>

#include "chain_rig.hpp"

namespace brovand::s19j_hybrid_mining {
namespace {

using brovand_common::sim::CaptureSubscriber;

TEST(HybridUartProbes, PostEnableProbeReadsAtMostABufferAndNeverFails) {
    test::HybridChainRig rig(1);
    {
        CaptureSubscriber logs;
        const auto silent = probe_chain_uart_after_enable(rig.env, 1, "/dev/ttyS1", 0x20);
        ASSERT_TRUE(silent.has_value()) << silent.error().to_string();
        EXPECT_EQ(*silent, 0U);
        const auto v2 = logs.with_message(
            "Post-ENABLE chain UART rail-evidence probe (rx_bytes>0 is early UART evidence; GetAddress remains "
            "authoritative)");
        ASSERT_EQ(v2.size(), 1U);
        EXPECT_EQ(v2[0].field("rx_preview"), "[]");
        EXPECT_EQ(v2[0].field("selected_pic_addr"), "0x20");
        EXPECT_EQ(logs.events().back().level, brovand_common::log::Level::Warn);
    }
    std::vector<std::uint8_t> burst(300);
    // Byte i holds i modulo 256, so the preview of the first sixteen bytes must read 00 to 0F in
    // order.
    for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<std::uint8_t>(i);
    rig.uart_regs->push_rx(burst);
    CaptureSubscriber logs;
    const auto got = probe_chain_uart_after_enable(rig.env, 1, "/dev/ttyS1", 0x20);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, 256U);
    // One buffer of 256 is taken from the 300 queued bytes and 300 - 256 = 44 stay behind, so the
    // probe does not loop until the line is empty.
    EXPECT_EQ(rig.uart_regs->rx_pending(), 44U);
    const auto v2 = logs.with_message(
        "Post-ENABLE chain UART rail-evidence probe (rx_bytes>0 is early UART evidence; GetAddress remains "
        "authoritative)");
    ASSERT_EQ(v2.size(), 1U);
    EXPECT_EQ(v2[0].field("rx_preview"), "[00, 01, 02, 03, 04, 05, 06, 07, 08, 09, 0A, 0B, 0C, 0D, 0E, 0F]");

    // A UART outside the board's map cannot be reached: the gate fails.
    const auto missing = probe_chain_uart_after_enable(rig.env, 1, "/dev/ttyUSB0", 0x20);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().to_string().starts_with("Post-ENABLE chain UART probe failed to open UART: "));
}

TEST(HybridUartProbes, FallbackScanPicksTheAnsweringUart) {
    test::HybridChainRig rig(4);
    CaptureSubscriber logs;
    const auto found = uart_fallback_scan(rig.env, "/dev/ttyS2");
    ASSERT_TRUE(found.has_value());
    // The scan starts from /dev/ttyS2 but must return the port where the rig's four chips answer.
    EXPECT_EQ(found->first, "/dev/ttyS1");
    EXPECT_EQ(found->second, 4U);
    // Eight candidates are scanned and seven fail to open, which leaves only /dev/ttyS1 to be
    // asked for chips.
    EXPECT_EQ(logs.with_message("UART probe: open failed").size(), 7U);
    EXPECT_TRUE(logs.contains(
        "UART probe: scanning [\"/dev/ttyS0\", \"/dev/ttyS1\", \"/dev/ttyS2\", \"/dev/ttyS3\", \"/dev/ttyS4\", "
        "\"/dev/ttyS5\", \"/dev/ttyS6\", \"/dev/ttyS7\"] for chip presence"));

    test::HybridChainRig silent(0);
    CaptureSubscriber none_logs;
    // A port that opens but counts zero chips gives one result line and no winner.
    EXPECT_FALSE(uart_fallback_scan(silent.env, "/dev/ttyS1").has_value());
    EXPECT_EQ(none_logs.with_message("UART probe: result").size(), 1U);
    EXPECT_EQ(none_logs
                  .with_message("UART fallback scan complete: all scanned PL UART candidates returned 0 chips. Chain "
                                "UART path is broken upstream of the kernel UART driver (FPGA UART relay not "
                                "asserted, OR HBx_RESET still asserted, OR chips electrically dead).")
                  .size(),
              1U);
}

}  // namespace
}  // namespace brovand::s19j_hybrid_mining
