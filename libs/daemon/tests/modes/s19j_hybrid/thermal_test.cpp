#include <brovand/modes/s19j_hybrid/thermal.hpp>

#include <chrono>
#include <cmath>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bus0_rig.hpp"

#include <brovand/modes/s19j_hybrid/fans.hpp>
#include <brovand/modes/s19j_hybrid/status.hpp>
#include <brovand/modes/s19j_hybrid/voltage_topology.hpp>
#include <brovand_asic/sim/sim_dspic33.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/i2c/service.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/fan_blocks.hpp>
#include <brovand_hal/sim/i2c_sim.hpp>

namespace brovand::s19j_hybrid_mining {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using std::chrono::seconds;

constexpr std::uint8_t PIC_ADDR = 0x20;

// LM75 word of a whole-degree reading.
std::uint16_t lm75_word(int c) { return static_cast<std::uint16_t>(static_cast<std::int16_t>(c * 256)); }

// The selected board's dsPIC on bus 0 with its four sensors, and the XADC
// files of the die, on a virtual clock.
struct ThermalBench : test::Bus0Rig {
    std::shared_ptr<brovand_asic::sim::SimDspic33> pic = std::make_shared<brovand_asic::sim::SimDspic33>(clock, 0x89);
    EnvOverride force = EnvOverride::unset("BROVA_AM2_FORCE_FW89_ENCODING");
    Am2ThermalSupervisor sup;

