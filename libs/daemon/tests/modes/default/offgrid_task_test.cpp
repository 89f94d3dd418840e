// The off-grid task against a sysfs ADC file in a temp root, in virtual
// time: its frequency ceilings on the energy queue and its sleep and wake
// requests on the shared sleep state.

#include <brovand/modes/default/tasks/thermal_tasks.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_hal/i2c/service.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/i2c_sim.hpp>
#include <brovand_hal/sim/ina226_model.hpp>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <gtest/gtest.h>

namespace brovand::daemon {
namespace {

using namespace std::chrono_literals;
using brovand_common::runtime::Task;
using brovand_common::sim::CaptureSubscriber;
using brovand_thermal::SleepState;
namespace bsync = brovand_common::sync;

// Each test builds its own rig. The clock is constructed from `io`, so `io` has to be declared
// first. The rig keeps the receiving ends of the energy and status channels, which lets a test
// read what the task published during a run and after it.
struct OffGridRig {
    boost::asio::io_context io;
    brovand_common::sim::TestClock clock{io};
    brovand_common::sim::TempRoot tmp;
    bsync::CancellationToken shutdown;
    std::pair<EnergySender, EnergyReceiver> energy = bsync::mpsc::channel<EnergyEvent>(ENERGY_QUEUE_CAPACITY);
    std::pair<OffGridStatusSender, OffGridStatusReceiver> status =
        bsync::watch::channel(std::optional<brovand_thermal::OffGridStatus>{});
    SharedCurtailment sleep = std::make_shared<CurtailmentCell>();

    // 0.1 V per count.
    static config::AdcBackendConfig sysfs() {
        // 4.096 V over 12 bits is 1 mV per count, and the factor of 100 turns that into 0.1 V.
        // `volts` depends on this scale when it multiplies by 10.
        return config::AdcBackendConfig::Sysfs{"/sys/bus/iio/devices/iio:device1/in_voltage0_raw", 4.096F, 12, 100.0F};
    }
    void volts(double v) const {
        // 51.5 V is written as 515. Rounding matters because a value such as 51.4 times 10 may
        // land just under the whole number, and truncation would then lose a count.
        tmp.write("/sys/bus/iio/devices/iio:device1/in_voltage0_raw", fmt::format("{}\n", std::lround(v * 10.0)));
    }

    // The inputs hold a raw pointer to the rig's clock and share its sleep cell, so they must not
    // outlive the rig. Tests may replace single fields before passing the result to `run`.
    OffGridTaskInputs inputs(config::AdcBackendConfig adc) {
        OffGridTaskInputs in;
        in.thresholds = brovand_thermal::preset_thresholds("lifepo4_48v");
        in.ceiling_mhz = 650;
        in.min_frequency_mhz = 200;
        in.freq_step_mhz = 25;
        in.loop_interval_ms = 2000;
        in.open_sensor = adc_opener(brovand_hal::host_env(tmp.root()), std::move(adc));
        in.sensor_label = "Sysfs ADC";
        in.status = status.first;
        in.curtailment = sleep;
        in.energy = energy.first;
        in.clock = &clock;
        return in;
    }

    // The lock is tried, not waited for, so the cell must be free when the script or the loop in
    // `run` looks at it. The guard is a temporary and lets go at the end of the statement.
    [[nodiscard]] SleepState state() const { return sleep->try_lock().value()->state; }
    void set_state(SleepState s) const { sleep->try_lock().value()->state = s; }

    // Runs the task; before each 2 s tick `script(tick)` may change the
    // voltage. The thermal task's part is played here: a requested sleep
    // completes, a requested wake completes.
    void run(OffGridTaskInputs in, int ticks, const std::function<void(int)>& script) {
        // Everything the coroutine uses comes in as a parameter, because parameters are kept in
        // the coroutine frame while captures would stay in the lambda object.
        auto body = [](OffGridRig* r, OffGridTaskInputs inputs, int n, std::function<void(int)> s) -> Task<void> {
            brovand_common::runtime::TaskScope scope(co_await boost::asio::this_coro::executor);
            bsync::CancellationToken stop = r->shutdown.child_token();
            // Tick 0 runs before the task is spawned, so the first voltage is already in the file
            // when the sensor is opened.
            s(0);
            auto handle = scope.spawn(offgrid_controller_task(std::move(inputs), stop));
            // Later scripts run at 1 s, 3 s, 5 s and so on, midway between the task's 2 s
            // readings, so a change never competes with a reading. With `ticks` = 3 the script
            // sees 0, 1 and 2, or fewer if the task ends by itself.
            for (int i = 1; i < n && !handle.is_finished(); ++i) {
                co_await r->clock.sleep(1s);
                // The sleep and wake requests are completed before the script is called, so the
                // script sees the settled state, and so does the task at its next reading.
                if (r->state() == SleepState::EnteringSleep) r->set_state(SleepState::Sleeping);
                if (r->state() == SleepState::Waking) r->set_state(SleepState::Active);
                s(i);
                co_await r->clock.sleep(1s);
            }
            // Only the child token is cancelled, which leaves `shutdown` untouched. Joining
            // afterwards ensures the task has ended before the test inspects the rig.
            stop.cancel();
            co_await scope.join_all();
        };
        auto done = brovand_common::sim::run_until(io, clock, body(this, std::move(in), ticks, script));
        // A fatal assertion here leaves only `run`, so the calling test still goes on to its own
        // checks.
        ASSERT_TRUE(done && *done);
    }

