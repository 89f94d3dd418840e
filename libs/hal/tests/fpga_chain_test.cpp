#include <brovand_hal/fpga_chain.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/fake_phys_mem.hpp>
#include <brovand_hal/sim/fpga_chain_engine.hpp>
#include <brovand_hal/sim/uio_page.hpp>

#include "fpga_chain_test_support.hpp"

namespace {

using namespace brovand_hal::fpga_chain;
using brovand_common::log::Level;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using brovand_hal::HalError;
using brovand_hal::HwEnv;
using brovand_hal::sim::FakeHwClock;
using brovand_hal::sim::FakePhysMem;
using brovand_hal::sim::FpgaChainEngine;
using brovand_hal::sim::UioPage;
using Access = FpgaChainEngine::Access;
using namespace std::chrono_literals;

constexpr std::string_view GUARD_UIO_TEXT =
    "refusing am2 CTRL write without IP_ENABLE — zeroing/disabling CTRL after UART traffic permanently bricks the "
    "FPGA UART state machine (gap-swarm HAL-safety #5; see set_enabled). reconfigure() routes here too.";
constexpr std::string_view GUARD_DEVMEM_TEXT =
    "refusing am2 CTRL write without IP_ENABLE — zeroing/disabling CTRL after UART traffic permanently bricks the "
    "FPGA UART state machine (gap-swarm HAL-safety #5; see set_enabled)";

using brovand_hal::test::w;

// The FIFO reset, as the engine sees it.
const std::vector<Access> RESET_WRITES = {
    w(Block::CmdRx, CMD_CTRL_REG, 3),          w(Block::CmdRx, CMD_CTRL_REG, 4),
    w(Block::WorkRx, WORK_RX_CTRL_REG, 1),     w(Block::WorkRx, WORK_RX_CTRL_REG, 4),
    w(Block::WorkTx, WORK_TX_IRQ_THR, 0x738),  w(Block::WorkTx, WORK_TX_CTRL_REG, 2),
    w(Block::WorkTx, WORK_TX_CTRL_REG, 4),
};

// One chain engine model behind an FpgaChain, on a virtual clock.
struct SimChain : ::testing::Test {
    std::shared_ptr<FakeHwClock> clock = std::make_shared<FakeHwClock>();
    std::shared_ptr<FpgaChainEngine> engine = FpgaChainEngine::create();

