#include <brovand_asic/chain_address.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/fpga_chain.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/serial_chain.hpp>
#include <brovand_hal/sim/chain_pty_peer.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/fake_phys_mem.hpp>
#include <brovand_hal/sim/fpga_chain_engine.hpp>
#include <brovand_hal/sim/uart_16550_model.hpp>
#include <brovand_hal/sim/uart_identity.hpp>

namespace brovand_asic::chain {
namespace {

namespace fc = brovand_hal::fpga_chain;
namespace hsim = brovand_hal::sim;
using namespace std::chrono_literals;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using brovand_common::sim::TempRoot;
using hsim::ChipCommand;
using Bytes = std::vector<std::uint8_t>;

// One chain over the simulated engine; the chain sleeps on its own clock.
struct EngineRig {
    std::shared_ptr<hsim::FakeHwClock> clock = std::make_shared<hsim::FakeHwClock>();
    std::shared_ptr<hsim::FpgaChainEngine> engine = hsim::FpgaChainEngine::create();
    fc::FpgaChain fpga;

    explicit EngineRig(std::uint8_t chain_id)
        : fpga(fc::FpgaChain::from_blocks(engine->blocks(), fc::FpgaChainLayout::Am1S9, chain_id, clock)) {}

    ChainView view(std::uint8_t chain_id, std::uint8_t chips) const {
        ChainView v(chain_id, fpga);
        v.chip_count = chips;
        return v;
    }
    [[nodiscard]] std::size_t fifo_resets() const {
        std::size_t n = 0;
        for (const auto& a : engine->writes()) {
            if (a.block == fc::Block::CmdRx && a.offset == fc::CMD_CTRL_REG && a.value == 3) ++n;
        }
        return n;
    }
};

// Chips that (against the protocol) answer Chain Inactive, so the receive
// FIFO has something to drain.
class ChattyChips final : public hsim::CommandResponder {
public:
    std::vector<std::array<std::uint32_t, 2>> on_command(const ChipCommand& c) override {
        if (c.command == 0x55) return {{0x13870090, 0x00000000}};
        return {};
    }
};

TEST(SimChainAddressFpga, SixtyThreeChipsFourApartAfterThreeInactives) {
    EngineRig rig(6);
    rig.engine->set_responder(std::make_shared<ChattyChips>());
    CaptureSubscriber logs;

    ASSERT_TRUE(assign_addresses(rig.view(6, 63)));

    std::vector<ChipCommand> expected(3, ChipCommand{0x55, 0x05, 0x00, 0x00, std::nullopt});
    for (int i = 0; i < 63; ++i) {
        expected.push_back({0x41, 0x05, static_cast<std::uint8_t>(4 * i), 0x00, std::nullopt});
    }
    EXPECT_EQ(rig.engine->commands(), expected);
    EXPECT_EQ(expected.back().chip, 0xF8);
    EXPECT_EQ(rig.engine->cmd_responses_left(), 0u);  // drained
    EXPECT_EQ(rig.fifo_resets(), 4u);                  // before each inactive and before the addresses
    const auto sleeps = rig.clock->sleeps();
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 100ms), 3);
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 5ms), 63);
    EXPECT_EQ(rig.clock->slept(), 3 * 100ms + 63 * 5ms + 4 * 3ms);  // and the FIFO resets' pauses

    const auto sent = logs.with_message("Chain Inactive sent (3/3)");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].field("iteration"), "3");
    const auto done = logs.with_message("Chain 6 addresses assigned: 63 chips, spacing 4 (0x00 to 0xF8)");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].target, "brovand_asic::chain");
    EXPECT_EQ(done[0].field("chips"), "63");
    EXPECT_EQ(done[0].field("addr_spacing"), "4");
    EXPECT_EQ(done[0].field("first_addr"), "0x00");
    EXPECT_EQ(done[0].field("last_addr"), "0xF8");
}

TEST(SimChainAddressFpga, SetAddressWordsCarryTheAddressInBitsSixteenUp) {
    EngineRig rig(7);
    ASSERT_TRUE(assign_addresses(rig.view(7, 3)));
    std::vector<std::uint32_t> words;
    for (const auto& a : rig.engine->writes()) {
        if (a.block == fc::Block::CmdRx && a.offset == fc::CMD_TX_FIFO) words.push_back(a.value);
    }
    EXPECT_EQ(words, (std::vector<std::uint32_t>{0x555, 0x555, 0x555, 0x00000541, 0x00040541, 0x00080541}));
}