    // Takes what is queued without waiting, oldest first, and returns an empty vector if there is
    // nothing. Calling it on each tick keeps the bounded queue from filling during a long run.
    std::vector<EnergyEvent> drained() {
        std::vector<EnergyEvent> out;
        for (;;) {
            auto got = energy.second.try_recv();
            if (!got) return out;
            out.push_back(*got);
        }
    }
};

TEST(SimOffGridTask, BatteryRampDownSleepsAndWakesAtTheFloor) {
    CaptureSubscriber capture;
    OffGridRig rig;
    std::vector<std::optional<std::uint16_t>> ceilings;
    std::vector<SleepState> states;
    bool slept = false;
    bool woke_at_floor = false;
    rig.run(rig.inputs(OffGridRig::sysfs()), 120, [&](int tick) {
        // 52 V falling 0.5 V per tick to 39 V, held, then 50 V.
        const double v = tick < 60 ? std::max(39.0, 52.0 - 0.5 * tick) : 50.0;
        // The ramp reaches 39 V at tick 26 (52 - 13) and stays there through tick 59, which leaves
        // time for the sleep before 50 V arrives at tick 60.
        rig.volts(v);
        for (const EnergyEvent& e : rig.drained()) {
            EXPECT_EQ(e.source, brovand_api_types::dispatcher::FrequencyLimitSource::OffGrid);
            ceilings.push_back(e.max_freq_mhz);
            // The floor can also be reached on the way down, so 200 MHz counts as a wake only
            // after sleep was seen. `slept` is updated after this loop, so events drained in the
            // tick that first shows `Sleeping` do not count.
            if (slept && e.max_freq_mhz == std::optional<std::uint16_t>(200)) woke_at_floor = true;
        }
        if (rig.state() == SleepState::Sleeping) slept = true;
        states.push_back(rig.state());
    });
    // Guards `front()` below. The first event is already one step down, 650 - 25 = 625, so the
    // starting ceiling itself is not announced.
    ASSERT_GE(ceilings.size(), 2U);
    // 25 MHz steps down from the ceiling to the floor, never below it.
    EXPECT_EQ(ceilings.front(), std::optional<std::uint16_t>(625));
    for (std::size_t i = 1; i < ceilings.size(); ++i) {
        ASSERT_TRUE(ceilings[i].has_value());
        EXPECT_GE(*ceilings[i], 200);
    }
    EXPECT_NE(std::find(ceilings.begin(), ceilings.end(), std::optional<std::uint16_t>(200)), ceilings.end());
    EXPECT_TRUE(slept);
    EXPECT_TRUE(woke_at_floor);
    EXPECT_EQ(rig.state(), SleepState::Active);
    EXPECT_TRUE(capture.contains("OFF-GRID: CRITICAL voltage — entering deep sleep to protect battery"));
    const std::optional<brovand_thermal::OffGridStatus> last = *rig.status.second.borrow();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->sensor_source, "Sysfs ADC");
    EXPECT_TRUE(last->sensor_ok);
}

TEST(SimOffGridTask, UnreadableSensorFaultsAndSleepsUntilAReadingReturns) {
    CaptureSubscriber capture;
    OffGridRig rig;
    rig.run(rig.inputs(OffGridRig::sysfs()), 6, [&](int tick) {
        // The file exists but holds no number, so this exercises the failed read and not the
        // failed open that the INA226 test covers.
        if (tick == 0) rig.tmp.write("/sys/bus/iio/devices/iio:device1/in_voltage0_raw", "garbage\n");
        if (tick == 1) {
            const std::optional<brovand_thermal::OffGridStatus> s = *rig.status.second.borrow();
            ASSERT_TRUE(s.has_value());
            EXPECT_EQ(s->zone, "sensor_fault");
            EXPECT_TRUE(s->message.starts_with("ADC read failed: "));
            EXPECT_NE(rig.state(), SleepState::Active);
            // Written at 1 s, so the reading at 2 s is the first good one, and the remaining ticks
            // let the wake complete.
            rig.volts(51.0);
        }
    });
    EXPECT_FALSE(capture.with_message("Off-grid ADC read failed — entering sensor_fault and curtailment sleep").empty());
    // 51 V is above recovery: woken at the floor.
    const std::optional<brovand_thermal::OffGridStatus> s = *rig.status.second.borrow();
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(s->sensor_ok);
    EXPECT_EQ(s->target_freq_mhz, 200);
    EXPECT_EQ(rig.state(), SleepState::Active);
}

TEST(SimOffGridTask, MissingIna226SleepsAndEndsTheTask) {
    CaptureSubscriber capture;
    OffGridRig rig;
    // The temp root holds no device for bus 3, so opening the sensor fails before any reading.
    OffGridTaskInputs in = rig.inputs(config::AdcBackendConfig::Ina226{3, 0x40, 10, 1.0F});
    in.sensor_label = "INA226";
    in.has_current = true;
    rig.run(std::move(in), 3, [](int) {});
    const std::optional<brovand_thermal::OffGridStatus> s = *rig.status.second.borrow();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->state, "SensorFault");
    EXPECT_EQ(s->sensor_source, "INA226");
    EXPECT_TRUE(s->has_current);
    EXPECT_TRUE(s->message.starts_with("ADC init failed: "));
    // The sleep outlasts the task that asked for it: nothing sets the state back to `Active` once
    // the task has ended.
    EXPECT_EQ(rig.state(), SleepState::Sleeping);
    EXPECT_FALSE(capture.with_message("Off-grid ADC init failed — forcing curtailment sleep fail-safe").empty());
    EXPECT_FALSE(capture.contains("Off-grid controller running — monitoring voltage every 2000 ms"));
}

