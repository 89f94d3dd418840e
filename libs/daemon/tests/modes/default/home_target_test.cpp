// What the management API stores for the unit takes effect in the run: the
// power target in force (home target in home mode, the time-of-use schedule)
// becomes the dispatcher's power-target cell, and a stored host name is
// applied at start through the command runner.

#include <brovand/config/load.hpp>
#include <brovand/modes/default/hostname.hpp>
#include <brovand/modes/default/tasks/power_target.hpp>

#include <brovand_api/config/config_checks.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/fake_command_runner.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using brovand::daemon::HostnameOutcome;
using brovand_api_types::OperatingMode;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::FakeCommandRunner;
using brovand_common::sim::TempRoot;
using brovand_common::sim::TestClock;
using namespace std::chrono_literals;

constexpr std::string_view CONFIG = "/data/brovand.toml";

class SimPowerTargetFollower : public ::testing::Test {
protected:
    SimPowerTargetFollower() { tmp.mkdir("/data"); }

    brovand::daemon::PowerTargetInputs inputs() {
        return {.root = tmp.root(), .config = config, .clock = clock, .mode = mode, .target = target,
                .autotuner_holds_target = {}};
    }

    boost::asio::io_context io;
    TempRoot tmp;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>(io);
    std::shared_ptr<brovand_api::OperatingModeCell> mode =
        std::make_shared<brovand_api::OperatingModeCell>(OperatingMode::Home);
    std::shared_ptr<std::atomic<std::uint32_t>> target = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::shared_ptr<brovand_api::rest::DaemonConfigCache> config =
        std::make_shared<brovand_api::rest::DaemonConfigCache>();
    CaptureSubscriber logs{brovand_common::log::Level::Info};
};

TEST_F(SimPowerTargetFollower, HomeScheduleAndAutotunerPowerTargetsReachTheCell) {
    // The test clock's wall time is 00:00 UTC: a 22..6 window holds it.
    const std::string schedule =
        "[autotuner]\ntarget_watts = 1000\n[autotuner.schedule]\nenabled = true\n"
        "[[autotuner.schedule.slots]]\nstart_hour = 22\nend_hour = 6\ntarget_watts = 1100\nlabel = \"night\"\n";
    struct Case {
        const char* name;
        OperatingMode mode;
        std::string file;  // empty: no file
        std::uint32_t target;
    };
    const std::vector<Case> cases = {
        {"home target in home mode", OperatingMode::Home, "[home]\ntarget_watts = 800\npreset = \"medium\"\n", 800},
        {"home target over a schedule", OperatingMode::Home, "[home]\ntarget_watts = 800\n" + schedule, 800},
        {"home target outside home mode", OperatingMode::Standard, "[home]\ntarget_watts = 800\n", 0},
        {"schedule in any mode", OperatingMode::Standard, "[home]\ntarget_watts = 800\n" + schedule, 1100},
        // The power target the API and cgminer store, with no autotuner
        // running to meet it.
        {"the autotuner's power target", OperatingMode::Home,
         "[autotuner]\ntarget_mode = \"power\"\ntarget_watts = 1000\n", 1000},
        // Another mode leaves its last watts in the file, and watts without a
        // mode are the autotuner's efficiency mode: they hold nothing.
        {"the autotuner's watts without a mode", OperatingMode::Standard, "[autotuner]\ntarget_watts = 900\n", 0},
        {"watts left under another mode", OperatingMode::Home,
         "[autotuner]\ntarget_mode = \"hashrate\"\ntarget_watts = 1000\n", 0},
        {"a preset without watts", OperatingMode::Home, "[home]\npreset = \"low\"\n", 0},
        {"no file", OperatingMode::Home, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.file.empty()) {
            std::filesystem::remove(tmp.root().resolve(CONFIG));
        } else {
            tmp.write(CONFIG, c.file);
        }
        mode->set(c.mode);
        (void)brovand::daemon::follow_power_target_once(inputs());
        EXPECT_EQ(target->load(), c.target);
    }
    EXPECT_EQ(logs.with_message("Power target in force — the wall-power cap follows it").size(), 3U);
    EXPECT_EQ(logs.with_message("Power target cleared — the wall-power cap is the configured limit again").size(), 2U);
}

// A running autotuner tunes to its own target: the cap is not laid over it.
TEST(PowerTargetFollower, TheAutotunersTargetIsLeftToARunningAutotuner) {
    brovand_api::rest::PowerTargetSummary summary;
    summary.active = true;
    summary.source = "autotuner";
    summary.mode = "power";
    summary.target_watts = 1000;
    EXPECT_EQ(brovand::daemon::followed_power_target(summary, false), 1000U);
    EXPECT_EQ(brovand::daemon::followed_power_target(summary, true), 0U);
    summary.source = "schedule";
    EXPECT_EQ(brovand::daemon::followed_power_target(summary, true), 1000U);
}

// An enabled autotuner holds its target once it has a profile to run:
// before it starts, during the first search, or once it failed, the cap
// holds the target.
TEST(PowerTargetFollower, AnAutotunerHoldsItsTargetOnlyWithAProfileToRun) {
    using brovand_autotuner::telemetry::AutotunerStatus;
    struct Case {
        const char* state;
        bool live;
        bool holds;
    };
    for (const Case c : {Case{"disabled", false, false}, Case{"Idle", true, false}, Case{"Characterizing", true, false},
                         Case{"Verifying", true, true}, Case{"ThermalRefinement", true, true},
                         Case{"Tuned", true, true}, Case{"PartiallyTuned", true, true},
                         Case{"BackgroundAdjust", true, true}, Case{"Failed", true, false}}) {
        SCOPED_TRACE(c.state);
        AutotunerStatus status = AutotunerStatus::runtime_unavailable();
        status.live_runtime = c.live;
        status.state = c.state;
        EXPECT_EQ(brovand::daemon::autotuner_holds_target(status), c.holds);
    }
}

