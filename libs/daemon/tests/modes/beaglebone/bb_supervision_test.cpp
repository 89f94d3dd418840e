// The BeagleBone mode's LM75 thermal supervisor and dsPIC heartbeat thread
// against simulated controllers on the fake hardware clock.

#include "bb_rig.hpp"

#include <brovand/modes/beaglebone/heartbeat.hpp>
#include <brovand/modes/beaglebone/thermal_supervisor.hpp>

#include <brovand_common/sync/cancellation_token.hpp>

#include <chrono>

#include <fmt/format.h>

namespace brovand::am3_bb_mining::test {
namespace {

using namespace std::chrono_literals;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using brovand_common::sync::CancellationToken;

constexpr std::string_view NOISY = "am3-bb: runtime LM75 poll was noisy; using fresh last-known-good sample";

Am3BbThermalSupervisor supervisor(BbRig& rig, std::vector<std::uint8_t> addrs = {0x20, 0x21}) {
    auto s = Am3BbThermalSupervisor::create(rig.i2c(), std::move(addrs), 75, 90, rig.clock);
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
}

TEST(BbThermalSupervisor, VerdictsOnTheHottestSample) {
    BbRig rig(2, 45);
    EXPECT_EQ(Am3BbThermalSupervisor::create(rig.i2c(), {}, 75, 90, rig.clock).error().message(),
              "am3-bb: thermal supervisor requires at least one active dsPIC");
    auto s = supervisor(rig);
    CaptureSubscriber logs;
    auto ok = s.sample("pre-chip-init");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->samples, 8u);
    EXPECT_EQ(ok->max_temp_c, 45.0F);
    EXPECT_TRUE(logs.contains("am3-bb: thermal supervisor sample OK"));

    rig.dspics[1]->set_temp_c(0x4A, 80);
    ASSERT_TRUE(s.sample("pre-stratum"));
    EXPECT_TRUE(logs.contains(
        "am3-bb: hashboard temperature is hot; quiet guard remains capped and will fail closed at dangerous threshold"));

    rig.dspics[0]->set_temp_c(0x48, 95);
    auto hot = s.sample("runtime");
    ASSERT_FALSE(hot);
    EXPECT_EQ(hot.error().message(), "am3-bb: hashboard temperature 95.0 C reached dangerous threshold 90.0 C during runtime");

