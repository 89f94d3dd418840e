/*
 * Checks the plant model by itself against answers worked out by hand. A test sets rails, work,
 * fan duty or faults, advances virtual time in one or a few calls and compares temperature, power
 * or tach with the formula. A board settles at ambient plus a rise inversely proportional to a
 * conductance that grows linearly with air flow, from 1/80 at zero duty to 1/20 at full duty for
 * nominal power. Temperatures and the tach need time to pass, while sensor faults show at the next
 * read.
 */
#include <brovand_thermal/sim/thermal_plant.hpp>

#include <cmath>

#include <gtest/gtest.h>

namespace {

using namespace brovand_thermal::sim;
using namespace std::chrono_literals;

// Leaves the ambient at its default, which the tests expect to be 25 degrees.
ThermalPlantConfig unit_config() {
    ThermalPlantConfig c;
    c.chains = 3;
    c.k_w_per_v2_mhz = 0.001;
    c.nominal_voltage_mv = 1300.0;
    c.nominal_frequency_mhz = 650.0;
    c.nominal_chips = 76;
    return c;
}

// All four inputs are needed for nominal power: a chain with its rail up but no work draws just 15
// % of it.
void mine_at_nominal(ThermalPlant& p) {
    for (std::size_t i = 0; i < p.chain_count(); ++i) {
        p.set_rail(i, true, 1300.0);
        p.set_frequency_mhz(i, 650.0);
        p.set_hashing_chips(i, 76);
        p.set_work_flowing(i, true);
    }
}

TEST(SimThermalPlant, SteadyStateRiseAtZeroAndFullFan) {
    struct Case {
        double duty;
        double board;
    };
    // Half duty does not give the mean of the two rises, because the conductance is what is
    // linear: (0.0125 + 0.05) / 2 = 0.03125, and 1 / 0.03125 = 32, so 25 + 32 = 57.
    for (const auto& c : {Case{0.0, 105.0}, Case{100.0, 45.0}, Case{50.0, 57.0}}) {
        ThermalPlant p(unit_config());
        EXPECT_DOUBLE_EQ(p.board_temp_c(0), 25.0);
        mine_at_nominal(p);
        p.set_fan_duty(c.duty);
        p.advance(2h);
        for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(p.board_temp_c(i), c.board, 0.01) << c.duty;
    }
}

TEST(SimThermalPlant, TimeConstantAtHalfFan) {
    ThermalPlant p(unit_config());
    mine_at_nominal(p);
    p.set_fan_duty(50.0);
    p.advance(90s);
    // One time constant: 1 - 1/e of the 32 degree rise.
    EXPECT_NEAR(p.board_temp_c(0), 25.0 + 32.0 * (1.0 - std::exp(-1.0)), 0.01);
    // Conductance depends on the duty, so the 90 s hold for 50 % fan and would be longer with less
    // air.
    EXPECT_NEAR(p.heat_capacity_j_per_c() / p.conductance_w_per_c(), 90.0, 1e-9);
}

TEST(SimThermalPlant, PowerFollowsRailAndWork) {
    ThermalPlant p(unit_config());
    mine_at_nominal(p);
    EXPECT_NEAR(p.chain_power_w(0), p.nominal_power_w(), 1e-9);
    p.set_work_flowing(1, false);
    EXPECT_NEAR(p.chain_power_w(1), 0.15 * p.nominal_power_w(), 1e-9);
    p.set_rail(2, false, 0.0);
    EXPECT_EQ(p.chain_power_w(2), 0.0);
    p.set_fan_duty(100.0);
    p.advance(1h);
    EXPECT_NEAR(p.board_temp_c(0), 45.0, 0.01);
    // The idle chain rises 15 % of the 20 degrees seen at full fan, to 28. The different results
    // also show that the boards do not heat one another.
    EXPECT_NEAR(p.board_temp_c(1), 25.0 + 0.15 * 20.0, 0.01);
    EXPECT_NEAR(p.board_temp_c(2), 25.0, 0.01);
}

TEST(SimThermalPlant, TachLagsTheDutyByTwoSeconds) {
    ThermalPlant p(unit_config());
    // Moves the clock past the start, so the lag is measured from the duty change and not from
    // time zero.
    p.advance(10s);
    p.set_fan_duty(50.0);
    EXPECT_EQ(p.tach_rpm(), 0U);
    p.advance(1900ms);
    EXPECT_EQ(p.tach_rpm(), 0U);
    p.advance(100ms);
    // The new speed appears at exactly 2.0 s, and in full.
    EXPECT_EQ(p.tach_rpm(), 3000U);
    p.set_fan_duty(100.0);
    p.advance(1s);
    // Halfway through the lag the old value still stands: the tach is a pure delay, not a gradual
    // approach.
    EXPECT_EQ(p.tach_rpm(), 3000U);
    p.advance(1s);
    EXPECT_EQ(p.tach_rpm(), 6000U);
}

TEST(SimThermalPlant, FanFaults) {
    struct Case {
        FanFault fault;
        std::uint32_t rpm;
        double board;  // steady state at 100 % duty
    };
    // Degraded: 250 RPM moves the air of 250/60 % duty.
    const double degraded_g = 1.0 / 80.0 + (1.0 / 20.0 - 1.0 / 80.0) * (250.0 / 60.0) / 100.0;
    // Stalled and NoTach both read 0 RPM, and the board tells them apart: without air it reaches
    // 105, with a lost signal it stays at 45. Degraded gives a conductance of 0.0140625, a rise of
    // about 71.1 and a board near 96.1.
    for (const auto& c : {Case{FanFault::None, 6000, 45.0}, Case{FanFault::Stalled, 0, 105.0},
                          Case{FanFault::NoTach, 0, 45.0}, Case{FanFault::Degraded, 250, 25.0 + 1.0 / degraded_g}}) {
        ThermalPlant p(unit_config());
        mine_at_nominal(p);
        p.set_fan_duty(100.0);
        p.set_fan_fault(c.fault);
        p.advance(3h);
        EXPECT_EQ(p.tach_rpm(), c.rpm) << int(c.fault);
        EXPECT_NEAR(p.board_temp_c(0), c.board, 0.01) << int(c.fault);
    }
}

TEST(SimThermalPlant, SensorFaultsAndDie) {
    ThermalPlant p(unit_config());
    mine_at_nominal(p);
    p.set_fan_duty(50.0);
    p.advance(60s);
    const auto t = static_cast<float>(p.board_temp_c(0));
    p.set_sensor_fault(0, SensorFault::Stuck);
    p.set_sensor_fault(1, SensorFault::Silent);
    p.set_sensor_fault(2, SensorFault::NaN);
    p.advance(60s);
    // The stuck sensor repeats the reading from the moment the fault was set, although the board
    // went on warming for 60 s.
    EXPECT_EQ(p.board_sensor_c(0), t);
    EXPECT_FALSE(p.board_sensor_c(1).has_value());
    // NaN arrives as a present value, unlike the empty result of a silent sensor, so a has_value()
    // check alone does not catch it.
    EXPECT_TRUE(std::isnan(*p.board_sensor_c(2)));
    p.set_sensor_fault(0, SensorFault::Zero);
    p.set_sensor_fault(1, SensorFault::Hot150);
    p.set_sensor_fault(2, SensorFault::None);
    EXPECT_EQ(p.board_sensor_c(0), 0.0F);
    EXPECT_EQ(p.board_sensor_c(1), 150.0F);
    EXPECT_EQ(p.board_sensor_c(2), static_cast<float>(p.board_temp_c(2)));
    // Ambient plus 10, whatever the boards do: they are well above 40 degrees by now.
    EXPECT_DOUBLE_EQ(p.die_temp_c(), 35.0);
}

TEST(SimThermalPlant, AmbientRamp) {
    ThermalPlant p(unit_config());
    p.ramp_ambient(35.0, 0.01);
    p.advance(500s);
    EXPECT_NEAR(p.ambient_c(), 30.0, 1e-6);
    // The ramp needs just 500 s more; the rest shows that it stops at its goal instead of
    // overshooting.
    p.advance(1000s);
    EXPECT_DOUBLE_EQ(p.ambient_c(), 35.0);
    EXPECT_DOUBLE_EQ(p.die_temp_c(), 45.0);
    EXPECT_NEAR(p.board_temp_c(0), 35.0, 0.5);  // idle boards follow the air
}

}  // namespace
