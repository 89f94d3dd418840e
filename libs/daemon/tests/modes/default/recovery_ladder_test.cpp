#include <brovand/modes/default/tasks/recovery_ladder.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace brovand::daemon {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::TempRoot;
namespace bsync = brovand_common::sync;

constexpr std::string_view PATH = "/data/brovand-recovery-ladder.json";

struct Rig {
    TempRoot tmp;
    std::vector<std::pair<std::string, std::uint64_t>> restarts;
    // The ladder raises one-time events only, which the gate never holds back,
    // so the clock is never waited on.
    std::pair<AlertSender, AlertReceiver> alerts =
        alert_channel(ALERT_QUEUE_CAPACITY, std::make_shared<brovand_common::clock::RealClock>());

    explicit Rig(bool data_dir = true) {
        if (data_dir) tmp.mkdir("/data");
    }

    RecoveryLadder ladder(config::HashrateRecoveryLadderConfig cfg = enabled()) {
        return RecoveryLadder(cfg, tmp.root(), std::string(PATH),
                              [this](std::string_view reason, std::uint64_t delay) {
                                  restarts.emplace_back(std::string(reason), delay);
                              },
                              alerts.first);
    }

    static config::HashrateRecoveryLadderConfig enabled() {
        config::HashrateRecoveryLadderConfig cfg;
        cfg.enabled = true;
        return cfg;
    }
};

LadderInputs degraded(std::uint64_t now) {
    return {.now_s = now, .degraded = true, .observed_ghs = 50.0, .floor_ghs = 100.0, .mining_ready = true,
            .am1_s9 = true};
}

LadderInputs healthy(std::uint64_t now, double ghs = 105.0) {
    return {.now_s = now, .observed_ghs = ghs, .floor_ghs = 100.0, .mining_ready = true, .am1_s9 = true};
}

TEST(RecoveryLadder, StateFileForms) {
    TempRoot tmp;
    tmp.mkdir("/data");
    const std::string path(PATH);
    ASSERT_TRUE(write_ladder_state(tmp.root(), path, {true, 2, 1500, std::nullopt}));
    EXPECT_EQ(tmp.read(path), R"({"episode_active":true,"attempts":2,"last_action_at_s":1500,"gave_up_at_s":null})");
    EXPECT_FALSE(tmp.exists("/data/brovand-recovery-ladder.tmp"));

    const std::vector<std::pair<std::string, std::optional<PersistedLadderState>>> cases = {
        {R"({"attempts":1,"episode_active":true,"x":0})", PersistedLadderState{true, 1, {}, {}}},
        {R"([true,3,10,20])", PersistedLadderState{true, 3, 10, 20}},
        {R"({"episode_active":true})", std::nullopt},
        {R"({"episode_active":true,"attempts":1,"attempts":2})", std::nullopt},
        {R"({"episode_active":tru)", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        tmp.write(path, text);
        EXPECT_EQ(read_ladder_state(tmp.root(), path), expected) << text;
    }
}

TEST(RecoveryLadder, GraceCooldownAndGiveUpWithOneAlert) {
    Rig rig;
    auto ladder = rig.ladder();
    ladder.tick(degraded(899));
    EXPECT_TRUE(rig.restarts.empty());
    ladder.tick(degraded(900));
    ASSERT_EQ(rig.restarts.size(), 1U);
    EXPECT_EQ(rig.restarts[0], std::make_pair(std::string("hashrate_recovery_restart"), std::uint64_t{5}));
    EXPECT_EQ(read_ladder_state(rig.tmp.root(), std::string(PATH)), (PersistedLadderState{true, 1, 900, {}}));
    ladder.tick(degraded(1499));
    EXPECT_EQ(rig.restarts.size(), 1U);
    ladder.tick(degraded(1500));
    ladder.tick(degraded(2100));
    EXPECT_EQ(rig.restarts.size(), 3U);
    ladder.tick(degraded(2700));
    ladder.tick(degraded(3300));
    EXPECT_EQ(rig.restarts.size(), 3U);
    EXPECT_EQ(ladder.state().gave_up_at_s, 2700U);
    auto alert = rig.alerts.second.try_recv();
    ASSERT_TRUE(alert.has_value());
    EXPECT_EQ(alert_kind_name(alert->event), "hashrate_recovery_exhausted");
    EXPECT_EQ(alert->event, AlertEvent(alert::HashrateRecoveryExhausted{.attempts = 3, .observed_ghs = 50.0, .floor_ghs = 100.0}));
    EXPECT_FALSE(rig.alerts.second.try_recv().has_value());
}

TEST(RecoveryLadder, NewRunContinuesTheStoredEpisode) {
    Rig rig;
    rig.tmp.write(std::string(PATH), R"({"episode_active":true,"attempts":1,"last_action_at_s":1000,"gave_up_at_s":null})");
    auto ladder = rig.ladder();
    // The stored second is read against the new run's uptime.
    ladder.tick(degraded(1200));
    EXPECT_TRUE(rig.restarts.empty());
    ladder.tick(degraded(1600));
    ASSERT_EQ(rig.restarts.size(), 1U);
    EXPECT_EQ(ladder.state().attempts, 2U);
}

TEST(RecoveryLadder, UnwritableBudgetNeverRestarts) {
    // No "/data" directory: the budget cannot be stored (the tests run as
    // root, so a read-only directory would not stop the write).
    Rig rig(false);
    CaptureSubscriber capture;
    auto ladder = rig.ladder();
    ladder.tick(degraded(900));
    ladder.tick(degraded(1500));
    EXPECT_TRUE(rig.restarts.empty());
    const auto events = capture.events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const auto& e) {
                                return e.message ==
                                       "PH-3 auto-recovery: could not persist ladder budget — NOT restarting "
                                       "(fail-closed)";
                            }),
              2);
}

