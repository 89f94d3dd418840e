// The remote commands (fans, restart, target temperature, target watts) on a
// simulated fan block, a temporary configuration file and a stand-in for the
// running autotuner's command queue, in virtual time.

#include <brovand_api/routes/actions/remote.hpp>

#include <brovand_api/routes/actions/fan_mode.hpp>
#include <brovand_api/state.hpp>
#include <brovand_autotuner/live_command.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_hal/sim/fan_blocks.hpp>

#include "clocked_state_fixture.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using brovand_api_types::hardware_info::HardwareInfo;
using brovand_api_types::OperatingMode;
using brovand_autotuner::LiveTunerCommand;
// What the fake autotuner answers: its message and whether it applied the
// mode now (else it keeps it for the next cycle).
struct FakeReply {
    std::string message;
    // Selects the status sent back: true becomes AppliedLive, false becomes Deferred.
    bool applied = false;
};
using brovand_autotuner::config::TunerMode;
using brovand_common::runtime::Task;
using brovand_common::sim::TestClock;
namespace rest = brovand_api::rest;
namespace bsync = brovand_common::sync;
using namespace std::chrono_literals;

// The common ending of the capability refusals. Both values read Unknown because the tests compare
// it after unresolve_identity().
const std::string DENIED_TAIL = "; current support tier Unknown with identity confidence Unknown does not grant it.";

// Starts in Standard mode with every capability granted, so a refusal comes from the condition a
// test sets up and not from missing rights. The simulated files, the clock and the event loop are
// inherited from the base fixture.
class SimRemoteCommands : public brovand_api::test::ClockedStateFixture {
protected:
    SimRemoteCommands() : ClockedStateFixture(OperatingMode::Standard) {
        brovand_api::test::grant_every_capability(*state);
    }

    // Replaces the hardware slot with an empty one, which takes the granted capabilities away.
    // Nothing restores it, so tests call this after the checks that need a grant.
    void unresolve_identity() { state->hardware_info = std::make_shared<brovand_api::HardwareInfoSlot>(); }
};

// ---- fans ---------------------------------------------------------------------------------------

TEST_F(SimRemoteCommands, FanPwmKeptWithinTheModeFloorAndTheRemoteCeiling) {
    // The block must exist before a command is sent, because the command opens it and fails when
    // there is none.
    brovand_hal::sim::FanBlocks fans(tmp, brovand_hal::sim::FanBlocks::Layout{});
    struct Case {
        OperatingMode mode;
        std::uint32_t requested;
        std::optional<std::uint32_t> applied;
        const char* error;
    };
    // The two limits act differently. A request under the mode's floor (10 in Home, 20 in
    // Standard, 0 in Hacker) is refused, while one over the ceiling is cut to 30, so 1000 in Home
    // mode succeeds with 30.
    const std::vector<Case> cases = {
        {OperatingMode::Home, 5, std::nullopt,
         "Custom PWM 5 is below safety minimum 10 for home mode. Switch to Hacker mode to override."},
        {OperatingMode::Home, 25, 25, ""},
        {OperatingMode::Home, 80, 30, ""},
        {OperatingMode::Home, 1000, 30, ""},
        {OperatingMode::Standard, 15, std::nullopt,
         "Custom PWM 15 is below safety minimum 20 for standard mode. Switch to Hacker mode to override."},
        {OperatingMode::Standard, 20, 20, ""},
        {OperatingMode::Hacker, 0, 0, ""},
        {OperatingMode::Hacker, 90, 30, ""},
    };
    // Carried from row to row, so the row order matters: the refused 15 in Standard mode must
    // leave the 30 written by the Home row before it.
    std::uint32_t last_written = fans.pwm0();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.requested) + " in " + std::string(brovand_api_types::to_string(c.mode)));
        state->operating_mode->set(c.mode);
        const auto got = rest::apply_remote_fan_command(*state, c.requested);
        if (c.applied) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, *c.applied);
            last_written = *c.applied;
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.error);
        }
        // A refused command leaves the fans as they were.
        EXPECT_EQ(fans.pwm0(), last_written);
        EXPECT_EQ(fans.pwm1(), last_written);
    }
}

