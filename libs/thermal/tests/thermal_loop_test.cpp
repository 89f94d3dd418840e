// The controller closing the loop over the thermal plant for hours of
// virtual time, with the decisions applied the way the thermal task does:
// fans to the commanded duty, every chain capped at 90 % while throttled,
// rails off on a shutdown and back on at a restart.

#include <brovand_thermal/controller.hpp>
#include <brovand_thermal/sim/thermal_plant.hpp>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace brovand_thermal;
using namespace brovand_thermal::sim;
using namespace std::chrono_literals;

// Nominal operating point shared by the plant's config and the rails and clocks set on it, so a
// chain at these values draws its nominal power.
constexpr double NOMINAL_MHZ = 650.0;
constexpr double NOMINAL_MV = 1300.0;

// Couples plant and controller tick by tick: a step advances the plant, feeds its readings to the
// controller and applies the decision to the plant, so a decision shows in the readings of the
// next step.
struct Loop {
    // The tests rely on three of the limits passed here: the boards settle near 55, shutdown comes
    // at 75, and a restart waits for the boards to fall below 75 - 3 = 72.
    explicit Loop(Duration tick_period, double ambient = 25.0)
        : tick(tick_period),
          plant(config(ambient)),
          ctl(ThermalLimits{55, 65, 75, 3, 10, 100}, ImmersionSettings{}, tick_period, now) {
        for (std::size_t i = 0; i < plant.chain_count(); ++i) {
            plant.set_rail(i, true, NOMINAL_MV);
            plant.set_frequency_mhz(i, NOMINAL_MHZ);
            plant.set_hashing_chips(i, 76);
            plant.set_work_flowing(i, true);
        }
    }

    static ThermalPlantConfig config(double ambient) {
        ThermalPlantConfig c;
        c.chains = 3;
        c.k_w_per_v2_mhz = 0.001;
        c.nominal_voltage_mv = NOMINAL_MV;
        c.nominal_frequency_mhz = NOMINAL_MHZ;
        c.nominal_chips = 76;
        c.ambient_c = ambient;
        return c;
    }

    // The order matters: plant and clock move by the same tick before the sensors are read, so the
    // readings belong to the instant given to the controller. Nothing advances after the decision,
    // so a caller that reads the plant next sees the temperatures the decision was based on.
    ThermalDecision step() {
        plant.advance(tick);
        now += tick;
        std::vector<float> temps;
        for (std::size_t i = 0; i < plant.chain_count(); ++i) {
            // A sensor without a reading is left out rather than replaced by a number. With every
            // sensor silent the controller gets an empty list.
            if (const auto t = plant.board_sensor_c(i)) temps.push_back(*t);
        }
        const ThermalDecision d = ctl.update(now, temps, plant.tach_rpm());
        // The enumerator's value is the index, so the kinds must stay within 0 to 4, the size of
        // counts.
        ++counts[static_cast<std::size_t>(d.kind)];
        switch (d.kind) {
            case DecisionKind::Normal:
            case DecisionKind::Throttle:
                plant.set_fan_duty(d.fan_pwm);
                for (std::size_t i = 0; i < plant.chain_count(); ++i) {
                    // Throttling gives 650 * 0.9 = 585 MHz. The next Normal decision sets 650
                    // again, so the cap needs no separate release.
                    plant.set_frequency_mhz(i, d.kind == DecisionKind::Throttle ? NOMINAL_MHZ * 0.9 : NOMINAL_MHZ);
                }
                break;
            case DecisionKind::FanFailure:
            case DecisionKind::EmergencyShutdown:
                // Chips, work and clock settings stay as they were, which is why a restart has to
                // switch on nothing but the rails.
                for (std::size_t i = 0; i < plant.chain_count(); ++i) plant.set_rail(i, false, 0.0);
                plant.set_fan_duty(fan_duty_after_power_down(true, ctl.limits().fan_max_pwm));
                rails_on = false;
                break;
            case DecisionKind::Restart:
                // Clock and fan duty keep their last values until the next Normal or Throttle
                // decision sets them.
                for (std::size_t i = 0; i < plant.chain_count(); ++i) plant.set_rail(i, true, NOMINAL_MV);
                rails_on = true;
                break;
        }
        return d;
    }

    // Reads the true board temperatures, not the sensors, so sensor faults do not hide heat from
    // the checks. The search starts at 0.0, so boards below freezing would report 0.
    [[nodiscard]] double hottest() const {
        double h = 0.0;
        for (std::size_t i = 0; i < plant.chain_count(); ++i) h = std::max(h, plant.board_temp_c(i));
        return h;
    }

    Duration tick;
    // Must stay declared before ctl: members are initialised in declaration order, and the
    // controller's constructor is given this instant.
    Instant now{std::chrono::hours(1)};
    ThermalPlant plant;
    ThermalController ctl;
    bool rails_on = true;
    std::size_t counts[5] = {};
};

