/*
 * These tests feed voltage readings with explicit timestamps to OffGridController and check the
 * actions it returns. A reading is smoothed, sorted into a zone by the battery thresholds, and
 * turned into a frequency ceiling, a sleep request or a wake request. Low voltage steps the
 * ceiling down to a floor, critical voltage or a sensor fault asks for sleep, and recovery wakes
 * at the floor. The controller carries its filter, mode, energy and sample window from one reading
 * to the next, so the order and spacing of calls decide the results.
 */
#include <brovand_thermal/offgrid.hpp>

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>

namespace {

using namespace brovand_thermal;
using namespace std::chrono_literals;

// Time reaches the controller only as an argument, so a test waits by adding to this instant and
// 520 days cost nothing.
const Instant T0{std::chrono::hours(1)};

AdcReading volts(float v, float watts = 1000.0F) { return AdcReading{v, 20.0F, watts}; }

TEST(OffGridThresholds, PresetsAndOverrides) {
    struct Case {
        const char* preset;
        BatteryThresholds t;
    };
    // In each row the first value is the critical limit, the second low, the fourth high, the
    // fifth full and the last recovery. Lookup is case-sensitive: an id it does not know, such as
    // LIFEPO4_48V, falls back to a 12 V range set instead of failing.
    const Case cases[] = {
        {"lifepo4_48v", {40.0F, 47.0F, 51.2F, 53.6F, 54.4F, 49.0F}},
        {"lifepo4_24v", {20.0F, 23.5F, 25.6F, 26.8F, 27.2F, 24.5F}},
        {"lifepo4_12v", {10.0F, 11.8F, 12.8F, 13.4F, 13.6F, 12.2F}},
        {"lead_acid_48v", {42.0F, 46.0F, 48.0F, 50.4F, 57.6F, 48.0F}},
        {"lead_acid_24v", {21.0F, 23.0F, 24.0F, 25.2F, 28.8F, 24.0F}},
        {"lead_acid_12v", {10.5F, 11.5F, 12.0F, 12.6F, 14.4F, 12.0F}},
        // The presets list's ids of the same banks.
        {"leadacid_48v", {42.0F, 46.0F, 48.0F, 50.4F, 57.6F, 48.0F}},
        {"leadacid_12v", {10.5F, 11.5F, 12.0F, 12.6F, 14.4F, 12.0F}},
        {"LEADACID_48V", {10.0F, 11.5F, 12.0F, 13.0F, 14.0F, 12.0F}},
        {"LIFEPO4_48V", {10.0F, 11.5F, 12.0F, 13.0F, 14.0F, 12.0F}},
        {"solar_battery", {10.0F, 11.5F, 12.0F, 13.0F, 14.0F, 12.0F}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(preset_thresholds(c.preset), c.t) << c.preset;
    }
    // Only the fields that are set replace the preset's values. Here low goes from 47.0 to 46.5
    // and recovery from 49.0 to 50.0, and the other four stay.
    ThresholdOverrides o;
    o.low_v = 46.5F;
    o.recovery_v = 50.0F;
    const auto t = resolve_thresholds("lifepo4_48v", o);
    EXPECT_EQ(t, (BatteryThresholds{40.0F, 46.5F, 51.2F, 53.6F, 54.4F, 50.0F}));
}

TEST(OffGridThresholds, ZonesAtTheBoundaries) {
    const auto t = preset_thresholds("lifepo4_48v");
    struct Case {
        float v;
        OffGridZone z;
    };
    // Normal includes both of its limits, 47.0 and 53.6, and High includes the full limit, so Full
    // starts just above 54.4. Critical is strictly below 40.0. NaN must land in Critical, the zone
    // that leads to sleep, although every ordered comparison with it is false.
    for (const auto& c : {Case{39.9F, OffGridZone::Critical}, Case{40.0F, OffGridZone::Low},
                          Case{47.0F, OffGridZone::Normal}, Case{53.6F, OffGridZone::Normal},
                          Case{53.7F, OffGridZone::High}, Case{54.4F, OffGridZone::High},
                          Case{54.5F, OffGridZone::Full}, Case{std::numeric_limits<float>::quiet_NaN(), OffGridZone::Critical}}) {
        EXPECT_EQ(classify_zone(c.v, t), c.z) << c.v;
    }
}

TEST(OffGridThresholds, LoopIntervalZeroBecomesOneMillisecond) {
    // Zero is raised so that a loop paced by this value still waits between passes.
    EXPECT_EQ(offgrid_loop_interval(0), 1ms);
    EXPECT_EQ(offgrid_loop_interval(2000), 2000ms);
}

TEST(OffGridController, FloorAndStepRules) {
    const auto t = preset_thresholds("lifepo4_48v");
    struct Case {
        std::uint16_t ceiling, min, step;
        std::uint16_t floor, step_out;
    };
    // The floor is the configured minimum raised to at least 100, then limited to the ceiling, and
    // never below 1: a minimum of 50 gives 100, while 200 under a ceiling of 150 gives 150. The
    // step is at least 5. The starting frequency is the ceiling as given, even when that is 0.
    for (const auto& c : {Case{650, 200, 25, 200, 25}, Case{650, 50, 25, 100, 25}, Case{150, 200, 3, 150, 5},
                          Case{0, 200, 25, 1, 25}}) {
        const OffGridController ctl(t, c.ceiling, c.min, c.step, T0);
        EXPECT_EQ(ctl.floor_mhz(), c.floor) << c.ceiling << "/" << c.min;
        EXPECT_EQ(ctl.step_mhz(), c.step_out);
        EXPECT_EQ(ctl.current_mhz(), c.ceiling);
    }
}

// The default preset on a discharge and recharge: 52 V down to 39 V and back
// up to 50 V, one volt per two-second tick.
TEST(OffGridController, DischargeAndRechargeRampOnDefaultPreset) {
    OffGridController ctl(preset_thresholds("lifepo4_48v"), 650, 200, 25, T0);
    std::vector<float> raw;
    // Steps of 0.25 are exact in binary floating point, so the loops hit 39.0 and 50.0 exactly and
    // the comparison with 49.0 below is reliable.
    for (float v = 52.0F; v >= 39.0F; v -= 0.25F) raw.push_back(v);
    // The filtered value trails the raw one, so holding 39 V lets it settle before the recharge
    // begins.
    for (int i = 0; i < 10; ++i) raw.push_back(39.0F);
    for (float v = 39.0F; v <= 50.0F; v += 0.25F) raw.push_back(v);

    Instant now = T0;
    std::uint16_t last_freq = 650;
    bool slept = false;
    bool woke = false;
    for (const float v : raw) {
        now += 2s;
        const OffGridMode before = ctl.mode();
        const float prev_filtered = ctl.filtered_v();
        const auto a = ctl.on_reading(now, volts(v));
        const float f = ctl.filtered_v();
        SCOPED_TRACE(testing::Message() << "raw " << v << " filtered " << f);
        if (!slept) {
            if (f < 40.0F) {
                EXPECT_TRUE(a.request_sleep);
                EXPECT_EQ(ctl.mode(), OffGridMode::DeepSleep);
                EXPECT_EQ(last_freq, 200) << "reached the floor before sleeping";
                slept = true;
            } else if (f < 47.0F) {
                // Going from 650 to 200 in steps of 25 takes 18 ticks. The Low zone is 7 V wide
                // and the filtered value falls about 0.25 V per tick, so there are enough ticks to
                // reach the floor before sleep. At the floor, 200 is sent again on each tick.
                const std::uint16_t want = std::max<int>(last_freq - 25, 200);
                ASSERT_EQ(a.ceiling_mhz, want);
                EXPECT_FALSE(a.request_sleep);
                last_freq = want;
            } else {
                // Default actions mean nothing is asked for: in the Normal zone the ceiling is
                // left where it is.
                EXPECT_EQ(a, OffGridActions{});
            }
            continue;
        }
        if (!woke) {
            // The raw value decides here. While the unit sleeps, a reading at or above recovery
            // replaces the filtered value instead of being blended in, so the wake is not delayed
            // by the old low voltage.
            if (v >= 49.0F) {
                // A battery back above recovery is seen at once.
                EXPECT_EQ(f, v);
                EXPECT_TRUE(a.request_wake);
                EXPECT_EQ(a.ceiling_mhz, 200);
                EXPECT_TRUE(a.wake_ceiling);
                EXPECT_EQ(ctl.mode(), OffGridMode::RampingUp);
                woke = true;
            } else {
                EXPECT_EQ(before, OffGridMode::DeepSleep);
                EXPECT_TRUE(a.request_sleep) << "sleep repeated while below recovery";
                EXPECT_FALSE(a.request_wake);
                // Asleep, the reported frequency is 0 and not the floor; the floor comes back only
                // with the wake.
                EXPECT_EQ(ctl.current_mhz(), 0);
            }
            continue;
        }
        // Awake in the Normal zone: the frequency stays at the floor.
        EXPECT_EQ(classify_zone(f, ctl.thresholds()), OffGridZone::Normal) << prev_filtered;
        EXPECT_EQ(a, OffGridActions{});
        EXPECT_EQ(ctl.current_mhz(), 200);
    }
    EXPECT_TRUE(slept);
    EXPECT_TRUE(woke);
}

TEST(OffGridController, JumpToHighOrFullWakesAtFloorThenClimbs) {
    OffGridController ctl(preset_thresholds("lifepo4_48v"), 260, 200, 25, T0);
    (void)ctl.on_reading(T0 + 2s, volts(39.0F));
    ASSERT_EQ(ctl.mode(), OffGridMode::DeepSleep);
    // Blended with the earlier 39 V this would be 0.3*54 + 0.7*39 = 43.5 V, still in the Low zone
    // and below recovery. The wake therefore depends on the reading being taken unsmoothed.
    auto a = ctl.on_reading(T0 + 4s, volts(54.0F));  // High, no recovery test
    EXPECT_TRUE(a.request_wake);
    EXPECT_EQ(a.ceiling_mhz, 200);
    // Full zone: climb one step per tick; Normal mode once the ceiling is reached.
    a = ctl.on_reading(T0 + 6s, volts(60.0F));
    EXPECT_EQ(a.ceiling_mhz, 225);
    EXPECT_EQ(ctl.mode(), OffGridMode::RampingUp);
    a = ctl.on_reading(T0 + 8s, volts(60.0F));
    EXPECT_EQ(a.ceiling_mhz, 250);
    // A full step would give 275, so it is cut to the ceiling of 260. Reaching the ceiling is also
    // what ends RampingUp.
    a = ctl.on_reading(T0 + 10s, volts(60.0F));
    EXPECT_EQ(a.ceiling_mhz, 260);
    EXPECT_EQ(ctl.mode(), OffGridMode::Normal);
    a = ctl.on_reading(T0 + 12s, volts(60.0F));
    EXPECT_EQ(a.ceiling_mhz, 260) << "sent again at the ceiling";
}

TEST(OffGridController, SensorFaultAndRecovery) {
    OffGridController ctl(preset_thresholds("lifepo4_48v"), 650, 200, 25, T0);
    (void)ctl.on_reading(T0 + 2s, volts(50.0F));
    auto a = ctl.on_sensor_error();
    EXPECT_TRUE(a.request_sleep);
    EXPECT_EQ(ctl.mode(), OffGridMode::SensorFault);
    EXPECT_EQ(ctl.current_mhz(), 0);
    // NaN keeps the controller in SensorFault. It is not treated as a critically low battery,
    // which would show as DeepSleep.
    a = ctl.on_reading(T0 + 4s, volts(std::numeric_limits<float>::quiet_NaN()));
    EXPECT_TRUE(a.request_sleep);
    EXPECT_EQ(ctl.mode(), OffGridMode::SensorFault);
    a = ctl.on_reading(T0 + 6s, volts(50.0F));  // filtered 50 >= recovery 49
    EXPECT_TRUE(a.request_wake);
    EXPECT_EQ(a.ceiling_mhz, 200);

    // The fault report takes its message from the caller and shows sensor_fault with zero current
    // and rate, even though the controller has already woken on a good reading.
    const auto s = ctl.sensor_fault_status(T0 + 6s, "INA226", true, "ADC read failed: boom");
    EXPECT_EQ(s.zone, "sensor_fault");
    EXPECT_EQ(s.state, "SensorFault");
    EXPECT_FALSE(s.sensor_ok);
    EXPECT_EQ(s.current_a, 0.0F);
    EXPECT_EQ(s.voltage_rate_vps, 0.0F);
    EXPECT_EQ(s.message, "ADC read failed: boom");

    // A reading far above the bank's full voltage (an open divider) is a
    // fault, not a full battery; the next sound reading is taken as it is.
    OffGridController open(preset_thresholds("lifepo4_48v"), 650, 200, 25, T0);
    (void)open.on_reading(T0 + 2s, volts(45.0F));
    a = open.on_reading(T0 + 4s, volts(1757.0F));
    EXPECT_TRUE(a.request_sleep);
    EXPECT_EQ(open.mode(), OffGridMode::SensorFault);
    const OffGridStatus refused = open.status(T0 + 4s, "INA226", true);
    EXPECT_FALSE(refused.sensor_ok);
    EXPECT_EQ(refused.zone, "sensor_fault");
    EXPECT_NE(refused.message.find("1757.0V"), std::string::npos) << refused.message;
    // Had 1757 V entered the filter, this reading would come out near 1243 V. It reads 45 V, so
    // the refused value left no trace. 45 V is above critical but below the recovery limit of 49
    // V, so the fault turns into DeepSleep and not a wake.
    a = open.on_reading(T0 + 6s, volts(45.0F));
    EXPECT_TRUE(a.request_sleep);
    EXPECT_EQ(open.mode(), OffGridMode::DeepSleep);
    EXPECT_FLOAT_EQ(open.status(T0 + 6s, "INA226", true).bus_voltage_v, 45.0F);
    EXPECT_TRUE(open.status(T0 + 6s, "INA226", true).sensor_ok);

    // The same path when the error comes before any reading, so there is no earlier voltage to
    // fall back on.
    OffGridController low(preset_thresholds("lifepo4_48v"), 650, 200, 25, T0);
    (void)low.on_sensor_error();
    a = low.on_reading(T0 + 2s, volts(45.0F));
    EXPECT_TRUE(a.request_sleep);
    EXPECT_EQ(low.mode(), OffGridMode::DeepSleep);
}

// A unit on a battery bank runs for years: the energy figure must keep
// counting once it passes what a 32-bit float adds 2-second steps to.
TEST(OffGridController, EnergyKeepsCountingPastAYear) {
    OffGridController ctl(preset_thresholds("lifepo4_48v"), 650, 200, 25, T0);
    (void)ctl.on_reading(T0, volts(50.0F, 1350.0F));
    // 520 days at 1,350 W in one step: about 16.8 MWh, past 2^24 Wh.
    auto now = T0 + std::chrono::hours(24 * 520);
    (void)ctl.on_reading(now, volts(50.0F, 1350.0F));
    // Above 2^24 neighbouring floats are 2 Wh apart, so adding 0.75 Wh to a float total would
    // change nothing. The total has to be kept in something finer, and the tolerance of 4 covers
    // the rounding when it is read out as a float.
    const float before = ctl.energy_wh();
    ASSERT_GT(before, 16'777'216.0F);
    // 1,000 more readings 2 s apart: 0.75 Wh each.
    for (int i = 0; i < 1000; ++i) {
        now += 2s;
        (void)ctl.on_reading(now, volts(50.0F, 1350.0F));
    }
    EXPECT_NEAR(ctl.energy_wh() - before, 750.0F, 4.0F);
}

TEST(OffGridController, StatusFigures) {
    OffGridController ctl(preset_thresholds("lifepo4_48v"), 650, 200, 25, T0);
    auto s = ctl.status(T0, "Sysfs ADC", false);
    EXPECT_EQ(s.voltage_rate_vps, 0.0F);
    (void)ctl.on_reading(T0 + 500ms, volts(50.0F, 3600.0F));
    (void)ctl.on_reading(T0 + 900ms, volts(50.0F, 3600.0F));
    // The two readings are only 0.4 s apart, and no rate is given for a window under one second.
    EXPECT_EQ(ctl.voltage_rate_vps(), 0.0F) << "window shorter than 1 s";
    (void)ctl.on_reading(T0 + 10500ms, volts(45.0F, -5.0F));
    s = ctl.status(T0 + 10500ms, "Sysfs ADC", false);
    // 50 -> 0.3*45 + 0.7*50 = 48.5 over 10 s.
    EXPECT_NEAR(s.voltage_rate_vps, -0.15F, 1e-4);
    EXPECT_NEAR(s.bus_voltage_v, 48.5F, 1e-4);
    // The charge figure is linear from the critical limit to the full limit, 40.0 to 54.4 V, so
    // 48.5 V gives 8.5 / 14.4, about 59 percent.
    EXPECT_NEAR(s.battery_soc_pct, (48.5F - 40.0F) / 14.4F * 100.0F, 1e-3);
    // 0.5 s + 0.4 s at 3600 W; the negative power counts as 0.
    EXPECT_NEAR(s.energy_consumed_wh, 0.9F, 1e-4);
    // The 10.5 s since construction are cut down to whole seconds, not rounded.
    EXPECT_EQ(s.uptime_battery_s, 10U);
    EXPECT_EQ(s.zone, "normal");
    EXPECT_EQ(s.state, "Normal");
    EXPECT_EQ(s.target_freq_mhz, 650);
    EXPECT_FLOAT_EQ(s.freq_pct, 100.0F);
    EXPECT_EQ(s.power_w, -5.0F);
    EXPECT_TRUE(s.sensor_ok);

    // With the three readings above this makes 43 samples, more than the window holds, so the
    // count has to stop at its limit.
    for (int i = 0; i < 40; ++i) (void)ctl.on_reading(T0 + 11s + i * 1s, volts(50.0F));
    EXPECT_EQ(ctl.sample_count(), OffGridController::MAX_SAMPLES);
}

}  // namespace
