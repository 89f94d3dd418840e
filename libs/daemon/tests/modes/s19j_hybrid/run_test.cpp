// The hybrid run whole, in-process, on simulated am2 units: bus 0 with the
// APW12 supply and a dsPIC33 behind the I2C service, PWR_CONTROL on 907, the
// FPGA chain engine at 0x43C00000 and the Zynq die sensor, on virtual clocks.
// What every way out leaves behind: PWR_CONTROL off, no heartbeat, and the
// right result for main.
#include <brovand/modes/s19j_hybrid/run.hpp>

#include <gtest/gtest.h>

#include <brovand_asic/sim/sim_dspic33.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_hal/fpga_chain.hpp>
#include <brovand_hal/sim/apw_models.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/fake_phys_mem.hpp>
#include <brovand_hal/sim/fake_sysfs.hpp>
#include <brovand_hal/sim/fan_blocks.hpp>
#include <brovand_hal/sim/fpga_chain_engine.hpp>
#include <brovand_hal/sim/i2c_models.hpp>
#include <brovand_hal/sim/i2c_sim.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace brovand::s19j_hybrid_mining {
namespace {

namespace fc = brovand_hal::fpga_chain;
using brovand_common::Status;
using brovand_common::runtime::Task;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using brovand_common::sync::CancellationToken;
using namespace std::chrono_literals;

bool any_message_starts(const CaptureSubscriber& logs, std::string_view prefix_after_t) {
    for (const auto& e : logs.events()) {
        if (e.message.find(prefix_after_t) != std::string::npos) return true;
    }
    return false;
}

struct UnitRig {
    boost::asio::io_context io;
    std::shared_ptr<brovand_common::sim::TestClock> clock = std::make_shared<brovand_common::sim::TestClock>(io);
    brovand_common::sim::TempRoot tmp;
    std::shared_ptr<brovand_hal::sim::FakeHwClock> hw = std::make_shared<brovand_hal::sim::FakeHwClock>();
    std::shared_ptr<brovand_hal::sim::FakeSysfs> sysfs = brovand_hal::sim::FakeSysfs::create(tmp);
    std::shared_ptr<brovand_hal::sim::SimI2cBus> bus0 = std::make_shared<brovand_hal::sim::SimI2cBus>(hw);
    std::shared_ptr<brovand_hal::sim::SimI2cAdapter> adapter = std::make_shared<brovand_hal::sim::SimI2cAdapter>(hw);
    std::shared_ptr<brovand_hal::sim::FakePhysMem> mem = std::make_shared<brovand_hal::sim::FakePhysMem>();
    std::shared_ptr<brovand_hal::sim::FpgaChainEngine> engine = brovand_hal::sim::FpgaChainEngine::create();
    std::shared_ptr<brovand_hal::sim::Apw12Model> supply = std::make_shared<brovand_hal::sim::Apw12Model>(hw);
    std::shared_ptr<brovand_asic::sim::SimDspic33> dspic = std::make_shared<brovand_asic::sim::SimDspic33>(hw, 0x89);
    EnvOverride high{"BROVA_AM2_PWR_CONTROL_ACTIVE_HIGH", "1"};
    EnvOverride low = EnvOverride::unset("BROVA_AM2_PWR_CONTROL_ACTIVE_LOW");
    EnvOverride prefer = EnvOverride::unset("BROVA_PREFER_KERNEL_UART");
    EnvOverride serial = EnvOverride::unset("BROVA_AM2_SERIAL_WORK_DISPATCH");
    EnvOverride skip_thermal = EnvOverride::unset("BROVA_AM2_SKIP_THERMAL_SUPERVISOR");
    brovand::config::BrovandConfig config;