    // An invalid sensor only drops that sample.
    rig.dspics[0]->set_temp_c(0x48, 130);
    auto fewer = s.sample("runtime");
    ASSERT_TRUE(fewer);
    EXPECT_EQ(fewer->samples, 7u);
}

TEST(BbThermalSupervisor, OnlyRuntimePollsAreRetriedAndBridged) {
    BbRig rig(2, 45);
    auto s = supervisor(rig);
    // No thermal proof before mining: at once, no retry.
    rig.silence(0x20);
    rig.silence(0x21);
    rig.clock->clear_sleeps();
    auto pre = s.sample("pre-chip-init");
    ASSERT_FALSE(pre);
    EXPECT_EQ(pre.error().message(),
              "am3-bb: no valid LM75 temperature samples during pre-chip-init after 1 consecutive miss(es) - refusing "
              "to mine without fresh thermal proof");
    EXPECT_TRUE(rig.clock->sleeps().empty());

    rig.silence(0x20, false);
    rig.silence(0x21, false);
    ASSERT_TRUE(s.sample("runtime"));
    EXPECT_EQ(s.consecutive_misses(), 0);
    rig.silence(0x20);
    rig.silence(0x21);
    CaptureSubscriber logs;
    for (int miss = 1; miss <= 3; ++miss) {
        SCOPED_TRACE(miss);
        rig.clock->advance(2s);
        auto bridged = s.sample("runtime");
        ASSERT_TRUE(bridged);
        EXPECT_EQ(bridged->samples, 8u);
    }
    EXPECT_EQ(logs.with_message(NOISY).size(), 3u);
    EXPECT_EQ(logs.with_message(NOISY).back().field("consecutive_misses"), "3");
    auto fourth = s.sample("runtime");
    ASSERT_FALSE(fourth);
    EXPECT_EQ(fourth.error().message(),
              "am3-bb: no valid LM75 temperature samples during runtime after 4 consecutive miss(es) - refusing to "
              "mine without fresh thermal proof");

    // A retry that answers counts as a good poll.
    rig.clock->on_sleep([&](auto) {
        rig.silence(0x20, false);
        rig.silence(0x21, false);
    });
    ASSERT_TRUE(s.sample("runtime"));
    rig.clock->on_sleep({});
    EXPECT_EQ(s.consecutive_misses(), 0);

    // A last good sample older than 15 s is not bridged.
    rig.silence(0x20);
    rig.silence(0x21);
    rig.clock->advance(15001ms);
    EXPECT_FALSE(s.sample("runtime"));
}

// One board whose sensors all fall silent while the other still reads is
// blind: the other board's reading never stands in for it. Runtime polls
// bridge it as they bridge a silent poll (the mining loop runs the fans at
// the cap meanwhile), then refuse; it reading again ends the count; before
// mining it is refused at once.
TEST(BbThermalSupervisor, OneBoardSilentWhileAnotherReadsIsBlind) {
    constexpr std::string_view REFUSED_0x21 =
        "am3-bb: no valid LM75 temperature samples from dsPIC 0x21 during {} after {} consecutive miss(es) while "
        "other boards read - refusing to mine without fresh thermal proof";
    const auto refused = [&](std::string_view stage, int misses) {
        return fmt::format(fmt::runtime(REFUSED_0x21), stage, misses);
    };
    {
        SCOPED_TRACE("silent for good");
        BbRig rig(2, 45);
        auto s = supervisor(rig);
        ASSERT_TRUE(s.sample("runtime"));
        rig.silence(0x21);
        for (int miss = 1; miss <= 3; ++miss) {
            SCOPED_TRACE(miss);
            rig.clock->advance(2s);
            auto bridged = s.sample("runtime");
            ASSERT_TRUE(bridged);
            EXPECT_EQ(bridged->samples, 4u);
            EXPECT_EQ(s.board_misses(), miss);
            EXPECT_EQ(s.consecutive_misses(), 0);
        }
        rig.clock->advance(2s);
        auto fourth = s.sample("runtime");
        ASSERT_FALSE(fourth);
        EXPECT_EQ(fourth.error().message(), refused("runtime", 4));
    }
    {
        SCOPED_TRACE("reads again");
        BbRig rig(2, 45);
        auto s = supervisor(rig);
        rig.silence(0x21);
        ASSERT_TRUE(s.sample("runtime"));
        ASSERT_TRUE(s.sample("runtime"));
        rig.silence(0x21, false);
        ASSERT_TRUE(s.sample("runtime"));
        EXPECT_EQ(s.board_misses(), 0);
    }
    {
        SCOPED_TRACE("silent for longer than 15 s");
        BbRig rig(2, 45);
        auto s = supervisor(rig);
        rig.silence(0x21);
        ASSERT_TRUE(s.sample("runtime"));
        rig.clock->advance(15001ms);
        EXPECT_FALSE(s.sample("runtime"));
    }
    {
        SCOPED_TRACE("before mining");
        BbRig rig(2, 45);
        auto s = supervisor(rig);
        rig.silence(0x21);
        auto pre = s.sample("pre-chip-init");
        ASSERT_FALSE(pre);
        EXPECT_EQ(pre.error().message(), refused("pre-chip-init", 1));
    }
}

TEST(BbHeartbeat, ThirdFailureInARowCancelsMining) {
    BbRig rig(3);
    CaptureSubscriber logs;
    CancellationToken mining;
    rig.silence(0x21);
    // The thread's body, run here on the fake clock: it returns once it has
    // cancelled mining.
    auto state = std::make_shared<DspicHeartbeatState>();
    dspic_heartbeat_thread(rig.i2c(), {0x20, 0x21, 0x22}, state, mining, false, rig.clock);
    ASSERT_TRUE(mining.is_cancelled());
    EXPECT_TRUE(DspicHeartbeatGuard(state, std::thread{}).cancelled_mining());
    EXPECT_FALSE(DspicHeartbeatGuard(state, std::thread{}).supply_lost()) << "the others still answer";
    const auto cancel =
        logs.with_message("am3-bb: dsPIC heartbeat supervisor cancelling mining; safety guard will cut voltage");
    ASSERT_EQ(cancel.size(), 1u);
    EXPECT_EQ(cancel[0].field("chain"), "1");
    EXPECT_EQ(cancel[0].field("consecutive_failures"), "3");
    // Three whole passes: the controllers that answer got three heartbeats each.
    EXPECT_EQ(rig.dspics[0]->heartbeats(), 3);
    EXPECT_EQ(rig.dspics[2]->heartbeats(), 3);
    EXPECT_EQ(logs.with_message("am3-bb: dsPIC runtime heartbeat failed").size(), 1u);  // pass 1 only
}

// Every controller silent at once is the boards' supply gone (they run off
// it): the second such pass cancels mining and says so, ahead of the
// per-controller rule.
TEST(BbHeartbeat, EveryControllerSilentOnTwoPassesIsALostSupply) {
    BbRig rig(3);
    CaptureSubscriber logs;
    CancellationToken mining;
    for (const std::uint8_t addr : {0x20, 0x21, 0x22}) rig.silence(addr);
    auto state = std::make_shared<DspicHeartbeatState>();
    dspic_heartbeat_thread(rig.i2c(), {0x20, 0x21, 0x22}, state, mining, false, rig.clock);
    ASSERT_TRUE(mining.is_cancelled());
    const DspicHeartbeatGuard guard(state, std::thread{});
    EXPECT_TRUE(guard.cancelled_mining());
    EXPECT_TRUE(guard.supply_lost());
    const auto lost = logs.with_message(SUPPLY_LOST_MESSAGE);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].field("controllers"), "0x20,0x21,0x22");
    EXPECT_EQ(lost[0].field("silent_passes"), "2");
    EXPECT_TRUE(logs.with_message("am3-bb: dsPIC heartbeat supervisor cancelling mining; safety guard will cut voltage")
                    .empty());
}

