/*
 * Tests the gRPC control plane of the daemon at three levels: the environment switch and mode
 * conversions, the write delegate driven directly, and start_grpc_plane with its read snapshots. A
 * delegate test scripts what the services return, awaits one operation on a test clock and
 * compares the outcome, text included; a refusal is an unacknowledged outcome, not a gRPC status.
 * Tuner and LED commands bypass the services and go into channels held by the shared AppState, so
 * those tests keep the receiving end and play the consumer. Start-up tests change the watched
 * miner state, poll the io_context and read what was published from the install slots.
 */
#include <brovand/modes/default/grpc_plane.hpp>

#include <brovand_api/cgminer_luxos.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_hal/led.hpp>

#include <boost/asio/io_context.hpp>
#include "app_state_rig.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace grpc = brovand_api_grpc;
namespace cfg = brovand_autotuner::config;
namespace watch = brovand_common::sync::watch;
using brovand::daemon::DaemonGrpcControl;
using brovand_api::Capability;
using brovand_common::runtime::Task;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;

// An API state in the standard operating mode.
std::shared_ptr<brovand_api::AppState> app_state() {
    // The mode cell is shared, not copied into the delegate: a test that calls
    // operating_mode->set() later sees the new mode in the next operation's text.
    return brovand::daemon::test::default_app_state(
        std::make_shared<brovand_api::OperatingModeCell>(brovand_api_types::OperatingMode::Standard));
}

// ---- switches and conversions ---------------------------------------------------