    FpgaChain chain(FpgaChainLayout layout, std::uint8_t chain_id = 3) {
        return FpgaChain::from_blocks(engine->blocks(), layout, chain_id, clock);
    }
};

using SimFpgaChain = SimChain;

TEST_F(SimFpgaChain, ControlWriteGuardByLayout) {
    struct Case {
        FpgaChainLayout layout;
        std::uint32_t value;
        std::vector<Access> writes;
    };
    const Case cases[] = {
        {FpgaChainLayout::Am2Uio16, 0x00000000, {}},
        {FpgaChainLayout::Am2Uio16, 0x00901000, {}},
        {FpgaChainLayout::Am2Uio16, 0x00000002, {w(Block::Common, AM2_CTRL, 0x2)}},
        {FpgaChainLayout::Am2Uio16, 0x00901002, {w(Block::Common, AM2_CTRL, 0x00901002)}},
        {FpgaChainLayout::Am1S9, 0x00000000, {w(Block::Common, CTRL_REG, 0)}},
        {FpgaChainLayout::Am1S9, 0x0000001C, {w(Block::Common, CTRL_REG, 0x1C)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "layout " << int(c.layout) << " value " << c.value);
        engine->clear_log();
        CaptureSubscriber capture;
        chain(c.layout).write_ctrl(c.value);
        EXPECT_EQ(engine->writes(), c.writes);
        const auto refused = capture.with_message(GUARD_UIO_TEXT);
        ASSERT_EQ(refused.size(), c.writes.empty() ? 1u : 0u);
        if (!refused.empty()) {
            EXPECT_EQ(refused[0].level, Level::Error);
            EXPECT_EQ(refused[0].field("chain_id"), "3");
            EXPECT_EQ(refused[0].field("value"), fmt::format("0x{:08X}", c.value));
        }
    }
}

TEST_F(SimFpgaChain, ReconfigureOrderPerLayout) {
    {
        SCOPED_TRACE("am2: the control write without IP_ENABLE is refused");
        CaptureSubscriber capture;
        chain(FpgaChainLayout::Am2Uio16).reconfigure(0);
        std::vector<Access> expected = RESET_WRITES;
        expected.push_back(w(Block::Common, BAUD_REG, 0x6C));
        EXPECT_EQ(engine->writes(), expected);
        EXPECT_TRUE(capture.contains(GUARD_UIO_TEXT));
    }
    engine->clear_log();
    {
        SCOPED_TRACE("am1: work time and the error-counter clear on the value read back, then the value");
        engine->poke(Block::Common, CTRL_REG, 0x1C);
        chain(FpgaChainLayout::Am1S9).reconfigure(0);
        std::vector<Access> expected = RESET_WRITES;
        expected.push_back(w(Block::Common, BAUD_REG, 0x6C));
        expected.push_back(w(Block::Common, WORK_TIME, 0x00040507));
        expected.push_back(w(Block::Common, CTRL_REG, 0x1D));
        expected.push_back(w(Block::Common, CTRL_REG, 0));
        EXPECT_EQ(engine->writes(), expected);
    }
}

TEST_F(SimFpgaChain, FifoResetPausesOneMillisecondBetweenResetAndEnable) {
    std::vector<std::size_t> writes_at_sleep;
    clock->on_sleep([&](auto) { writes_at_sleep.push_back(engine->writes().size()); });
    chain(FpgaChainLayout::Am2Uio16).reset_fifos();
    EXPECT_EQ(engine->writes(), RESET_WRITES);
    // Each pause falls between a reset word and its IRQ_EN word.
    EXPECT_EQ(writes_at_sleep, (std::vector<std::size_t>{1, 3, 6}));
    EXPECT_EQ(clock->sleeps(), (std::vector<FakeHwClock::Duration>{1ms, 1ms, 1ms}));
}

TEST_F(SimFpgaChain, WorkTimeSwitch) {
    struct Case {
        FpgaChainLayout layout;
        std::optional<std::string> env;
        bool written;
    };
    const Case cases[] = {
        {FpgaChainLayout::Am1S9, std::nullopt, true},   {FpgaChainLayout::Am2Uio16, std::nullopt, false},
        {FpgaChainLayout::Am2Uio16, "ON", true},        {FpgaChainLayout::Am2Uio16, "On", false},
        {FpgaChainLayout::Am2Uio16, "YES", true},       {FpgaChainLayout::Am2Uio16, "1", true},
        {FpgaChainLayout::Am2Uio16, " 1", false},       {FpgaChainLayout::Am2Uio16, "True", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env.value_or("<unset>"));
        engine->clear_log();
        engine->poke(Block::Common, WORK_TIME, 0x11);
        EnvOverride env = c.env ? EnvOverride(std::string(WORK_TIME_MMIO_ENV), *c.env)
                                : EnvOverride::unset(std::string(WORK_TIME_MMIO_ENV));
        CaptureSubscriber capture;
        chain(c.layout).set_work_time(0x00040507);
        EXPECT_EQ(engine->writes().size(), c.written ? 1u : 0u);
        EXPECT_EQ(engine->peek(Block::Common, WORK_TIME), c.written ? 0x00040507u : 0x11u);
        if (c.layout == FpgaChainLayout::Am1S9) {
            EXPECT_TRUE(capture.events().empty());
            continue;
        }
        if (c.written) {
            const auto ev = capture.with_message(
                "BROVA_AM2_WRITE_WORK_TIME_MMIO: am2 common+0x14 WORK_TIME experiment (XXX: contradicts Phase 4A "
                "RO-flag reading)");
            ASSERT_EQ(ev.size(), 1u);
            EXPECT_EQ(ev[0].field("pre"), "0x00000011");
            EXPECT_EQ(ev[0].field("wrote"), "0x00040507");
            EXPECT_EQ(ev[0].field("post"), "0x00040507");
            EXPECT_EQ(ev[0].field("sticks"), "true");
        } else {
            EXPECT_TRUE(capture.contains(
                "set_work_time is a no-op on am2 (WORK_TIME is inline in work frame) — ignoring write"));
        }
    }
}

TEST_F(SimFpgaChain, NonceFlushIsBoundedAt1001) {
    struct Case {
        const char* name;
        std::size_t queued;
        bool never_empty;
        std::uint32_t flushed;
        std::size_t left;
    };
    const Case cases[] = {
        {"empty", 0, false, 0, 0},
        {"three", 3, false, 3, 0},
        {"more than the bound", 1500, false, 1001, 499},
        {"never-empty status", 0, true, 1001, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine = FpgaChainEngine::create();
        for (std::size_t i = 0; i < c.queued; ++i) engine->push_nonce(static_cast<std::uint32_t>(i), 0x100);
        engine->set_never_empty(c.never_empty);
        CaptureSubscriber capture;
        EXPECT_EQ(chain(FpgaChainLayout::Am2Uio16).flush_rx_fifo(), c.flushed);
        EXPECT_EQ(engine->nonces_left(), c.left);
        EXPECT_EQ(engine->reads_of(Block::WorkRx, WORK_RX_FIFO), 2u * c.flushed);
        // One status read per response taken, plus the one that ends the loop
        // unless the bound ended it.
        EXPECT_EQ(engine->reads_of(Block::WorkRx, WORK_RX_STAT_REG), c.flushed + (c.flushed < 1001 ? 1u : 0u));
        const auto ev = capture.with_message(fmt::format("Flushed {} stale nonces from WORK_RX_FIFO", c.flushed));
        EXPECT_EQ(ev.size(), c.flushed == 0 ? 0u : 1u);
        if (!ev.empty()) {
            EXPECT_EQ(ev[0].field("flushed"), std::to_string(c.flushed));
        }
        if (c.flushed == 0) {
            EXPECT_TRUE(capture.events().empty());
        }
    }
}

TEST_F(SimFpgaChain, WorkFlushAndIpCoreReset) {
    {
        CaptureSubscriber capture;
        chain(FpgaChainLayout::Am2Uio16).flush_tx_fifo();
        EXPECT_EQ(engine->writes(), (std::vector<Access>{w(Block::WorkTx, WORK_TX_CTRL_REG, 2),
                                                         w(Block::WorkTx, WORK_TX_CTRL_REG, 4)}));
        EXPECT_EQ(clock->sleeps(), (std::vector<FakeHwClock::Duration>{1ms}));
        EXPECT_TRUE(capture.contains("Flushed stale work from WORK_TX_FIFO"));
    }
    engine->clear_log();
    clock->clear_sleeps();
    {
        CaptureSubscriber capture;
        chain(FpgaChainLayout::Am2Uio16).reset_ip_core();
        EXPECT_TRUE(engine->writes().empty());
        EXPECT_TRUE(
            capture.contains("reset_ip_core ignored on am2: S9 ENABLE-bit BREAK semantics are not valid for S19j"));
    }
    engine->poke(Block::Common, CTRL_REG, 0x1C);
    chain(FpgaChainLayout::Am1S9).reset_ip_core();
    EXPECT_EQ(engine->writes(),
              (std::vector<Access>{w(Block::Common, CTRL_REG, 0x14), w(Block::Common, CTRL_REG, 0x1C)}));
    EXPECT_EQ(clock->sleeps(), (std::vector<FakeHwClock::Duration>{1ms, 1ms}));
}

TEST(FpgaChainWords, CommandPacking) {
    // Read of PLL0 (register 0x08) on chip 0x04: bytes 42 05 04 08.
    EXPECT_EQ(command_word(0x42, 0x05, 0x04, 0x08), 0x08040542u);
    EXPECT_EQ(command_word(0x51, 0x09, 0x00, 0x18), 0x18000951u);
    EXPECT_EQ(value_word(0x00901002), 0x02109000u);
    EXPECT_EQ(value_word(value_word(0xDEADBEEF)), 0xDEADBEEFu);
    EXPECT_EQ(ctrl_offset(FpgaChainLayout::Am1S9), 0x08u);
    EXPECT_EQ(ctrl_offset(FpgaChainLayout::Am2Uio16), 0x00u);
}

// A chip that answers register reads with a fixed value.
struct EchoChip final : brovand_hal::sim::CommandResponder {
    std::vector<std::array<std::uint32_t, 2>> on_command(const brovand_hal::sim::ChipCommand& c) override {
        if (c.length != 5) return {};
        return {{value_word(0x13620000u | c.reg), 0x00000090u}};
    }
};

TEST_F(SimFpgaChain, EngineDecodesCommandsAndQueuesReplies) {
    engine->set_responder(std::make_shared<EchoChip>());
    const FpgaChain c = chain(FpgaChainLayout::Am2Uio16);
    c.cmd_rx().write32(CMD_TX_FIFO, command_word(0x51, 9, 0, 0x18));
    c.cmd_rx().write32(CMD_TX_FIFO, value_word(0x00C10000));
    EXPECT_NE(c.cmd_rx().read32(CMD_STAT_REG) & STAT_RX_EMPTY, 0u);
    c.cmd_rx().write32(CMD_TX_FIFO, command_word(0x42, 5, 2, 0x00));
    ASSERT_EQ(c.cmd_rx().read32(CMD_STAT_REG) & STAT_RX_EMPTY, 0u);
    EXPECT_EQ(value_word(c.cmd_rx().read32(CMD_RX_FIFO)), 0x13620000u);
    EXPECT_EQ(c.cmd_rx().read32(CMD_RX_FIFO), 0x90u);
    EXPECT_NE(c.cmd_rx().read32(CMD_STAT_REG) & STAT_RX_EMPTY, 0u);
    using brovand_hal::sim::ChipCommand;
    EXPECT_EQ(engine->commands(), (std::vector<ChipCommand>{{0x51, 9, 0, 0x18, 0x00C10000}, {0x42, 5, 2, 0, {}}}));

    for (std::uint32_t i = 0; i < 68; ++i) c.work_tx().write32(WORK_TX_FIFO, i);
    EXPECT_EQ(engine->work_words().size(), 68u);
    EXPECT_EQ(engine->work_words()[67], 67u);
}

// ---- /dev/mem -------------------------------------------------------------------

struct SimDevmem : ::testing::Test {
    std::shared_ptr<FakeHwClock> clock = std::make_shared<FakeHwClock>();
    std::shared_ptr<FakePhysMem> mem = std::make_shared<FakePhysMem>();
    std::array<std::shared_ptr<FpgaChainEngine>, 3> engines{FpgaChainEngine::create(), FpgaChainEngine::create(),
                                                            FpgaChainEngine::create()};
    HwEnv env;

    SimDevmem() {
        for (std::size_t i = 0; i < engines.size(); ++i) engines[i]->place_devmem(*mem, DEVMEM_CHAIN_BASES[i]);
        env.clock = clock;
        env.mem = mem;
    }
};

using SimFpgaDevmem = SimDevmem;

TEST_F(SimFpgaDevmem, OpenMapsFourPagesAndReportsTheEngine) {
    engines[1]->poke(Block::Common, AM2_CTRL, 0x00901002);
    engines[1]->poke(Block::Common, BUILD_ID, 0x63848B7B);
    CaptureSubscriber capture;
    auto chain = DevmemFpgaChain::open(env, 1, 0x43C10000);
    ASSERT_TRUE(chain) << chain.error().to_string();
    EXPECT_EQ(chain->layout(), FpgaChainLayout::Am2Uio16);
    EXPECT_EQ(mem->mapped(), (std::vector<std::uint64_t>{0x43C10000, 0x43C11000, 0x43C12000, 0x43C13000}));
    const auto marked = capture.with_message(
        "Marked FPGA chain as am2 (CTRL at common+0x00, BUILD at common+0x04, inline WORK_TIME)");
    ASSERT_EQ(marked.size(), 1u);
    EXPECT_EQ(marked[0].field("ctrl"), "0x00901002");
    EXPECT_EQ(marked[0].field("build"), "0x63848B7B");
    EXPECT_TRUE(capture.contains("FPGA chain opened (devmem)"));
    EXPECT_EQ(capture.with_message("Opening FPGA chain via /dev/mem")[0].field("phys_base"), "0x43C10000");

    // The pages are the engine's: a nonce queued there is flushed here.
    engines[1]->push_nonce(1, 2);
    EXPECT_EQ(chain->flush_rx_fifo(), 1u);
}

TEST_F(SimFpgaDevmem, OpenFailures) {
    {
        mem->fail_map(0x43C02000, ENOMEM);
        auto chain = DevmemFpgaChain::open(env, 0, 0x43C00000);
        ASSERT_FALSE(chain);
        EXPECT_EQ(chain.error().kind(), HalError::Kind::Other);
        EXPECT_EQ(chain.error().to_string(), "mmap failed at 0x43C02000: Cannot allocate memory (os error 12)");
        // The pages mapped before the failure are released.
        EXPECT_EQ(mem->live_mappings(), 0);
    }
    mem->fail_open(EACCES);
    auto chain = DevmemFpgaChain::open(env, 0, 0x43C00000);
    ASSERT_FALSE(chain);
    EXPECT_EQ(chain.error().kind(), HalError::Kind::Io);
    EXPECT_EQ(chain.error().to_string(), "I/O error: Permission denied (os error 13)");
}

TEST_F(SimFpgaDevmem, WriteRegRefusesBadBlockOrOffset) {
    auto chain = DevmemFpgaChain::open(env, 2, 0x43C20000);
    ASSERT_TRUE(chain);
    struct Case {
        std::uint8_t block;
        std::uint32_t offset;
        bool written;
    };
    const Case cases[] = {{3, 0x10, true}, {0, 0xFFC, true}, {4, 0x10, false}, {0, 0x1000, false},
                          {1, 0x02, false}, {0, 0xFFFFFFFC, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.block) << " " << c.offset);
        engines[2]->clear_log();
        CaptureSubscriber capture;
        chain->write_reg(c.block, c.offset, 0x55);
        EXPECT_EQ(engines[2]->writes().size(), c.written ? 1u : 0u);
        EXPECT_EQ(capture.contains("DevmemFpgaChain write_reg refused: block/offset out of bounds (skipping write)"),
                  !c.written);
    }
}

TEST_F(SimFpgaDevmem, TransportGuardAndWorkTimeOnTheDevmemForm) {
    auto opened = DevmemFpgaChain::open(env, 0, 0x43C00000);
    ASSERT_TRUE(opened);
    const FpgaChainTransport transport(std::move(*opened));
    engines[0]->clear_log();
    CaptureSubscriber capture;
    transport.write_ctrl(0);
    EXPECT_TRUE(engines[0]->writes().empty());
    EXPECT_TRUE(capture.contains(GUARD_DEVMEM_TEXT));
    transport.write_ctrl(0x00901002);
    EXPECT_EQ(transport.read_ctrl(), 0x00901002u);

    engines[0]->clear_log();
    {
        EnvOverride off = EnvOverride::unset(std::string(WORK_TIME_MMIO_ENV));
        transport.set_work_time(5);
        EXPECT_TRUE(engines[0]->writes().empty());
    }
    EnvOverride on(std::string(WORK_TIME_MMIO_ENV), "ON");
    transport.set_work_time(5);
    const std::vector<Access> expected = {w(Block::Common, WORK_TIME, 5)};
    EXPECT_EQ(engines[0]->writes(), expected);
}

TEST_F(SimFpgaDevmem, FlushAllWorkFifosAndTheFenceSwitch) {
    struct Case {
        std::optional<std::string> env;
        bool fence;
    };
    const Case cases[] = {{std::nullopt, false}, {"1", true},   {"on", true},   {"yes", true}, {"true", true},
                          {"TRUE", true},         {"YES", false}, {"ON", false}, {"True", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env.value_or("<unset>"));
        for (auto& e : engines) e->clear_log();
        clock->clear_sleeps();
        EnvOverride env_switch = c.env ? EnvOverride(std::string(TX_FLUSH_FENCE_ONLY_ENV), *c.env)
                                       : EnvOverride::unset(std::string(TX_FLUSH_FENCE_ONLY_ENV));
        flush_tx_fifos_devmem(env);
        for (auto& e : engines) {
            EXPECT_EQ(e->writes(), (std::vector<Access>{w(Block::WorkTx, WORK_TX_CTRL_REG, 2),
                                                        w(Block::WorkTx, WORK_TX_CTRL_REG, 4)}));
        }
        const std::vector<FakeHwClock::Duration> pauses =
            c.fence ? std::vector<FakeHwClock::Duration>{} : std::vector<FakeHwClock::Duration>{100us, 100us, 100us};
        EXPECT_EQ(clock->sleeps(), pauses);
    }
}

TEST_F(SimFpgaDevmem, FlushAllSkipsAnUnmappableChainAndStopsWithoutDevMem) {
    mem->fail_map(0x43C10000, ENXIO);
    flush_tx_fifos_devmem(env);
    EXPECT_EQ(engines[0]->writes().size(), 2u);
    EXPECT_TRUE(engines[1]->writes().empty());
    EXPECT_EQ(engines[2]->writes().size(), 2u);
    EXPECT_EQ(mem->live_mappings(), 0);

    for (auto& e : engines) e->clear_log();
    mem->fail_open(ENOENT);
    flush_tx_fifos_devmem(env);
    for (auto& e : engines) EXPECT_TRUE(e->writes().empty());
}

// ---- UIO ------------------------------------------------------------------------

using SimFpgaUio = brovand_hal::test::UioRootFixture;

TEST_F(SimFpgaUio, OpenTakesFourConsecutiveDevices) {
    std::vector<UioPage> pages;
    for (std::uint8_t n = 20; n < 24; ++n) pages.emplace_back(root, n, std::nullopt);
    pages[0].write(VERSION, 0x1010002);
    CaptureSubscriber capture;
    auto chain = FpgaChain::open(env, 6, 20);
    ASSERT_TRUE(chain) << chain.error().to_string();
    EXPECT_EQ(chain->layout(), FpgaChainLayout::Am1S9);
    EXPECT_EQ(chain->chain_id(), 6);
    EXPECT_EQ(chain->cmd_rx().name(), "uio21");
    EXPECT_EQ(chain->work_tx().name(), "uio23");
    const auto opened = capture.with_message("FPGA chain opened");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].field("version"), "0x01010002");

