#include <brovand_hal/fpga_chain_backend.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/fake_phys_mem.hpp>
#include <brovand_hal/sim/fpga_chain_engine.hpp>
#include <brovand_hal/sim/uio_page.hpp>

#include "fpga_chain_test_support.hpp"

namespace {

using namespace brovand_hal::fpga_chain;
using namespace brovand_hal::fpga_chain_backend;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::TempRoot;
using brovand_hal::HwEnv;
using brovand_hal::sim::FakeHwClock;
using brovand_hal::sim::FakePhysMem;
using brovand_hal::sim::FpgaChainEngine;
using brovand_hal::sim::UioPage;
using Access = FpgaChainEngine::Access;

using brovand_hal::test::w;

struct SimBackendFixture : brovand_hal::test::UioRootFixture {
    void name(std::uint8_t uio, std::string_view text) const {
        root.attribute(fmt::format("/sys/class/uio/uio{}/name", uio), text);
    }
};

using SimFpgaChainBackend = SimBackendFixture;

TEST_F(SimFpgaChainBackend, OpensTheNamedEngineAsAm2) {
    FpgaChainEngine::layout_uio(root, 1, 4);
    // Another engine's blocks elsewhere do not confuse the lookup.
    FpgaChainEngine::layout_uio(root, 2, 0);
    auto backend = FpgaChainBackend::open_am2_uio(env);
    ASSERT_TRUE(backend) << backend.error().to_string();
    const FpgaChain* chain = backend->transport().uio();
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->layout(), FpgaChainLayout::Am2Uio16);
    EXPECT_EQ(chain->chain_id(), 0);
    EXPECT_EQ(chain->common().name(), "chain1-common");
    EXPECT_EQ(chain->work_tx().name(), "chain1-work-tx");
    EXPECT_EQ(backend->chain_id(), 0);
    EXPECT_EQ(backend->setting(), 7u);
    EXPECT_EQ(backend->counter(), 0u);
    EXPECT_EQ(backend->flag(), 0);
    EXPECT_TRUE(backend->rx_buffer().empty());
    EXPECT_GE(backend->rx_buffer().capacity(), 256u);
}

TEST_F(SimFpgaChainBackend, LookupAndContiguityFailures) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint8_t, std::string_view>> devices;
        std::string message;
    };
    const Case cases[] = {
        {"not contiguous",
         {{4, "chain1-common"}, {5, "chain1-cmd-rx"}, {8, "chain1-work-rx"}, {7, "chain1-work-tx"}},
         "chain1 UIO devices not contiguous: common=uio4 cmd-rx=uio5 work-rx=uio8 work-tx=uio7 — FpgaChain::open "
         "requires 4 consecutive UIO numbers"},
        {"no common block",
         {{5, "chain1-cmd-rx"}, {6, "chain1-work-rx"}, {7, "chain1-work-tx"}},
         "UIO device named 'chain1-common' not found under /sys/class/uio (BraiinsOS bitstream required — see "
         "Wave-26 plan §3)"},
        {"no work-tx block",
         {{4, "chain1-common"}, {5, "chain1-cmd-rx"}, {6, "chain1-work-rx"}},
         "UIO device named 'chain1-work-tx' not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot fresh;
        env.root = fresh.root();
        for (const auto& [uio, text] : c.devices) {
            fresh.attribute(fmt::format("/sys/class/uio/uio{}/name", uio), text);
            fresh.write(fmt::format("/dev/uio{}", uio), std::string(4096, '\0'));
        }
        auto backend = FpgaChainBackend::open_am2_uio(env);
        ASSERT_FALSE(backend);
        EXPECT_EQ(backend.error().to_string(), c.message);
    }
}

TEST_F(SimFpgaChainBackend, ExistingButUnopenableDeviceFailsWithItsError) {
    for (std::uint8_t n = 4; n < 8; ++n) {
        name(n, fmt::format("chain1{}", std::array{"-common", "-cmd-rx", "-work-rx", "-work-tx"}[n - 4]));
    }
    root.write("/dev/uio4", std::string(4096, '\0'));
    auto backend = FpgaChainBackend::open_am2_uio(env);
    ASSERT_FALSE(backend);
    EXPECT_EQ(backend.error().kind(), brovand_hal::HalError::Kind::DeviceOpen);
    EXPECT_EQ(backend.error().text(), "/dev/uio5");
}

// Initialisation, seen write by write on the engine model.
struct SimInitFixture : ::testing::Test {
    std::shared_ptr<FakeHwClock> clock = std::make_shared<FakeHwClock>();
    std::shared_ptr<FpgaChainEngine> engine = FpgaChainEngine::create();

    FpgaChainBackend uio_backend() {
        return FpgaChainBackend(
            FpgaChainTransport(FpgaChain::from_blocks(engine->blocks(), FpgaChainLayout::Am2Uio16, 0, clock)));
    }
};

