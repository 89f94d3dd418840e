#include <brovand/modes/default/context.hpp>
#include <brovand/supervision/restart.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/fake_command_runner.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

namespace {

using brovand::restart::RestartRequester;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::FakeCommandRunner;
using brovand_common::sim::TempRoot;

struct RestartFixture : ::testing::Test {
    RestartFixture() { tree.mkdir("/tmp"); }

    std::string expected_command(std::uint64_t delay_s) const {
        return "sleep " + std::to_string(delay_s) + "; " + tree.path("/etc/init.d/S82brovand").string() +
               " restart >" + tree.path("/tmp/brovand_restart_cmd.log").string() + " 2>&1 || kill -TERM " +
               std::to_string(::getpid());
    }

    TempRoot tree;
    std::shared_ptr<FakeCommandRunner> runner = std::make_shared<FakeCommandRunner>();
    CaptureSubscriber capture;
};

TEST_F(RestartFixture, FirstRequestWritesTheMarkerAndStartsOneDetachedShell) {
    RestartRequester requester(tree.root(), runner);
    const std::string reason = R"(thermal "runaway" on chain 2)";
    requester.request_restart(reason, 5);

    // The reason goes to the marker verbatim and never into the shell text.
    EXPECT_EQ(tree.read("/tmp/brovand_restart"), reason);
    const auto calls = runner->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].detached);
    EXPECT_EQ(calls[0].argv(), (std::vector<std::string>{"/bin/sh", "-c", expected_command(5)}));
    EXPECT_TRUE(requester.scheduled());

    const auto scheduled = capture.with_message("Scheduled daemon restart via init.d");
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(scheduled[0].level, brovand_common::log::Level::Warn);
    EXPECT_EQ(scheduled[0].target, "brovand::restart");
    EXPECT_EQ(scheduled[0].field("reason"), reason);
    EXPECT_EQ(scheduled[0].field("delay_s"), "5");

    // A second request only says so: no new marker, no second shell.
    requester.request_restart("runtime health", 1);
    EXPECT_EQ(tree.read("/tmp/brovand_restart"), reason);
    EXPECT_EQ(runner->calls().size(), 1u);
    const auto again = capture.with_message("Daemon restart already scheduled");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].level, brovand_common::log::Level::Info);
    EXPECT_EQ(again[0].field("reason"), "runtime health");
}

// The daemon's own restarts (the recovery ladder, a NoPic thermal restart)
// would cut a firmware write short: none is scheduled while a flash holds
// the guard, and one scheduled keeps a flash from starting before it comes.
TEST_F(RestartFixture, NoRestartIsScheduledOverAFirmwareWriteAndNoneStartsBehindOne) {
    {
        RestartRequester requester(tree.root(), runner);
        {
            auto flashing = brovand_api::process_flash_guard().try_hold();
            ASSERT_TRUE(flashing);
            requester.request_restart("hashrate recovery", 5);
            EXPECT_TRUE(runner->calls().empty());
            EXPECT_FALSE(requester.scheduled());
            const auto refused = capture.with_message("Daemon restart not scheduled");
            ASSERT_EQ(refused.size(), 1u);
            EXPECT_EQ(refused[0].field("refused"), std::string(brovand_api::REFUSED_WHILE_FLASHING));
        }
        requester.request_restart("hashrate recovery", 5);
        EXPECT_EQ(runner->calls().size(), 1u);
        EXPECT_EQ(brovand_api::process_flash_guard().holder(), brovand_api::FlashHolder::Restart);
    }
    EXPECT_FALSE(brovand_api::process_flash_guard().busy());
}

// "/tmp" is writable by everyone: a link planted at the marker's name must not
// redirect the root daemon's write onto another file.
TEST_F(RestartFixture, MarkerIsNeverWrittenThroughALink) {
    tree.write("/etc/shadow", "root:x:0\n");
    std::filesystem::create_symlink(tree.path("/etc/shadow"), tree.path("/tmp/brovand_restart"));
    RestartRequester requester(tree.root(), runner);
    requester.request_restart("watchdog", 5);
    EXPECT_EQ(tree.read("/etc/shadow"), "root:x:0\n");
    EXPECT_EQ(runner->calls().size(), 1u);
    EXPECT_TRUE(requester.scheduled());
}

TEST_F(RestartFixture, ZeroDelayStartsTheCommandWithSleepZero) {
    EXPECT_EQ(brovand::restart::restart_command(tree.root(), 0, 42).rfind("sleep 0; ", 0), 0u);
}

TEST_F(RestartFixture, FailedSpawnClearsTheLatchSoALaterRequestRetries) {
    RestartRequester requester(tree.root(), runner);
    runner->push_spawn_failure("/bin/sh", ENOENT);
    requester.request_restart("first", 1);

    EXPECT_FALSE(requester.scheduled());
    const auto failed = capture.with_message("Failed to schedule daemon restart via init.d");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, brovand_common::log::Level::Error);
    EXPECT_EQ(failed[0].field("reason"), "first");
    EXPECT_EQ(failed[0].field("error"), "No such file or directory (os error 2)");

    requester.request_restart("second", 1);
    EXPECT_EQ(tree.read("/tmp/brovand_restart"), "second");
    EXPECT_EQ(runner->calls().size(), 2u);
    EXPECT_TRUE(requester.scheduled());
    EXPECT_FALSE(capture.contains("Daemon restart already scheduled"));
}

TEST(Restart, UnwritableMarkerStillSchedulesTheRestart) {
    TempRoot tree;  // no /tmp: the marker cannot be written
    auto runner = std::make_shared<FakeCommandRunner>();
    CaptureSubscriber capture;
    RestartRequester requester(tree.root(), runner);
    requester.request_restart("reason", 1);
    EXPECT_FALSE(tree.exists("/tmp/brovand_restart"));
    EXPECT_EQ(runner->calls().size(), 1u);
    EXPECT_TRUE(capture.contains("Scheduled daemon restart via init.d"));
}

}  // namespace

namespace {

// The default run's restarts (thermal stops, the recovery ladder) go through
// its own command runner: under a test root nothing reaches the machine's
// init script or signals a real process.
TEST_F(RestartFixture, TheDefaultRunRestartsThroughItsOwnRunner) {
    brovand::daemon::DaemonSeams seams;
    seams.hw = brovand_hal::host_env(tree.root());
    seams.runner = runner;
    auto context = brovand::daemon::DaemonContext::create({}, "/data/brovand.toml", {}, std::move(seams));
    const auto restart = context->restart_requester();
    restart("thermal_nopic_restart", 1);
    restart("runtime health", 5);

    const auto calls = runner->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv(), (std::vector<std::string>{"/bin/sh", "-c", expected_command(1)}));
    EXPECT_EQ(tree.read("/tmp/brovand_restart"), "thermal_nopic_restart");
}

}  // namespace