TEST_F(SimRemoteCommands, FanWithoutAFanBlockOrCapabilityChangesNothing) {
    // Sent before any fan block is created. Only the start of the message is compared, which
    // leaves the reason after the colon open.
    const auto missing = rest::apply_remote_fan_command(*state, 25);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().rfind("open fan-control UIO failed: ", 0), 0U) << missing.error();

    brovand_hal::sim::FanBlocks fans(tmp, brovand_hal::sim::FanBlocks::Layout{});
    unresolve_identity();
    const auto denied = rest::apply_remote_fan_command(*state, 25);
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error(), "bridge:set_fan requires runtime capability `power-control`" + DENIED_TAIL);
    // The block is present this time and still reads its initial 0, so the capability refusal came
    // without a write.
    EXPECT_EQ(fans.pwm0(), 0U);
}

TEST_F(SimRemoteCommands, FanWriteIsRefusedOnceTheDaemonStops) {
    brovand_hal::sim::FanBlocks fans(tmp, brovand_hal::sim::FanBlocks::Layout{});
    // Offset 0x10 is what pwm0() reads back. Starting from 100 makes a stray write of 25 visible
    // in the last check.
    fans.fan_control().write(0x10, 100);
    state->shutdown.cancel();
    const auto got = rest::apply_remote_fan_command(*state, 25);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "Fan control refused: the daemon is stopping and runs its own cool-down");
    EXPECT_EQ(fans.pwm0(), 100U);
}

// MQTT and the gRPC bridge cannot lower the fans of boards a protective stop
// holds off either.
TEST_F(SimRemoteCommands, FanIsNotLoweredWhileAProtectiveStopHoldsTheBoardsOff) {
    brovand_hal::sim::FanBlocks fans(tmp, brovand_hal::sim::FanBlocks::Layout{});
    fans.fan_control().write(0x10, 30);
    fans.fan_control().write(0x14, 30);
    brovand_api::MinerState held;
    held.mining_stopped_reason = "FAN FAILURE — 0 RPM";
    // The sending half is discarded here, so the commands keep reading this one state for the rest
    // of the test.
    state->runtime_rx = brovand_common::sync::watch::channel(std::move(held)).second;
    state->operating_mode->set(OperatingMode::Standard);
    // 20 is exactly the Standard floor and would pass without the stop, so the refusal can only
    // come from the held state.
    const auto lowered = rest::apply_remote_fan_command(*state, 20);
    ASSERT_FALSE(lowered.has_value());
    EXPECT_EQ(lowered.error(), std::string(brovand_api::rest::FAN_REFUSED_PROTECTIVE_STOP) +
                                   "PWM 20 is below the 30 % the fans run at (FAN FAILURE — 0 RPM)");
    EXPECT_EQ(fans.pwm0(), 30U);
    // Equal to the present duty is allowed; the stop refuses only a lower one.
    const auto kept = rest::apply_remote_fan_command(*state, 30);
    ASSERT_TRUE(kept.has_value()) << kept.error();
    EXPECT_EQ(*kept, 30U);
}

// MQTT and the gRPC bridge cap what they set at 30 %: a request for 100 on a
// unit whose fans run faster leaves them as they are.
TEST_F(SimRemoteCommands, ACappedFanRequestDoesNotLowerFasterFans) {
    brovand_hal::sim::FanBlocks fans(tmp, brovand_hal::sim::FanBlocks::Layout{});
    fans.fan_control().write(0x10, 100);
    fans.fan_control().write(0x14, 100);
    state->operating_mode->set(OperatingMode::Standard);
    // The request is first cut from 100 to 30 and then compared with the running 100. Writing it
    // would slow the fans although the caller asked for full speed, so it is refused.
    const auto capped = rest::apply_remote_fan_command(*state, 100);
    ASSERT_FALSE(capped.has_value());
    EXPECT_EQ(capped.error(), "Fan control refused: PWM 100 is capped at 30 on this path, below the 100 % the fans run "
                              "at; they keep their duty");
    EXPECT_EQ(fans.pwm0(), 100U);
    // 25 is under the ceiling and reaches the fans uncut, so lowering them from 100 is what the
    // caller asked for and is accepted.
    const auto lower = rest::apply_remote_fan_command(*state, 25);
    ASSERT_TRUE(lower.has_value()) << lower.error();
    EXPECT_EQ(fans.pwm0(), 25U);
}