    ThermalBench() {
        bus0->attach(PIC_ADDR, pic);
        sup.root = tmp.root();
        sup.clock = clock;
        sup.pic_service = *service;
        sup.dspic_addr = PIC_ADDR;
        sup.fw_version_known = true;
        sup.fw_version = 0x89;
        sup.hot_temp_c = 75.0F;
        sup.dangerous_temp_c = 90.0F;
        sup.max_abs_offset_c = 3.0F;
        sup.max_chip_spread_c = 2.0F;
        sup.baseline_max_reference_c = 35.0F;
        boards({});
    }
    // Sensors 0x48.. in order; missing entries stay silent.
    void boards(std::vector<int> celsius) const {
        for (std::size_t i = 0; i < 4; ++i) {
            const auto sensor = static_cast<std::uint8_t>(0x48 + i);
            pic->set_sensor(sensor, i < celsius.size() ? std::optional(lm75_word(celsius[i])) : std::nullopt);
        }
    }
    // The fans follow the default mode's controller: 20 % below 50 C, the
    // 80 % cap from 75 C.
    void follow_fan_curve() {
        sup.fan_curve.emplace(brovand_thermal::ThermalLimits{.target_temp_c = 50,
                                                             .hot_temp_c = 75,
                                                             .dangerous_temp_c = 90,
                                                             .hysteresis_c = 3,
                                                             .fan_min_pwm = 20,
                                                             .fan_max_pwm = 80},
                              brovand_thermal::ImmersionSettings{}, seconds(2), clock->now());
    }
    // raw * 1 / 1000 with offset 0: raw in millidegrees.
    void die(std::optional<double> celsius) const {
        const std::string dir = "/sys/bus/iio/devices/iio:device0/";
        if (!celsius) {
            tmp.write(dir + "in_temp0_raw", "garbage\n");
        } else {
            tmp.write(dir + "in_temp0_raw", fmt::format("{}\n", *celsius * 1000.0));
        }
        tmp.write(dir + "in_temp0_offset", "0\n");
        tmp.write(dir + "in_temp0_scale", "1\n");
    }
};

TEST(HybridThermal, RawSampleKeepsOnlyReadingsInsideTheirWindows) {
    ThermalBench b;
    b.boards({30, 31, 126, -25});
    b.die(124.9);
    auto s = sample_am2_temperatures(b.sup);
    EXPECT_EQ(s.board_c, 31.0F);
    ASSERT_TRUE(s.die_c);
    EXPECT_NEAR(*s.die_c, 124.9F, 0.01F);
    for (const double bad : {125.0, -0.5}) {
        b.die(bad);
        EXPECT_FALSE(sample_am2_temperatures(b.sup).die_c) << bad;
    }
    b.boards({});
    b.die(std::nullopt);
    s = sample_am2_temperatures(b.sup);
    EXPECT_FALSE(s.board_c);
    EXPECT_FALSE(s.die_c);
}

TEST(HybridThermal, CalibrationAcceptsOnlyAColdPlausibleBaseline) {
    struct Case {
        int board;
        double die;
        bool captured;
        const char* outcome;
    };
    const Case cases[] = {
        {35, 33.0, true, ""},
        {35, 32.0, true, ""},  // offset exactly the limit
        {36, 35.0, false, "RejectedNotCold { reference_c: 36.0, max_c: 35.0 }"},
        {30, 33.5, false, "RejectedOffsetTooLarge { worst_abs_c: 3.5, max_c: 3.0 }"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.board);
        ThermalBench b;
        b.sup.die_calibration_enabled = true;
        b.boards({c.board});
        b.die(c.die);
        CaptureSubscriber logs;
        calibrate_die_temperature(b.sup);
        EXPECT_EQ(b.sup.die_offsets.has_value(), c.captured);
        const auto warn = logs.with_message("R-13 die-calibration baseline NOT captured — staying on RAW die temp (fail-safe)");
        if (c.captured) {
            EXPECT_TRUE(warn.empty());
        } else {
            ASSERT_EQ(warn.size(), 1U);
            EXPECT_EQ(warn[0].field("outcome"), c.outcome);
        }
    }
    ThermalBench b;
    b.sup.die_calibration_enabled = true;
    b.die(30.0);
    CaptureSubscriber logs;
    calibrate_die_temperature(b.sup);
    EXPECT_FALSE(b.sup.die_offsets);
    const auto skipped = logs.with_message(
        "R-13 die-calibration baseline skipped — need BOTH a board (reference) and XADC die reading; staying on RAW "
        "die temp");
    ASSERT_EQ(skipped.size(), 1U);
    EXPECT_EQ(skipped[0].field("board_present"), "false");
}

TEST(HybridThermal, OffsetOnlyEverRaisesTheDie) {
    for (const float offset : {5.0F, -5.0F}) {
        ThermalBench b;
        b.sup.die_calibration_enabled = true;
        b.sup.die_offsets = std::vector<float>{offset};
        b.boards({30});
        b.die(40.0);
        const auto t = thermal_supervisor_sample(b.sup, "pre-stratum");
        ASSERT_TRUE(t.has_value()) << t.error().message();
        EXPECT_FLOAT_EQ(*t, offset > 0 ? 45.0F : 40.0F);
    }
}

TEST(HybridThermal, SupervisorBridgesOnlyShortRuntimeGapsAndFailsWhenDangerous) {
    ThermalBench b;
    b.boards({60});
    b.die(std::nullopt);
    ASSERT_TRUE(thermal_supervisor_sample(b.sup, "runtime").has_value());
    b.boards({});
    b.clock->advance(seconds(12));
    CaptureSubscriber logs;
    for (int miss = 1; miss <= 3; ++miss) {
        const auto t = thermal_supervisor_sample(b.sup, "runtime");
        ASSERT_TRUE(t.has_value()) << miss;
        EXPECT_FLOAT_EQ(*t, 60.0F);
    }
    EXPECT_EQ(logs.with_message("AM2 thermal supervisor: runtime poll empty — using bounded last-known-good").size(), 3U);
    auto fourth = thermal_supervisor_sample(b.sup, "runtime");
    ASSERT_FALSE(fourth.has_value());
    EXPECT_EQ(fourth.error().message(),
              "AM2 thermal supervisor: no valid hash-board temperature (dsPIC LM75A) during runtime after 4 "
              "consecutive miss(es) — refusing to mine without thermal proof");

    // Too old a good sample, or the pre-stratum proof: the first miss fails.
    ThermalBench old;
    old.boards({60});
    ASSERT_TRUE(thermal_supervisor_sample(old.sup, "runtime").has_value());
    old.boards({});
    old.clock->advance(seconds(16));
    EXPECT_FALSE(thermal_supervisor_sample(old.sup, "runtime").has_value());
    ThermalBench pre;
    pre.boards({60});
    ASSERT_TRUE(thermal_supervisor_sample(pre.sup, "pre-stratum").has_value());
    pre.boards({});
    EXPECT_FALSE(thermal_supervisor_sample(pre.sup, "pre-stratum").has_value());

    // A dangerous sample is still the last good one.
    ThermalBench hot;
    hot.boards({91});
    const auto danger = thermal_supervisor_sample(hot.sup, "runtime");
    ASSERT_FALSE(danger.has_value());
    EXPECT_EQ(danger.error().message(),
              "AM2 thermal supervisor: max temp 91.0C reached dangerous threshold 90.0C during runtime");
    EXPECT_FLOAT_EQ(hot.sup.last_good_temp_c, 91.0F);

    // Only the dangerous trip is told as an emergency shutdown, at the
    // reading that crossed the threshold; a blind trip is told as the stop
    // alone, never with a temperature nobody read.
    struct Trip {
        const char* name;
        const Am2ThermalSupervisor* sup;
        std::optional<float> told;
    };
    for (const Trip t : {Trip{"dangerous", &hot.sup, 91.0F}, Trip{"blind", &b.sup, std::nullopt},
                         Trip{"blind pre-stratum", &pre.sup, std::nullopt}}) {
        SCOPED_TRACE(t.name);
        auto clock = std::make_shared<brovand_common::clock::RealClock>();
        auto [alerts, queued] = brovand::daemon::alert_channel(4, clock);
        HybridLaunch launch;
        launch.alerts = alerts;
        notify_thermal_trip(launch, t.sup);
        const auto notice = queued.try_recv();
        ASSERT_EQ(notice.has_value(), t.told.has_value());
        if (notice) {
            EXPECT_EQ(notice->event, brovand::daemon::AlertEvent(brovand::daemon::alert::EmergencyShutdown{*t.told, 0}));
        }
    }
}

// The fans follow the hash-board reading through the default mode's
// controller: its floor while cool, more as the board warms past the
// target, the cap once hot. The die never drives them; blind, they run at
// the blind duty.
TEST(HybridThermal, FanDutyRisesWithTheBoardTemperature) {
    ThermalBench b;
    const brovand_hal::sim::FanBlocks fans(b.tmp, {.fan_control = 3, .board_control = 4, .front_fan = std::nullopt, .board_control_04 = 0});
    // Fans that turn: a stopped tachometer is the controller's fan failure.
    for (std::uint32_t fan = 0; fan < 4; ++fan) fans.set_tach(fan, 50);
    b.sup.blind_fan_pwm = 80;
    b.follow_fan_curve();
    const auto duty_at = [&](int board_c, double die_c) {
        b.boards({board_c});
        b.die(die_c);
        std::uint32_t duty = 0;
        // A few ticks at each temperature: the regulator settles.
        for (int tick = 0; tick < 3; ++tick) {
            b.clock->advance(seconds(2));
            EXPECT_TRUE(thermal_supervisor_sample(b.sup, "runtime").has_value()) << board_c;
            duty = fans.pwm0() & 0x7F;
        }
        return duty;
    };
    const std::uint32_t cool = duty_at(40, 70.0);
    const std::uint32_t warm = duty_at(62, 40.0);
    const std::uint32_t hot = duty_at(80, 40.0);
    EXPECT_EQ(cool, 20U) << "a hot die alone moves nothing";
    EXPECT_GT(warm, cool);
    EXPECT_LE(warm, 80U);
    EXPECT_EQ(hot, 80U);
    EXPECT_EQ(duty_at(40, 40.0), 20U) << "and back down once cool";
}

// Every hash-board sensor dies mid-run while the SoC die still reads: the
// die proves nothing, the first miss runs the fans at the profile maximum,
// and once the short bridge is spent the supervisor trips.
// Fans that stop while the boards are cool still stop the run: the third
// tick in a row with a duty commanded and every tachometer at 0 trips it,
// and the trip is told as a fan failure.
TEST(HybridThermal, StoppedFansTripTheRunAtAnyTemperatureAndAreToldAsAFanFailure) {
    ThermalBench b;
    const brovand_hal::sim::FanBlocks fans(b.tmp, {.fan_control = 3, .board_control = 4, .front_fan = std::nullopt, .board_control_04 = 0});
    for (std::uint32_t fan = 0; fan < 4; ++fan) fans.set_tach(fan, 50);
    b.follow_fan_curve();
    b.boards({40});
    b.die(40.0);
    const auto tick = [&] {
        b.clock->advance(seconds(2));
        return thermal_supervisor_sample(b.sup, "runtime");
    };
    ASSERT_TRUE(tick().has_value());
    for (std::uint32_t fan = 0; fan < 4; ++fan) fans.set_tach(fan, 0);
    ASSERT_TRUE(tick().has_value());
    ASSERT_TRUE(tick().has_value());
    const auto third = tick();
    ASSERT_FALSE(third.has_value());
    EXPECT_EQ(third.error().message(),
              "AM2 thermal supervisor: fan failure — every fan reads 0 RPM with a duty commanded, three ticks in "
              "a row, during runtime (hash board at 40.0C)");
    EXPECT_TRUE(b.sup.fans_failed);
    EXPECT_FALSE(b.sup.dangerous_trip_c.has_value());

    auto clock = std::make_shared<brovand_common::clock::RealClock>();
    auto [alerts, queued] = brovand::daemon::alert_channel(4, clock);
    HybridLaunch launch;
    launch.alerts = alerts;
    notify_thermal_trip(launch, &b.sup);
    const auto notice = queued.try_recv();
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notice->event, brovand::daemon::AlertEvent(brovand::daemon::alert::FanFailure{0}));
}

