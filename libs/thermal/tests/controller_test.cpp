/*
 * Tests the thermal controller with made-up times and temperatures, so nothing sleeps or touches
 * hardware. The cases cover limit correction, immersion mode, the PID step, the state machine, bad
 * or missing readings, fan faults and stale data, and end with the helper rules for power-down and
 * restart. An update depends on the state left by earlier ones, so the order of calls within a
 * test matters. Log output is captured where a warning is part of the expected behaviour.
 */
#include <brovand_thermal/controller.hpp>

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>

namespace {

using namespace brovand_thermal;
using namespace std::chrono_literals;
using brovand_common::sim::CaptureSubscriber;

// Fixed starting point; the tests pass offsets from it instead of reading a clock.
const Instant T0{std::chrono::hours(1)};

ThermalLimits limits(std::uint8_t target, std::uint8_t hot, std::uint8_t dangerous, std::uint8_t hyst,
                     std::uint8_t fan_min, std::uint8_t fan_max) {
    return ThermalLimits{target, hot, dangerous, hyst, fan_min, fan_max};
}

// T0 is also the construction time, so startup grace in these tests is measured from T0.
ThermalController make(const ThermalLimits& l, Duration tick = 5s, ImmersionSettings imm = {}) {
    return ThermalController(l, imm, tick, T0);
}

std::vector<float> t1(float v) { return {v}; }

TEST(ThermalControllerCreation, LimitsAreValidatedWithWarnings) {
    struct Case {
        ThermalLimits in;
        ThermalLimits out;
        std::size_t warnings;
    };
    // Corrected limits end up strictly ordered where there is room: 95/95/95 becomes 88/89/90. The
    // 50/0/0 row has no room below 0, so all three end at 0, and two warnings are expected
    // although only the target value changes. A fan minimum above the maximum is lowered to it, as
    // in 60-40 becoming 40-40.
    const Case cases[] = {
        {limits(95, 95, 95, 5, 10, 100), limits(88, 89, 90, 5, 10, 100), 3},
        {limits(50, 0, 0, 5, 10, 100), limits(0, 0, 0, 5, 10, 100), 2},
        {limits(70, 80, 90, 5, 120, 110), limits(70, 80, 90, 5, 100, 100), 2},
        {limits(70, 80, 90, 5, 60, 40), limits(70, 80, 90, 5, 40, 40), 1},
        {limits(70, 80, 90, 5, 10, 100), limits(70, 80, 90, 5, 10, 100), 0},
    };
    for (const auto& c : cases) {
        // The casts to int are needed because a std::uint8_t streams as a character, not as a
        // number.
        SCOPED_TRACE(testing::Message() << int(c.in.target_temp_c) << "/" << int(c.in.hot_temp_c) << "/"
                                        << int(c.in.dangerous_temp_c) << " fan " << int(c.in.fan_min_pwm) << "-"
                                        << int(c.in.fan_max_pwm));
        // The capture must exist before the controller is built, since the warnings counted below
        // come from construction.
        CaptureSubscriber cap(brovand_common::log::Level::Warn);
        const auto ctl = make(c.in);
        const auto& l = ctl.limits();
        EXPECT_EQ(l.target_temp_c, c.out.target_temp_c);
        EXPECT_EQ(l.hot_temp_c, c.out.hot_temp_c);
        EXPECT_EQ(l.dangerous_temp_c, c.out.dangerous_temp_c);
        EXPECT_EQ(l.fan_min_pwm, c.out.fan_min_pwm);
        EXPECT_EQ(l.fan_max_pwm, c.out.fan_max_pwm);
        EXPECT_EQ(cap.events().size(), c.warnings);
        // The setpoint must follow the corrected target, not the one passed in.
        EXPECT_EQ(ctl.setpoint(), static_cast<float>(c.out.target_temp_c));
    }
}

TEST(ThermalControllerCreation, ImmersionDecision) {
    struct Case {
        ImmersionSettings s;
        bool active;
        const char* warning_prefix;
    };
    // With the first flag off, the other two have no effect and nothing is logged. With it on, the
    // third flag leads to a refusal unless the second is set as well, and all three accepted or
    // refused requests log one warning.
    const Case cases[] = {
        {{false, true, true}, false, nullptr},
        {{true, false, false}, true, "IMMERSION MODE ACTIVE — air-fan"},
        {{true, true, true}, true, "IMMERSION MODE ACTIVE on an AIR-COOLED"},
        {{true, false, true}, false, "IMMERSION MODE REQUESTED but REFUSED"},
    };
    for (const auto& c : cases) {
        CaptureSubscriber cap(brovand_common::log::Level::Warn);
        const auto ctl = make(limits(70, 80, 90, 5, 10, 100), 5s, c.s);
        EXPECT_EQ(ctl.immersion_active(), c.active);
        const auto ev = cap.events();
        if (c.warning_prefix == nullptr) {
            EXPECT_TRUE(ev.empty());
        } else {
            // ASSERT rather than EXPECT, because the next line indexes the first event.
            ASSERT_EQ(ev.size(), 1U);
            // rfind with position 0 can match only at the start, so this is a prefix test.
            EXPECT_EQ(ev[0].message.rfind(c.warning_prefix, 0), 0U) << ev[0].message;
        }
    }
}

TEST(ThermalControllerPid, WorkedStepAndSaturation) {
    auto ctl = make(limits(70, 80, 90, 5, 10, 100));
    EXPECT_FLOAT_EQ(ctl.pid_step(75.0F), 15.0F);  // 2*5 + 0.5*5 + 0.5*5
    EXPECT_FLOAT_EQ(ctl.integral(), 5.0F);
    EXPECT_FLOAT_EQ(ctl.prev_error(), 5.0F);
    // Each step has an error of 20. From 5 the integral reaches 245 after 12 steps and is held at
    // 250 from the 13th on. The output would be 2*20 + 0.5*250 = 165 and is limited to 100.
    for (int i = 0; i < 100; ++i) (void)ctl.pid_step(90.0F);
    EXPECT_FLOAT_EQ(ctl.integral(), 250.0F);
    EXPECT_FLOAT_EQ(ctl.output(), 100.0F);
    // Non-finite input goes to full fans and leaves the memory alone.
    EXPECT_FLOAT_EQ(ctl.pid_step(std::numeric_limits<float>::quiet_NaN()), 100.0F);
    EXPECT_FLOAT_EQ(ctl.integral(), 250.0F);
    // Far below: clamped at 0.
    auto cold = make(limits(70, 80, 90, 5, 10, 100));
    // The error is -50, so the proportional part alone is -100 and the result is held at 0.
    EXPECT_FLOAT_EQ(cold.pid_step(20.0F), 0.0F);
    // Gains are limited to 0..10.
    cold.set_kp(50.0F);
    cold.set_ki(-1.0F);
    EXPECT_FLOAT_EQ(cold.kp(), 10.0F);
    EXPECT_FLOAT_EQ(cold.ki(), 0.0F);
}

TEST(ThermalControllerUpdate, StateMachineAtTheLimits) {
    // target 70, hot 80, dangerous 90, hysteresis 5, fans 10..100.
    struct Step {
        float temp;
        DecisionKind kind;
        std::uint8_t fan;
        ControllerState state;
    };
    // The rows run in order on one controller, so each expected state builds on the row before,
    // and inserting or moving a row changes the later ones. The error of 0 at 70.0 adds nothing to
    // the PID memory, which is why 75.0 gives the same 15 as a fresh controller.
    const std::vector<Step> steps = {
        {60.0F, DecisionKind::Normal, 10, ControllerState::Idle},
        {70.0F, DecisionKind::Normal, 10, ControllerState::Regulating},  // at target: still fan_min
        {75.0F, DecisionKind::Normal, 15, ControllerState::Regulating},  // first PID step: 15
        {80.0F, DecisionKind::Throttle, 100, ControllerState::Hot},
        {76.0F, DecisionKind::Throttle, 100, ControllerState::Hot},         // not below hot - hyst
        {74.9F, DecisionKind::Throttle, 100, ControllerState::Regulating},  // leaves Hot, still throttles
        {90.0F, DecisionKind::EmergencyShutdown, 100, ControllerState::Emergency},
        {85.0F, DecisionKind::EmergencyShutdown, 100, ControllerState::Emergency},  // exactly D - Y
        {84.9F, DecisionKind::Restart, 100, ControllerState::Idle},
        {60.0F, DecisionKind::Normal, 10, ControllerState::Idle},
    };
    auto ctl = make(limits(70, 80, 90, 5, 10, 100));
    Instant now = T0;
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << "temp " << s.temp);
        // Five seconds matches the tick and stays well under the 30 s stale limit, so no row is
        // affected by the stale guard.
        now += 5s;
        const auto d = ctl.update(now, t1(s.temp), 3000);
        EXPECT_EQ(d.kind, s.kind);
        // For shutdown and restart the fan value inside the decision is left unchecked; the duty
        // held by the controller is checked for every row.
        if (s.kind != DecisionKind::EmergencyShutdown && s.kind != DecisionKind::Restart) {
            EXPECT_EQ(d.fan_pwm, s.fan);
        }
        EXPECT_EQ(ctl.fan_duty(), s.fan);
        EXPECT_EQ(ctl.state(), s.state);
    }
    EXPECT_FLOAT_EQ(ctl.integral(), 0.0F);  // reset by the restart
}

