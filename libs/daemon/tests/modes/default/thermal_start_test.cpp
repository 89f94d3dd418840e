// Thermal start-up and the thermal supervisor launch.

#include <brovand/modes/default/thermal_start.hpp>

#include "context_rig.hpp"

#include <brovand_asic/drivers/chip_spec.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace brovand::daemon {
namespace {

using namespace std::chrono_literals;
using brovand_asic::PicType;
using brovand_common::sim::EnvOverride;

// Checks the way from the thermal configuration to a running supervisor. The first tests cover the
// helpers that clamp the fan range and tick interval, choose the restart voltage and read the
// platform facts, and the slot that holds the supervisor's status receiver. The last test puts
// them together: prepare_thermal gathers the inputs from context, records and handles,
// launch_thermal_supervisor starts the task from them, and the liveness counter and curtailment
// flag show in virtual time when it ticks and that it stops.
TEST(ThermalStart, FanRangeAndPidInterval) {
    // Both ends are cut to 100 %. When the minimum exceeds the maximum, the maximum wins: 60 and
    // 40 become 40 and 40, so the range is never inverted.
    EXPECT_EQ(effective_fan_range(120, 150), (FanRange{100, 100}));
    EXPECT_EQ(effective_fan_range(60, 40), (FanRange{40, 40}));
    EXPECT_EQ(effective_fan_range(10, 80), (FanRange{10, 80}));

    struct Case {
        float in;
        float out;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // Finite values are held between 0.5 and 60 s, so zero and negative ones end at 0.5. NaN and
    // both infinities give 5 s instead of the nearest bound.
    const Case cases[] = {{0.1F, 0.5F}, {120.0F, 60.0F}, {0.0F, 0.5F}, {-3.0F, 0.5F}, {7.5F, 7.5F},
                          {std::nanf(""), 5.0F}, {inf, 5.0F}, {-inf, 5.0F}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(held_pid_interval(c.in), c.out);
    }
}

TEST(ThermalStart, SafeRestartVoltageAndBoardFacts) {
    const auto* bm1398 = brovand_asic::drivers::chip_spec_for(0x1398);
    // Fatal, because the row is dereferenced two lines further down.
    ASSERT_NE(bm1398, nullptr);
    // The same chip row and fallback give different voltages by controller: Pic16F1704 uses 9400
    // mV whatever the row says, the dsPIC takes the chip's default, and with neither PIC nor row
    // the 13000 passed in is returned.
    EXPECT_EQ(safe_restart_voltage_mv(PicType::Pic16F1704, bm1398, 13000), 9400);
    EXPECT_EQ(safe_restart_voltage_mv(PicType::DsPic33EP, bm1398, 13000), bm1398->default_voltage_mv);
    EXPECT_EQ(safe_restart_voltage_mv(PicType::NoPic, nullptr, 13000), 13000);

    // An empty or shorter marker such as "AM" does not count as Amlogic, so an unknown platform is
    // treated as not being one.
    EXPECT_FALSE(not_amlogic("AML Amlogic"));
    EXPECT_TRUE(not_amlogic("Zynq am1-s9"));
    EXPECT_TRUE(not_amlogic(""));
    EXPECT_TRUE(not_amlogic("AM"));

    struct Case {
        std::optional<std::string> value;
        bool on;
    };
    // The value is trimmed and compared without case, so " YES " switches it on. Other words and
    // numbers, such as "enabled" or "2", leave it off, as does an unset variable.
    const Case cases[] = {{std::nullopt, false}, {" YES ", true}, {"on", true}, {"2", false}, {"enabled", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        EnvOverride env = c.value ? EnvOverride(std::string(THERMAL_INCLUDE_DIE_ON_AM2_ENV), *c.value)
                                  : EnvOverride::unset(std::string(THERMAL_INCLUDE_DIE_ON_AM2_ENV));
        EXPECT_EQ(include_die_temperature(), c.on);
    }
}

TEST(ThermalStart, SnapshotSlotKeepsTheFirstReceiver) {
    SupervisorSnapshotSlot slot;
    auto [tx1, rx1] = brovand_common::sync::watch::channel(std::optional<brovand_thermal::SupervisorSnapshot>{});
    auto [tx2, rx2] = brovand_common::sync::watch::channel(std::optional<brovand_thermal::SupervisorSnapshot>{});
    EXPECT_TRUE(slot.install(std::move(rx1), true));
    // The refused call must not change the flag either: it passes false, yet enabled() below still
    // returns the first call's true.
    EXPECT_FALSE(slot.install(std::move(rx2), false));
    EXPECT_TRUE(slot.enabled());
    brovand_thermal::SupervisorSnapshot first;
    // The 7 goes only through the first channel, so reading it back proves which receiver the slot
    // kept.
    first.uptime_secs = 7;
    (void)tx1.send(first);
    ASSERT_TRUE(slot.receiver().has_value());
    EXPECT_EQ((*slot.receiver()->borrow())->uptime_secs, 7U);
}

using ThermalRig = test::ContextRig;

TEST(SimThermalStart, PreparesFromConfigAndTheSupervisorAdvancesLivenessEachInterval) {
    brovand_common::sim::CaptureSubscriber capture;
    // Keeps the host's environment from deciding the die-temperature input checked below.
    EnvOverride die = EnvOverride::unset(std::string(THERMAL_INCLUDE_DIE_ON_AM2_ENV));
    ThermalRig rig;
    rig.config.thermal.fan_min_pwm = 120;
    rig.config.thermal.fan_max_pwm = 150;
    rig.config.thermal.pid_interval_s = 2.0F;
    rig.config.thermal.supervisor.enabled = true;
    // The blanks and the line end are deliberate: the marker must come out trimmed, as "am1-s9".
    rig.tmp.write("/etc/rur_platform", "  am1-s9 \n");
    auto ctx = rig.context();
    // The controller of a chain bring-up left off is never switched back on.
    ctx->pic_addresses = {0x55, 0x56, 0x57};
    ctx->left_off_pic_addresses = {0x56};
    // What a restart shows per chain follows the chain's own controller.
    ctx->chains.resize(2);
    ctx->chains[0].chain_id = 6;
    ctx->chains[0].pic_address = 0x55;
    // Chain 8 gets no controller address, so it is missing from chain_controllers, which then
    // holds only chain 6 with 0x55.
    ctx->chains[1].chain_id = 8;
    RunState run;
    StartupRecords records;
    records.pic_type = PicType::Pic16F1704;
    records.curtailment = std::make_shared<CurtailmentCell>();
    SupervisorSnapshotSlot slot;
    auto liveness = std::make_shared<std::atomic<std::uint64_t>>(0);
    ThermalHandles handles;
    handles.dispatcher_curtailment = std::make_shared<std::atomic<bool>>(false);
    // Taken before the handles are moved into prepare_thermal; it shares the flag that the
    // supervisor will set.
    auto curtailed = handles.dispatcher_curtailment;

    ThermalPrep prep = prepare_thermal(*ctx, run, records, slot, liveness, std::move(handles));
    EXPECT_EQ(prep.fans, (FanRange{100, 100}));
    EXPECT_EQ(prep.inputs.thermal.pid_interval_s, 2.0F);
    EXPECT_EQ(prep.inputs.platform_marker, "am1-s9");
    EXPECT_EQ(prep.inputs.safe_restart_voltage_mv, 9400);
    EXPECT_TRUE(prep.inputs.not_amlogic);
    EXPECT_FALSE(prep.inputs.include_die_temperature);
    EXPECT_EQ(prep.inputs.controller_addresses, (std::vector<std::uint8_t>{0x55, 0x57}));
    EXPECT_EQ(prep.inputs.chain_controllers, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{6, 0x55}}));
    const auto armed = capture.with_message(
        "Thermal controller armed — PID loop targets 55 C, throttles at 65 C, emergency shutdown at 75 C");
    ASSERT_EQ(armed.size(), 1U);
    EXPECT_EQ(armed[0].field("fan_min"), std::optional<std::string>("100"));
    EXPECT_EQ(armed[0].field("fan_max"), std::optional<std::string>("100"));
    // The status channel is installed empty, with supervision configured.
    ASSERT_TRUE(slot.receiver().has_value());
    EXPECT_FALSE(slot.receiver()->borrow()->has_value());
    EXPECT_TRUE(slot.enabled());

    auto body = [](std::shared_ptr<DaemonContext> c, ThermalPrep p, brovand_common::sim::TestClock* clock,
                   std::shared_ptr<std::atomic<std::uint64_t>> live, SharedCurtailment cell,
                   std::shared_ptr<std::atomic<bool>> flag) -> brovand_common::runtime::Task<void> {
        launch_thermal_supervisor(*c, co_await boost::asio::this_coro::executor, std::move(p));
        co_await clock->sleep(5s);
        // Ticks at 0, 2 and 4 s.
        EXPECT_EQ(live->load(), 3U);
        EXPECT_FALSE(flag->load());
        (void)co_await brovand_thermal::request_sleep(*cell);
        // The request was made at 5 s and this sleep ends at 7 s, so exactly one tick, at 6 s,
        // lies between. That tick makes the fourth count and raises the dispatcher's flag.
        co_await clock->sleep(2s);
        EXPECT_EQ(live->load(), 4U);
        EXPECT_TRUE(flag->load());
        c->shutdown.cancel();
        co_await c->tasks_if_any()->join_all();
        // Read after the join, when no tick can still be running. The 10 s that follow would hold
        // five more ticks of 2 s, so an unchanged counter shows that the loop has ended.
        const std::uint64_t stopped = live->load();
        co_await clock->sleep(10s);
        EXPECT_EQ(live->load(), stopped);
    };
    auto done = brovand_common::sim::run_until(rig.io, *rig.clock,
                                               body(ctx, std::move(prep), rig.clock.get(), liveness,
                                                    records.curtailment, curtailed));
    ASSERT_TRUE(done && *done);
}

}  // namespace
}  // namespace brovand::daemon