// What Home Assistant is offered is what the commands accept: each bound is
// taken at its edge and one step past it.
TEST_F(SimRemoteCommands, OfferedControlsAreTheGrantedOnesWithTheCommandsBounds) {
    brovand_hal::sim::FanBlocks fans(tmp, brovand_hal::sim::FanBlocks::Layout{});
    auto [tx, rx] = bsync::mpsc::channel<LiveTunerCommand>(16);
    state->live_tuner_tx = tx;
    for (const OperatingMode mode : {OperatingMode::Home, OperatingMode::Standard, OperatingMode::Hacker}) {
        SCOPED_TRACE(std::string(brovand_api_types::to_string(mode)));
        state->operating_mode->set(mode);
        const brovand_api::mqtt::OfferedControls offered = rest::remote_controls(*state);
        // All three ranges must be present before they are dereferenced below.
        ASSERT_TRUE(offered.fan_pwm && offered.target_watts && offered.target_temp);
        const auto fan = *offered.fan_pwm;
        EXPECT_EQ(fan.min, mode == OperatingMode::Home ? 10U : mode == OperatingMode::Standard ? 20U : 0U);
        EXPECT_EQ(rest::apply_remote_fan_command(*state, fan.min), fan.min);
        // Hacker mode has a floor of 0 with no step below it: 0 - 1 would arrive as 4294967295 in
        // the unsigned parameter and be cut to the ceiling instead of refused.
        if (fan.min > 0) {
            EXPECT_FALSE(rest::apply_remote_fan_command(*state, fan.min - 1).has_value());
        }
        EXPECT_EQ(rest::apply_remote_fan_command(*state, fan.max), fan.max);
        // One step past the top is not an error for the fans; 31 is cut back to 30. The power
        // command further down refuses its 1801 instead.
        EXPECT_EQ(rest::apply_remote_fan_command(*state, fan.max + 1), fan.max);
    }
    // Read again in Hacker mode, where the loop ended. The ends of both ranges match what the
    // commands do with out-of-range input: temperatures are clamped to 40 and 60, and 50 watts is
    // raised to 100.
    const auto offered = rest::remote_controls(*state);
    EXPECT_EQ(offered.target_watts, (brovand_api::mqtt::ControlRange{100, 1800}));
    EXPECT_EQ(offered.target_temp, (brovand_api::mqtt::ControlRange{40, 60}));
    // The target-power ceiling is accepted (the fake autotuner never answers,
    // so only the persisted file tells); one watt more is refused.
    (void)run(rest::apply_remote_target_watts(state, offered.target_watts->max));
    EXPECT_NE(tmp.read("/data/brovand.toml").find("target_watts = 1800\n"), std::string::npos);
    const auto above = run(rest::apply_remote_target_watts(state, offered.target_watts->max + 1));
    ASSERT_FALSE(above.has_value());
    EXPECT_EQ(above.error(), "autotuner.tuner_mode power target (1801) must be in [1, 1800]");

    // A unit whose identity grants no write (the simulated S19 Pro is only
    // experimental; an unresolved one is unknown) is offered nothing.
    HardwareInfo s19pro;
    s19pro.chip_type = "BM1398";
    s19pro.identification_confidence = "EXACT";
    s19pro.control_board = "Zynq am2-s19pro";
    state->hardware_info->set(std::move(s19pro));
    // A default-built value holds no ranges, so one comparison shows that no control is offered.
    EXPECT_EQ(rest::remote_controls(*state), brovand_api::mqtt::OfferedControls{});
    unresolve_identity();
    EXPECT_EQ(rest::remote_controls(*state), brovand_api::mqtt::OfferedControls{});
}

// ---- restart ------------------------------------------------------------------------------------

TEST_F(SimRemoteCommands, RestartNeedsTheRebootCapability) {
    // Only the immediate answer is checked. The event loop is not run here, so the announced delay
    // never elapses inside the test.
    const auto started = rest::apply_remote_restart(*state);
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(*started, "Mining restart initiated — daemon will restart in ~2 seconds");

    unresolve_identity();
    const auto denied = rest::apply_remote_restart(*state);
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error(), "bridge:reboot requires runtime capability `reboot`" + DENIED_TAIL);
    // Covers both calls: neither the refused one nor the accepted one before it has created the
    // file by this point.
    EXPECT_FALSE(tmp.exists("/tmp/brovand_restart"));
}

// ---- target temperature -------------------------------------------------------------------------

