// The BeagleBone chain link (memory-mapped 16550 model) and the BM1362 chain
// initialisation over it, every pause on the fake hardware clock.

#include <brovand/modes/beaglebone/chain_init.hpp>
#include <brovand/modes/beaglebone/uart_transport.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/fake_phys_mem.hpp>
#include <brovand_hal/sim/uart_16550_model.hpp>
#include <brovand_hal/sim/uart_identity.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace brovand::am3_bb_mining {
namespace {

using namespace std::chrono_literals;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
namespace sim = brovand_hal::sim;

struct DevmemChain {
    brovand_common::sim::TempRoot temp;
    sim::UartCellsReset cells;
    std::shared_ptr<sim::FakePhysMem> mem = std::make_shared<sim::FakePhysMem>();
    std::shared_ptr<sim::Uart16550Model> uart = std::make_shared<sim::Uart16550Model>();
    std::shared_ptr<sim::FakeHwClock> clock = std::make_shared<sim::FakeHwClock>();
    brovand_hal::HwEnv env;
    std::optional<Am335xUartTransport> link;

    DevmemChain() {
        mem->place(0x41001000, 4096, uart);
        env.root = temp.root();
        env.clock = clock;
        env.mem = mem;
        auto opened = brovand_hal::serial::DevmemUart::open(env, "/dev/ttyS1", 115200);
        EXPECT_TRUE(opened.has_value());
        if (opened) link.emplace(std::move(*opened), clock);
        uart->clear_writes();
    }
    // The command frames sent, each without its preamble.
    [[nodiscard]] std::vector<std::vector<std::uint8_t>> commands() const {
        const auto tx = uart->transmitted();
        std::vector<std::vector<std::uint8_t>> out;
        for (std::size_t i = 0; i + 3 < tx.size();) {
            if (tx[i] != 0x55 || tx[i + 1] != 0xAA) {
                ++i;
                continue;
            }
            const std::size_t len = tx[i + 3];
            out.emplace_back(tx.begin() + static_cast<std::ptrdiff_t>(i + 2),
                             tx.begin() + static_cast<std::ptrdiff_t>(std::min(tx.size(), i + 2 + len)));
            i += 2 + len;
        }
        return out;
    }
};

TEST(BbUartTransport, TimedReadsFramesAndFlush) {
    DevmemChain c;
    std::array<std::uint8_t, 8> buf{};
    const auto reads_before = c.uart->lsr_reads();
    EXPECT_EQ(c.link->read_timeout(std::span<std::uint8_t>(buf.data(), 0), 100), 0u);
    EXPECT_EQ(c.uart->lsr_reads(), reads_before);  // len 0 touches nothing

    const auto t0 = c.clock->now();
    EXPECT_EQ(c.link->read_timeout(buf, 10), 0u);
    EXPECT_GE(c.clock->now() - t0, 10ms);

    c.uart->push_rx(std::vector<std::uint8_t>(20, 0xAB));
    const auto t1 = c.clock->now();
    EXPECT_EQ(c.link->read_timeout(buf, 1000), 8u);
    EXPECT_LT(c.clock->now() - t1, 1ms);  // full before the deadline: at once

    const std::uint8_t payload[] = {0x52, 0x05, 0x00, 0x00, 0x0A, 1, 2, 3, 4};
    ASSERT_TRUE(c.link->write_frame(payload));
    const auto tx = c.uart->transmitted();
    ASSERT_EQ(tx.size(), 11u);
    EXPECT_EQ(tx[0], 0x55);
    EXPECT_EQ(tx[1], 0xAA);

    c.uart->push_rx(std::vector<std::uint8_t>(300, 0x11));
    const std::size_t pending = c.uart->rx_pending();
    c.link->flush_input();
    EXPECT_EQ(pending - c.uart->rx_pending(), 256u);
}

TEST(BbUartTransport, AStuckTransmitterFailsWritesButNotDrains) {
    DevmemChain c;
    c.uart->fail_thre(true);
    EXPECT_TRUE(c.link->drain_tx());
    const std::uint8_t frame[] = {1, 2, 3};
    EXPECT_EQ(c.link->send_raw(frame), DispatchOutcome::WriteFailed);
    auto failed = c.link->write_frame(frame);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "am3-bb: devmem UART raw write failed");
    EXPECT_EQ(failed.error().chain().back(), "platform error: UART TX timeout");
}

