#include <brovand_asic/drivers/bm1398_relay.hpp>

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/fpga_chain.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/serial.hpp>
#include <brovand_hal/sim/chain_script.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/fake_phys_mem.hpp>
#include <brovand_hal/sim/fpga_chain_engine.hpp>
#include <brovand_hal/sim/uart_16550_model.hpp>
#include <brovand_hal/sim/uart_identity.hpp>

namespace brovand_asic::drivers::bm1398 {
namespace {

namespace fc = brovand_hal::fpga_chain;
namespace hsim = brovand_hal::sim;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using brovand_common::sim::TempRoot;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t TTYS1_BASE = 0x41001000;
constexpr std::uint64_t TTYS2_BASE = 0x41011000;
constexpr std::uint64_t TTYS3_BASE = 0x41021000;

// A UART whose transmitter never empties while it runs at 115200 baud
// (divisor 54 from the Zynq UART clock).
class SlowAt115200 final : public hsim::RegisterModel {
public:
    explicit SlowAt115200(std::shared_ptr<hsim::Uart16550Model> inner) : m_inner(std::move(inner)) {}
    std::uint32_t read32(std::uint32_t offset) override {
        std::uint32_t v = m_inner->read32(offset);
        if (offset == brovand_hal::serial::UART_LSR && m_inner->divisor() == 54) v &= ~brovand_hal::serial::LSR_THRE;
        return v;
    }
    void write32(std::uint32_t offset, std::uint32_t value) override { m_inner->write32(offset, value); }

private:
    std::shared_ptr<hsim::Uart16550Model> m_inner;
};

// A chain's FPGA engine and the host UARTs behind the /dev/mem seam.
struct RelayRig {
    TempRoot temp;
    hsim::UartCellsReset cells;
    EnvOverride parity = EnvOverride::unset("BROVA_AM2_IER_BOSMINER_PARITY");
    EnvOverride out2 = EnvOverride::unset("BROVA_AM2_MCR_OUT2");
    std::shared_ptr<hsim::FakePhysMem> mem = std::make_shared<hsim::FakePhysMem>();
    std::shared_ptr<hsim::FakeHwClock> clock = std::make_shared<hsim::FakeHwClock>();
    std::shared_ptr<hsim::FpgaChainEngine> engine = hsim::FpgaChainEngine::create();
    brovand_hal::HwEnv env;
    fc::FpgaChain fpga;

    explicit RelayRig(std::uint8_t chain_id)
        : fpga(fc::FpgaChain::from_blocks(engine->blocks(), fc::FpgaChainLayout::Am1S9, chain_id, clock)) {
        env.root = temp.root();
        env.clock = clock;
        env.mem = mem;
    }
    std::shared_ptr<hsim::Uart16550Model> place_uart(std::uint64_t base) {
        auto uart = std::make_shared<hsim::Uart16550Model>();
        mem->place(base, 4096, uart);
        return uart;
    }
};

Bytes frame_bytes() { return Bytes(UART_RELAY_FRAME.begin(), UART_RELAY_FRAME.end()); }

TEST(UartRelay, HostUartOfEachChain) {
    struct Case {
        std::uint8_t chain_id;
        std::string_view path;
    };
    const Case cases[] = {{2, "/dev/ttyS2"}, {3, "/dev/ttyS3"}, {1, "/dev/ttyS1"}, {8, "/dev/ttyS1"},
                          {0, "/dev/ttyS1"}, {255, "/dev/ttyS1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.chain_id));
        EXPECT_EQ(uart_relay_serial_path(c.chain_id), c.path);
    }
}

TEST(SimUartRelay, HostUartTakesTheFrameAtTheFirstRate) {
    RelayRig rig(8);
    auto uart = rig.place_uart(TTYS1_BASE);
    CaptureSubscriber logs;

    write_uart_relay(rig.env, brovand_asic::chain::ChainView(8, rig.fpga), true);

    EXPECT_EQ(uart->transmitted(), frame_bytes());
    hsim::CommandFrameChecker checker;  // preamble, broadcast write and a valid CRC-5
    std::vector<Bytes> payloads;
    checker.feed(uart->transmitted(), [&](std::span<const std::uint8_t> p) { payloads.emplace_back(p.begin(), p.end()); });
    EXPECT_EQ(payloads, (std::vector<Bytes>{{0x51, 0x09, 0x00, 0x34, 0x00, 0x0F, 0x00, 0x00}}));
    EXPECT_EQ(checker.bad_frames(), 0);
    EXPECT_EQ(rig.mem->live_mappings(), 0);
    EXPECT_TRUE(rig.engine->writes().empty());
    const auto done = logs.with_message("BM1398: UART relay written via ttyS (FPGA↔hashboard active)");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].target, "brovand_asic::drivers::bm1398");
    EXPECT_EQ(done[0].field("chain_id"), "8");
    EXPECT_EQ(done[0].field("serial_path"), "/dev/ttyS1");
    EXPECT_EQ(done[0].field("baud"), "115200");
    EXPECT_EQ(done[0].field("reg"), "0x34");
    EXPECT_EQ(done[0].field("value"), "0x000F0000");
    EXPECT_TRUE(logs.with_message("ttyS open failed, trying next baud").empty());
}

TEST(SimUartRelay, TransmitterThatNeverEmptiesMovesSilentlyToTheNextRate) {
    RelayRig rig(3);
    auto uart = std::make_shared<hsim::Uart16550Model>();
    rig.mem->place(TTYS3_BASE, 4096, std::make_shared<SlowAt115200>(uart));
    CaptureSubscriber logs;

    write_uart_relay(rig.env, brovand_asic::chain::ChainView(3, rig.fpga), true);

    EXPECT_EQ(uart->transmitted(), frame_bytes());
    EXPECT_EQ(uart->divisor(), 2u);  // 3125000 baud
    EXPECT_EQ(rig.mem->mapped(), (std::vector<std::uint64_t>{TTYS3_BASE, TTYS3_BASE}));
    EXPECT_EQ(rig.mem->live_mappings(), 0);
    const auto done = logs.with_message("BM1398: UART relay written via ttyS (FPGA↔hashboard active)");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].field("baud"), "3125000");
    EXPECT_EQ(done[0].field("serial_path"), "/dev/ttyS3");
    EXPECT_TRUE(logs.with_message("ttyS open failed, trying next baud").empty());
    EXPECT_TRUE(logs.with_message("BM1398: UART relay write FAILED at all baud rates").empty());
}