    explicit UnitRig(bool pwr_on_at_start = false) {
        adapter->add_bus(0, bus0);
        bus0->attach(0x10, supply);
        bus0->attach(0x20, dspic);
        bus0->attach(0x50, std::make_shared<brovand_hal::sim::AckStub>());
        sysfs->add_gpio(907, pwr_on_at_start ? "1" : "0", pwr_on_at_start ? "out" : "in");
        tmp.write("/dev/i2c-0", "");
        engine->place_devmem(*mem, 0x43C00000);
        die(40.0);
        config.pool.url = "stratum+tcp://127.0.0.1:9";
        config.pool.worker = "unit.test";
        config.donation.enabled = false;
        config.watchdog.enabled = false;
        config.mining.serial_device = "/dev/ttyS1";
        config.thermal.dangerous_temp_c = 85.0F;
        config.psu.pwr_control_gpio = "gpio:907";
    }
    void die(double celsius) const {
        const std::string dir = "/sys/bus/iio/devices/iio:device0/";
        tmp.write(dir + "in_temp0_raw", fmt::format("{}\n", celsius * 1000.0));
        tmp.write(dir + "in_temp0_offset", "0\n");
        tmp.write(dir + "in_temp0_scale", "1\n");
    }
    HybridLaunch launch(CancellationToken token) {
        HybridLaunch l;
        l.config = config;
        l.cancel = std::move(token);
        l.hw.root = sysfs->root();
        l.hw.clock = hw;
        l.hw.i2c = adapter;
        l.hw.mem = mem;
        l.clock = clock;
        return l;
    }
    [[nodiscard]] std::string pwr_control() const { return sysfs->gpio_attr(907, "value"); }
    [[nodiscard]] std::size_t supply_heartbeats() const {
        std::size_t n = 0;
        for (const auto& f : supply->frames()) n += f.cmd == 0x84;
        return n;
    }
};

// Runs the hybrid run and, `after` of virtual time into it, calls `poke`.
Task<Status> drive(UnitRig* rig, CancellationToken token, std::chrono::milliseconds after,
                   std::function<void()> poke) {
    brovand_common::runtime::TaskScope scope(co_await boost::asio::this_coro::executor);
    auto handle = scope.spawn(run(rig->launch(token)));
    if (after.count() > 0) {
        auto pause = rig->clock->sleep(after);
        co_await std::move(pause);
        if (poke) poke();
    }
    auto joining = handle.join();
    auto joined = co_await std::move(joining);
    if (!joined) co_return brovand_common::fail("run panicked");
    co_return std::move(*joined);
}

Status run_rig(UnitRig& rig, CancellationToken token, std::chrono::milliseconds after = 0ms,
               std::function<void()> poke = {}) {
    brovand_common::sim::Budget budget;
    budget.virtual_time = 10min;
    auto ran = brovand_common::sim::run_until(rig.io, *rig.clock, drive(&rig, token, after, std::move(poke)), budget);
    if (!ran || !*ran) return brovand_common::fail("run did not finish");
    return std::move(**ran);
}

// A runtime thermal trip stops the unit hard and must not look like an
// operator stop: the run gives main the supervisor's error, so the API stays
// up in management-only mode with the reason.
TEST(SimHybridRun, PassthroughOverheatTripReturnsTheSupervisorsErrorAfterCuttingPower) {
    UnitRig rig;
    rig.config.mining.passthrough = true;
    rig.engine->poke(fc::Block::Common, fc::AM2_CTRL, 0x00901002);
    CaptureSubscriber logs;
    CancellationToken token;
    const Status ran = run_rig(rig, token, 1s, [&rig] { rig.die(95.0); });
    ASSERT_FALSE(ran.has_value());
    EXPECT_NE(ran.error().display_chain().find("dangerous threshold"), std::string::npos) << ran.error().display_chain();
    EXPECT_TRUE(logs.contains("AM2 runtime thermal supervisor tripped — forcing home hard-stop"));
    EXPECT_TRUE(logs.contains("=== SHUTDOWN COMPLETE ==="));
    EXPECT_EQ(rig.pwr_control(), "0");
    // Passthrough: the inherited CTRL stays, no dsPIC or PSU byte was sent.
    EXPECT_TRUE(logs.contains("Passthrough: preserving inherited CTRL as-is"));
    EXPECT_TRUE(rig.supply->frames().empty());
}

TEST(SimHybridRun, PassthroughOperatorStopEndsInSuccessWithTheUnitUntouched) {
    UnitRig rig;
    rig.config.mining.passthrough = true;
    rig.engine->poke(fc::Block::Common, fc::AM2_CTRL, 0x00901002);
    CaptureSubscriber logs;
    CancellationToken token;
    const Status ran = run_rig(rig, token, 12s, [token] { token.cancel(); });
    ASSERT_TRUE(ran.has_value()) << ran.error().display_chain();
    EXPECT_TRUE(logs.contains("Shutdown requested"));
    EXPECT_TRUE(logs.contains("PASSTHROUGH MODE — skipping Phase 0 PSU bring-up (bosminer owns PSU)"));
    EXPECT_TRUE(logs.contains("=== S19J PRO HYBRID MINING (Serial init + FPGA work, APW121215a PSU) ==="));
    EXPECT_EQ(rig.sysfs->gpio_attr(907, "direction"), "in");
    EXPECT_TRUE(rig.supply->frames().empty());
    EXPECT_EQ(rig.engine->peek(fc::Block::Common, fc::AM2_CTRL), 0x00901002U);
}

// SIGTERM while the run waits out the dsPIC boot grace: the stop is served
// there, nothing of the later phases runs, the PSU is torn down and the
// result is main's clean stop.
TEST(SimHybridRun, StopDuringTheDspicGraceEndsTheBringUpThereAndCutsTheRail) {
    UnitRig rig;
    CaptureSubscriber logs;
    CancellationToken token;
    // 5 s after the heartbeat armed, then the 2 s grace: 6 s is inside it.
    const Status ran = run_rig(rig, token, 6s, [token] { token.cancel(); });
    ASSERT_TRUE(ran.has_value()) << ran.error().display_chain();
    EXPECT_TRUE(any_message_starts(logs, "Phase 0p: post-EEPROM dsPIC firmware-boot grace"));
    EXPECT_FALSE(any_message_starts(logs, "Phase 0s: hashboard-SKU energize-gate probes"));
    EXPECT_FALSE(any_message_starts(logs, "Phase 3: PIC cold_boot_init starting"));
    EXPECT_TRUE(logs.contains("PSU watchdog disabled"));
    EXPECT_TRUE(logs.contains("PSU heartbeat thread joined"));
    EXPECT_EQ(rig.pwr_control(), "0");
    EXPECT_FALSE(rig.supply->output_on());
}

// A gate that fails with a ladder that joins nothing (the early fan gate on
// a unit without its fan block) still ends with both heartbeats stopped and
// PWR_CONTROL off, also when the line was on before the run: the PSU
// session is released before the guard's last cut, so its release cannot
// put the line back.
TEST(SimHybridRun, FailedGateWithoutJoinsLeavesNoHeartbeatAndPowerOffEvenIfOnAtStart) {
    UnitRig rig(/*pwr_on_at_start=*/true);
    CaptureSubscriber logs;
    const Status ran = run_rig(rig, CancellationToken{});
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().display_chain(), "AM2 fan-control UIO unavailable before PIC GET_VERSION (early Phase 0b)");
    EXPECT_EQ(rig.pwr_control(), "0");
    const std::size_t beats = rig.supply_heartbeats();
    EXPECT_GT(beats, 0U);
    rig.hw->advance(5s);
    EXPECT_EQ(rig.supply_heartbeats(), beats) << "a heartbeat thread outlived the run";
    // The guard also disabled every dsPIC slot on the way out.
    EXPECT_FALSE(rig.dspic->rail_on());
}