// A supply that falls in the middle of a pass: the first controller still
// answered that pass, the others are already a pass behind in failures. It
// is still the supply, not the controllers that happened to fail first.
TEST(BbHeartbeat, ASupplyLostInTheMiddleOfAPassIsStillALostSupply) {
    BbRig rig(3);
    CaptureSubscriber logs;
    CancellationToken mining;
    rig.silence(0x21);
    rig.silence(0x22);
    // 0x20 goes quiet in the pause after the first pass (a pass of three
    // controllers takes well under 500 ms of the fake clock).
    const auto start = rig.clock->now();
    rig.clock->on_sleep([&rig, start](auto now) {
        if (now - start >= 500ms) rig.silence(0x20);
    });
    auto state = std::make_shared<DspicHeartbeatState>();
    dspic_heartbeat_thread(rig.i2c(), {0x20, 0x21, 0x22}, state, mining, false, rig.clock);
    ASSERT_TRUE(mining.is_cancelled());
    EXPECT_EQ(rig.dspics[0]->heartbeats(), 1) << "0x20 answered the first pass only";
    EXPECT_TRUE(DspicHeartbeatGuard(state, std::thread{}).supply_lost());
    EXPECT_EQ(logs.with_message(SUPPLY_LOST_MESSAGE).size(), 1u);
    EXPECT_TRUE(logs.with_message("am3-bb: dsPIC heartbeat supervisor cancelling mining; safety guard will cut voltage")
                    .empty());
}

TEST(BbHeartbeat, DisabledSupervisorKeepsBeatingAndLogsEveryTenthPass) {
    EnvOverride off("BROVA_AM3_BB_DISABLE_HEARTBEAT_SUPERVISOR", "");
    BbRig rig(2);
    CaptureSubscriber logs;
    CancellationToken mining;
    rig.silence(0x21);
    {
        // Starting the thread names the override; the guard stops and joins it.
        auto started = start_dspic_heartbeat(rig.i2c(), {0x20, 0x21}, mining, rig.clock);
        ASSERT_TRUE(started);
    }
    EXPECT_TRUE(logs.contains("am3-bb: lab override active - dsPIC heartbeat failures will not cancel mining"));
    logs.clear();
    // The thread's body, run here on the fake clock until its third logged
    // failure (passes 1, 10 and 20).
    auto state = std::make_shared<DspicHeartbeatState>();
    rig.clock->on_sleep([&](auto) {
        if (logs.with_message("am3-bb: dsPIC runtime heartbeat failed").size() >= 3) state->stop = true;
    });
    dspic_heartbeat_thread(rig.i2c(), {0x20, 0x21}, state, mining, true, rig.clock);
    rig.clock->on_sleep({});
    const auto failed = logs.with_message("am3-bb: dsPIC runtime heartbeat failed");
    ASSERT_GE(failed.size(), 3u);
    EXPECT_EQ(failed[0].field("consecutive_failures"), "1");
    EXPECT_EQ(failed[1].field("consecutive_failures"), "10");
    EXPECT_EQ(failed[2].field("consecutive_failures"), "20");
    EXPECT_FALSE(mining.is_cancelled());
}

TEST(BbHeartbeat, StoppedBeforeTheFirstPassSendsNothing) {
    BbRig rig(1);
    auto state = std::make_shared<DspicHeartbeatState>();
    state->stop = true;
    dspic_heartbeat_thread(rig.i2c(), {0x20}, state, CancellationToken{}, false, rig.clock);
    EXPECT_EQ(rig.dspics[0]->heartbeats(), 0);
}

}  // namespace
}  // namespace brovand::am3_bb_mining::test