TEST(HybridThermal, DeadBoardSensorsAreNotCoveredByTheDieAndRunTheFansAtTheCap) {
    ThermalBench b;
    const brovand_hal::sim::FanBlocks fans(b.tmp, {.fan_control = 3, .board_control = 4, .front_fan = std::nullopt, .board_control_04 = 0});
    fans.fan_control().write(0x10, 30);
    fans.fan_control().write(0x14, 30);
    b.sup.blind_fan_pwm = 90;
    b.boards({55});
    b.die(40.0);
    ASSERT_TRUE(thermal_supervisor_sample(b.sup, "runtime").has_value());
    EXPECT_EQ(fans.pwm0(), 30U);
    b.boards({});
    b.clock->advance(seconds(2));
    const auto first = thermal_supervisor_sample(b.sup, "runtime");
    ASSERT_TRUE(first.has_value());
    EXPECT_FLOAT_EQ(*first, 55.0F);
    EXPECT_EQ(fans.pwm0() & 0x7F, 90U);
    for (int miss = 2; miss <= 3; ++miss) {
        b.clock->advance(seconds(2));
        ASSERT_TRUE(thermal_supervisor_sample(b.sup, "runtime").has_value()) << miss;
    }
    b.clock->advance(seconds(2));
    const auto tripped = thermal_supervisor_sample(b.sup, "runtime");
    ASSERT_FALSE(tripped.has_value());
    EXPECT_NE(tripped.error().message().find("no valid hash-board temperature"), std::string::npos);
    // The pre-stratum proof takes no die either.
    ThermalBench pre;
    pre.boards({});
    pre.die(40.0);
    EXPECT_FALSE(thermal_supervisor_sample(pre.sup, "pre-stratum").has_value());
}