TEST(BbUartTransport, ResidualCleanupIsBoundedAndPreviewed) {
    DevmemChain c;
    c.uart->babble(0x5A);
    CaptureSubscriber logs;
    Am335xUartTransport* links[] = {&*c.link};
    drain_residual_rx_before_handoff(links);
    const auto drained = logs.with_message("am3-bb: drained residual BM1362 RX before mining transport handoff");
    ASSERT_EQ(drained.size(), 1u);
    EXPECT_EQ(drained[0].field("drained_rx_bytes"), std::to_string(12 * 512));
    EXPECT_EQ(drained[0].field("rx_preview")->size(), 96u * 3 - 1);

    c.uart->babble(std::nullopt);
    logs.clear();
    drain_residual_rx_before_handoff(links);
    EXPECT_TRUE(logs.contains("am3-bb: no residual BM1362 RX before mining transport handoff"));

    const std::uint8_t bytes[] = {0xAA, 0x55, 0x0B};
    EXPECT_EQ(hex_preview(bytes, 2), "AA 55");
    EXPECT_EQ(hex_preview(std::span<const std::uint8_t>(), 96), "");
}

TEST(BbChainInit, PllRamps) {
    struct Case {
        std::uint16_t target;
        std::vector<std::uint16_t> mhz;
        std::uint32_t last_word;
    };
    const std::vector<Case> cases = {
        {525, {400, 425, 450, 475, 500, 525}, 0x40A80265},
        {530, {400, 425, 450, 475, 500, 525, 531}, 0x50D40141},
        {401, {400}, 0x50A00141},
        {410, {400, 412}, 0x50A50141},
        {597, {400, 425, 450, 475, 500, 525, 550, 575, 597}, 0x50EF0141},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const auto ramp = build_pll_ramp(c.target);
        std::vector<std::uint16_t> mhz;
        for (const auto& s : ramp) mhz.push_back(s.mhz);
        EXPECT_EQ(mhz, c.mhz);
        EXPECT_EQ(ramp.back().word, c.last_word);
    }
    // Off 525 the 525 MHz step keeps its table word.
    EXPECT_EQ(build_pll_ramp(530)[5].word, 0x50D20141u);
}

TEST(BbChainInit, CommandFrames) {
    EXPECT_EQ(bm1362_get_address(), (std::vector<std::uint8_t>{0x52, 0x05, 0x00, 0x00, 0x0A}));
    EXPECT_EQ(bm1362_chain_inactive(), (std::vector<std::uint8_t>{0x53, 0x05, 0x00, 0x00, 0x03}));
    EXPECT_EQ(bm1362_set_chip_address(2), (std::vector<std::uint8_t>{0x40, 0x05, 0x02, 0x00, 0x01}));
    EXPECT_EQ(bm1362_write_broadcast(0xA4, 0x9000FFFF),
              (std::vector<std::uint8_t>{0x51, 0x09, 0x00, 0xA4, 0x90, 0x00, 0xFF, 0xFF, 0x1C}));
    EXPECT_EQ(bm1362_write_chip(0, 0x3C, 0x800082AA),
              (std::vector<std::uint8_t>{0x41, 0x09, 0x00, 0x3C, 0x80, 0x00, 0x82, 0xAA, 0x05}));
}

ChainInitParams params(std::uint32_t chips, bool skip_fast = true) {
    return {.chain = 1,
            .mining_baud = 3125000,
            .fast_uart = 0x3011,
            .skip_fast_uart = skip_fast,
            .expected_chips_per_chain = chips,
            .target_freq_mhz = 525,
            .run_miscctrl_triple_write = false};
}