// An INA226 on bus 0 is read through the run's I2C service (nothing else
// opens the bus), and its readings are the unit's meter; a failed read
// empties the meter at once. A sysfs ADC measures no current and is none.
TEST(SimOffGridTask, Ina226OnTheServiceBusIsTheUnitsMeter) {
    OffGridRig rig;
    auto hw_clock = std::make_shared<brovand_hal::sim::FakeHwClock>();
    auto bus = std::make_shared<brovand_hal::sim::SimI2cBus>(hw_clock);
    auto adapter = std::make_shared<brovand_hal::sim::SimI2cAdapter>(hw_clock);
    auto chip = std::make_shared<brovand_hal::sim::Ina226Model>();
    bus->attach(0x40, chip);
    adapter->add_bus(0, bus);
    brovand_hal::HwEnv env = brovand_hal::host_env(rig.tmp.root());
    // The clock and I2C adapter are replaced before the service is spawned, so its traffic goes to
    // the simulated bus.
    env.clock = hw_clock;
    env.i2c = adapter;
    auto service = brovand_hal::i2c::spawn_i2c_service(env, false, {});
    ASSERT_TRUE(service.has_value());
    // 52 V through a 2:1 divider, 25 A through 1 mOhm: 1300 W.
    chip->set_register(0x02, 20800);
    // The bus register counts 1.25 mV, so 20800 is 26 V, doubled by the divider to 52 V. The shunt
    // register counts 2.5 µV, so 10000 is 25 mV, or 25 A through 1 mOhm.
    chip->set_register(0x01, 10000);
    const config::AdcBackendConfig ina = config::AdcBackendConfig::Ina226{0, 0x40, 1, 2.0F};
    OffGridTaskInputs in = rig.inputs(ina);
    // Replaces the opener from `inputs`, which was built without the service.
    in.open_sensor = adc_opener(env, ina, *service);
    in.sensor_label = "INA226";
    in.has_current = true;
    // The meter starts empty and tick 0 is sampled before the task exists, so the checks on `seen`
    // begin at tick 1.
    auto meter = bsync::watch::channel(std::optional<work_dispatcher::WallMeterReading>{});
    in.meter = meter.first;
    std::vector<std::optional<double>> seen;
    int opens_before_fault = 0;
    rig.run(std::move(in), 7, [&](int tick) {
        const std::optional<work_dispatcher::WallMeterReading> m = *meter.second.borrow();
        if (m) {
            EXPECT_EQ(m->source, "ina226");
        }
        seen.push_back(m ? std::optional<double>(m->watts) : std::nullopt);
        if (tick == 3) {
            opens_before_fault = adapter->opens();
            // Tick 3 is sampled before the address stops answering, so it still shows 1300 W. The
            // next reading, at 6 s, is the first to fail.
            bus->nack_address(0x40, true);
        }
    });
    // Seven entries also show that the failed reads did not end the task, since `run` would have
    // stopped calling the script.
    ASSERT_EQ(seen.size(), 7U);
    for (int tick = 1; tick <= 3; ++tick) {
        SCOPED_TRACE(tick);
        ASSERT_TRUE(seen[tick].has_value());
        EXPECT_NEAR(*seen[tick], 1300.0, 0.5);
    }
    EXPECT_EQ(seen.back(), std::nullopt);
    // The single open is the service's own; a second would mean the task had opened the bus
    // itself.
    EXPECT_EQ(opens_before_fault, 1);

    OffGridRig sysfs_rig;
    sysfs_rig.volts(52.0);
    OffGridTaskInputs sysfs_in = sysfs_rig.inputs(OffGridRig::sysfs());
    auto sysfs_meter = bsync::watch::channel(std::optional<work_dispatcher::WallMeterReading>{});
    sysfs_in.meter = sysfs_meter.first;
    sysfs_rig.run(std::move(sysfs_in), 3, [](int) {});
    // The channel began empty, so an empty value after good 52 V readings means the task left no
    // meter reading behind.
    EXPECT_EQ(*sysfs_meter.second.borrow(), std::nullopt);
}

}  // namespace
}  // namespace brovand::daemon