// A BM1398 chain ignores the BM1387 commands, and 4 x 114 does not fit in a
// byte: it also gets its own forms, at the spacing its per-chip writes use.
TEST(SimChainAddressFpga, ALaterFamilyGetsItsOwnCommandsAtTheChainsSpacing) {
    EngineRig rig(1);
    CaptureSubscriber logs;
    ChainView view = rig.view(1, 114);
    view.chip_id = 0x1398;
    ASSERT_TRUE(assign_addresses(view));

    std::vector<ChipCommand> expected;
    for (int i = 0; i < 3; ++i) {
        expected.push_back({0x55, 0x05, 0x00, 0x00, std::nullopt});
        expected.push_back({0x53, 0x05, 0x00, 0x00, std::nullopt});
    }
    for (int i = 0; i < 114; ++i) {
        expected.push_back({0x41, 0x05, static_cast<std::uint8_t>(2 * i), 0x00, std::nullopt});
        expected.push_back({0x40, 0x05, static_cast<std::uint8_t>(2 * i), 0x00, std::nullopt});
    }
    EXPECT_EQ(rig.engine->commands(), expected);
    const auto done = logs.with_message("Chain 1 addresses assigned: 114 chips, spacing 2 (0x00 to 0xE2)");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].field("last_addr"), "0xE2");
    const auto sleeps = rig.clock->sleeps();
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 5ms), 114);
}

TEST(SimChainAddressFpga, WedgedReceiveFifoDoesNotHoldTheChain) {
    EngineRig rig(8);
    rig.engine->set_never_empty(true);
    ASSERT_TRUE(assign_addresses(rig.view(8, 2)));
    EXPECT_EQ(rig.engine->commands().size(), 5u);
    EXPECT_LE(rig.engine->reads_of(fc::Block::CmdRx, fc::CMD_RX_FIFO), 2 * MAX_CHIP_REPLIES);
}

// A serial link over a pty, the chain sleeping on a clock of its own so the
// link's waits do not mix in.
struct SerialRig {
    TempRoot temp;
    hsim::UartCellsReset cells;
    EnvOverride prefer = EnvOverride::unset("BROVA_PREFER_KERNEL_UART");
    std::shared_ptr<hsim::FakeHwClock> link_clock = std::make_shared<hsim::FakeHwClock>();
    EngineRig chain{1};
    std::unique_ptr<hsim::ChainPtyPeer> peer = hsim::ChainPtyPeer::create(temp, "/dev/ttyS1");
    std::unique_ptr<brovand_hal::serial_chain::SerialChainBackend> link;

    SerialRig() {
        brovand_hal::HwEnv env;
        env.root = temp.root();
        env.clock = link_clock;
        env.mem = std::make_shared<hsim::FakePhysMem>();
        auto opened = brovand_hal::serial_chain::SerialChainBackend::open(env, 1, "/dev/ttyS1", 115200);
        if (opened) link = std::move(*opened);
    }
};

// The 4-byte payloads of the 7-byte frames the peer received.
std::vector<Bytes> payloads(const Bytes& wire) {
    std::vector<Bytes> out;
    for (std::size_t i = 0; i + 7 <= wire.size(); i += 7) out.emplace_back(wire.begin() + i + 2, wire.begin() + i + 6);
    return out;
}

TEST(SimChainAddressSerial, BothDialectsSpreadOverTheAddressSpace) {
    struct Case {
        std::uint8_t chips;
        std::uint16_t spacing;
        std::uint8_t last_addr;
    };
    const Case cases[] = {{63, 4, 0xF8}, {48, 5, 0xEB}, {114, 2, 0xE2}, {1, 256, 0x00}, {255, 1, 0xFE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.chips));
        SerialRig rig;
        ASSERT_TRUE(rig.peer && rig.link);
        CaptureSubscriber logs;
        rig.peer->start();  // keeps the line drained while a long chain is addressed

        ASSERT_TRUE(assign_addresses_serial(rig.chain.view(1, c.chips), *rig.link));
        rig.peer->stop();
        rig.peer->pump();

        std::vector<Bytes> expected;
        for (int k = 0; k < 3; ++k) {
            expected.push_back({0x55, 0x05, 0x00, 0x00});
            expected.push_back({0x53, 0x05, 0x00, 0x00});
        }
        for (unsigned i = 0; i < c.chips; ++i) {
            const auto addr = static_cast<std::uint8_t>(i * c.spacing);
            expected.push_back({0x41, 0x05, addr, 0x00});
            expected.push_back({0x40, 0x05, addr, 0x00});
        }
        EXPECT_EQ(payloads(rig.peer->received()), expected);
        EXPECT_EQ(expected.back()[2], c.last_addr);
        EXPECT_EQ(rig.peer->good_frames(), 6 + 2 * c.chips);
        EXPECT_EQ(rig.peer->bad_frames(), 0);
        EXPECT_TRUE(rig.chain.engine->writes().empty());  // the FPGA command block stays untouched

        const auto done = logs.with_message(
            fmt::format("Serial addresses assigned: {} chips, spacing {}", c.chips, c.spacing));
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].field("chain_id"), "1");
        EXPECT_EQ(done[0].field("addr_spacing"), std::to_string(c.spacing));
    }
}