TEST(ThermalControllerUpdate, IdleStraightToHotAndEmergency) {
    auto a = make(limits(70, 80, 90, 5, 10, 100));
    EXPECT_EQ(a.update(T0 + 1s, t1(80.0F), 3000).kind, DecisionKind::Throttle);
    auto b = make(limits(70, 80, 90, 5, 10, 100));
    EXPECT_EQ(b.update(T0 + 1s, t1(90.0F), 3000).kind, DecisionKind::EmergencyShutdown);
    EXPECT_EQ(b.state(), ControllerState::Emergency);
}

TEST(ThermalControllerUpdate, NonFiniteReadings) {
    CaptureSubscriber cap(brovand_common::log::Level::Warn);
    auto ctl = make(limits(70, 80, 90, 5, 10, 100));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The finite 72 alone decides the state: it is above the target of 70 and below hot, hence
    // Regulating.
    const std::vector<float> mixed = {nan, 72.0F};
    EXPECT_EQ(ctl.update(T0 + 1s, mixed, 3000).kind, DecisionKind::Normal);
    EXPECT_EQ(ctl.state(), ControllerState::Regulating);
    const auto dropped =
        cap.with_message("Dropped 1 non-finite temperature reading(s); folding hottest chain over 1 finite sample(s) only");
    ASSERT_EQ(dropped.size(), 1U);
    EXPECT_EQ(dropped[0].field("dropped_non_finite"), "1");
    // The stored readings still include the NaN; it is left out of the hottest-value calculation
    // only.
    EXPECT_EQ(ctl.last_readings().size(), 2U);

    // Infinity is treated as unusable just like NaN, and with no finite value left the controller
    // shuts down instead of guessing.
    const std::vector<float> all_bad = {nan, std::numeric_limits<float>::infinity()};
    EXPECT_EQ(ctl.update(T0 + 2s, all_bad, 3000).kind, DecisionKind::EmergencyShutdown);
    EXPECT_EQ(ctl.state(), ControllerState::Emergency);
    EXPECT_TRUE(cap.contains(
        "SAFETY: all 2 temperature reading(s) were non-finite (NaN/±Inf) — triggering emergency shutdown"));
}