TEST(RecoveryLadder, WakeGraceAndGates) {
    Rig rig;
    auto ladder = rig.ladder();
    auto sleeping = degraded(1000);
    sleeping.curtailed = true;
    ladder.tick(sleeping);
    ladder.tick(degraded(1001));  // woke at 1001
    ladder.tick(degraded(1120));
    EXPECT_TRUE(rig.restarts.empty());
    ladder.tick(degraded(1121));
    EXPECT_EQ(rig.restarts.size(), 1U);

    Rig other;
    auto off_target = other.ladder();
    auto in = degraded(2000);
    in.am1_s9 = false;
    off_target.tick(in);
    in.am1_s9 = true;
    in.mining_ready = false;
    off_target.tick(in);
    auto disabled = other.ladder(config::HashrateRecoveryLadderConfig{});
    disabled.tick(degraded(2000));
    EXPECT_TRUE(other.restarts.empty());
}

TEST(RecoveryLadder, RecoveryHeldEndsTheEpisodeAndStoresTheClearedBudgetOnce) {
    Rig rig;
    auto ladder = rig.ladder();
    ladder.tick(degraded(900));
    ASSERT_EQ(ladder.state().attempts, 1U);
    ladder.tick(healthy(901, 104.9));  // below floor plus 5 %
    ladder.tick(healthy(902));
    ladder.tick(healthy(961));
    EXPECT_EQ(ladder.state().attempts, 1U);
    ladder.tick(healthy(962));
    EXPECT_EQ(ladder.state(), PersistedLadderState{});
    // A power cut now must not bring back the spent attempt.
    EXPECT_EQ(read_ladder_state(rig.tmp.root(), std::string(PATH)), PersistedLadderState{});
    rig.tmp.write(std::string(PATH), "marker");
    ladder.tick(healthy(2000));
    EXPECT_EQ(rig.tmp.read(std::string(PATH)), "marker");

    // Mining stopping being ready during an episode clears it the same way.
    Rig stopped;
    auto second = stopped.ladder();
    second.tick(degraded(900));
    auto not_ready = degraded(901);
    not_ready.mining_ready = false;
    second.tick(not_ready);
    EXPECT_EQ(read_ladder_state(stopped.tmp.root(), std::string(PATH)), PersistedLadderState{});
}

TEST(RecoveryLadder, GivenUpEndsOnlyAfterTheBackoff) {
    Rig rig;
    rig.tmp.write(std::string(PATH), R"([true,3,900,null])");
    auto ladder = rig.ladder();
    ladder.tick(degraded(1000));
    ASSERT_EQ(ladder.state().gave_up_at_s, 1000U);
    ladder.tick(healthy(1001));
    ladder.tick(healthy(2000));
    EXPECT_TRUE(ladder.state().episode_active);
    ladder.tick(healthy(4600));
    EXPECT_FALSE(ladder.state().episode_active);
    EXPECT_TRUE(rig.restarts.empty());
}

}  // namespace
}  // namespace brovand::daemon