TEST_F(SimRemoteCommands, TargetTemperatureRoundedClampedAndWritten) {
    struct Case {
        double requested;
        std::uint8_t written;
    };
    // The value is rounded to whole degrees and kept within 40 to 60. 52.5 rounds up to 53 and
    // 44.49 down to 44, while 39.4 would round to 39 and is raised to 40.
    for (const Case& c : std::vector<Case>{{52.5, 53}, {59.6, 60}, {39.4, 40}, {-3.0, 40}, {75.0, 60}, {44.49, 44}}) {
        SCOPED_TRACE(c.requested);
        const auto got = run(rest::apply_remote_target_temp(state, c.requested));
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(*got, c.written);
        // The rows share one file, so each command must replace the value left by the one before.
        // The newline in the search string makes the whole number match, not just its first
        // digits.
        EXPECT_NE(tmp.read("/data/brovand.toml").find("target_temp_c = " + std::to_string(c.written) + "\n"),
                  std::string::npos);
    }
}

TEST_F(SimRemoteCommands, TargetTemperatureRefusalsLeaveTheFileAlone) {
    // The note and the hot threshold are there to be preserved: the whole text is compared after
    // each refusal, so even a rewrite that only dropped the comment would fail.
    const std::string file = "[thermal]\n# operator's note\nhot_temp_c = 55\ntarget_temp_c = 45\n";
    tmp.write("/data/brovand.toml", file);
    struct Case {
        const char* name;
        double requested;
        std::string error;
    };
    // Infinity must be caught before clamping, which would turn it into a plausible 60, and NaN
    // has no whole-degree value at all. 55 and 58 lie within 40 to 60, so they get past the clamp
    // and fail only against the file's own threshold, which the target must stay strictly below.
    const std::vector<Case> cases = {
        {"NaN", std::numeric_limits<double>::quiet_NaN(), "target temperature must be a finite number"},
        {"infinite", std::numeric_limits<double>::infinity(), "target temperature must be a finite number"},
        // The loader would refuse the file at the next start.
        {"at the hot threshold", 55.0, "thermal.target_temp_c (55) must be less than thermal.hot_temp_c (55)"},
        {"above it", 58.0, "thermal.target_temp_c (58) must be less than thermal.hot_temp_c (55)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = run(rest::apply_remote_target_temp(state, c.requested));
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.error);
        EXPECT_EQ(tmp.read("/data/brovand.toml"), file);
    }
    unresolve_identity();
    // 50 is in range and below the hot threshold of 55, which leaves the missing capability as the
    // sole reason for the refusal.
    const auto denied = run(rest::apply_remote_target_temp(state, 50.0));
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error(), "mqtt:target_temp_c requires runtime capability `config-rw`" + DENIED_TAIL);
    EXPECT_EQ(tmp.read("/data/brovand.toml"), file);
}

// ---- target watts -------------------------------------------------------------------------------

// The running autotuner's side of the queue: records the modes it gets and
// answers each as scripted (none: drops the reply slot; a delay past 2 s:
// answers too late).
struct FakeTuner {
    // Held through a shared pointer, so the test can read the modes while the answering task is
    // still running.
    std::vector<TunerMode> seen;
};

// Serves commands until the queue closes or the owning scope cancels it. The parameters are taken
// by value because the coroutine outlives the call that starts it, and references to temporaries
// would dangle.
Task<void> answer_commands(brovand_autotuner::LiveTunerCommandReceiver rx, std::shared_ptr<FakeTuner> tuner,
                           std::shared_ptr<TestClock> clock, std::optional<FakeReply> reply,
                           std::chrono::milliseconds delay) {
    for (;;) {
        auto command = co_await rx.recv();
        if (!command) co_return;
        auto& change = std::get<LiveTunerCommand::TargetModeCommand>(*command);
        // Recorded before the pause, so a mode counts as received even when its answer comes too
        // late or not at all.
        tuner->seen.push_back(change.mode);
        auto pause = clock->sleep(delay);
        co_await std::move(pause);
        // With no scripted reply the iteration just ends, which destroys the command together with
        // its unsent acknowledgement. The waiting side sees this as a channel closed before the
        // answer.
        if (reply) {
            (void)change.ack.send(brovand_autotuner::LiveTunerAck{
                change.mode, reply->message, reply->applied,
                reply->applied ? brovand_autotuner::LiveTunerAckStatus::AppliedLive
                               : brovand_autotuner::LiveTunerAckStatus::Deferred});
        }
    }
}