TEST(ThermalControllerUpdate, StartupGraceThenNoReadingsIsEmergency) {
    CaptureSubscriber cap(brovand_common::log::Level::Warn);
    // A fan maximum of 90 shows that the forced duty is the configured maximum and not a fixed
    // 100.
    auto ctl = make(limits(70, 80, 90, 5, 10, 90));
    // The grace period includes the 60 s mark; 61 s, tested below, is already outside it.
    for (const auto at : {0s, 30s, 60s}) {
        const auto d = ctl.update(T0 + at, {}, 0);
        EXPECT_EQ(d, (ThermalDecision{DecisionKind::Normal, 90}));
    }
    // Three updates without readings log the warning once, not once per update.
    EXPECT_EQ(cap.with_message("No board temperatures yet during startup grace — forcing fans to safety max while "
                               "waiting for the first valid sample")
                  .size(),
              1U);
    EXPECT_EQ(ctl.update(T0 + 61s, {}, 0).kind, DecisionKind::EmergencyShutdown);
    EXPECT_TRUE(cap.contains("SAFETY: no temperature readings available — triggering emergency shutdown"));
}

TEST(ThermalControllerUpdate, EmptyListAfterReadingsIsImmediateEmergency) {
    auto ctl = make(limits(70, 80, 90, 5, 10, 100));
    // A single valid reading ends the startup grace, so the empty list one second later shuts down
    // although only 2 s have passed since construction.
    EXPECT_EQ(ctl.update(T0 + 1s, t1(50.0F), 3000).kind, DecisionKind::Normal);
    EXPECT_EQ(ctl.update(T0 + 2s, {}, 3000).kind, DecisionKind::EmergencyShutdown);
}