using SimFpgaBm1362Init = SimInitFixture;

TEST_F(SimFpgaBm1362Init, WritesControlBaudAndResetsFifos) {
    struct Case {
        const char* name;
        std::uint32_t ctrl;
        std::uint32_t build;
        bool ctrl_written;
    };
    const Case cases[] = {
        {"cold engine, baseline build", 0, 0x63848B7B, true},
        {"already at BM1362_DEFAULT", 0x00901002, 0x63848B7B, false},
        {"foreign build is only reported", 0x00000002, 0x12345678, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine = FpgaChainEngine::create();
        engine->poke(Block::Common, AM2_CTRL, c.ctrl);
        engine->poke(Block::Common, BUILD_ID, c.build);
        clock->clear_sleeps();
        CaptureSubscriber capture;
        EXPECT_TRUE(uio_backend().initialize_chain_for_bm1362());

        std::vector<Access> expected;
        if (c.ctrl_written) expected.push_back(w(Block::Common, AM2_CTRL, 0x00901002));
        const std::vector<Access> tail = {
            w(Block::Common, BAUD_REG, 0x6C),          w(Block::CmdRx, CMD_CTRL_REG, 3),
            w(Block::CmdRx, CMD_CTRL_REG, 4),          w(Block::WorkRx, WORK_RX_CTRL_REG, 1),
            w(Block::WorkRx, WORK_RX_CTRL_REG, 4),     w(Block::WorkTx, WORK_TX_IRQ_THR, 0x738),
            w(Block::WorkTx, WORK_TX_CTRL_REG, 2),     w(Block::WorkTx, WORK_TX_CTRL_REG, 4),
        };
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(engine->writes(), expected);
        EXPECT_EQ(clock->sleeps().size(), 3u);

        const auto writing = capture.with_message("Writing CTRL to BM1362_DEFAULT (am2 layout)");
        ASSERT_EQ(writing.size(), c.ctrl_written ? 1u : 0u);
        if (c.ctrl_written) {
            EXPECT_EQ(writing[0].field("pre_ctrl"), fmt::format("0x{:08X}", c.ctrl));
            EXPECT_EQ(writing[0].field("target"), "0x00901002");
        }
        const auto mismatch =
            capture.with_message("FPGA BUILD_ID mismatch — bitstream may differ from the .25 baseline");
        ASSERT_EQ(mismatch.size(), c.build == 0x63848B7B ? 0u : 1u);
        if (!mismatch.empty()) {
            EXPECT_EQ(mismatch[0].field("build"), "0x12345678");
            EXPECT_EQ(mismatch[0].field("expected"), "0x63848B7B");
        }
    }
}

TEST_F(SimFpgaBm1362Init, DevmemFormLeavesTheFifos) {
    auto mem = std::make_shared<FakePhysMem>();
    engine->place_devmem(*mem, 0x43C00000);
    HwEnv env;
    env.clock = clock;
    env.mem = mem;
    auto chain = DevmemFpgaChain::open(env, 0, 0x43C00000);
    ASSERT_TRUE(chain);
    const FpgaChainBackend backend{FpgaChainTransport(std::move(*chain))};
    CaptureSubscriber capture;
    EXPECT_TRUE(backend.initialize_chain_for_bm1362());
    EXPECT_EQ(engine->writes(),
              (std::vector<Access>{w(Block::Common, AM2_CTRL, 0x00901002), w(Block::Common, BAUD_REG, 0x6C)}));
    EXPECT_TRUE(capture.contains(
        "FIFO reset not implemented for devmem transport in Phase 2 — UIO transport is the canonical path"));
}

TEST(SimFpgaBm1362InitUio, OnDevicePages) {
    TempRoot root;
    const std::vector<UioPage> pages = FpgaChainEngine::layout_uio(root, 1, 10);
    pages[0].write(BUILD_ID, 0x63848B7B);
    HwEnv env;
    env.root = root.root();
    env.clock = std::make_shared<FakeHwClock>();
    auto backend = FpgaChainBackend::open_am2_uio(env);
    ASSERT_TRUE(backend);
    EXPECT_TRUE(backend->initialize_chain_for_bm1362());
    EXPECT_EQ(pages[0].read(AM2_CTRL), 0x00901002u);
    EXPECT_EQ(pages[0].read(BAUD_REG), 0x6Cu);
    EXPECT_EQ(pages[1].read(CMD_CTRL_REG), FIFO_IRQ_EN);
    EXPECT_EQ(pages[2].read(WORK_RX_CTRL_REG), FIFO_IRQ_EN);
    EXPECT_EQ(pages[3].read(WORK_TX_CTRL_REG), FIFO_IRQ_EN);
    EXPECT_EQ(pages[3].read(WORK_TX_IRQ_THR), 0x738u);
}

}  // namespace
