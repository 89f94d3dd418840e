/*
 * These tests pass board, fan and coolant readings to ThermalSupervisor::evaluate and compare the
 * ordered list of actions it returns. Coolant and fan faults are judged for the whole unit and
 * replace all other actions with a single cut. Otherwise per-board actions come first, followed by
 * one verdict on temperature and, when the grace time is over, a power step. The supervisor keeps
 * elapsed time, sensor counts and recovery attempts between calls, so tests that need a fresh
 * start build a new one.
 */
#include <brovand_thermal/supervisor.hpp>

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>

namespace {

using namespace brovand_thermal;
using Kind = SupervisorActionKind;
using Reason = SupervisorReason;
using A = SupervisorAction;
using brovand_common::sim::CaptureSubscriber;

// Apart from the switch, the default limits apply, so the temperatures and times expected below
// depend on those defaults and move with them.
ThermalSupervisorConfig enabled_config() {
    ThermalSupervisorConfig c;
    c.enabled = true;
    return c;
}

BoardReadings board(std::uint8_t chain, std::vector<float> pcb, std::vector<float> chips = {}, bool active = true) {
    return BoardReadings{chain, active, std::move(pcb), std::move(chips)};
}

// The elapsed value is the time since the previous evaluation and is added to the supervisor's
// counters; it is not an absolute time. Inlet and outlet stay unset, which on an air-cooled setup
// leaves the coolant rules out of play.
SupervisorReadings readings(std::vector<BoardReadings> boards, std::uint32_t elapsed = 5) {
    SupervisorReadings r;
    r.boards = std::move(boards);
    r.fan_rpms = {3000, 3000};
    r.elapsed_secs = elapsed;
    r.fan_duty = 50;
    return r;
}

TEST(ThermalSupervisor, DisabledDoesNothing) {
    ThermalSupervisor sup{ThermalSupervisorConfig{}};
    // 90 degrees would be a panic for an enabled supervisor. Disabled, it takes no action and also
    // records nothing: no uptime and no board state.
    EXPECT_TRUE(sup.evaluate(readings({board(0, {90.0F})})).empty());
    const auto snap = sup.snapshot();
    EXPECT_FALSE(snap.enabled);
    EXPECT_EQ(snap.uptime_secs, 0U);
    // The largest value is used before anything is counted, because 0 is what a step just taken
    // gives.
    EXPECT_EQ(snap.secs_since_last_step, std::numeric_limits<std::uint32_t>::max());
    EXPECT_TRUE(snap.board_states.empty());
}

TEST(ThermalSupervisor, CoolantAndFanCuts) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        bool hydro;
        std::optional<float> inlet;
        std::optional<float> outlet;
        std::vector<std::uint32_t> fans;
        std::uint8_t min_fans;
        std::optional<Reason> cut;
    };
    // With hydro configured, a missing or NaN inlet counts as lost flow; on air, a NaN inlet is a
    // sensor failure and a missing one is normal. The inlet must be more than 1.0 degree colder
    // than the outlet, so 30.0 against 31.0 cuts while 31.5 passes. A missing outlet skips that
    // comparison. An empty fan list skips the minimum fan count.
    const Case cases[] = {
        {"hydro, no inlet", true, std::nullopt, 40.0F, {3000}, 1, Reason::HydroFlowLoss},
        {"hydro, nothing", true, std::nullopt, std::nullopt, {3000}, 1, Reason::HydroFlowLoss},
        {"hydro, NaN inlet", true, nan, 40.0F, {3000}, 1, Reason::HydroFlowLoss},
        {"air, NaN inlet", false, nan, std::nullopt, {3000}, 1, Reason::SensorFailure},
        {"air, hot inlet", false, 50.0F, std::nullopt, {3000}, 1, Reason::HydroPanic},
        {"air, cold inlet", false, 14.9F, std::nullopt, {3000}, 1, Reason::HydroStartupCold},
        {"hydro, NaN outlet", true, 30.0F, nan, {3000}, 1, Reason::HydroFlowLoss},
        {"hydro, inlet = outlet - margin", true, 30.0F, 31.0F, {3000}, 1, Reason::HydroFlowLoss},
        {"hydro, healthy loop", true, 30.0F, 31.5F, {3000}, 1, std::nullopt},
        {"hydro, inlet only", true, 30.0F, std::nullopt, {3000}, 1, std::nullopt},
        {"one of three fans spinning", false, std::nullopt, std::nullopt, {0, 3000, 0}, 2, Reason::FanPanic},
        {"no fans listed", false, std::nullopt, std::nullopt, {}, 2, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureSubscriber cap(brovand_common::log::Level::Warn);
        auto cfg = enabled_config();
        cfg.hydro_configured = c.hydro;
        cfg.min_fans = c.min_fans;
        ThermalSupervisor sup{cfg};
        auto r = readings({board(0, {40.0F})});
        r.inlet_c = c.inlet;
        r.outlet_c = c.outlet;
        r.fan_rpms = c.fans;
        // Zero duty keeps stopped-fan reports out of the list, so the first action shows only
        // whether there was a cut. The fan panic must still fire at zero duty.
        r.fan_duty = 0;
        const auto actions = sup.evaluate(r);
        if (c.cut) {
            // A cut of everything ends the evaluation, so no board action or step may follow it.
            ASSERT_EQ(actions.size(), 1U);
            EXPECT_EQ(actions[0], A::cut_all(*c.cut));
        } else {
            ASSERT_FALSE(actions.empty());
            EXPECT_NE(actions[0].kind, Kind::CutAll);
        }
        EXPECT_EQ(sup.snapshot().uptime_secs, 5U);  // counters advance even on a cut
    }
}