// Refusals before any phase: the run names the problem; until the guard is
// armed nothing is touched, afterwards the guard still cuts and parks.
TEST(SimHybridRun, RefusalsEndTheRunWithTheirTextAndTouchOnlyWhatTheGuardMust) {
    struct Case {
        const char* name;
        std::function<void(UnitRig&)> setup;
        std::string error;
        bool guard_acts;
    };
    const std::vector<Case> cases = {
        {"bosminer still running",
         [](UnitRig& r) { r.tmp.write("/proc/4711/comm", "bosminer\n"); },
         "refusing native S19j hybrid takeover while bosminer is still running; run "
         "/tmp/xil_prepare_brovaos_quiet.sh first and verify the fan guard is active before launching brovand",
         false},
        {"duplicate chain UART",
         [](UnitRig& r) { r.config.mining.serial_devices = std::vector<std::string>{"/dev/ttyS1", "/dev/ttyS1"}; },
         "AM2 chain plan: duplicate serial_device '/dev/ttyS1' (chain_id=1)", false},
        {"not a PL UART",
         [](UnitRig& r) { r.config.mining.serial_device = "/dev/ttyUSB0"; },
         "AM2 chain plan: '/dev/ttyUSB0' is not a recognized PL UART path (expected /dev/ttyS1..ttyS4 for slots 0..=3)",
         false},
        {"chain id 2", [](UnitRig& r) { r.config.mining.fpga_chain_id = 2; },
         "am2 supports fpga_chain_id 1 or 4 (physical 2 or 3); got 2", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UnitRig rig(/*pwr_on_at_start=*/true);
        c.setup(rig);
        const Status ran = run_rig(rig, CancellationToken{});
        ASSERT_FALSE(ran.has_value());
        EXPECT_EQ(ran.error().display_chain(), c.error);
        EXPECT_EQ(rig.pwr_control(), c.guard_acts ? "0" : "1");
        EXPECT_TRUE(rig.supply->frames().empty());
    }
}

// The dsPIC heartbeat's dead rule cancels the run right after the chip rail
// came up: the run stops there (nothing of the chain phases runs) and gives
// main the heartbeat's text instead of a clean stop.
TEST(SimHybridRun, DeadPicHeartbeatAfterEnableStopsTheRunWithTheHeartbeatsText) {
    UnitRig rig;
    brovand_hal::sim::FanBlocks::Layout layout;
    layout.fan_control = 5;
    layout.board_control = 17;
    brovand_hal::sim::FanBlocks fans(rig.tmp, layout);
    for (std::uint32_t i = 0; i < 4; ++i) fans.set_tach(i, 40);  // 2400 rpm
    rig.config.mining.am2_post_enable_settle_ms = 4321;
    CancellationToken token;
    auto dspic = rig.dspic;
    // The settle is the one 4321 ms pause: the controller goes silent there,
    // and the run goes on once the heartbeat has given up on it.
    rig.hw->on_sleep([dspic, token, hw = rig.hw.get()](brovand_hal::HwClock::Instant) {
        const auto sleeps = hw->sleeps();
        if (sleeps.empty() || sleeps.back() != std::chrono::milliseconds(4321)) return;
        dspic->nack_transfers(1, 1'000'000);
        for (int spins = 0; spins < 50'000'000 && !token.is_cancelled(); ++spins) std::this_thread::yield();
    });
    CaptureSubscriber logs;
    const Status ran = run_rig(rig, token);
    rig.hw->on_sleep({});
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().display_chain().rfind("PIC heartbeat dead for 20 consecutive ticks", 0), 0U)
        << ran.error().display_chain();
    EXPECT_TRUE(any_message_starts(logs, "Phase 3d: Starting PIC heartbeat thread"));
    EXPECT_FALSE(logs.contains("Configured chain UART RX gate failed"));
    EXPECT_TRUE(logs.contains("=== SHUTDOWN COMPLETE ==="));
    EXPECT_EQ(rig.pwr_control(), "0");
}

}  // namespace
}  // namespace brovand::s19j_hybrid_mining