TEST(SimChainAddressSerial, PausesAfterEverySixteenthChipOnly) {
    SerialRig rig;
    ASSERT_TRUE(rig.peer && rig.link);
    std::vector<std::pair<std::chrono::nanoseconds, std::size_t>> pauses;  // duration, frames sent before it
    rig.chain.clock->on_sleep([&](brovand_hal::HwClock::Instant) {
        rig.peer->pump();
        const auto sleeps = rig.chain.clock->sleeps();
        pauses.emplace_back(sleeps.empty() ? 0ns : sleeps.back(), rig.peer->received().size() / 7);
    });

    ASSERT_TRUE(assign_addresses_serial(rig.chain.view(1, 40), *rig.link));

    const auto sleeps = rig.chain.clock->sleeps();
    EXPECT_EQ(sleeps, (std::vector<std::chrono::nanoseconds>{100ms, 100ms, 100ms, 5ms, 5ms}));
    ASSERT_EQ(pauses.size(), 5u);
    // Two frames per inactive round; after chips 15 and 31, two frames per chip.
    EXPECT_EQ(pauses[0].second, 2u);
    EXPECT_EQ(pauses[2].second, 6u);
    EXPECT_EQ(pauses[3].second, 6u + 2 * 16);
    EXPECT_EQ(pauses[4].second, 6u + 2 * 32);
}

TEST(SimChainAddressSerial, FailedSendsAreLoggedAndTheChainStillSucceeds) {
    SerialRig rig;
    ASSERT_TRUE(rig.peer && rig.link);
    rig.peer.reset();  // the line is gone: every write fails
    CaptureSubscriber logs;

    ASSERT_TRUE(assign_addresses_serial(rig.chain.view(1, 5), *rig.link));

    const auto inactive_1387 = logs.with_message("Serial Chain Inactive (BM1387) send failed");
    const auto inactive_139x = logs.with_message("Serial Chain Inactive (BM1397+) send failed");
    ASSERT_EQ(inactive_1387.size(), 3u);
    EXPECT_EQ(inactive_139x.size(), 3u);
    EXPECT_EQ(inactive_1387[2].field("iteration"), "3");
    EXPECT_TRUE(inactive_1387[0].field("error"));
    const auto set_1387 = logs.with_message("Serial SetAddress (BM1387) failed");
    ASSERT_EQ(set_1387.size(), 5u);
    EXPECT_EQ(logs.with_message("Serial SetAddress (BM1397+) failed").size(), 5u);
    EXPECT_EQ(set_1387[4].field("chip"), "4");
    EXPECT_EQ(set_1387[4].field("addr"), "204");  // 4 x 51
    EXPECT_EQ(logs.with_message("Serial addresses assigned: 5 chips, spacing 51").size(), 1u);
}

TEST(SimChainAddress, NoChipsFailsBeforeAnythingIsSent) {
    SerialRig rig;
    ASSERT_TRUE(rig.peer && rig.link);
    CaptureSubscriber logs;

    const auto fpga = assign_addresses(rig.chain.view(7, 0));
    ASSERT_FALSE(fpga);
    EXPECT_EQ(fpga.error(), AsicError::no_chips_detected(7));
    const auto serial = assign_addresses_serial(rig.chain.view(7, 0), *rig.link);
    ASSERT_FALSE(serial);
    EXPECT_EQ(serial.error(), AsicError::no_chips_detected(7));

    rig.peer->pump();
    EXPECT_TRUE(rig.peer->received().empty());
    EXPECT_TRUE(rig.chain.engine->writes().empty());
    EXPECT_EQ(rig.chain.clock->slept(), 0ns);
    EXPECT_TRUE(logs.events().empty());
}

}  // namespace
}  // namespace brovand_asic::chain