TEST(ThermalSupervisor, HydroLogEvents) {
    CaptureSubscriber cap(brovand_common::log::Level::Warn);
    auto cfg = enabled_config();
    cfg.hydro_configured = true;
    ThermalSupervisor sup{cfg};
    auto r = readings({board(0, {40.0F})});
    (void)sup.evaluate(r);
    // Only 0.5 degrees below the outlet, less than the margin, so the second evaluation logs a
    // different cause from the missing inlet of the first.
    r.inlet_c = 30.5F;
    r.outlet_c = 31.0F;
    (void)sup.evaluate(r);
    const auto ev = cap.events();
    ASSERT_EQ(ev.size(), 2U);
    EXPECT_EQ(ev[0].target, "brovand_thermal::supervisor");
    // rfind with position 0 tests for a prefix, which leaves the rest of the message free to
    // change.
    EXPECT_EQ(ev[0].message.rfind("HYDRO FLOW PROTECT: inlet temperature MISSING", 0), 0U);
    EXPECT_EQ(ev[1].message.rfind("HYDRO FLOW PROTECT: inlet is not meaningfully colder", 0), 0U);
    EXPECT_EQ(ev[1].field("margin_c"), "1.0");
}

TEST(ThermalSupervisor, StoppedFanReportedOnlyWhileCommanded) {
    ThermalSupervisor sup{enabled_config()};
    auto r = readings({board(0, {40.0F})});
    r.fan_rpms = {3000, 0, 2900};
    const auto actions = sup.evaluate(r);
    ASSERT_GE(actions.size(), 2U);
    // The argument is the zero-based position in fan_rpms. With two fans still turning this is a
    // report and not a cut, so the temperature verdict follows as usual.
    EXPECT_EQ(actions[0], A::fan_stopped(1));
    EXPECT_EQ(actions[1], A::below_target());
    r.fan_duty = 0;
    for (const auto& a : sup.evaluate(r)) EXPECT_NE(a.kind, Kind::FanStopped);
}