    // Words reach the device pages of their blocks.
    chain->work_tx().write32(WORK_TX_FIFO, 0xABCD);
    EXPECT_EQ(pages[3].read(WORK_TX_FIFO), 0xABCDu);
    chain->write_ctrl(0x1C);
    EXPECT_EQ(pages[0].read(CTRL_REG), 0x1Cu);
}

TEST_F(SimFpgaUio, FailedOpenReleasesTheBlocksOpenedBefore) {
    const UioPage a(root, 20, std::nullopt);
    const UioPage b(root, 21, std::nullopt);
    const UioPage d(root, 23, std::nullopt);
    auto chain = FpgaChain::open_am2(env, 0, 20);
    ASSERT_FALSE(chain);
    EXPECT_EQ(chain.error().kind(), HalError::Kind::DeviceOpen);
    EXPECT_EQ(chain.error().text(), "/dev/uio22");
    for (const UioPage* page : {&a, &b, &d}) {
        EXPECT_EQ(page->live_mappings(), 0);
        EXPECT_EQ(page->open_descriptors(), 0);
    }
}

TEST_F(SimFpgaUio, OpenAm2ReportsControlAndBuild) {
    std::vector<UioPage> pages;
    for (std::uint8_t n = 4; n < 8; ++n) pages.emplace_back(root, n, std::nullopt);
    pages[0].write(AM2_CTRL, 0x00901002);
    pages[0].write(BUILD_ID, 0x63848B7B);
    CaptureSubscriber capture;
    auto chain = FpgaChain::open_am2(env, 0, 4);
    ASSERT_TRUE(chain);
    EXPECT_EQ(chain->layout(), FpgaChainLayout::Am2Uio16);
    EXPECT_EQ(chain->read_ctrl(), 0x00901002u);
    const auto ev = capture.with_message("Opened am2 FPGA chain via UIO");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].field("ctrl"), "0x00901002");
    EXPECT_EQ(ev[0].field("build"), "0x63848B7B");
    EXPECT_EQ(ev[0].field("uio_base"), "4");
    // A chain dropped releases its pages.
    chain = std::unexpected(HalError::other("dropped"));
    for (const UioPage& page : pages) EXPECT_EQ(page.live_mappings(), 0);
}

}  // namespace