TEST(ThermalControllerUpdate, FanFailureAndDegradedFan) {
    CaptureSubscriber cap(brovand_common::log::Level::Warn);
    auto ctl = make(limits(70, 80, 90, 5, 10, 100));
    EXPECT_EQ(ctl.update(T0 + 1s, t1(50.0F), 0).kind, DecisionKind::Normal);  // duty was 0: not counted
    EXPECT_EQ(ctl.update(T0 + 2s, t1(50.0F), 0).kind, DecisionKind::Normal);  // 1
    EXPECT_EQ(ctl.update(T0 + 3s, t1(50.0F), 0).kind, DecisionKind::Normal);  // 2
    // Third update in a row with 0 RPM while a nonzero duty was already in force. The reading of
    // 50 is cool, so the fan alone causes this result.
    EXPECT_EQ(ctl.update(T0 + 4s, t1(50.0F), 0), (ThermalDecision{DecisionKind::FanFailure, 100}));
    EXPECT_EQ(ctl.state(), ControllerState::Emergency);
    EXPECT_EQ(ctl.update(T0 + 5s, t1(50.0F), 0).kind, DecisionKind::FanFailure);  // stays failed
    // Leaving the failed state takes both a turning fan and a cool reading, and the answer is
    // Restart, not Normal.
    EXPECT_EQ(ctl.update(T0 + 6s, t1(50.0F), 1200).kind, DecisionKind::Restart);  // fan back, cool

    // Fans commanded to 0 never count.
    auto off = make(limits(70, 80, 90, 5, 0, 100));
    // At 50 degrees, below target, the duty stays at the minimum of 0, so five updates at 0 RPM
    // are no failure.
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(off.update(T0 + i * 1s, t1(50.0F), 0).kind, DecisionKind::Normal);

    struct Case {
        std::uint8_t fan_min;
        bool warns;
    };
    // At 50 degrees the duty rests at fan_min, so this value sets the PWM under test. The same 250
    // RPM is suspicious at 40 but acceptable at 30.
    for (const auto c : {Case{40, true}, Case{30, false}}) {
        // Drops events from earlier rounds so the count below belongs to this controller alone.
        cap.clear();
        auto deg = make(limits(70, 80, 90, 5, c.fan_min, 100));
        (void)deg.update(T0 + 1s, t1(50.0F), 250);
        (void)deg.update(T0 + 2s, t1(50.0F), 250);
        (void)deg.update(T0 + 3s, t1(50.0F), 250);
        const auto n = cap.with_message(fmt::format(
                                   "Fan degraded: only 250 RPM at PWM {} — possible bearing failure or obstruction",
                                   c.fan_min))
                           .size();
        EXPECT_EQ(n, c.warns ? 2U : 0U) << int(c.fan_min);  // the first update still had duty 0
    }
}

TEST(ThermalControllerUpdate, ImmersionKeepsSafetyButNoFanCommand) {
    auto ctl = make(limits(70, 80, 90, 5, 10, 100), 5s, {true, false, false});
    EXPECT_EQ(ctl.update(T0 + 1s, t1(50.0F), 0), (ThermalDecision{DecisionKind::Normal, 0}));
    // The temperature limits still act in immersion: 81 is above hot and throttles, but the
    // commanded duty stays 0.
    EXPECT_EQ(ctl.update(T0 + 2s, t1(81.0F), 0), (ThermalDecision{DecisionKind::Throttle, 0}));
    // Leaving Hot still answers Throttle for one update, as in the 74.9 row of the state table, so
    // this result is not a reaction to the fan.
    EXPECT_EQ(ctl.update(T0 + 3s, t1(50.0F), 0).kind, DecisionKind::Throttle);  // no fan failure in immersion
    EXPECT_EQ(ctl.update(T0 + 4s, t1(95.0F), 0).kind, DecisionKind::EmergencyShutdown);
    EXPECT_EQ(ctl.fan_duty(), 0);
}

TEST(ThermalControllerStale, LimitIsTwoTicksAndAtLeastThirtySeconds) {
    struct Case {
        Duration tick;
        Duration limit;
    };
    // The limit is the larger of 30 s and twice the tick. At 15 s both give 30 s; at 20 s the
    // doubled tick takes over with 40 s; at 500 ms the floor applies.
    for (const auto& c : {Case{5s, 30s}, Case{15s, 30s}, Case{20s, 40s}, Case{45s, 90s}, Case{60s, 120s},
                          Case{500ms, 30s}}) {
        EXPECT_EQ(stale_limit_for(c.tick), c.limit);
    }
}