TEST_F(SimPowerTargetFollower, AFailedAutotunersPowerTargetIsHeldByTheCap) {
    mode->set(OperatingMode::Standard);
    tmp.write(CONFIG, "[autotuner]\nenabled = true\ntarget_mode = \"power\"\ntarget_watts = 800\n");
    bool holds = true;
    brovand::daemon::PowerTargetInputs in = inputs();
    in.autotuner_holds_target = [&holds] { return holds; };
    (void)brovand::daemon::follow_power_target_once(in);
    EXPECT_EQ(target->load(), 0U);
    holds = false;
    (void)brovand::daemon::follow_power_target_once(in);
    EXPECT_EQ(target->load(), 800U);
}

TEST_F(SimPowerTargetFollower, AnEditIsFollowedAtTheNextTick) {
    tmp.write(CONFIG, "[home]\ntarget_watts = 800\n");
    brovand_common::runtime::TaskScope scope(brovand_common::runtime::Executor(io.get_executor()));
    brovand_common::sync::CancellationToken stop;
    (void)scope.spawn(brovand::daemon::power_target_follower(inputs(), stop));
    auto until = [&](std::uint32_t watts) {
        const auto limit = std::chrono::steady_clock::now() + 5s;
        while (target->load() != watts && std::chrono::steady_clock::now() < limit) io.run_for(5ms);
        return target->load() == watts;
    };
    ASSERT_TRUE(until(800));
    // Cleared in the file: nothing changes before the next tick, then the
    // configured cap alone holds again.
    tmp.write(CONFIG, "[home]\nelectricity_rate = 0.2\n");
    for (int i = 0; i < 20; ++i) io.run_for(1ms);
    EXPECT_EQ(target->load(), 800U);
    clock->advance(brovand::daemon::POWER_TARGET_PERIOD);
    EXPECT_TRUE(until(0));
    stop.cancel();
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (scope.active() != 0 && std::chrono::steady_clock::now() < limit) io.run_for(5ms);
    EXPECT_EQ(scope.active(), 0U);
}

TEST_F(SimPowerTargetFollower, AHandEditTheLoaderRefusesChangesNoTarget) {
    // As the daemon runs: the API's writers and readers ask its loader.
    brovand_api::rest::install_loader_check(&brovand::config::loader_refusal);
    tmp.write(CONFIG, "[home]\ntarget_watts = 800\n");
    EXPECT_EQ(brovand::daemon::follow_power_target_once(inputs()).target_watts, 800U);
    EXPECT_EQ(target->load(), 800U);

    // A new target beside a key the loader does not know: the next start
    // would refuse the file, so the running unit takes none of it.
    tmp.write(CONFIG, "[thermal]\nbogus_key = 1\n[home]\ntarget_watts = 650\n");
    EXPECT_EQ(brovand::daemon::follow_power_target_once(inputs()).target_watts, 800U);
    EXPECT_EQ(target->load(), 800U);

    tmp.write(CONFIG, "[home]\ntarget_watts = 650\n");
    EXPECT_EQ(brovand::daemon::follow_power_target_once(inputs()).target_watts, 650U);
    EXPECT_EQ(target->load(), 650U);
    brovand_api::rest::install_loader_check(nullptr);
}

TEST(SimConfiguredHostname, AppliedAtStartThroughTheCommandRunner) {
    struct Case {
        const char* name;
        std::string configured;
        std::optional<std::string> etc;  // "/etc/hostname" before
        std::optional<int> exit_code;    // the fake `hostname`'s answer; none: no runner
        HostnameOutcome outcome;
        std::optional<std::string> etc_after;
        bool ran;
    };
    const std::vector<Case> cases = {
        {"the built-in default", "brovaos-miner", "brovaos\n", 0, HostnameOutcome::Default, "brovaos\n", false},
        {"a new name", "rig-7", "brovaos\n", 0, HostnameOutcome::Applied, "rig-7\n", true},
        {"no /etc/hostname yet", "Rig-9", std::nullopt, 0, HostnameOutcome::Applied, "rig-9\n", true},
        {"already in place", "rig-7", " rig-7 \n", 0, HostnameOutcome::Unchanged, " rig-7 \n", false},
        {"an option in disguise", "-F /etc/shadow", "brovaos\n", 0, HostnameOutcome::Invalid, "brovaos\n", false},
        {"hostname fails", "rig-7", "brovaos\n", 1, HostnameOutcome::Saved, "rig-7\n", true},
        {"no runner", "rig-7", "brovaos\n", std::nullopt, HostnameOutcome::Saved, "rig-7\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot tmp;
        tmp.mkdir("/etc");
        if (c.etc) tmp.write("/etc/hostname", *c.etc);
        FakeCommandRunner runner;
        if (c.exit_code) runner.push_output("hostname", *c.exit_code, "", *c.exit_code ? "must be root" : "");
        const HostnameOutcome got =
            brovand::daemon::apply_configured_hostname(tmp.root(), c.exit_code ? &runner : nullptr, c.configured);
        EXPECT_EQ(got, c.outcome);
        EXPECT_EQ(tmp.exists("/etc/hostname") ? std::optional<std::string>(tmp.read("/etc/hostname")) : std::nullopt,
                  c.etc_after);
        const auto calls = runner.calls();
        ASSERT_EQ(calls.size(), c.ran ? 1U : 0U);
        if (c.ran) {
            const std::string name = c.etc_after->substr(0, c.etc_after->size() - 1);
            EXPECT_EQ(calls[0].argv(), (std::vector<std::string>{"hostname", name}));
        }
    }
}

}  // namespace