TEST(SimThermalLoop, HoldsTargetAtRoomTemperature) {
    Loop loop(5s);
    // 360 ticks of 5 s let the boards warm up from room temperature before the band around the
    // target is checked.
    for (int i = 0; i < 30 * 12; ++i) (void)loop.step();  // 30 virtual minutes
    EXPECT_EQ(loop.counts[static_cast<std::size_t>(DecisionKind::EmergencyShutdown)], 0U);
    for (int i = 0; i < 3 * 3600 / 5; ++i) {
        const auto d = loop.step();
        ASSERT_EQ(d.kind, DecisionKind::Normal) << "tick " << i << " board " << loop.hottest();
        ASSERT_NEAR(loop.hottest(), 55.0, 5.0) << "tick " << i;
        ASSERT_LT(loop.hottest(), 65.0);
    }
    EXPECT_TRUE(loop.rails_on);
    EXPECT_EQ(loop.ctl.state(), ControllerState::Regulating);
}

// A valid 45 s tick period: every reading is one tick old, never stale, so
// the unit mines for hours instead of shutting down on its second tick.
TEST(SimThermalLoop, SlowTickPeriodKeepsMining) {
    Loop loop(45s);
    for (int i = 0; i < 4 * 3600 / 45; ++i) {
        const auto d = loop.step();
        ASSERT_NE(d.kind, DecisionKind::EmergencyShutdown) << "tick " << i;
        ASSERT_NE(d.kind, DecisionKind::FanFailure) << "tick " << i;
    }
    EXPECT_TRUE(loop.rails_on);
    EXPECT_LT(loop.hottest(), 75.0);
}

TEST(SimThermalLoop, RisingAmbientThrottlesThenShutsDownThenRestarts) {
    Loop loop(5s);
    for (int i = 0; i < 30 * 12; ++i) (void)loop.step();
    loop.plant.ramp_ambient(70.0, 0.05);
    bool throttled = false;
    bool shut_down = false;
    // At most 1440 ticks, two virtual hours. The ramp needs (70 - 25) / 0.05 = 900 s, and at 70
    // degrees even full fan and 90 % power leave the boards at about 70 + 18 = 88, so throttling
    // cannot prevent the shutdown.
    for (int i = 0; i < 2 * 3600 / 5 && !shut_down; ++i) {
        const auto d = loop.step();
        throttled = throttled || d.kind == DecisionKind::Throttle;
        if (d.kind == DecisionKind::Throttle) {
            // step() has already applied the cap, and power is proportional to the clock, so 585 /
            // 650 shows up as 0.9.
            EXPECT_DOUBLE_EQ(loop.plant.chain_power_w(0) / loop.plant.nominal_power_w(), 0.9);
        }
        shut_down = d.kind == DecisionKind::EmergencyShutdown;
    }
    ASSERT_TRUE(throttled);
    ASSERT_TRUE(shut_down);
    EXPECT_GE(loop.hottest(), 75.0);
    EXPECT_FALSE(loop.rails_on);
    // The room cools again; the boards come back below 75 - 3.
    loop.plant.ramp_ambient(25.0, 0.05);
    bool restarted = false;
    for (int i = 0; i < 2 * 3600 / 5 && !restarted; ++i) {
        restarted = loop.step().kind == DecisionKind::Restart;
    }
    ASSERT_TRUE(restarted);
    EXPECT_LT(loop.hottest(), 72.0);
    EXPECT_TRUE(loop.rails_on);
}

TEST(SimThermalLoop, StalledFanFailsOnThirdZeroRead) {
    Loop loop(5s);
    for (int i = 0; i < 10 * 12; ++i) (void)loop.step();
    loop.plant.set_fan_fault(FanFault::Stalled);
    // A 5 s tick outlasts the 2 s tach lag, so this first step already reads zero. Two zero reads
    // are tolerated and the third is a failure.
    EXPECT_NE(loop.step().kind, DecisionKind::FanFailure);
    EXPECT_NE(loop.step().kind, DecisionKind::FanFailure);
    EXPECT_EQ(loop.step().kind, DecisionKind::FanFailure);
    EXPECT_FALSE(loop.rails_on);
}

TEST(SimThermalLoop, SilentSensorsShutDown) {
    Loop loop(5s);
    for (int i = 0; i < 12; ++i) (void)loop.step();
    for (std::size_t c = 0; c < 3; ++c) loop.plant.set_sensor_fault(c, SensorFault::Silent);
    // The first tick without any reading shuts the unit down; there is no grace period as there is
    // for the tach.
    EXPECT_EQ(loop.step().kind, DecisionKind::EmergencyShutdown);
    EXPECT_FALSE(loop.rails_on);
}

}  // namespace