TEST(ThermalControllerStale, GuardAndRecoveryTick) {
    CaptureSubscriber cap(brovand_common::log::Level::Warn);
    auto ctl = make(limits(70, 80, 90, 5, 10, 100));
    // These two updates run above the target and feed the PID, so the zero integral checked
    // further down comes from a reset. The second one also sets the last reading time to T0 + 10
    // s, from which the gap is measured.
    EXPECT_EQ(ctl.update(T0 + 5s, t1(72.0F), 3000).kind, DecisionKind::Normal);
    EXPECT_EQ(ctl.update(T0 + 10s, t1(75.0F), 3000).kind, DecisionKind::Normal);
    // 31 s without a reading at 5 s ticks: fail closed with max fans.
    EXPECT_EQ(ctl.update(T0 + 41s, t1(75.0F), 3000), (ThermalDecision{DecisionKind::EmergencyShutdown, 100}));
    const auto stale = cap.with_message("Temperature reading stale (>30s) — fans to profile max, requesting shutdown");
    ASSERT_EQ(stale.size(), 1U);
    EXPECT_EQ(stale[0].field("elapsed_s"), "31");
    // Fans now at max: the next update is a recovery tick that clears the PID.
    EXPECT_EQ(ctl.update(T0 + 46s, t1(75.0F), 3000), (ThermalDecision{DecisionKind::Normal, 100}));
    EXPECT_TRUE(cap.contains("Temperature readings were stale (>30s) - forcing one max-fan recovery tick"));
    EXPECT_FLOAT_EQ(ctl.integral(), 0.0F);
    // With readings 5 s apart again, the controller goes on regulating after the single recovery
    // tick.
    EXPECT_EQ(ctl.update(T0 + 51s, t1(75.0F), 3000).kind, DecisionKind::Normal);
}

TEST(ThermalControllerStale, SlowTicksAreNotStale) {
    // A 45 s tick period is valid configuration; each reading is one tick old.
    auto ctl = make(limits(70, 80, 90, 5, 10, 100), 45s);
    // Gaps of 45 s would exceed a fixed 30 s limit on every update, but the limit for this tick is
    // 90 s.
    for (int i = 1; i <= 20; ++i) {
        const auto d = ctl.update(T0 + i * 45s, t1(72.0F), 3000);
        ASSERT_EQ(d.kind, DecisionKind::Normal) << "tick " << i;
    }
}

TEST(ThermalControllerStale, RearmAfterLongSleep) {
    auto ctl = make(limits(70, 80, 90, 5, 10, 100));
    (void)ctl.update(T0 + 5s, t1(75.0F), 3000);
    (void)ctl.update(T0 + 10s, t1(76.0F), 3000);
    // Makes sure there is something to clear; otherwise the zero after rearm would prove nothing.
    ASSERT_NE(ctl.integral(), 0.0F);
    // Ten minutes asleep; the wake re-arms the controller.
    const Instant woke = T0 + 10min;
    // Rearm moves the reference time to the wake. Without it the next update would see a gap of
    // 595 s since T0 + 10 s and shut down.
    ctl.rearm(woke);
    EXPECT_FLOAT_EQ(ctl.integral(), 0.0F);
    EXPECT_EQ(ctl.update(woke + 5s, t1(60.0F), 3000).kind, DecisionKind::Normal);
}

TEST(ThermalProtection, FanDutyAfterPowerDown) {
    struct Case {
        bool confirmed;
        std::uint8_t fan_max;
        std::uint8_t duty;
    };
    // Confirmed power-down allows a duty of 30, or the fan maximum if that is lower, so a maximum
    // of 20 gives 20. Unconfirmed power-down keeps the fans at their maximum, because heat may
    // still be produced.
    for (const auto& c : {Case{true, 100, 30}, Case{true, 20, 20}, Case{false, 100, 100}, Case{false, 80, 80},
                          Case{false, 20, 20}}) {
        EXPECT_EQ(fan_duty_after_power_down(c.confirmed, c.fan_max), c.duty)
            << c.confirmed << " " << int(c.fan_max);
    }
}

TEST(ThermalProtection, RestartAfterEmergency) {
    struct Case {
        RestartInputs in;
        bool restart;
    };
    // The first two rows show that Idle and Regulating both allow a restart. Each later row
    // changes one input of the first row, showing that any single condition is enough to block it.
    const Case cases[] = {
        {{true, ControllerState::Idle, DecisionKind::Normal, false}, true},
        {{true, ControllerState::Regulating, DecisionKind::Normal, false}, true},
        {{false, ControllerState::Idle, DecisionKind::Normal, false}, false},
        {{true, ControllerState::Emergency, DecisionKind::Normal, false}, false},
        {{true, ControllerState::Idle, DecisionKind::Throttle, false}, false},
        {{true, ControllerState::Idle, DecisionKind::EmergencyShutdown, false}, false},
        {{true, ControllerState::Idle, DecisionKind::Normal, true}, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(restart_after_emergency(cases[i].in), cases[i].restart) << "case " << i;
    }
}

}  // namespace