TEST(ThermalSupervisor, BoardRulesAndSteps) {
    struct Case {
        const char* name;
        BoardReadings b;
        std::uint32_t elapsed;  // one evaluation after a fresh start
        std::vector<A> expected;
    };
    // The limits are inclusive: 55 holds, 65 is hot, 70 is a board panic, and for chips 93 is hot
    // and 100 a panic. Throttling starts at once, but steps wait for 900 s. When board and chip
    // are both hot, the throttle names the board and the step names the chip. The last argument of
    // cut_board is true for panics and false for missing sensors. An inactive board is not cut
    // again, yet its heat still prevents a step up.
    const Case cases[] = {
        {"cool, in grace", board(0, {50.0F}), 5, {A::below_target()}},
        {"cool, grace over", board(0, {50.0F}), 900, {A::below_target(), A::step_up()}},
        {"at target", board(0, {55.0F}), 900, {A::hold_at_target()}},
        {"hot, in grace", board(0, {65.0F}), 5, {A::throttle(Reason::BoardHot)}},
        {"hot, grace over", board(0, {65.0F}), 900, {A::throttle(Reason::BoardHot), A::step_down(Reason::BoardHot)}},
        {"hot board and hot chip", board(0, {65.0F}, {93.0F}), 900,
         {A::throttle(Reason::BoardHot), A::step_down(Reason::ChipHot)}},
        {"hot chip only", board(0, {50.0F}, {93.0F}), 5, {A::throttle(Reason::ChipHot)}},
        {"board panic", board(0, {70.0F}), 5, {A::cut_board(0, Reason::BoardPanic, true), A::hold_at_target()}},
        {"chip panic", board(0, {50.0F}, {100.0F}), 5, {A::cut_board(0, Reason::ChipPanic, true), A::hold_at_target()}},
        {"panic on inactive board", board(0, {75.0F}, {}, false), 5, {A::hold_at_target()}},
        {"no valid pcb", board(3, {std::numeric_limits<float>::quiet_NaN()}), 900,
         {A::cut_board(3, Reason::SensorFailure, false), A::below_target(), A::step_up()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ThermalSupervisor sup{enabled_config()};
        EXPECT_EQ(sup.evaluate(readings({c.b}, c.elapsed)), c.expected);
    }
}

TEST(ThermalSupervisor, StepGraceRestartsAfterEachStep) {
    ThermalSupervisor sup{enabled_config()};
    // One second short of the grace time gives only the throttle; the next second makes 900 and
    // the step follows.
    EXPECT_EQ(sup.evaluate(readings({board(0, {65.0F})}, 899)), std::vector<A>{A::throttle(Reason::BoardHot)});
    EXPECT_EQ(sup.evaluate(readings({board(0, {65.0F})}, 1)),
              (std::vector<A>{A::throttle(Reason::BoardHot), A::step_down(Reason::BoardHot)}));
    EXPECT_EQ(sup.snapshot().secs_since_last_step, 0U);
    // Steps up and down share one timer, so the step down just taken also delays the first step up
    // by a full 900 s.
    EXPECT_EQ(sup.evaluate(readings({board(0, {50.0F})}, 899)), std::vector<A>{A::below_target()});
    EXPECT_EQ(sup.evaluate(readings({board(0, {50.0F})}, 1)), (std::vector<A>{A::below_target(), A::step_up()}));
}

TEST(ThermalSupervisor, MinPerBoardTwoCutsSingleSensorBoards) {
    auto cfg = enabled_config();
    cfg.min_per_board = 2;
    ThermalSupervisor sup{cfg};
    for (int i = 0; i < 3; ++i) {
        // The inactive board also has a single sensor but is not cut. The cut for board 0 is
        // repeated on each evaluation for as long as it stays active with too few sensors.
        const auto a = sup.evaluate(readings({board(0, {50.0F}), board(1, {50.0F}, {}, false)}));
        EXPECT_EQ(a, (std::vector<A>{A::cut_board(0, Reason::SensorFailure, false), A::below_target()}));
    }
}

TEST(ThermalSupervisor, MinPerBoardZeroJudgesOnChipsAlone) {
    auto cfg = enabled_config();
    cfg.min_per_board = 0;
    ThermalSupervisor sup{cfg};
    EXPECT_EQ(sup.evaluate(readings({board(0, {}, {94.0F})})), std::vector<A>{A::throttle(Reason::ChipHot)});
    // With a minimum of zero, a board without any readings is no fault and counts as below target.
    EXPECT_EQ(sup.evaluate(readings({board(0, {}, {})})), std::vector<A>{A::below_target()});
}

TEST(ThermalSupervisor, ImplausibleSensorDroppedOnTenthTick) {
    ThermalSupervisor sup{enabled_config()};
    // Three PCB sensors; position 2 reads 3 degrees off the median.
    auto run = [&](float third) { return sup.evaluate(readings({board(0, {50.0F, 50.0F, third})})); };
    for (int i = 1; i <= 8; ++i) EXPECT_EQ(run(53.0F), std::vector<A>{A::below_target()}) << i;
    // Without this restart the eight earlier ticks would still count, and the sensor would be
    // dropped on the second tick of the next loop.
    EXPECT_EQ(run(50.5F), std::vector<A>{A::below_target()});  // plausible: count restarts
    for (int i = 1; i <= 9; ++i) EXPECT_EQ(run(53.0F), std::vector<A>{A::below_target()}) << i;
    EXPECT_EQ(run(53.0F), (std::vector<A>{A::sensor_dropped(0, 2), A::below_target()}));
    // Dropped: ignored from now on, even when it reads a panic value.
    EXPECT_EQ(run(90.0F), std::vector<A>{A::below_target()});
    EXPECT_EQ(sup.snapshot().board_states.at(0).dropped_pcb_sensors, 1);
}

TEST(ThermalSupervisor, ChipImbalanceIsTelemetryOnly) {
    CaptureSubscriber cap(brovand_common::log::Level::Warn);
    ThermalSupervisor sup{enabled_config()};
    // A single chip has no spread to measure, and 70 degrees is not compared with the PCB value of
    // 50.
    EXPECT_EQ(sup.evaluate(readings({board(0, {50.0F}, {70.0F})})), std::vector<A>{A::below_target()});
    EXPECT_FALSE(sup.snapshot().board_states.at(0).chip_imbalance_c.has_value());
    // The spread is the hottest chip minus the coolest, 76 - 60 = 16. It is reported and logged,
    // but the verdict stays below target, with no throttle or cut.
    EXPECT_EQ(sup.evaluate(readings({board(1, {50.0F}, {60.0F, 76.0F})})),
              (std::vector<A>{A::chip_imbalance(1, 16.0F), A::below_target()}));
    const auto snap = sup.snapshot();
    EXPECT_EQ(snap.worst_chip_imbalance_c, 16.0F);
    // Board 0 is absent from the second set of readings, but its state is kept.
    ASSERT_EQ(snap.board_states.size(), 2U);
    EXPECT_TRUE(snap.board_states.at(1).chip_imbalance_flagged);
    EXPECT_EQ(cap.events().size(), 1U);
    EXPECT_EQ(cap.events()[0].field("spread_c"), "16.0");
}

TEST(ThermalSupervisor, RecoveryAttemptsThenExhausted) {
    ThermalSupervisor sup{enabled_config()};
    EXPECT_EQ(sup.evaluate(readings({board(0, {71.0F})})).front(), A::cut_board(0, Reason::BoardPanic, true));
    // Inactive and still too warm (not below 65 - 5): no attempt.
    EXPECT_EQ(sup.evaluate(readings({board(0, {60.0F}, {}, false)})), std::vector<A>{A::hold_at_target()});
    // 50 is below the restart limit of 60, so each evaluation makes one attempt, up to five. The
    // board is still passed as inactive, which means that the attempt before it did not bring it
    // back.
    for (std::uint32_t n = 1; n <= 5; ++n) {
        EXPECT_EQ(sup.evaluate(readings({board(0, {50.0F}, {}, false)})),
                  (std::vector<A>{A::recovery_attempt(0, n), A::below_target()}));
    }
    // Once the attempts are used up, the exhausted report repeats on each evaluation while the
    // counter stays at five.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(sup.evaluate(readings({board(0, {50.0F}, {}, false)})),
                  (std::vector<A>{A::recovery_exhausted(0), A::below_target()}));
    }
    EXPECT_EQ(sup.snapshot().board_states.at(0).recovery_attempts, 5U);
}

TEST(ThermalSupervisor, ReasonLabels) {
    EXPECT_EQ(reason_label(Reason::BoardHot), "board_hot");
    EXPECT_EQ(reason_label(Reason::HydroStartupCold), "hydro_startup_cold");
    EXPECT_EQ(reason_label(Reason::SensorFailure), "sensor_failure");
}

}  // namespace