TEST(BbChainInit, CanonicalSequenceOnASilentChain) {
    DevmemChain c;
    EnvOverride legacy = EnvOverride::unset("BROVA_AM3_BB_LEGACY_INIT_ORDER");
    EnvOverride relay = EnvOverride::unset("BROVA_AM3_BB_SKIP_UART_RELAY");
    CaptureSubscriber logs;
    auto report = init_chain(*c.link, params(2), *c.clock);
    ASSERT_TRUE(report) << report.error().report();
    EXPECT_EQ(report->assigned_chips, 2u);
    EXPECT_EQ(report->get_address_rx_bytes, 0u);
    EXPECT_EQ(report->fast_get_address_rx_bytes, 0u);
    EXPECT_FALSE(report->rx_proven());

    // Command and register of every frame, in order.
    std::vector<std::pair<std::uint8_t, std::uint8_t>> seen;
    for (const auto& f : c.commands()) seen.emplace_back(f[0], f[0] == 0x51 || f[0] == 0x41 ? f[3] : f[2]);
    std::vector<std::pair<std::uint8_t, std::uint8_t>> want = {{0x52, 0x00}, {0x51, 0xA4}, {0x51, 0xA4}, {0x51, 0xA4},
                                                               {0x51, 0xA8}, {0x53, 0x00}, {0x53, 0x00}, {0x53, 0x00},
                                                               {0x40, 0x00}, {0x40, 0x80}};
    for (int chip = 0; chip < 2; ++chip) {
        for (std::uint8_t reg : {0xA8, 0x3C, 0x3C, 0x3C, 0x2C, 0x34}) want.emplace_back(0x41, reg);
    }
    for (std::uint8_t reg : {0x14, 0x58, 0x54, 0x2C, 0x34, 0x10}) want.emplace_back(0x51, reg);
    for (int step = 0; step < 6; ++step) want.emplace_back(0x51, 0x08);
    want.emplace_back(0x51, 0xA4);
    EXPECT_EQ(seen, want);
    const auto enumerated = logs.with_message("am3-bb: GetAddress enumeration response");
    ASSERT_EQ(enumerated.size(), 1u);
    EXPECT_EQ(enumerated[0].field("addr_interval"), "128");
    EXPECT_EQ(enumerated[0].field("rx_preview"), "");
    EXPECT_TRUE(logs.contains("am3-bb: skipping FastUART/host-baud switch; continuing post-init and work dispatch at 115200"));
}

TEST(BbChainInit, AddressingAndRxCounts) {
    struct Case {
        std::uint32_t expected;
        std::uint32_t assigned;
        std::uint8_t last_addr;
    };
    for (const Case k : {Case{0, 1, 0}, Case{126, 126, 250}, Case{300, 255, 254}}) {
        SCOPED_TRACE(k.expected);
        DevmemChain c;
        c.uart->push_rx(std::vector<std::uint8_t>(10, 0x13));  // the chips' GetAddress answers
        auto report = init_chain(*c.link, params(k.expected), *c.clock);
        ASSERT_TRUE(report);
        EXPECT_EQ(report->assigned_chips, k.assigned);
        EXPECT_EQ(report->get_address_rx_bytes, 10u);
        EXPECT_TRUE(report->rx_proven());
        std::vector<std::uint8_t> addrs;
        for (const auto& f : c.commands()) {
            if (f[0] == 0x40) addrs.push_back(f[2]);
        }
        ASSERT_EQ(addrs.size(), k.assigned);
        EXPECT_EQ(addrs.back(), k.last_addr);
    }
}

// A stop asked for while the chips are initialised ends the init before
// its next chip write: nothing more reaches the chain, however many chips
// are left.
TEST(BbChainInit, AStopEndsTheInitBeforeTheNextChipWrite) {
    DevmemChain c;
    c.uart->push_rx(std::vector<std::uint8_t>(10, 0x13));
    ChainInitParams p = params(126);
    std::size_t frames_at_stop = 0;
    p.stop_requested = [&c, &frames_at_stop] {
        const std::size_t sent = c.commands().size();
        if (frames_at_stop == 0 && sent >= 150) frames_at_stop = sent;
        return frames_at_stop != 0;
    };
    auto report = init_chain(*c.link, p, *c.clock);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message(), "am3-bb: stop requested during chip init on chain 1");
    EXPECT_EQ(c.commands().size(), frames_at_stop);
}

TEST(BbChainInit, FastUartSwitchAndFailures) {
    DevmemChain c;
    CaptureSubscriber logs;
    auto report = init_chain(*c.link, params(1, false), *c.clock);
    ASSERT_TRUE(report);
    EXPECT_TRUE(logs.contains("am3-bb: host UART switched to mining baud"));
    EXPECT_TRUE(logs.contains("am3-bb: fast-baud GetAddress returned no bytes; baud handoff may still be wrong"));
    EXPECT_TRUE(logs.contains("am3-bb: MiscCtrl triple-write SKIPPED (board-target run_miscctrl_triple_write=false)"));

    DevmemChain dead;
    dead.uart->fail_thre(true);
    auto failed = init_chain(*dead.link, params(1), *dead.clock);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "am3-bb chain 1: GetAddress write failed");
    EXPECT_EQ(failed.error().chain()[1], "am3-bb: devmem UART raw write failed");
}

}  // namespace
}  // namespace brovand::am3_bb_mining