TEST_F(SimRemoteCommands, TargetWattsPersistedThenConfirmedByTheAutotuner) {
    auto [tx, rx] = bsync::mpsc::channel<LiveTunerCommand>(16);
    state->live_tuner_tx = tx;
    auto tuner = std::make_shared<FakeTuner>();
    brovand_common::runtime::TaskScope scope(io.get_executor());
    // 100 ms of virtual time is well inside the 2 s window, so each command below gets its
    // acknowledgement.
    scope.spawn(answer_commands(std::move(rx), tuner, clock, FakeReply{"power target set", true}, 100ms));

    struct Case {
        std::uint32_t requested;
        std::uint32_t applied;
    };
    // 50 is raised to the minimum of 100, 1800 is the highest value accepted, and 1200 shows that
    // a later, lower target replaces an earlier one.
    for (const Case& c : std::vector<Case>{{50, 100}, {1800, 1800}, {1200, 1200}}) {
        SCOPED_TRACE(c.requested);
        const auto got = run(rest::apply_remote_target_watts(state, c.requested));
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(*got, c.applied);
        // Calling back() on an empty vector is undefined, so the test stops here if no command
        // arrived.
        ASSERT_FALSE(tuner->seen.empty());
        // The autotuner must get the adjusted figure, the same one returned to the caller and
        // saved in the file: 100 for a request of 50.
        EXPECT_EQ(tuner->seen.back(), TunerMode(TunerMode::PowerTarget{c.applied}));
        const std::string file = tmp.read("/data/brovand.toml");
        EXPECT_NE(file.find("target_mode = \"power\"\n"), std::string::npos) << file;
        EXPECT_NE(file.find("target_watts = " + std::to_string(c.applied) + "\n"), std::string::npos) << file;
    }
    // The task is still waiting for its next command. Cancelling and then polling lets it wind
    // down while the queue and the clock it uses still exist.
    scope.cancel();
    io.poll();
}

TEST_F(SimRemoteCommands, TargetWattsAboveTheAutotunerCeilingIsRefusedBeforeAnyWrite) {
    const std::string file = "[autotuner]\ntarget_watts = 900\n";
    tmp.write("/data/brovand.toml", file);
    auto [tx, rx] = bsync::mpsc::channel<LiveTunerCommand>(16);
    state->live_tuner_tx = tx;
    // A request is cut to 6000 before it is checked against 1800, so 7000 is reported as 6000,
    // while 2500 and 1801 are below that cut and appear unchanged.
    for (const auto& [requested, shown] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
             {2500, 2500}, {1801, 1801}, {7000, 6000}}) {
        SCOPED_TRACE(requested);
        const auto got = run(rest::apply_remote_target_watts(state, requested));
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(),
                  "autotuner.tuner_mode power target (" + std::to_string(shown) + ") must be in [1, 1800]");
        EXPECT_EQ(tmp.read("/data/brovand.toml"), file);
        // The receiver stays with the test instead of going to a fake autotuner, so the test can
        // see for itself that nothing was queued. The range check comes before both the file write
        // and the send.
        EXPECT_FALSE(rx.try_recv().has_value());
    }
    unresolve_identity();
    // 1000 is within the accepted range, so only the lost capability can refuse it.
    const auto denied = run(rest::apply_remote_target_watts(state, 1000));
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error(), "mqtt:target_watts requires runtime capability `asic-options`" + DENIED_TAIL);
    EXPECT_EQ(tmp.read("/data/brovand.toml"), file);
}