TEST(SimUartRelay, FailureAtBothRatesEndsInOneError) {
    {
        SCOPED_TRACE("both opens fail");
        RelayRig rig(2);
        rig.place_uart(TTYS1_BASE);  // another chain's UART: ttyS2 has nothing mapped
        CaptureSubscriber logs;

        write_uart_relay(rig.env, brovand_asic::chain::ChainView(2, rig.fpga), true);

        const auto opens = logs.with_message("ttyS open failed, trying next baud");
        ASSERT_EQ(opens.size(), 2u);
        EXPECT_EQ(opens[0].level, brovand_common::log::Level::Debug);
        EXPECT_EQ(opens[0].field("chain_id"), "2");
        EXPECT_EQ(opens[0].field("baud"), "115200");
        EXPECT_EQ(opens[1].field("baud"), "3125000");
        EXPECT_TRUE(opens[1].field("error"));
        const auto failed = logs.with_message("BM1398: UART relay write FAILED at all baud rates");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].level, brovand_common::log::Level::Error);
        EXPECT_EQ(failed[0].field("chain_id"), "2");
        EXPECT_EQ(failed[0].field("serial_path"), "/dev/ttyS2");
        EXPECT_TRUE(rig.engine->writes().empty());
    }
    {
        SCOPED_TRACE("transmitter stuck at both rates");
        RelayRig rig(2);
        auto uart = rig.place_uart(TTYS2_BASE);
        uart->fail_thre(true);
        CaptureSubscriber logs;

        write_uart_relay(rig.env, brovand_asic::chain::ChainView(2, rig.fpga), true);

        EXPECT_TRUE(uart->transmitted().empty());
        EXPECT_TRUE(logs.with_message("ttyS open failed, trying next baud").empty());
        EXPECT_EQ(logs.with_message("BM1398: UART relay write FAILED at all baud rates").size(), 1u);
        EXPECT_EQ(rig.mem->live_mappings(), 0);
    }
}

TEST(SimUartRelay, WithoutAModelTheCommandBlockTakesOneBroadcastWrite) {
    RelayRig rig(6);
    auto uart = rig.place_uart(TTYS1_BASE);
    CaptureSubscriber logs;

    write_uart_relay(rig.env, brovand_asic::chain::ChainView(6, rig.fpga), false);

    const std::vector<hsim::FpgaChainEngine::Access> expected = {
        {true, fc::Block::CmdRx, fc::CMD_TX_FIFO, 0x34000951},
        {true, fc::Block::CmdRx, fc::CMD_TX_FIFO, 0x00000F00},
    };
    EXPECT_EQ(rig.engine->writes(), expected);
    // As the chips see it: the same broadcast write the host UART sends.
    const std::vector<hsim::ChipCommand> commands = {{0x51, 0x09, 0x00, 0x34, 0x000F0000}};
    EXPECT_EQ(rig.engine->commands(), commands);
    EXPECT_TRUE(rig.mem->mapped().empty());
    EXPECT_TRUE(uart->transmitted().empty());
    const auto done = logs.with_message("BM1398: UART relay via FPGA CMD (S9 path)");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].field("chain_id"), "6");
    EXPECT_EQ(done[0].field("reg"), "0x34");
    EXPECT_EQ(done[0].field("value"), "0x000F0000");
}

}  // namespace
}  // namespace brovand_asic::drivers::bm1398
