// The hybrid run whole, in-process, on simulated am2 units: bus 0 with the
// APW12 supply and a dsPIC33 behind the I2C service, PWR_CONTROL on 907, the
// FPGA chain engine at 0x43C00000 and the Zynq die sensor, on virtual clocks.
// What every way out leaves behind: PWR_CONTROL off, no heartbeat, and the
// right result for main.
#include "hybrid_unit_rig.hpp"

#include "../power_on_counts.hpp"

#include <brovand_common/sim/stop_when_logged.hpp>

#include <chrono>
#include <thread>

namespace brovand::s19j_hybrid_mining {
namespace {

using namespace test;
namespace fc = brovand_hal::fpga_chain;
using brovand_common::Status;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sync::CancellationToken;
using namespace std::chrono_literals;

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

// The FPGA loop publishes its state on every status tick, and its trip is
// told to the alert queue the webhook sender empties.
TEST(SimHybridRun, FpgaLoopPublishesItsStateAndTellsItsTrip) {
    UnitRig rig;
    rig.config.mining.passthrough = true;
    rig.engine->poke(fc::Block::Common, fc::AM2_CTRL, 0x00901002);
    auto status = brovand_common::sync::watch::channel(brovand_api::MinerState{});
    rig.status = status.first;
    auto alerts = brovand::daemon::alert_channel(8, rig.clock);
    rig.alerts = alerts.first;
    std::optional<brovand_api::MinerState> before_trip;
    CancellationToken token;
    const Status ran = run_rig(rig, token, 12s, [&rig, &before_trip, &status] {
        before_trip = *status.second.borrow();
        rig.die(95.0);
    });
    ASSERT_FALSE(ran.has_value());
    ASSERT_TRUE(before_trip.has_value());
    ASSERT_EQ(before_trip->chains.size(), 1U);
    EXPECT_EQ(before_trip->chains[0].chips, rig.config.mining.serial_chip_count.value_or(126));
    EXPECT_GE(before_trip->uptime_s, 5U);
    EXPECT_EQ(before_trip->pool.url, rig.config.pool.url);
    auto told = alerts.second.try_recv();
    ASSERT_TRUE(told.has_value());
    const auto* shutdown = std::get_if<brovand::daemon::alert::EmergencyShutdown>(&told->event);
    ASSERT_NE(shutdown, nullptr);
    EXPECT_FLOAT_EQ(shutdown->temp_c, 95.0F);
    EXPECT_EQ(told->phase, brovand::daemon::AlertPhase::Started);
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

// SIGTERM at points through the native bring-up (the supply's cold boot and
// the controller's GET_VERSION retries too): from the stop on, PWR_CONTROL is
// not asserted, the supply not enabled and the dsPIC gets no SetVoltage or
// ENABLE; the run ends as main's clean stop before any chain phase, with the
// rail, the supply and PWR_CONTROL off.
TEST(SimHybridRun, StopDuringBringUpSwitchesNothingOnAfterIt) {
    struct Case {
        const char* at;  // the stop comes as this line is logged
        std::size_t nth = 1;
        bool rail_on_at_stop = false;
        int noisy_reads = 0;  // the dsPIC's first replies are bus noise
    };
    const Case cases[] = {
        {"Phase 0a: Waiting for hashboard dsPICs to boot"},
        {"PSU: Disable (watchdog off)", 2},
        {"Phase 2c: 2 s settle window before per-chain ENABLE_VOLTAGE"},
        {"PIC service GET_VERSION did not return a valid firmware reply; clean whole-frame retry", 3, false, 20},
        {"dsPIC service pre-voltage heartbeat tick", 3},
        {"dsPIC SetVoltage OK"},
        {"Phase 3c: post-ENABLE settle window", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.at) + " #" + std::to_string(c.nth));
        UnitRig rig;
        if (c.noisy_reads > 0) rig.dspic->set_noise(brovand_asic::sim::SimDspic33::Noise::AllFf, c.noisy_reads);
        const auto fans = rig.spinning_fans();
        const auto gate_asserts = [&rig] { return brovand::test::pwr_control_asserts(*rig.sysfs); };
        std::size_t energising_at_stop = 0;
        std::size_t gate_asserts_at_stop = 0;
        bool rail_at_stop = false;
        std::size_t supply_enables_at_stop = 0;
        CancellationToken token;
        CaptureSubscriber logs;
        brovand_common::sim::StopWhenLogged stop(token, c.at, c.nth, [&] {
            energising_at_stop = rig.dspic->energising_writes().size();
            gate_asserts_at_stop = gate_asserts();
            rail_at_stop = rig.dspic->rail_on();
            supply_enables_at_stop = brovand::test::supply_enables(logs);
        });
        const Status ran = run_rig(rig, token);
        ASSERT_TRUE(stop.fired());
        ASSERT_TRUE(ran.has_value()) << ran.error().display_chain();
        EXPECT_EQ(rig.dspic->energising_writes().size(), energising_at_stop);
        EXPECT_EQ(gate_asserts(), gate_asserts_at_stop);
        EXPECT_EQ(brovand::test::supply_enables(logs), supply_enables_at_stop);
        EXPECT_EQ(rail_at_stop, c.rail_on_at_stop);
        if (c.noisy_reads > 0) {
            // No retry after the stop.
            EXPECT_EQ(logs.with_message(c.at).size(), c.nth);
        }
        EXPECT_FALSE(any_message_starts(logs, "(Phase 4-7: reset / enumerate"));
        EXPECT_FALSE(rig.dspic->rail_on());
        EXPECT_FALSE(rig.supply->output_on());
        EXPECT_EQ(rig.pwr_control(), "0");
        if (::testing::Test::HasFailure()) return;
    }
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

// A board already past the dangerous temperature before its rail goes on is
// not switched on: the run ends with the reason, nothing energised, the
// supply cut.
TEST(SimHybridRun, ABoardAlreadyAtTheDangerousTemperatureIsNotSwitchedOn) {
    UnitRig rig;
    const auto fans = rig.spinning_fans();
    for (std::uint8_t sensor = 0x48; sensor <= 0x4B; ++sensor) rig.dspic->set_temp_c(sensor, 90);
    const Status ran = run_rig(rig, CancellationToken{});
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().display_chain(),
              "HASH BOARD TOO HOT TO SWITCH ON — dsPIC 0x20 read 90.0 °C before its rail went on, at or above "
              "dangerous_temp_c 85 °C; hash board left off");
    EXPECT_TRUE(rig.dspic->energising_writes().empty());
    EXPECT_FALSE(rig.dspic->rail_on());
    EXPECT_EQ(rig.pwr_control(), "0");
}

// The dsPIC heartbeat's dead rule cancels the run right after the chip rail
// came up: the run stops there (nothing of the chain phases runs) and gives
// main the heartbeat's text instead of a clean stop.
TEST(SimHybridRun, DeadPicHeartbeatAfterEnableStopsTheRunWithTheHeartbeatsText) {
    UnitRig rig;
    const auto fans = rig.spinning_fans();
    rig.config.mining.am2_post_enable_settle_ms = 4321;
    CancellationToken token;
    auto dspic = rig.dspic;
    // The settle's last piece is the one 321 ms pause (it sleeps 4321 ms in
    // pieces of at most 500 ms): the controller goes silent there, and the
    // run goes on once the heartbeat has given up on it. The heartbeat and
    // the I2C service sleep on the same clock, so the pause is told by the
    // thread's own last sleep, not by the list's last entry.
    rig.hw->on_sleep([dspic, token](brovand_hal::HwClock::Instant) {
        if (brovand_hal::sim::FakeHwClock::last_sleep_of_this_thread() != std::chrono::milliseconds(321)) return;
        dspic->nack_transfers(1, 1'000'000);
        // Bounded by time, not by spins: on a loaded machine the heartbeat's
        // thread may take seconds to count its twenty failures.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!token.is_cancelled() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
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