TEST_F(SimRemoteCommands, TargetWattsUnconfirmedLiveStaysPersisted) {
    // Begins each failure in this test: the file is already written when the live step fails, and
    // the message has to tell the caller so.
    const std::string prefix = "target watts persisted to config but the live watt-cap write is unconfirmed ";
    struct Case {
        const char* name;
        // none: no queue at all.
        bool queue;
        // Has a meaning only when there is a queue; false closes the receiving end before the
        // command is sent.
        bool receiver_alive;
        std::optional<FakeReply> reply;
        std::chrono::milliseconds delay;
        std::string error;  // empty: success
    };
    // The delays sit on either side of the 2 s window: an answer after 1900 ms counts, one after
    // 2500 ms does not, even though it reports success. A deferred answer is also a success,
    // because the autotuner has taken the mode for its next cycle.
    const std::vector<Case> cases = {
        {"no queue", false, false, std::nullopt, 0ms,
         prefix + "(status=unavailable): live autotuner command channel is not available in this runtime"},
        {"queue closed", true, false, std::nullopt, 0ms,
         prefix + "(status=closed): live autotuner command channel is closed"},
        {"reply dropped", true, true, std::nullopt, 10ms,
         prefix + "(status=closed_before_ack): live autotuner command channel closed before acknowledgement"},
        {"silent", true, true, FakeReply{"late", true}, 2500ms,
         prefix + "(status=ack_timeout): live autotuner command was sent but no acknowledgement arrived within 2s"},
        {"deferred", true, true, FakeReply{"next cycle", false}, 1900ms, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each row, since the 1500 saved by the row before would otherwise satisfy the
        // file check below. The queue is reset for the same reason.
        tmp.write("/data/brovand.toml", "");
        state->live_tuner_tx.reset();
        brovand_common::runtime::TaskScope scope(io.get_executor());
        auto tuner = std::make_shared<FakeTuner>();
        if (c.queue) {
            auto [tx, rx] = bsync::mpsc::channel<LiveTunerCommand>(16);
            state->live_tuner_tx = tx;
            if (c.receiver_alive) {
                scope.spawn(answer_commands(std::move(rx), tuner, clock, c.reply, c.delay));
            } else {
                // The sender is still stored in the state, so the command finds a queue but cannot
                // deliver to it. That is what separates "closed" from "unavailable".
                rx.close();
            }
        }
        // Virtual time, so the timeout row takes no real seconds and the elapsed time can be
        // compared exactly.
        const auto start = clock->now();
        const auto got = run(rest::apply_remote_target_watts(state, 1500));
        if (c.error.empty()) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, 1500U);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.error);
        }
        // Never waits past the 2 s acknowledgement window.
        EXPECT_LE(clock->now() - start, 2s);
        // Checked for the failed rows too: a missing or late confirmation does not roll the saved
        // target back.
        EXPECT_NE(tmp.read("/data/brovand.toml").find("target_watts = 1500\n"), std::string::npos);
        scope.cancel();
        io.poll();
    }
}

// ---- the MQTT command task's handle --------------------------------------------------------------

TEST_F(SimRemoteCommands, HandlerResultsDoNothingUntilAwaited) {
    brovand_hal::sim::FanBlocks fans(tmp, brovand_hal::sim::FanBlocks::Layout{});
    const rest::RemoteCommandHandler handler(state);
    {
        // Created and dropped unawaited: nothing happens.
        auto fan = handler.set_fan_pwm(25);
        auto temp = handler.set_target_temp(50.0);
        auto watts = handler.set_target_watts(1000);
    }
    // Gives anything that was started by mistake the chance to run before the checks; without it,
    // work merely queued on the loop would go unnoticed.
    io.poll();
    EXPECT_EQ(fans.pwm0(), 0U);
    EXPECT_FALSE(tmp.exists("/data/brovand.toml"));

    auto fan = handler.set_fan_pwm(25);
    auto temp = handler.set_target_temp(50.0);
    // Both results now exist and are kept, yet the fans still read 0: holding a result starts it
    // no more than dropping it did.
    EXPECT_EQ(fans.pwm0(), 0U);
    // The result is moved in because it can be awaited only once. Running it sets the fans and
    // leaves the temperature command waiting for its own turn.
    const auto fan_set = run(std::move(fan));
    ASSERT_TRUE(fan_set.has_value()) << fan_set.error();
    EXPECT_EQ(*fan_set, 25U);
    EXPECT_EQ(fans.pwm0(), 25U);
    const auto temp_set = run(std::move(temp));
    ASSERT_TRUE(temp_set.has_value()) << temp_set.error();
    EXPECT_EQ(*temp_set, 50);
    EXPECT_NE(tmp.read("/data/brovand.toml").find("target_temp_c = 50\n"), std::string::npos);
    // This test installs no autotuner queue, so the power command is expected to end as
    // unavailable. That answer still shows that the handler's call reached the command.
    const auto watts = run(handler.set_target_watts(1000));
    ASSERT_FALSE(watts.has_value());
    EXPECT_NE(watts.error().find("status=unavailable"), std::string::npos);
}

}  // namespace