// The boards' supply goes: every powered board's controller stops answering
// at once, and the second such tick stops the run with that reason, ahead of
// the blind bridge. One controller still answering is dead sensors, not a
// lost supply: the bridge and the blind rule go on as before.
TEST(HybridThermal, EveryPoweredControllerSilentIsALostSupply) {
    struct Case {
        const char* name;
        bool second_answers;
        bool supply_lost;
    };
    for (const Case& c : {Case{"all controllers silent", false, true}, Case{"another controller answers", true, false}}) {
        SCOPED_TRACE(c.name);
        ThermalBench b;
        auto second = std::make_shared<brovand_asic::sim::SimDspic33>(b.clock, 0x89);
        b.bus0->attach(0x21, second);
        b.sup.powered_dspic_addrs = {PIC_ADDR, 0x21};
        b.boards({60});
        second->set_sensor(0x48, lm75_word(50));
        b.die(40.0);
        ASSERT_TRUE(thermal_supervisor_sample(b.sup, "runtime").has_value());
        b.bus0->nack_address(PIC_ADDR, true);
        if (!c.second_answers) b.bus0->nack_address(0x21, true);
        b.clock->advance(seconds(2));
        // The first silent tick is bridged like any miss.
        ASSERT_TRUE(thermal_supervisor_sample(b.sup, "runtime").has_value());
        b.clock->advance(seconds(2));
        const auto second_tick = thermal_supervisor_sample(b.sup, "runtime");
        if (c.supply_lost) {
            ASSERT_FALSE(second_tick.has_value());
            EXPECT_EQ(second_tick.error().message(),
                      "AM2 supply output lost: every powered hash board's voltage controller (0x20, 0x21) stopped "
                      "answering at once for 2 thermal ticks — stopping mining with the rails off, no automatic "
                      "restart");
        } else {
            EXPECT_TRUE(second_tick.has_value());
            EXPECT_EQ(b.sup.supply_watch.silent_ticks(), 0U);
        }
    }
}