TEST(GrpcPlaneSwitch, WriteControlIsOnOnlyForTheTruthyWords) {
    struct Case {
        // nullopt removes the variable, which is a different case from setting it to an empty
        // string; both must read as off.
        std::optional<std::string> value;
        bool on;
    };
    // Surrounding whitespace and letter case are ignored, so "\tYes\n" is on, but a space inside
    // the word is not: "t rue" stays off. A nonzero number is not enough either, as "2" shows.
    const Case cases[] = {
        {std::nullopt, false}, {"", false},       {"0", false},    {"off", false},  {"2", false},
        {"enabled", false},    {"1", true},        {"on", true},    {"yes", true},   {"true", true},
        {" TRUE ", true},      {"\tYes\n", true},  {"On", true},    {"t rue", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        // The switch must be read anew on each call: a value cached on first use would make the
        // later cases in this process fail.
        auto env = c.value ? EnvOverride("BROVA_GRPC_WRITE_CONTROL", *c.value)
                           : EnvOverride::unset("BROVA_GRPC_WRITE_CONTROL");
        EXPECT_EQ(brovand::daemon::grpc_write_control_enabled(), c.on);
    }
}

TEST(GrpcPlaneConversions, AutotuneModeMapsToTheSnakeCaseMessage) {
    struct Case {
        cfg::AutotuneMode mode;
        grpc::TunerMode expected;
    };
    // The numbers after the word are positional: the watt figure, the hashrate target, then the
    // two Manual values. Whatever a mode does not use stays 0. Two settings have no place in the
    // message: the flag of PowerTarget, and the 0.5 of HashrateQuota, which sends only its word.
    // The 1500 of Heater goes out unscaled, unlike in the opposite direction below.
    const Case cases[] = {
        {cfg::AutotuneMode::Performance{}, {"performance", 0, 0.0, 0, 0}},
        {cfg::AutotuneMode::PowerTarget{3000, true}, {"power_target", 3000, 0.0, 0, 0}},
        {cfg::AutotuneMode::HashrateTarget{95.5}, {"hashrate_target", 0, 95.5, 0, 0}},
        {cfg::AutotuneMode::Manual{600, 13800}, {"manual", 0, 0.0, 600, 13800}},
        {cfg::AutotuneMode::Efficiency{}, {"efficiency", 0, 0.0, 0, 0}},
        {cfg::AutotuneMode::Heater{1500}, {"heater", 1500, 0.0, 0, 0}},
        {cfg::AutotuneMode::HashrateQuota{0.5F, std::nullopt}, {"hashrate_quota", 0, 0.0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.mode);
        EXPECT_EQ(brovand::daemon::autotune_mode_to_grpc(c.mode), c.expected);
    }
}

// The conversion only translates; it does not judge ranges. PowerTarget 5 and Manual with a zero
// second value pass here, and set_tuner_mode refuses bad values in a later step. An empty optional
// means just that the word was not recognized.
TEST(GrpcPlaneConversions, TunerModeWordsAndValues) {
    struct Case {
        grpc::TunerMode request;
        std::optional<cfg::TunerMode> expected;
    };
    // Words are trimmed, a no-break space included, and compared without case; a hyphen is not
    // accepted as a separator. Heater watts become BTU/h by a factor of 3.412 and are rounded:
    // 1000 gives 3412, 1 gives 3.412 and so 3. Results that do not fit saturate instead of
    // wrapping: the largest 32-bit wattage stays at 4294967295, and Manual's 70000 becomes 65535.
    const Case cases[] = {
        {{"performance"}, cfg::TunerMode::Performance{}},
        {{"EFFICIENCY"}, cfg::TunerMode::Efficiency{}},
        {{"  PowerTarget  ", 1200}, cfg::TunerMode::PowerTarget{1200}},
        {{"power", 900}, cfg::TunerMode::PowerTarget{900}},
        {{"power_target", 5}, cfg::TunerMode::PowerTarget{5}},
        {{"Power-Target", 1200}, std::nullopt},
        {{"hashrate", 0, 80.5}, cfg::TunerMode::HashrateTarget{80.5}},
        {{"HashrateTarget", 0, 1.0}, cfg::TunerMode::HashrateTarget{1.0}},
        {{"hashrate_target", 0, 2.0}, cfg::TunerMode::HashrateTarget{2.0}},
        {{"manual", 0, 0.0, 70000, 13500}, cfg::TunerMode::Manual{65535, 13500}},
        {{"manual", 0, 0.0, 650, 0}, cfg::TunerMode::Manual{650, 0}},
        {{"heater", 1000}, cfg::TunerMode::Heater{3412}},
        {{"heater", 1}, cfg::TunerMode::Heater{3}},
        {{"heater", 4294967295U}, cfg::TunerMode::Heater{4294967295U}},
        {{"heater\u00a0", 2}, cfg::TunerMode::Heater{7}},  // 6.824 rounds up
        {{""}, std::nullopt},
        {{"   "}, std::nullopt},
        {{"turbo"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.mode);
        EXPECT_EQ(brovand::daemon::tuner_mode_from_grpc(c.request), c.expected);
    }
}

// ---- the delegate ---------------------------------------------------------------

// Scripted callees: each returns what the test put in, and records its input.
struct ScriptedServices final : brovand::daemon::GrpcWriteServices {
    // A default identity carries no runtime capability, so operations the delegate gates itself
    // are refused until a test calls grant().
    brovand_api::HardwareIdentity identity;
    // The three results start as errors, so a test that forgets to script one gets an
    // unacknowledged outcome instead of a false success.
    std::expected<brovand_api::rest::SavedPools, std::string> pools_result = std::unexpected(std::string("unset"));
    std::expected<std::uint32_t, std::string> fan_result = std::unexpected(std::string("unset"));
    std::expected<std::string, std::string> restart_result = std::unexpected(std::string("unset"));
    std::vector<std::vector<grpc::Pool>> pool_calls;
    std::vector<std::uint32_t> fan_calls;
    int restart_calls = 0;
    // Counts identity lookups, the first thing a capability check needs, so a test can show that
    // an operation has not even begun.
    int identity_calls = 0;

    brovand_api::HardwareIdentity resolve_hardware_identity() override {
        ++identity_calls;
        return identity;
    }
    // The pools come by value, so the coroutine frame owns them; a reference could dangle once the
    // caller's request is gone.
    Task<std::expected<brovand_api::rest::SavedPools, std::string>> set_pools(std::vector<grpc::Pool> pools) override {
        pool_calls.push_back(std::move(pools));
        co_return pools_result;
    }
    std::expected<std::uint32_t, std::string> fan_command(std::uint32_t requested_pwm) override {
        // Recorded as requested, before any limit is applied: a test can ask for 50, script 30 as
        // the result, and tell the two apart.
        fan_calls.push_back(requested_pwm);
        return fan_result;
    }
    std::expected<std::string, std::string> restart() override {
        ++restart_calls;
        return restart_result;
    }
};

// Wires a real delegate to scripted services and a test clock. Each test starts with no capability
// granted and with neither the tuner nor the LED channel set, and adds just what its case needs.
class GrpcDelegate : public ::testing::Test {
protected:
    GrpcDelegate() {
        // Tier and confidence grant nothing by themselves; they are here because the refusal texts
        // quote them ("Beta with identity confidence High").
        services->identity.support = brovand_api::SupportTier::Beta;
        services->identity.identity.confidence = brovand_api::IdentityConfidence::High;
    }

    // Replaces the whole set of capabilities instead of adding to it, so a second call drops what
    // the first one granted.
    void grant(std::vector<Capability> capabilities) { services->identity.runtime_caps = std::move(capabilities); }

    // Runs one operation to its end and unwraps three layers: whether the run finished, whether
    // the task produced a value, and whether that value is an outcome instead of a gRPC status.
    grpc::GrpcWriteOutcome run(Task<grpc::GrpcWriteResult> operation) {
        auto result = brovand_common::sim::run_until(io, clock, std::move(operation));
        EXPECT_TRUE(result && result->has_value());
        // EXPECT_TRUE records the failure but carries on, and ASSERT_TRUE cannot be used in a
        // function that returns a value. This return keeps the dereference below away from an
        // empty result.
        if (!result || !result->has_value()) return {};
        const grpc::GrpcWriteResult& written = **result;
        EXPECT_TRUE(written.has_value()) << "the daemon never ends a write with a status";
        return written.value_or(grpc::GrpcWriteOutcome{});
    }

    // Sets only the two fields that each reply has. Where a PWM or an LED state is expected as
    // well, the test fills it in on the returned object.
    static grpc::GrpcWriteOutcome outcome(bool acknowledged, std::string detail) {
        grpc::GrpcWriteOutcome o;
        o.acknowledged = acknowledged;
        o.detail = std::move(detail);
        return o;
    }

    // Members are built from top to bottom and destroyed in reverse. The io_context has to stay
    // first because the clock refers to it, and the delegate last because it takes the state, the
    // clock and the services.
    boost::asio::io_context io;
    brovand_common::sim::TestClock clock{io};
    std::shared_ptr<brovand_api::AppState> state = app_state();
    std::shared_ptr<ScriptedServices> services = std::make_shared<ScriptedServices>();
    // The empty deleter is needed because the clock is a member of the fixture: the shared_ptr
    // only lends it to the delegate and must not delete it.
    DaemonGrpcControl control{state, std::shared_ptr<brovand_common::clock::Clock>(&clock, [](auto*) {}), services};
};

// No capability is granted here, yet the save goes through: for pools the delegate leaves the gate
// to the services and passes their refusal on word for word.
TEST_F(GrpcDelegate, SetPoolsReportsTheSaveOrItsText) {
    grpc::SetPoolsRequest request;
    request.pools.push_back({"stratum+tcp://a:3333", "w.1", brovand_common::SecretString("x"), 0});
    request.pools.push_back({"stratum+tcp://b:3333", "w.2", brovand_common::SecretString("y"), 300});

    // The count and the primary URL in the reply text come from this saved result, not from the
    // request.
    services->pools_result = brovand_api::rest::SavedPools{"stratum+tcp://a:3333", 2};
    EXPECT_EQ(run(control.set_pools(request)),
              outcome(true, "pool configuration saved (2 pool(s), primary stratum+tcp://a:3333)"));
    ASSERT_EQ(services->pool_calls.size(), 1U);
    // The service must get the pools as they were sent, in the same order and with the same
    // fields.
    EXPECT_EQ(services->pool_calls[0], request.pools);

    for (const std::string text : {"At least one pool URL is required",
                                   "bridge:set_pools requires runtime capability `pools-rw`; current support tier "
                                   "Beta with identity confidence High does not grant it."}) {
        services->pools_result = std::unexpected(text);
        EXPECT_EQ(run(control.set_pools(request)), outcome(false, text));
    }
}

// The callees are scripted to succeed, so if calling an operation already ran part of it, the
// recorders below would show it.
TEST_F(GrpcDelegate, OperationsDoNothingBeforeTheyAreAwaited) {
    services->pools_result = brovand_api::rest::SavedPools{"u", 1};
    services->fan_result = 30U;
    services->restart_result = std::string("ok");
    {
        // These tasks are created and then destroyed at the end of the block without being
        // awaited; neither step may reach a service or look up the identity.
        auto a = control.set_pools({});
        auto b = control.set_fan_mode({"auto", 50});
        auto c = control.reboot();
        auto d = control.set_tuner_mode({"performance"});
        auto e = control.locate_device({});
    }
    EXPECT_TRUE(services->pool_calls.empty());
    EXPECT_TRUE(services->fan_calls.empty());
    EXPECT_EQ(services->restart_calls, 0);
    EXPECT_EQ(services->identity_calls, 0);
}

// With a nonzero PWM the mode word is only echoed in the text: "auto" with 50 is written just like
// "manual" with 50 would be.
TEST_F(GrpcDelegate, SetFanModeAppliesTheRequestedPwmWhateverTheModeText) {
    services->fan_result = 30U;
    auto applied = run(control.set_fan_mode({"auto", 50}));
    // Two different numbers appear in the text: 30 is what the service reports as applied, 50 is
    // what the caller asked for. Only the applied one goes into applied_pwm.
    auto expected = outcome(true, "fan PWM set to 30 (mode 'auto', requested 50, clamped to the Standard-mode envelope)");
    expected.applied_pwm = 30U;
    EXPECT_EQ(applied, expected);

    // The mode named in the text is looked up for each call, so the change from Standard to Home
    // shows without building a new delegate.
    state->operating_mode->set(brovand_api_types::OperatingMode::Home);
    services->fan_result = 12U;
    EXPECT_EQ(run(control.set_fan_mode({"manual", 12})).detail,
              "fan PWM set to 12 (mode 'manual', requested 12, clamped to the Home-mode envelope)");
    EXPECT_EQ(services->fan_calls, (std::vector<std::uint32_t>{50, 12}));

    // A value under the minimum is an error from the service, not a clamp up to 10, and the
    // delegate hands the text on unchanged.
    const std::string below = "Custom PWM 5 is below safety minimum 10 for Home mode. Switch to Hacker mode to override.";
    services->fan_result = std::unexpected(below);
    EXPECT_EQ(run(control.set_fan_mode({"manual", 5})), outcome(false, below));

    // "auto" with no PWM asks for the thermal control: in Hacker mode a 0 %
    // write would go through and stop the fans.
    state->operating_mode->set(brovand_api_types::OperatingMode::Hacker);
    // Scripted as a success, so a write of 0 that got through would be acknowledged as "fan PWM
    // set to 0" and fail the comparison.
    services->fan_result = 0U;
    EXPECT_EQ(run(control.set_fan_mode({"auto", 0})),
              outcome(true, "fans stay under thermal control (mode 'auto'); no PWM written"));
    // The word is matched without regard to case here too; otherwise "Auto" with 0 would reach the
    // fan command.
    EXPECT_TRUE(run(control.set_fan_mode({"Auto", 0})).acknowledged);
    // Still three calls: both requests for thermal control ended before the service was asked.
    EXPECT_EQ(services->fan_calls, (std::vector<std::uint32_t>{50, 12, 5}));
}

// The acknowledgement depends on whether restart() returned a value or an error, and the text is
// passed through in both cases. As with pools, the delegate makes no capability check of its own.
TEST_F(GrpcDelegate, RebootIsAcknowledgedExactlyWhenTheRestartStarted) {
    const std::string started = "Mining restart initiated — daemon will restart in ~2 seconds";
    services->restart_result = started;
    EXPECT_EQ(run(control.reboot()), outcome(true, started));
    const std::string refusal = "bridge:reboot requires runtime capability `reboot`; current support tier Beta with "
                                "identity confidence High does not grant it.";
    services->restart_result = std::unexpected(refusal);
    EXPECT_EQ(run(control.reboot()), outcome(false, refusal));
}

// Each step removes one obstacle and meets the next: capability, mode word, value range, missing
// channel, closed channel. The order matters to callers, since a unit without the capability must
// hear about that first, whatever else is wrong with the request.
TEST_F(GrpcDelegate, SetTunerModeRefusalsInOrder) {
    EXPECT_EQ(run(control.set_tuner_mode({"performance"})),
              outcome(false, "grpc:set_tuner_mode requires runtime capability `asic-options`; current support tier "
                             "Beta with identity confidence High does not grant it."));
    grant({Capability::Identify, Capability::AsicOptions});
    // The text quotes the word as the caller sent it, outer spaces included, although matching
    // works on the trimmed form.
    EXPECT_EQ(run(control.set_tuner_mode({" Power-Target ", 1200})),
              outcome(false, "unrecognized tuner mode ' Power-Target '"));
    // Values the autotuner would drop are refused before anything is sent.
    EXPECT_EQ(run(control.set_tuner_mode({"power", 0})),
              outcome(false, "autotuner.tuner_mode power target (0) must be in [1, 1800]"));
    // NaN needs a check of its own: an ordered comparison with it is false, so a plain "<= 0" test
    // would let it pass.
    EXPECT_EQ(run(control.set_tuner_mode({"hashrate", 0, std::numeric_limits<double>::quiet_NaN()})),
              outcome(false, "autotuner.tuner_mode hashrate target (NaN) must be a positive finite value"));
    // With the watts left out they are 0, which converts to 0 BTU/h and is refused.
    EXPECT_EQ(run(control.set_tuner_mode({"heater"})), outcome(false, "autotuner.tuner_mode heater btu_h must be > 0"));
    EXPECT_EQ(run(control.set_tuner_mode({"performance"})),
              outcome(false, "live autotuner command channel is not available in this runtime"));

    auto [tx, rx] = brovand_common::sync::mpsc::channel<brovand_autotuner::LiveTunerCommand>(4);
    state->live_tuner_tx = tx;
    // Closing the receiver while the state still holds a sender sets "closed" apart from the "not
    // available" case above, where no sender exists.
    rx.close();
    EXPECT_EQ(run(control.set_tuner_mode({"performance"})), outcome(false, "live autotuner command channel is closed"));
}

using TargetModeCommand = brovand_autotuner::LiveTunerCommand::TargetModeCommand;
using brovand_autotuner::LiveTunerAckStatus;

// What the stand-in answers: its message and status.
struct Reply {
    std::string message;
    LiveTunerAckStatus status = LiveTunerAckStatus::Deferred;
};

// An autotuner stand-in: answers each command as scripted.
Task<void> answer_commands(brovand_autotuner::LiveTunerCommandReceiver rx, std::vector<cfg::TunerMode>* seen,
                           std::deque<std::optional<Reply>> replies) {
    // Takes one command for each scripted reply and then ends; if the channel closes earlier,
    // recv() yields nothing and the task ends there.
    while (!replies.empty()) {
        auto command = co_await rx.recv();
        if (!command) co_return;
        auto& change = std::get<TargetModeCommand>(*command);
        // Noted before the reply is chosen, so commands that are rejected or left unanswered are
        // listed as well.
        seen->push_back(change.mode);
        auto reply = std::move(replies.front());
        replies.pop_front();
        // On an empty entry the reply sender is left unused inside `command` and destroyed with it
        // at the end of this pass. The waiting delegate sees that as a closed reply channel at
        // once and does not run into its time limit.
        if (reply) {
            (void)change.ack.send(brovand_autotuner::LiveTunerAck{
                change.mode, reply->message, reply->status == LiveTunerAckStatus::AppliedLive, reply->status});
        }
        // else: the reply sender goes without an answer
    }
}

// Four calls meet four scripted replies in order. Applied and deferred both count as acknowledged
// and differ only in wording; a dropped reply and a rejection do not.
TEST_F(GrpcDelegate, SetTunerModeSendsTheModeAndReportsTheAutotunersAnswer) {
    grant({Capability::AsicOptions});
    auto [tx, rx] = brovand_common::sync::mpsc::channel<brovand_autotuner::LiveTunerCommand>(4);
    state->live_tuner_tx = tx;
    // The spawned task writes here through a raw pointer. Declared before the scope, the vector is
    // destroyed after it.
    std::vector<cfg::TunerMode> seen;
    brovand_common::runtime::TaskScope scope(io.get_executor());
    scope.spawn(answer_commands(std::move(rx), &seen,
                                {Reply{"PowerTarget 1200 W set", LiveTunerAckStatus::AppliedLive},
                                 Reply{"saved", LiveTunerAckStatus::Deferred}, std::nullopt,
                                 Reply{"out of range", LiveTunerAckStatus::Rejected}}));

    // The reply keeps the caller's spelling and spaces, while the command sent to the autotuner
    // carries the parsed mode.
    EXPECT_EQ(run(control.set_tuner_mode({"  PowerTarget ", 1200})),
              outcome(true, "autotuner mode '  PowerTarget ' applied live (PowerTarget 1200 W set)"));
    EXPECT_EQ(run(control.set_tuner_mode({"Heater", 1000})),
              outcome(true, "autotuner mode 'Heater' persisted for next cycle (saved)"));
    EXPECT_EQ(run(control.set_tuner_mode({"manual", 0, 0.0, 70000, 13000})),
              outcome(false, "live autotuner command channel closed before acknowledgement"));
    EXPECT_EQ(run(control.set_tuner_mode({"PowerTarget", 1200})),
              outcome(false, "autotuner rejected mode 'PowerTarget' (out of range)"));
    // What the autotuner received are converted values: 1000 W arrived as 3412 BTU/h and 70000 as
    // 65535. The unanswered and the rejected command are in the list too.
    EXPECT_EQ(seen, (std::vector<cfg::TunerMode>{cfg::TunerMode::PowerTarget{1200}, cfg::TunerMode::Heater{3412},
                                                 cfg::TunerMode::Manual{65535, 13000},
                                                 cfg::TunerMode::PowerTarget{1200}}));
}

// Nobody reads the channel here, so only the time limit can end the wait. That still counts as
// acknowledged, because the command has been handed over and can take effect later.
TEST_F(GrpcDelegate, SetTunerModeWithoutAnAnswerIsQueuedAfterTwoSeconds) {
    grant({Capability::AsicOptions});
    auto [tx, rx] = brovand_common::sync::mpsc::channel<brovand_autotuner::LiveTunerCommand>(4);
    state->live_tuner_tx = tx;
    const auto start = clock.now();
    EXPECT_EQ(run(control.set_tuner_mode({"Efficiency"})),
              outcome(true, "autotuner mode 'Efficiency' queued (no ack within 2s)"));
    // An exact comparison works because this is simulated time, so a change of the limit shows up
    // here as well as in the text.
    EXPECT_EQ(clock.now() - start, std::chrono::seconds(2));
    // The command stays in the channel for the autotuner to take later.
    auto queued = rx.try_recv();
    ASSERT_TRUE(queued.has_value());
    EXPECT_EQ(std::get<TargetModeCommand>(*queued).mode, cfg::TunerMode(cfg::TunerMode::Efficiency{}));
}

// The two-second limit applies to the answer, not to finding room in the channel: with the channel
// full, the call is still pending after 60 simulated seconds instead of being reported as queued.
TEST_F(GrpcDelegate, SetTunerModeWaitsForRoomWithoutALimit) {
    grant({Capability::AsicOptions});
    auto [tx, rx] = brovand_common::sync::mpsc::channel<brovand_autotuner::LiveTunerCommand>(1);
    state->live_tuner_tx = tx;
    // A target-mode command carries its own reply sender, so the filler needs a reply channel too,
    // though nobody answers it.
    auto [filler_reply, filler_rx] = brovand_common::sync::oneshot::channel<brovand_autotuner::LiveTunerAck>();
    // Takes the only slot of a channel with capacity 1, which leaves the next send waiting.
    ASSERT_TRUE(tx.try_send(TargetModeCommand{cfg::TunerMode::Performance{}, std::move(filler_reply)}).has_value());

    brovand_common::runtime::TaskScope scope(io.get_executor());
    // Spawned instead of passed to run(), because run() would wait for the end and the test has to
    // look at the operation while it is blocked.
    auto pending = scope.spawn(control.set_tuner_mode({"efficiency"}));
    clock.advance(std::chrono::seconds(60));
    io.poll();
    EXPECT_FALSE(pending.is_finished());
    // The autotuner frees room and answers the new command.
    auto first = rx.try_recv();
    ASSERT_TRUE(first.has_value());
    // Taking the filler frees the slot, but the blocked send continues only when the io_context is
    // polled. Without this step the next try_recv() would find the channel empty.
    io.poll();
    auto second = rx.try_recv();
    ASSERT_TRUE(second.has_value());
    (void)std::get<TargetModeCommand>(*second).ack.send(
        brovand_autotuner::LiveTunerAck{cfg::TunerMode::Efficiency{}, "ok", true, LiveTunerAckStatus::AppliedLive});
    // Lets the waiting operation pick up the answer, format its reply and finish before it is
    // joined.
    io.poll();
    ASSERT_TRUE(pending.is_finished());
    auto result = pending.try_join();
    ASSERT_TRUE(result && result->has_value());
    EXPECT_EQ(result->value()->detail, "autotuner mode 'efficiency' applied live (ok)");
}

// Goes through the refusals and results in order: capability, missing LED engine, start, stop,
// full channel, closed channel. Unlike a tuner command, an LED command is never waited for,
// neither for room nor for an answer.
TEST_F(GrpcDelegate, LocateDevicePutsOneCommandIntoTheLedChannel) {
    EXPECT_EQ(run(control.locate_device({600, false})),
              outcome(false, "grpc:locate_device requires runtime capability `identify`; current support tier Beta "
                             "with identity confidence High does not grant it."));
    grant({Capability::Identify});
    EXPECT_EQ(run(control.locate_device({600, false})),
              outcome(false, "LED engine not available (GPIO controller not initialized on this hardware)"));

    auto [tx, rx] = brovand_hal::led::led_command_channel();
    state->led_tx = tx;
    auto blinking = outcome(true, "locate LED blinking");
    blinking.led_state = "blinking";
    EXPECT_EQ(run(control.locate_device({600, false})), blinking);
    auto off = outcome(true, "locate LED off");
    off.led_state = "off";
    // The second field asks for a stop; the duration beside it is 0 and plays no part in the
    // reply.
    EXPECT_EQ(run(control.locate_device({0, true})), off);

    // Taking both commands shows their order and also empties the channel, which the fill to exact
    // capacity below depends on.
    auto first = rx.try_recv();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(std::holds_alternative<brovand_hal::led::Locate>(*first));
    EXPECT_EQ(std::get<brovand_hal::led::Locate>(*first).pattern, "");
    auto second = rx.try_recv();
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(std::holds_alternative<brovand_hal::led::StopLocate>(*second));

    // Full: nothing waits.
    for (std::size_t i = 0; i < brovand_hal::led::LED_COMMAND_CAPACITY; ++i) {
        ASSERT_TRUE(tx.try_send(brovand_hal::led::Celebrate{}).has_value());
    }
    EXPECT_EQ(run(control.locate_device({0, false})), outcome(false, "failed to send LED command: no available capacity"));
    rx.close();
    // The channel is still full at this point, so the text also shows that "closed" takes
    // precedence over "no available capacity".
    EXPECT_EQ(run(control.locate_device({0, true})), outcome(false, "failed to send LED command: channel closed"));
}

// Uses the constructor without a services argument, so the delegate's own services run, with their
// own capability checks, instead of the scripted ones.
TEST(GrpcDelegateProduction, EveryWriteRefusesUntilTheIdentityGrantsCapabilities) {
    boost::asio::io_context io;
    auto state = app_state();
    // A unit whose hardware was never resolved grants nothing.
    auto [tuner_tx, tuner_rx] = brovand_common::sync::mpsc::channel<brovand_autotuner::LiveTunerCommand>(4);
    // Both channels are present and open, so a missing or closed channel cannot be the cause of
    // the refusals below.
    state->live_tuner_tx = tuner_tx;
    auto [led_tx, led_rx] = brovand_hal::led::led_command_channel();
    state->led_tx = led_tx;
    DaemonGrpcControl control(state, std::make_shared<brovand_common::sim::TestClock>(io));

    // The prefix tells where the check is made: "bridge:" for pools, fan and reboot, which go
    // through the services, and "grpc:" for the tuner and the locate LED, which the delegate gates
    // itself.
    auto refusal = [](std::string_view source, std::string_view slug) {
        return std::string(source) + " requires runtime capability `" + std::string(slug) +
               "`; current support tier Unknown with identity confidence Unknown does not grant it.";
    };
    struct Case {
        Task<grpc::GrpcWriteResult> operation;
        std::string detail;
    };
    // Filled by push_back, which can move each task in; a braced initializer list would have to
    // copy its elements.
    std::vector<Case> cases;
    // The request holds no pool at all, yet the expected text is the capability refusal and not
    // the one about a missing URL: the gate comes before the content.
    cases.push_back({control.set_pools({}), refusal("bridge:set_pools", "pools-rw")});
    cases.push_back({control.set_fan_mode({"manual", 40}), refusal("bridge:set_fan", "power-control")});
    cases.push_back({control.set_tuner_mode({"performance"}), refusal("grpc:set_tuner_mode", "asic-options")});
    cases.push_back({control.reboot(), refusal("bridge:reboot", "reboot")});
    cases.push_back({control.locate_device({30, false}), refusal("grpc:locate_device", "identify")});
    for (auto& c : cases) {
        SCOPED_TRACE(c.detail);
        auto result = brovand_common::sim::run_until(io, std::move(c.operation));
        ASSERT_TRUE(result && result->has_value() && result->value().has_value());
        EXPECT_FALSE(result->value()->acknowledged);
        EXPECT_EQ(result->value()->detail, c.detail);
    }
    // A refusal must leave no trace: neither channel may have received a command.
    EXPECT_FALSE(tuner_rx.try_recv().has_value());
    EXPECT_FALSE(led_rx.try_recv().has_value());
}

// ---- read snapshot and start-up -------------------------------------------------------

TEST(GrpcReadSnapshotMapping, MiningStateAndCounts) {
    brovand::daemon::OverviewIdentity identity{{"heater", 1500}, "am2-s19jpro", 30, "bm1362"};
    // Values the snapshot cannot take from the miner state: tuner mode, platform marker, Home-mode
    // PWM cap and chip family. They come back unchanged in the checks below.
    brovand_api::MinerState state;
    auto snapshot = brovand::daemon::build_read_snapshot(state, identity);
    EXPECT_EQ(snapshot.status.mining_state, "starting");
    EXPECT_TRUE(snapshot.pools.empty());
    // A live pool without any hashrate is "idle"; the state turns to "mining" once the hashrate is
    // above zero as well.
    state.pool.status = "alive";
    EXPECT_EQ(brovand::daemon::build_read_snapshot(state, identity).status.mining_state, "idle");

    // Given in GH/s and published in TH/s, so 95000 becomes 95.
    state.hashrate_ghs = 95000.0;
    state.uptime_s = 42;
    state.pool.url = "stratum+tcp://pool:3333";
    state.pool.worker = "w.1";
    // 0 RPM at PWM 40. With no list of single fans, this one reading becomes fan 0, and it is
    // marked failed because it is driven but does not turn.
    state.fans = {0, 40};
    auto chain = [](std::string status, std::uint8_t chips) {
        brovand_api::ChainState c;
        c.status = std::move(status);
        c.chips = chips;
        return c;
    };
    // A chain counts as alive when it has chips and its status does not rule it out. "Active" with
    // 126 and "Idle" with 3 count; "dead" with 126, "down" with 3 and "Idle" with 0 do not, which
    // gives 2 of 5.
    state.chains = {chain("Active", 126), chain("dead", 126), chain("Idle", 0), chain("down", 3), chain("Idle", 3)};
    snapshot = brovand::daemon::build_read_snapshot(state, identity);
    EXPECT_EQ(snapshot.status.mining_state, "mining");
    EXPECT_DOUBLE_EQ(snapshot.status.hashrate_ths, 95.0);
    EXPECT_EQ(snapshot.status.chain_count, 5U);
    EXPECT_EQ(snapshot.status.chain_alive_count, 2U);
    EXPECT_EQ(snapshot.status.uptime_seconds, 42U);
    EXPECT_EQ(snapshot.status.firmware_version, "0.9.0");
    EXPECT_EQ(snapshot.status.platform_marker, "am2-s19jpro");
    EXPECT_EQ(snapshot.status.chip_family, "bm1362");
    EXPECT_EQ(snapshot.tuner_mode, (grpc::TunerMode{"heater", 1500}));
    EXPECT_EQ(snapshot.pools, (std::vector<grpc::GrpcPoolSummary>{{"stratum+tcp://pool:3333", "w.1", 0}}));
    EXPECT_EQ(snapshot.fan_state.fans, (std::vector<grpc::Fan>{{0, 0, 40, true}}));
    EXPECT_EQ(snapshot.fan_state.control_mode, "auto");
    EXPECT_EQ(snapshot.fan_state.home_cap_pwm, 30U);
    // With no reason on any chain the list is empty, not five blanks; it gets one entry for each
    // chain as soon as one of them has a reason.
    EXPECT_TRUE(snapshot.status.chain_failure.empty());

    // A chain bring-up left off is not alive even when its chips answered,
    // and its reason is listed in chain order beside the others' blanks.
    state.chains[4].status = "Failed";
    state.chains[4].reason = "chip floor not met: 3 of 126 chips";
    snapshot = brovand::daemon::build_read_snapshot(state, identity);
    EXPECT_EQ(snapshot.status.chain_alive_count, 1U);
    EXPECT_EQ(snapshot.status.chain_failure,
              (std::vector<std::string>{"", "", "", "", "chip floor not met: 3 of 126 chips"}));

    // Fans listed one by one: a driven fan at 0 RPM failed, an idle one not.
    state.fans.per_fan = {{0, 0, 40}, {1, 0, 0}, {2, 4800, 40}};
    EXPECT_EQ(brovand::daemon::build_read_snapshot(state, identity).fan_state.fans,
              (std::vector<grpc::Fan>{{0, 0, 40, true}, {1, 0, 0, false}, {2, 4800, 40, false}}));
}

// The run's wall-power reading and each chain's running frequency, as the
// other interfaces report them: before a positive reading, the static model
// that REST and cgminer show, not 0 W.
TEST(GrpcReadSnapshotMapping, WallPowerAndChainFrequencies) {
    const brovand::daemon::OverviewIdentity identity{{"heater", 1500}, "am2-s19jpro", 30, "bm1362"};
    brovand_api::MinerState state;
    state.chains.resize(3);
    // Three different values, so an average or a copy of the first chain's frequency would not
    // pass the check below.
    state.chains[0].frequency_mhz = 257;
    state.chains[1].frequency_mhz = 244;
    state.chains[2].frequency_mhz = 250;
    for (auto& chain : state.chains) {
        chain.chips = 126;
        chain.voltage_mv = 13700;
    }
    // 3 x 126 BM1362 chips at about 250 MHz and 13.7 V.
    const double model = brovand_api::cgminer_luxos::classify_power_source({}, state, "bm1362").wall_watts;
    // Keeps the comparison meaningful: if the model returned 0, a snapshot that wrongly reported 0
    // W would pass.
    ASSERT_GT(model, 1000.0);
    ASSERT_LT(model, 4500.0);
    struct Case {
        const char* name;
        brovand_api::LivePowerState power;
        double watts;
        const char* source;
    };
    // An "estimated" reading stays "modelled" even when calibrated; of the sources here only "apw"
    // counts as measured. A reading without a board figure is not used at all, so its 1420 W gives
    // way to the static model. Published watts are whole numbers: 1488.4 becomes 1488.
    const Case cases[] = {
        {"nothing published", {}, model, "modelled"},
        {"modelled", {.watts = 1488.4, .source = "estimated", .board_watts = 1310.0}, 1488.0, "modelled"},
        {"calibrated model", {.watts = 1500.0, .source = "estimated", .calibrated = true, .board_watts = 1320.0}, 1500.0,
         "modelled"},
        {"supply meter", {.watts = 1420.0, .source = "apw", .board_watts = 1300.0}, 1420.0, "measured"},
        {"no board figure", {.watts = 1420.0, .source = "apw"}, model, "modelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto status = brovand::daemon::build_read_snapshot(state, identity, c.power).status;
        EXPECT_DOUBLE_EQ(status.wall_power_watts, c.watts);
        EXPECT_EQ(status.power_source, c.source);
        EXPECT_EQ(status.chain_frequency_mhz, (std::vector<std::uint32_t>{257, 244, 250}));
    }
}

// Runs the real start-up against a temporary root directory, with the gRPC section enabled by
// default. A test may call start() several times; the calls share slots, runtime channel and
// scope, as repeated start-ups in one process would.
class SimGrpcPlane : public ::testing::Test {
protected:
    SimGrpcPlane() { config.api.grpc.enabled = true; }

    void start(std::shared_ptr<brovand_api::AppState> app_state) {
        brovand::daemon::start_grpc_plane(config, tmp.root(), {slots, std::move(app_state), runtime_rx, clock, std::nullopt}, scope);
        // The publisher is a spawned task, so its first snapshot appears only after the io_context
        // has been polled.
        io.poll();
    }

    boost::asio::io_context io;
    std::shared_ptr<brovand_common::sim::TestClock> clock = std::make_shared<brovand_common::sim::TestClock>(io);
    brovand_common::sim::TempRoot tmp;
    brovand::config::BrovandConfig config;
    std::shared_ptr<grpc::InstallSlots> slots = std::make_shared<grpc::InstallSlots>();
    std::pair<watch::Sender<brovand_api::MinerState>, watch::Receiver<brovand_api::MinerState>> runtime =
        watch::channel(brovand_api::MinerState{});
    watch::Receiver<brovand_api::MinerState> runtime_rx = runtime.second;
    // Declared after the slots and the runtime channel, so the scope that holds the publisher task
    // is destroyed before them.
    brovand_common::runtime::TaskScope scope{io.get_executor()};
    CaptureSubscriber capture;
};

// Expected log lines, compared in full and in order; a change of wording in the daemon has to be
// repeated here.
constexpr const char* STAYS_OFF =
    "gRPC WRITE control plane stays UNIMPLEMENTED (BROVA_GRPC_WRITE_CONTROL not set — default-OFF)";
constexpr const char* NO_STATE = "BROVA_GRPC_WRITE_CONTROL=1 but no AppState captured — gRPC writes stay UNIMPLEMENTED";
constexpr const char* INSTALLED =
    "gRPC WRITE control plane delegate installed (BROVA_GRPC_WRITE_CONTROL=1) — set_tuner_mode + locate + set_pools + "
    "set_fan_mode + reboot bridge to the gated runtime channels / REST helpers";
constexpr const char* ALREADY = "gRPC write delegate was already installed — keeping the existing one";
constexpr const char* PUBLISHER = "gRPC read-RPC snapshot publisher started ([api.grpc].enabled)";

std::vector<std::string> messages(const CaptureSubscriber& capture) {
    std::vector<std::string> out;
    for (const auto& e : capture.events()) {
        // Keeps only the daemon's own events, so log output of other libraries cannot upset the
        // exact comparisons.
        if (e.target == "brovand::daemon") out.push_back(e.message);
    }
    return out;
}

// The configuration flag outranks the environment: with write control on and an AppState at hand
// there is still no log line, no task and no delegate.
TEST_F(SimGrpcPlane, DisabledTouchesNothing) {
    config.api.grpc.enabled = false;
    EnvOverride env("BROVA_GRPC_WRITE_CONTROL", "1");
    start(app_state());
    EXPECT_TRUE(messages(capture).empty());
    EXPECT_EQ(scope.active(), 0U);
    // A change of state would wake a publisher if one had been started, so the slot has to be
    // still empty after the poll.
    runtime.first.send_modify([](brovand_api::MinerState& s) { s.hashrate_ghs = 1.0; });
    io.poll();
    EXPECT_FALSE(slots->read_snapshot().has_value());
    EXPECT_EQ(slots->write_delegate(), nullptr);
}

TEST_F(SimGrpcPlane, ReadSnapshotFollowsTheRuntimeStateWhileWritesStayOff) {
    // The snapshot names the platform by this configured model, not by the board target written
    // below, which serves only to find the chip.
    config.mining.model = "Antminer S19j Pro";
    tmp.write("/etc/brovaos/board_target", "am2-s19jpro\n");
    config.autotune.mode = cfg::AutotuneMode::Heater{1500};
    for (const char* value : {"", "0", "off"}) {
        SCOPED_TRACE(value);
        EnvOverride env("BROVA_GRPC_WRITE_CONTROL", value);
        capture.clear();
        // An AppState is supplied, so the switch alone is what keeps the delegate from being
        // installed.
        start(app_state());
        EXPECT_EQ(messages(capture), (std::vector<std::string>{STAYS_OFF, PUBLISHER}));
        EXPECT_EQ(slots->write_delegate(), nullptr);
    }
    // Published at once: the initial pool status reads "starting".
    ASSERT_TRUE(slots->read_snapshot().has_value());
    EXPECT_EQ(slots->read_snapshot()->status.mining_state, "starting");
    // Changing the watched value only marks it as new; the publisher builds the next snapshot
    // during the poll that follows.
    runtime.first.send_modify([](brovand_api::MinerState& s) { s.hashrate_ghs = 95000.0; });
    io.poll();
    auto snapshot = slots->read_snapshot();
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->status.mining_state, "mining");
    EXPECT_EQ(snapshot->status.platform_marker, "Antminer S19j Pro");
    // The chip the board target names, as the server's start-up derives it
    // for GetConstraints: a unit with no serial chip type set is not "".
    EXPECT_EQ(snapshot->status.chip_family, "BM1362");
    EXPECT_EQ(snapshot->tuner_mode, (grpc::TunerMode{"heater", 1500}));
    // The two later publishers lost their channel's only reader and ended.
    EXPECT_EQ(scope.active(), 1U);
}

// Three start-ups on the same slots: without an AppState, with one, and once more. The read side
// starts each time, whatever happens to the write side.
TEST_F(SimGrpcPlane, WriteControlInstallsTheDelegateOnce) {
    EnvOverride env("BROVA_GRPC_WRITE_CONTROL", " TRUE ");
    start(nullptr);
    EXPECT_EQ(messages(capture), (std::vector<std::string>{NO_STATE, PUBLISHER}));
    EXPECT_EQ(slots->write_delegate(), nullptr);

    capture.clear();
    // The attempt without an AppState must have left the slot free, or this one would report a
    // delegate already installed.
    start(app_state());
    EXPECT_EQ(messages(capture), (std::vector<std::string>{INSTALLED, PUBLISHER}));
    auto* first = slots->write_delegate();
    ASSERT_NE(dynamic_cast<DaemonGrpcControl*>(first), nullptr);

    capture.clear();
    // Brings a new AppState, but the delegate from the previous start-up stays in place, as the
    // equal pointers below show.
    start(app_state());
    EXPECT_EQ(messages(capture), (std::vector<std::string>{ALREADY, PUBLISHER}));
    // at(0) throws if the line is missing, where [0] on an empty vector would be undefined
    // behaviour; the check above does not stop the test.
    EXPECT_EQ(capture.with_message(ALREADY).at(0).level, brovand_common::log::Level::Warn);
    EXPECT_EQ(slots->write_delegate(), first);
}

}  // namespace
