#include <brovand/modes/s19j_hybrid/control.hpp>
#include <brovand/modes/s19j_hybrid/fpga_diag.hpp>
#include <brovand/modes/s19j_hybrid/glitch.hpp>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/fake_command_runner.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/fake_phys_mem.hpp>
#include <brovand_hal/sim/fpga_chain_engine.hpp>
#include <brovand_hal/sim/uio_page.hpp>

namespace brovand::s19j_hybrid_mining {
namespace {

namespace fc = brovand_hal::fpga_chain;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using brovand_hal::sim::FpgaChainEngine;
using Access = FpgaChainEngine::Access;

// One chain engine reached through register blocks (the UIO form) or
// through /dev/mem pages.
struct EngineBench {
    brovand_common::sim::TempRoot temp;
    std::shared_ptr<brovand_hal::sim::FakeHwClock> clock = std::make_shared<brovand_hal::sim::FakeHwClock>();
    std::shared_ptr<FpgaChainEngine> engine = FpgaChainEngine::create();
    std::shared_ptr<brovand_hal::sim::FakePhysMem> mem = std::make_shared<brovand_hal::sim::FakePhysMem>();
    brovand_hal::HwEnv env;
    EngineBench() {
        env.root = temp.root();
        env.clock = clock;
        env.mem = mem;
    }
    HybridFpgaChain uio(fc::FpgaChainLayout layout) const {
        return HybridFpgaChain(fc::FpgaChain::from_blocks(engine->blocks(), layout, 4, clock));
    }
    HybridFpgaChain devmem() {
        engine->place_devmem(*mem, 0x43C00000);
        auto opened = fc::DevmemFpgaChain::open(env, 4, 0x43C00000);
        EXPECT_TRUE(opened.has_value());
        return HybridFpgaChain(std::move(*opened));
    }
};

TEST(HybridFpgaDiag, ControlRegisterByLayoutAndTheIpEnableRule) {
    EngineBench b;
    b.engine->poke(fc::Block::Common, 0x00, 0x00901002);
    b.engine->poke(fc::Block::Common, 0x08, 0x00000005);
    EXPECT_EQ(read_fpga_chain_ctrl(b.uio(fc::FpgaChainLayout::Am2Uio16)), 0x00901002U);
    EXPECT_EQ(read_fpga_chain_ctrl(b.uio(fc::FpgaChainLayout::Am1S9)), 0x00000005U);

    const HybridFpgaChain chain = b.devmem();
    b.engine->clear_log();
    CaptureSubscriber logs;
    write_fpga_chain_ctrl(chain, 0x00000000);
    EXPECT_TRUE(b.engine->writes().empty());
    EXPECT_EQ(logs.events().size(), 1U);
    EXPECT_EQ(logs.events()[0].field("value"), "0x00000000");
    write_fpga_chain_ctrl(chain, 0x00901003);
    EXPECT_EQ(b.engine->writes(), (std::vector<Access>{{true, fc::Block::Common, 0x00, 0x00901003}}));

    // The am2 engine takes the work time inline: only logged.
    b.engine->clear_log();
    const EnvOverride mmio = EnvOverride::unset("BROVA_AM2_WRITE_WORK_TIME_MMIO");
    CaptureSubscriber work_time;
    set_fpga_chain_work_time(chain, hybrid_work_time(400));
    EXPECT_TRUE(b.engine->writes().empty());
    EXPECT_TRUE(work_time.contains("set_work_time is a no-op on am2 (WORK_TIME is inline in work frame) — ignoring write"));
    EXPECT_GT(hybrid_work_time(400), hybrid_work_time(525));
    EXPECT_EQ(hybrid_work_time(525), 179755U);  // 1.797 ms in 10 ns ticks
    EXPECT_EQ(hybrid_work_time(1e12), 1U);
}

TEST(HybridFpgaDiag, SnapshotAndIdleWorkTransmitMode) {
    EngineBench b;
    const HybridFpgaChain chain = b.uio(fc::FpgaChainLayout::Am2Uio16);
    b.engine->set_work_tx_full(true);
    CaptureSubscriber logs;
    dump_work_tx_registers(chain, "first_dispatch_pre");
    const auto snap = logs.with_message("am2_dispatch_snapshot");
    ASSERT_EQ(snap.size(), 1U);
    EXPECT_EQ(snap[0].field("phase"), "first_dispatch_pre");
    EXPECT_EQ(snap[0].field("tx_full"), "true");
    EXPECT_EQ(snap[0].field("rx_empty"), "true");  // no nonce queued
    EXPECT_EQ(b.engine->reads_of(fc::Block::Common, 0x0C), 0U);

    {
        const EnvOverride off = EnvOverride::unset("BROVA_AM2_WORK_TX_BOSMODE");
        b.engine->clear_log();
        CaptureSubscriber quiet;
        configure_work_tx_mode(chain, "post_fifo_reset");
        EXPECT_TRUE(b.engine->log().empty());
        EXPECT_TRUE(quiet.events().empty());
    }
    const EnvOverride on("BROVA_AM2_WORK_TX_BOSMODE", "1");
    b.engine->clear_log();
    CaptureSubscriber bos;
    configure_work_tx_mode(chain, "post_fifo_reset");
    EXPECT_EQ(b.engine->writes(), (std::vector<Access>{{true, fc::Block::WorkTx, fc::WORK_TX_IRQ_THR, 0},
                                                       {true, fc::Block::WorkTx, fc::WORK_TX_CTRL_REG, 0}}));
    EXPECT_TRUE(bos.contains("BROVA_AM2_WORK_TX_BOSMODE=1 - using bosminer-observed idle WORK_TX control values"));
}

TEST(HybridControl, BoardControlUioByTrimmedName) {
    brovand_common::sim::TempRoot temp;
    const brovand_hal::sim::UioPage extra(temp, 1, "board-control-extra");
    const brovand_hal::sim::UioPage far(temp, 9, "board-control");
    const brovand_hal::sim::UioPage padded(temp, 3, "  board_control\n");
    temp.write("/sys/class/uio/uio300/name", "board-control\n");
    CaptureSubscriber logs;
    EXPECT_EQ(discover_board_control_uio(temp.root()), 3);
    EXPECT_TRUE(logs.contains("board-control UIO discovered by name (not the uio17 default)"));

    brovand_common::sim::TempRoot none;
    CaptureSubscriber fallback;
    EXPECT_EQ(discover_board_control_uio(none.root()), 17);
    EXPECT_TRUE(fallback.contains("no board-control UIO matched by name; using uio17 fallback"));
}

TEST(HybridControl, XiicBindMakesTheNodeOnlyWhenItIsMissing) {
    brovand_common::sim::TempRoot temp;
    brovand_hal::HwEnv env;
    env.root = temp.root();
    auto clock = std::make_shared<brovand_hal::sim::FakeHwClock>();
    env.clock = clock;
    brovand_common::sim::FakeCommandRunner runner;
    temp.write("/dev/i2c-0", "");
    ASSERT_TRUE(bind_xiic_i2c(env, runner).has_value());
    EXPECT_TRUE(runner.calls().empty());
    EXPECT_TRUE(clock->sleeps().empty());

    brovand_common::sim::TempRoot bare;
    env.root = bare.root();
    bare.write("/sys/bus/platform/drivers/xiic-i2c/bind", "");
    // The node appears only through mknod, on the rooted path.
    runner.on_run([&](const brovand_common::process::Command& c) {
        if (c.program == "mknod" && !c.args.empty() && c.args[0] == bare.path("/dev/i2c-0").string()) {
            bare.write("/dev/i2c-0", "");
        }
    });
    CaptureSubscriber logs;
    ASSERT_TRUE(bind_xiic_i2c(env, runner).has_value());
    EXPECT_EQ(brovand_common::fs::read_to_string(bare.root(), "/sys/bus/platform/drivers/xiic-i2c/bind").value_or(""),
              "41600000.i2c");
    ASSERT_EQ(runner.calls().size(), 1U);
    EXPECT_EQ(runner.calls()[0].args, (std::vector<std::string>{bare.path("/dev/i2c-0").string(), "c", "89", "0"}));
    EXPECT_TRUE(logs.contains("xiic-i2c kernel driver bound + /dev/i2c-0 ready"));

    brovand_common::sim::TempRoot dead;
    env.root = dead.root();
    const auto failed = bind_xiic_i2c(env, runner);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "Failed to bring up /dev/i2c-0 after xiic-i2c bind + mknod");
}

TEST(HybridControl, UartReturnRelayIsReadBack) {
    brovand_common::sim::TempRoot temp;
    temp.write("/etc/brovaos/platform", "zynq-bm3-am2\n");
    temp.write("/etc/brovaos/board_target", "am2-s19j-xil-25\n");
    auto mem = std::make_shared<brovand_hal::sim::FakePhysMem>();
    auto gpio = std::make_shared<brovand_hal::sim::MemoryRegisters>();
    gpio->poke(0x0, 0x10);
    gpio->poke(0x4, 0xFF);
    mem->place(0x41220000, 4096, gpio);
    brovand_hal::HwEnv env;
    env.root = temp.root();
    env.mem = mem;
    const EnvOverride trust = EnvOverride::unset("BROVA_AM2_TRUST_RAIL_FALLBACK");
    {
        const EnvOverride off = EnvOverride::unset("BROVA_AM2_FPGA_UART_RELAY_COLD");
        ASSERT_TRUE(enable_fpga_uart_return_relay(env, "pre-enum (init_asic_chain)").has_value());
        EXPECT_EQ(gpio->peek(0x0), 0x10U);
    }
    const EnvOverride on("BROVA_AM2_FPGA_UART_RELAY_COLD", "1");
    {
        const EnvOverride lab("BROVA_AM2_TRUST_RAIL_FALLBACK", "1");
        ASSERT_TRUE(enable_fpga_uart_return_relay(env, "pre-enum (init_asic_chain)").has_value());
        EXPECT_EQ(gpio->peek(0x4), 0xFFU);
    }
    CaptureSubscriber logs;
    ASSERT_TRUE(enable_fpga_uart_return_relay(env, "pre-enum (init_asic_chain)").has_value());
    EXPECT_EQ(gpio->peek(0x0), 0x13U);
    EXPECT_EQ(gpio->peek(0x4), 0xFCU);
    ASSERT_EQ(logs.events().size(), 1U);
    EXPECT_EQ(logs.events()[0].field("relay_confirmed"), "true");

    // A direction register that does not take the write.
    gpio->poke(0x4, 0xFF);
    gpio->on_write(0x4, [](std::uint32_t) { return false; });
    const auto stuck = enable_fpga_uart_return_relay(env, "pre-rail-probe (post-ENABLE)");
    ASSERT_FALSE(stuck.has_value());
    EXPECT_EQ(stuck.error().message(),
              "RE-018 relay: FPGA UART return-relay readback not confirmed at pre-rail-probe (post-ENABLE)");
}

TEST(HybridGlitch, WindowDumpAndTimelineWithAndWithoutTheMonitor) {
    EngineBench b;
    const HybridFpgaChain chain = b.uio(fc::FpgaChainLayout::Am2Uio16);
    {
        CaptureSubscriber logs;
        dump_glitch_window(b.env, "glitch_mirror_pre");
        EXPECT_EQ(logs.events().size(), 1U);
        EXPECT_TRUE(logs.contains(
            "am2_glitch_window_unavailable (Braiins-am2 glitch monitor not present — stock hw)"));
        CaptureSubscriber timeline;
        sample_glitch_monitor(b.env, chain, "chain4_dispatch_timeline_job1");
        const auto samples = timeline.with_message("am2_dispatch_timeline");
        ASSERT_EQ(samples.size(), 1U);
        EXPECT_EQ(samples[0].field("relay_34"), "n/a");
        const auto end = timeline.with_message("am2_dispatch_timeline_end");
        ASSERT_EQ(end.size(), 1U);
        EXPECT_EQ(end[0].field("samples_logged"), "1");
        EXPECT_EQ(b.clock->slept(), std::chrono::milliseconds(300));
    }
    const brovand_hal::sim::UioPage monitor(b.temp, 20, "miner-glitch-monitor");
    monitor.write(0x28, 0xABCD0001);
    EXPECT_EQ(find_glitch_monitor_uio(b.temp.root()), 20);
    CaptureSubscriber logs;
    dump_glitch_window(b.env, "first_dispatch_pre");
    const auto words = logs.with_message("am2_glitch_window");
    ASSERT_EQ(words.size(), 16U);
    EXPECT_EQ(words[10].field("offset"), "0x28");
    EXPECT_EQ(words[10].field("value"), "0xABCD0001");

    // A register that changes between every two points: all twelve logged.
    std::uint32_t last = 0;
    b.clock->on_sleep([&](auto) { b.engine->poke(fc::Block::WorkTx, fc::WORK_TX_LAST_ID, ++last); });
    CaptureSubscriber busy;
    sample_glitch_monitor(b.env, chain, "chain4_dispatch_timeline_job2");
    const auto all = busy.with_message("am2_dispatch_timeline");
    ASSERT_EQ(all.size(), 12U);
    EXPECT_EQ(all[11].field("sample_idx"), "11");
    EXPECT_EQ(all[11].field("elapsed_us"), "300000");
    EXPECT_EQ(all[0].field("glitch_28"), "0xABCD0001");
    b.clock->on_sleep({});
}

}  // namespace
}  // namespace brovand::s19j_hybrid_mining