// Every powered board reads on its own. One whose sensors die while another
// still reads is blind: the fans go to the cap at once, the readings left
// are still judged for danger, and once the bridge is spent the run stops
// naming that board.
TEST(HybridThermal, OneBlindBoardAmongReadingOnesStopsTheRun) {
    struct Case {
        const char* name;
        int other_board_c;
        const char* error;
        int bridged;
    };
    const Case cases[] = {
        {"the reading board is cool", 60,
         "AM2 thermal supervisor: hash board 0x21 without a valid temperature of its own (dsPIC LM75A) during "
         "runtime after 4 consecutive miss(es) — refusing to mine without thermal proof",
         3},
        {"the reading board is dangerous", 91,
         "AM2 thermal supervisor: max temp 91.0C reached dangerous threshold 90.0C during runtime", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ThermalBench b;
        const brovand_hal::sim::FanBlocks fans(b.tmp, {.fan_control = 3, .board_control = 4, .front_fan = std::nullopt, .board_control_04 = 0});
        fans.fan_control().write(0x10, 30);
        fans.fan_control().write(0x14, 30);
        b.sup.blind_fan_pwm = 90;
        auto second = std::make_shared<brovand_asic::sim::SimDspic33>(b.clock, 0x89);
        b.bus0->attach(0x21, second);
        b.sup.powered_dspic_addrs = {PIC_ADDR, 0x21};
        b.boards({55});
        second->set_sensor(0x48, lm75_word(50));
        b.die(40.0);
        ASSERT_TRUE(thermal_supervisor_sample(b.sup, "runtime").has_value());
        EXPECT_EQ(fans.pwm0(), 30U);
        // The second board's sensors die; the first reads on.
        second->set_sensor(0x48, std::nullopt);
        b.boards({c.other_board_c});
        CaptureSubscriber logs;
        for (int miss = 1; miss <= c.bridged; ++miss) {
            b.clock->advance(seconds(2));
            const auto t = thermal_supervisor_sample(b.sup, "runtime");
            ASSERT_TRUE(t.has_value()) << miss;
            EXPECT_FLOAT_EQ(*t, 60.0F);
            EXPECT_EQ(fans.pwm0() & 0x7F, 90U);
        }
        b.clock->advance(seconds(2));
        const auto stopped = thermal_supervisor_sample(b.sup, "runtime");
        ASSERT_FALSE(stopped.has_value());
        EXPECT_EQ(stopped.error().message(), c.error);
        if (c.bridged > 0) {
            EXPECT_EQ(logs.with_message("AM2 thermal supervisor: hash board without a temperature reading of its own "
                                        "while another reads — it is blind")
                          .size(),
                      1U);
        }
    }
}

// Each board's chain shows that board's own sensors: not the hotter board
// beside it and not the die, which only raise the figure the run acts on. A
// board whose sensors go silent has no figure.
TEST(HybridThermal, EachBoardKeepsItsOwnTemperatureApartFromTheGuardFigure) {
    ThermalBench b;
    auto second = std::make_shared<brovand_asic::sim::SimDspic33>(b.clock, 0x89);
    b.bus0->attach(0x21, second);
    b.sup.powered_dspic_addrs = {PIC_ADDR, 0x21};
    b.boards({48, 52});
    second->set_sensor(0x48, lm75_word(61));
    b.die(70.0);
    const auto acted = thermal_supervisor_sample(b.sup, "runtime");
    ASSERT_TRUE(acted.has_value());
    EXPECT_FLOAT_EQ(*acted, 70.0F);
    EXPECT_FLOAT_EQ(b.sup.last_good_temp_c, 70.0F);
    EXPECT_EQ(b.sup.board_temp_c(PIC_ADDR), std::optional<float>(52.0F));
    EXPECT_EQ(b.sup.board_temp_c(0x21), std::optional<float>(61.0F));
    EXPECT_EQ(b.sup.board_temp_c(0x22), std::nullopt);

    second->set_sensor(0x48, std::nullopt);
    b.boards({47});
    b.clock->advance(seconds(2));
    ASSERT_TRUE(thermal_supervisor_sample(b.sup, "runtime").has_value());
    EXPECT_EQ(b.sup.board_temp_c(PIC_ADDR), std::optional<float>(47.0F));
    EXPECT_EQ(b.sup.board_temp_c(0x21), std::nullopt);

    // Every board silent: the run bridges on its last figure, and no board
    // shows one it did not read.
    b.bus0->nack_address(PIC_ADDR, true);
    b.clock->advance(seconds(2));
    const auto bridged = thermal_supervisor_sample(b.sup, "runtime");
    ASSERT_TRUE(bridged.has_value());
    EXPECT_FLOAT_EQ(*bridged, 70.0F);
    EXPECT_TRUE(b.sup.board_temps_c.empty());
}

TEST(HybridThermal, BoardMaximumCountsSensorsInsideFiveToOneHundredTen) {
    ThermalBench b;
    // 4.9 and 110.1 are not whole degrees: set the raw words directly.
    b.pic->set_sensor(0x48, static_cast<std::uint16_t>(4.875 * 256));
    b.pic->set_sensor(0x49, lm75_word(5));
    b.pic->set_sensor(0x4A, lm75_word(110));
    b.pic->set_sensor(0x4B, static_cast<std::uint16_t>(110.125 * 256));
    const auto handle = brovand_asic::dspic::DspicHandle::create(*b.sup.pic_service, b.clock, PIC_ADDR, 0x89);
    const auto [max, count] = read_board_temps_max(handle);
    EXPECT_EQ(count, 2U);
    EXPECT_EQ(max, 110.0);
    b.boards({});
    const auto none = read_board_temps_max(handle);
    EXPECT_TRUE(std::isnan(none.first));
    EXPECT_EQ(none.second, 0U);
}

TEST(HybridFanStall, ThirdConsecutiveHotStallSampleConfirms) {
    brovand_common::sim::TempRoot temp;
    const brovand_hal::sim::FanBlocks fans(temp, {.fan_control = 3, .board_control = 4, .front_fan = std::nullopt, .board_control_04 = 0});
    Am2ThermalSupervisor sup;
    sup.hot_temp_c = 75.0F;
    fans.fan_control().write(0x10, 30);
    // Duty commanded, no fan turning, exactly at the threshold.
    EXPECT_FALSE(check_fan_stall(temp.root(), sup, 75.0F));
    EXPECT_FALSE(check_fan_stall(temp.root(), sup, 80.0F));
    EXPECT_TRUE(check_fan_stall(temp.root(), sup, 80.0F));
    EXPECT_TRUE(check_fan_stall(temp.root(), sup, 80.0F));
    // A NaN temperature is no stall sample and restarts the count.
    EXPECT_FALSE(check_fan_stall(temp.root(), sup, std::nanf("")));
    EXPECT_EQ(sup.fan_stall_count, 0U);
    EXPECT_FALSE(check_fan_stall(temp.root(), sup, 80.0F));
    // Cool, or fans turning, or no duty: no stall.
    EXPECT_FALSE(check_fan_stall(temp.root(), sup, 74.0F));
    fans.set_tach(1, 50);
    EXPECT_FALSE(check_fan_stall(temp.root(), sup, 80.0F));
    fans.set_tach(1, 0);
    fans.fan_control().write(0x10, 0x80);  // only bits above the duty mask
    EXPECT_FALSE(check_fan_stall(temp.root(), sup, 80.0F));
    EXPECT_EQ(sup.fan_stall_count, 0U);
    // The stall read leaves the duty registers as they were.
    EXPECT_EQ(fans.pwm0(), 0x80U);

    brovand_common::sim::TempRoot empty;
    sup.fan_stall_count = 2;
    EXPECT_FALSE(check_fan_stall(empty.root(), sup, 80.0F));
    EXPECT_EQ(sup.fan_stall_count, 0U);
}

TEST(HybridVoltageTopology, OpenCoreTargetAndArming) {
    EXPECT_EQ(voltage_controller_kind(" DsPIC "), VoltageControllerKind::DsPic);
    EXPECT_EQ(voltage_controller_kind("i2c_dac"), VoltageControllerKind::Tas5782m);
    EXPECT_EQ(voltage_controller_kind("pic"), VoltageControllerKind::Unknown);
    {
        CaptureSubscriber logs;
        select_voltage_controller(1, 126);
        const auto info = logs.with_message("BM1362 voltage-domain topology");
        ASSERT_EQ(info.size(), 1U);
        EXPECT_EQ(info[0].field("controller"), "DsPic");
        select_voltage_controller(1, 114);
        const auto warn = logs.with_message("BM1362 voltage-domain topology unavailable for detected geometry");
        ASSERT_EQ(warn.size(), 1U);
        EXPECT_EQ(warn[0].field("chip_count"), "114");
    }
    brovand_common::sim::TempRoot kovu;
    kovu.write("/etc/brovaos/platform", "zynq-bm3-am2\n");
    kovu.write("/etc/brovaos/board_target", "am2-s19j-xil-25\n");
    kovu.write("/etc/brovaos/psu_hardware_variant", "kovu\n");
    const EnvOverride on("BROVA_AM2_OPEN_CORE_VOLTAGE", "1");
    struct Case {
        std::optional<std::string> mv;
        std::uint16_t target;
        bool info;
    };
    for (const Case& c : {Case{std::nullopt, 13700, false}, Case{"14200", 14200, true}, Case{"20000", 15140, true},
                          Case{"12000", 13700, false}}) {
        SCOPED_TRACE(c.mv.value_or("<unset>"));
        const EnvOverride mv = c.mv ? EnvOverride("BROVA_AM2_OPEN_CORE_MV", *c.mv)
                                    : EnvOverride::unset("BROVA_AM2_OPEN_CORE_MV");
        CaptureSubscriber logs;
        EXPECT_EQ(resolve_open_core_mv(kovu.root()), c.target);
        EXPECT_EQ(logs.contains("AM2 .25 open-core chip-rail target resolved (default 13700 unchanged elsewhere)"),
                  c.info);
    }
    const EnvOverride mv("BROVA_AM2_OPEN_CORE_MV", "14800");
    for (const auto& [value, armed] : {std::pair{"1", true}, std::pair{"true", false}, std::pair{"2", false}}) {
        SCOPED_TRACE(value);
        const EnvOverride lab("BROVA_AM2_ALLOW_LAB_OVERVOLT", value);
        CaptureSubscriber logs;
        EXPECT_EQ(open_core_ramp_armed(kovu.root()), armed);
        bool warned = false;
        for (const auto& e : logs.events()) {
            if (e.message.find("Open-core ramp NOT armed.") != std::string::npos) {
                warned = true;
                EXPECT_NE(e.message.find("above 14500 mV"), std::string::npos);
                EXPECT_EQ(e.field("requested_open_core_mv"), "14800");
            }
        }
        EXPECT_EQ(warned, !armed);
    }
    // Off the ".25"-class board nothing moves.
    brovand_common::sim::TempRoot other;
    EXPECT_EQ(resolve_open_core_mv(other.root()), 13700);
    EXPECT_FALSE(open_core_ramp_armed(other.root()));
}

}  // namespace
}  // namespace brovand::s19j_hybrid_mining
