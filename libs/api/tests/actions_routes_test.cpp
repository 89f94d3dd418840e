/*
 * Tests the routes that start and stop the locate LED and that restart the daemon, mostly by
 * calling the handlers directly. Time comes from a simulated clock, files live under a temporary
 * root and commands go to a fake runner, so no test waits in real time or starts a shell. The
 * identify tests use hand-made channels first and then the real LED engine. An accepted restart
 * only waits as a task in state->background_tasks, so a test has to move the clock, or call
 * finish_restarts, before it looks for commands. The last test checks the router's table without
 * calling a handler.
 */
#include <brovand_api/flash_guard.hpp>
#include <brovand_api/routes/actions/actions.hpp>
#include <brovand_api/routes/actions/reboot.hpp>
#include <brovand_api/routes/actions/remote.hpp>
#include <brovand_api/routes/actions/restart.hpp>
#include <brovand_api/router/router.hpp>
#include <brovand_api/server.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/fake_command_runner.hpp>
#include <brovand_hal/led.hpp>
#include <brovand_hal/sim/led_board.hpp>

#include "session_fixture.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace rest = brovand_api::rest;
namespace led = brovand_hal::led;
using brovand_api::http::Method;
using brovand_api::http::Response;
using brovand_api::test::body_of;
using brovand_api::test::route_request;
using brovand_common::sim::CaptureSubscriber;
using namespace std::chrono_literals;

// The exact answers of the identify route to a start and to a stop; a new wording in the handler
// has to be repeated here.
const std::string HI = "The device says \"Hi!\" for 30 seconds.";
const std::string BYE = "The device no longer says \"Hi!\".";

// Helpers that pass the handler itself to call, so the request's path doesn't choose it. Whether a
// path is bound to a handler is left to EveryBindingIsServed.
class ActionsFixture : public brovand_api::test::SessionFixture {
protected:
    Response identify() { return call(rest::system_identify, route_request(Method::Post, "/api/system/identify")); }
    // The path can be changed so that a test can repeat its checks under the second name,
    // /api/system/restart.
    Response restart(std::string path = "/api/action/restart") {
        return call(rest::daemon_restart, route_request(Method::Post, std::move(path)));
    }
};

// ---- identify ---------------------------------------------------------------

class IdentifyRoute : public ActionsFixture {};

// The reported status chooses between start and stop, and the queue matters only for a start: a
// command that can't be sent gives 500 there, while a stop answers 200 all the same. Without an
// engine the status isn't considered.
TEST_F(IdentifyRoute, FollowsTheEngineFlagAndTheQueue) {
    // None leaves state->led_tx unset and Absent leaves state->led_status unset. The other values
    // set the handle and differ in the condition of the channel or in the status it reports.
    enum class Queue { None, Open, Full, Closed };
    enum class Status { Absent, Idle, Playing };
    struct Case {
        const char* name;
        Queue queue;
        Status status;
        int code;
        nlohmann::json body;
    };
    const std::vector<Case> cases{
        {"no engine wins over a playing status", Queue::None, Status::Playing, 200,
         {{"active", false}, {"message", "LED engine not available"}}},
        {"no status record: always starts", Queue::Open, Status::Absent, 200, {{"active", true}, {"message", HI}}},
        {"idle engine starts", Queue::Open, Status::Idle, 200, {{"active", true}, {"message", HI}}},
        {"full queue while idle", Queue::Full, Status::Idle, 500,
         {{"detail", "no available capacity"}, {"error", "Failed to send LED command"}}},
        {"closed queue while idle", Queue::Closed, Status::Absent, 500,
         {{"detail", "channel closed"}, {"error", "Failed to send LED command"}}},
        {"full queue while playing still answers stopped", Queue::Full, Status::Playing, 200,
         {{"active", false}, {"message", BYE}}},
        {"closed queue while playing still answers stopped", Queue::Closed, Status::Playing, 200,
         {{"active", false}, {"message", BYE}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both handles are dropped first, so a case that leaves one unset doesn't see the one from
        // the case before.
        state->led_tx.reset();
        state->led_status.reset();
        auto [tx, rx] = led::led_command_channel();
        // Kept in an optional so that the Closed case can destroy the receiver early. In the other
        // cases it has to live until the checks are done, or their queue would count as closed
        // too.
        std::optional<led::LedCommandReceiver> receiver(std::move(rx));
        if (c.queue == Queue::Full) {
            // Sends until the queue refuses, so the test doesn't need to know its capacity. The
            // kind of command is of no interest here.
            while (tx.try_send(led::LedCommand{led::ToggleInside{}})) {
            }
        }
        if (c.queue == Queue::Closed) receiver.reset();
        if (c.queue != Queue::None) state->led_tx = tx;
        auto [status_tx, status_rx] = led::led_status_channel(true);
        if (c.status != Status::Absent) {
            led::LedStatus status;
            status.locate_active = c.status == Status::Playing;
            (void)status_tx.send(status);
            state->led_status = status_rx;
        }

        const Response r = identify();
        EXPECT_EQ(r.status, c.code);
        EXPECT_EQ(body_of(r), c.body);
        // Both rows with an open queue are starts, so a Locate must be waiting in it. The rows
        // that stop have a full or closed queue, which leaves the delivery of a stop to the next
        // test.
        if (c.queue == Queue::Open) {
            auto got = receiver->try_recv();
            ASSERT_TRUE(got.has_value());
            ASSERT_TRUE(std::holds_alternative<led::Locate>(*got));
            EXPECT_EQ(std::get<led::Locate>(*got).pattern, "");
        }
    }
}

// The real engine on the simulated LED board: a press starts the locate
// sequence, and once the engine reports it playing the next press stops it.
TEST_F(IdentifyRoute, TogglesTheLedEngine) {
    CaptureSubscriber capture;
    auto board = brovand_hal::sim::LedBoard::create(tmp, clock);
    auto [tx, rx] = led::led_command_channel();
    auto [status_tx, status_rx] = led::led_status_channel(true);
    brovand_common::sync::CancellationToken shutdown;
    led::LedState engine_state = led::LedState::create(led::LedSettings{}, board->root(), clock, shutdown,
                                                       std::move(status_tx));
    brovand_common::runtime::TaskScope scope(brovand_common::runtime::Executor(io.get_executor()));
    scope.spawn(led::LedEngine::run(std::move(engine_state), std::move(rx)));
    // Past the boot animation, during which the engine takes no command.
    clock->advance(800ms);
    state->led_tx = tx;
    state->led_status = status_rx;

    Response first = identify();
    EXPECT_EQ(body_of(first), (nlohmann::json{{"active", true}, {"message", HI}}));
    // The route only queues the command and answers. The engine has to run before its status and
    // its log line can change.
    clock->run_until_idle();
    EXPECT_TRUE(status_rx.borrow()->locate_active);
    EXPECT_TRUE(capture.contains("Find My Miner triggered"));

    Response second = identify();
    EXPECT_EQ(body_of(second), (nlohmann::json{{"active", false}, {"message", BYE}}));
    clock->run_until_idle();
    EXPECT_FALSE(status_rx.borrow()->locate_active);

    // The third press starts it again: the route keeps no state of its own.
    EXPECT_EQ(body_of(identify())["active"], true);

    // Lets the engine finish while the board and the scope it runs in still exist.
    shutdown.cancel();
    clock->run_until_idle();
}

// ---- restart ------------------------------------------------------------------

class SimDaemonRestart : public ActionsFixture {
protected:
    // Puts in a runner that records commands instead of running them, and the scope in which
    // accepted restarts wait. The /tmp directory is needed for the marker file; one test removes
    // it again.
    SimDaemonRestart() {
        runner = std::make_shared<brovand_common::sim::FakeCommandRunner>();
        state->runner = runner;
        state->background_tasks =
            std::make_shared<brovand_common::runtime::TaskScope>(brovand_common::runtime::Executor(io.get_executor()));
        tmp.mkdir("/tmp");
    }
    // Cancels what is still waiting and lets the cancelled tasks end while the clock and the state
    // exist. The flash guard is shared by the whole process, so a reboot or restart left over
    // could hold it into the next test.
    ~SimDaemonRestart() override {
        state->background_tasks->cancel();
        clock->run_until_idle();
    }

    // Gives the state an exactly identified board, from which the routes grant `reboot`. Without
    // it the restart route answers 409, unless identity_awaits_bring_up is set.
    void grant_reboot() {
        brovand_api_types::hardware_info::HardwareInfo info;
        info.chip_type = "BM1387";
        info.identification_confidence = "exact";
        info.control_board = "am1-s9";
        state->hardware_info->set(info);
    }

    // Lets the scheduled restart tasks run to their end.
    void finish_restarts() {
        auto done = brovand_common::sim::run_until(io, *clock, state->background_tasks->join_all());
        // Checks both that run_until came to a result and that join_all's own answer is true. A
        // failed ASSERT leaves only this helper, so the calling test goes on.
        ASSERT_TRUE(done && *done);
    }

    // The script the restart is expected to give to /bin/sh, with its paths under the temporary
    // root. The pid is that of the test program, which stands in the daemon's place: if the init
    // script fails, the shell would send SIGTERM to it.
    [[nodiscard]] std::string shell_command() const {
        return tmp.path("/etc/init.d/S82brovand").string() + " restart >" +
               tmp.path("/tmp/brovand_restart_cmd.log").string() + " 2>&1 || kill -TERM " + std::to_string(::getpid());
    }

    // The same object as state->runner, held by its own type so that tests can read the recorded
    // calls and prepare failures.
    std::shared_ptr<brovand_common::sim::FakeCommandRunner> runner;
};

TEST_F(SimDaemonRestart, AnswersFirstThenRunsTheInitScriptTwoSecondsLater) {
    CaptureSubscriber capture;
    grant_reboot();
    // The flag is named by its path on the device, without the temporary root under which the test
    // then finds the file.
    const nlohmann::json expected{{"message", "Mining restart initiated — daemon will restart in ~2 seconds"},
                                  {"restart_flag", "/tmp/brovand_restart"},
                                  {"status", "ok"}};
    for (const char* path : {"/api/action/restart", "/api/system/restart"}) {
        SCOPED_TRACE(path);
        // Calls and log start empty for each path, so the second pass can't succeed on what the
        // first one left.
        runner->clear_calls();
        capture.clear();
        const auto asked_at = clock->now();
        const Response r = restart(path);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(body_of(r), expected);
        // When the answer is there, the marker is written and the request is logged, but the line
        // that announces the init script must not have appeared yet.
        EXPECT_EQ(tmp.read("/tmp/brovand_restart"), "restart_requested");
        EXPECT_TRUE(capture.contains("Mining restart requested via API — writing restart flag"));
        EXPECT_FALSE(capture.contains("Executing daemon restart via init.d (/etc/init.d/S82brovand)..."));

        // Steps to 1999 ms after the request, however much simulated time the call took: had it
        // used 5 ms, the step would be 1994 ms. One millisecond before the restart is due, nothing
        // may have run.
        clock->advance(asked_at + 1999ms - clock->now());
        EXPECT_TRUE(runner->calls().empty());
        finish_restarts();
        // Joining the task moves the clock over the last millisecond and no further, which pins
        // the wait to exactly two seconds.
        EXPECT_EQ(clock->now() - asked_at, 2s);
        const auto calls = runner->calls();
        ASSERT_EQ(calls.size(), 1u);
        // The shell restarts the very process that starts it, so it is expected to be detached.
        EXPECT_TRUE(calls[0].detached);
        EXPECT_EQ(calls[0].argv(), (std::vector<std::string>{"/bin/sh", "-c", shell_command()}));
        EXPECT_TRUE(capture.contains("Executing daemon restart via init.d (/etc/init.d/S82brovand)..."));
        EXPECT_TRUE(capture.contains("Daemon restart spawned via /etc/init.d/S82brovand"));
    }
    // One audit record per accepted request.
    const auto records = audit_records();
    ASSERT_EQ(records.size(), 2u);
    for (const auto& record : records) {
        EXPECT_EQ(record.actor, "rest_dashboard");
        EXPECT_EQ(record.event, (brovand_api_types::audit_log::AuditEvent{brovand_api_types::audit_log::Free{
                                    .category = "system", .message = "Daemon restart requested via API"}}));
    }
}

// grant_reboot isn't called, so the capability is missing. The refusal names /api/action/restart
// under both paths.
TEST_F(SimDaemonRestart, RefusedWithoutRebootLeavesNoTrace) {
    for (const char* path : {"/api/action/restart", "/api/system/restart"}) {
        SCOPED_TRACE(path);
        const Response r = restart(path);
        EXPECT_EQ(r.status, 409);
        const std::string message = body_of(r).value("message", "");
        EXPECT_TRUE(message.starts_with("/api/action/restart requires runtime capability `reboot`")) << message;
    }
    // Goes well past the two seconds, so a restart that was scheduled in spite of the 409 would
    // show up among the calls.
    clock->advance(5s);
    EXPECT_FALSE(tmp.exists("/tmp/brovand_restart"));
    EXPECT_TRUE(runner->calls().empty());
    EXPECT_EQ(audit_count(), 0u);
}

// A daemon serving management only before its bring-up resolved the
// hardware has no identity to grant `reboot`, yet a restart is how it gets
// back to mining (after mining was switched on, or a failed start's cause
// was fixed): it stays open to a logged-in operator. The remote commands
// (cgminer's `restart` asks for no login) keep the gate.
TEST_F(SimDaemonRestart, AnIdentityAwaitingBringUpStillRestartsOverRest) {
    state->identity_awaits_bring_up = true;
    EXPECT_EQ(restart().status, 200);
    const auto remote = rest::apply_remote_restart(*state);
    ASSERT_FALSE(remote.has_value());
    EXPECT_TRUE(remote.error().starts_with("bridge:reboot requires runtime capability `reboot`")) << remote.error();
    finish_restarts();
    // The one call belongs to the REST request; the refused remote restart has scheduled nothing.
    EXPECT_EQ(runner->calls().size(), 1u);
}

// A link planted at the marker's name in the world-writable /tmp must not
// redirect the write; the restart goes on regardless.
TEST_F(SimDaemonRestart, MarkerNeverFollowsALink) {
    grant_reboot();
    tmp.write("/data/precious", "keep");
    // The link leads to an existing file, so a write that followed it would replace "keep".
    std::filesystem::create_symlink(tmp.path("/data/precious"), tmp.path("/tmp/brovand_restart"));
    const Response r = restart();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(tmp.read("/data/precious"), "keep");
    finish_restarts();
    EXPECT_EQ(runner->calls().size(), 1u);
}

TEST_F(SimDaemonRestart, UnwritableMarkerStillRestarts) {
    grant_reboot();
    // Without its directory the marker can't be created. remove throws on a directory that isn't
    // empty, so this has to happen before a restart writes anything there.
    std::filesystem::remove(tmp.path("/tmp"));
    CaptureSubscriber capture;
    const Response r = restart();
    EXPECT_EQ(r.status, 200);
    // The answer names the flag file even though it couldn't be written.
    EXPECT_EQ(body_of(r)["restart_flag"], "/tmp/brovand_restart");
    finish_restarts();
    EXPECT_EQ(runner->calls().size(), 1u);
    // The failed marker is not logged.
    for (const auto& event : capture.events()) {
        // Tests the level and not the text, so a warning about the marker would fail here whatever
        // its wording.
        EXPECT_TRUE(event.level == brovand_common::log::Level::Info || event.level == brovand_common::log::Level::Debug ||
                    event.level == brovand_common::log::Level::Trace)
            << event.body;
    }
}

TEST_F(SimDaemonRestart, ShellThatCannotStartFallsBackToKill) {
    CaptureSubscriber capture;
    runner->push_spawn_failure("/bin/sh", ENOENT);
    // nullopt means that the restart was accepted; a refusal comes back as its text. This call
    // goes past the route and its capability check, which is why the test needs no grant_reboot.
    EXPECT_EQ(rest::spawn_daemon_restart(*state), std::nullopt);
    finish_restarts();
    const auto warns = capture.with_message("Failed to spawn restart shell; sending SIGTERM directly");
    ASSERT_EQ(warns.size(), 1u);
    // ENOENT is 2 on Linux, hence the number in the text.
    EXPECT_EQ(warns[0].field("error"), "No such file or directory (os error 2)");
    const auto calls = runner->calls();
    // The failed attempt to start the shell is recorded as well, so the kill is the second call.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].argv(), (std::vector<std::string>{"kill", "-TERM", std::to_string(::getpid())}));
    EXPECT_FALSE(calls[1].detached);
}

// A second request inside the wait is refused (one restart is under way);
// a shutdown before the wait ends runs none and lets the next one through.
TEST_F(SimDaemonRestart, ARestartUnderWayRefusesASecondAndEndsWithItsScope) {
    EXPECT_EQ(rest::spawn_daemon_restart(*state), std::nullopt);
    EXPECT_EQ(rest::spawn_daemon_restart(*state), "A reboot or daemon restart is already under way.");
    finish_restarts();
    EXPECT_EQ(runner->calls().size(), 1u);

    runner->clear_calls();
    // Accepted again, because the first restart has run and no longer counts as under way.
    EXPECT_EQ(rest::spawn_daemon_restart(*state), std::nullopt);
    clock->advance(1s);
    // One second in, the restart is still waiting when its scope is cancelled. The five seconds
    // after that pass the moment at which it would have run.
    state->background_tasks->cancel();
    clock->advance(5s);
    EXPECT_TRUE(runner->calls().empty());
}

// A stop wins over a restart: a restart still waiting out its two seconds
// when the daemon begins to stop is dropped, and one asked for afterwards
// (REST or a remote command) is refused and leaves no trace, so a unit an
// operator is stopping does not come back and power its boards again.
TEST_F(SimDaemonRestart, AStopDropsAWaitingRestartAndRefusesNewOnes) {
    grant_reboot();
    CaptureSubscriber capture;
    EXPECT_EQ(rest::spawn_daemon_restart(*state), std::nullopt);
    clock->advance(1s);
    // This signals the daemon's stop but doesn't cancel the scope. The waiting task ends by itself
    // and logs the reason, so finish_restarts can still join it.
    state->shutdown.cancel();
    finish_restarts();
    EXPECT_TRUE(runner->calls().empty());
    EXPECT_TRUE(capture.contains("Daemon restart dropped: the daemon began to stop before it was due"));

    const Response r = restart();
    // The capability was granted above, so this 409 can only come from the stop.
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(body_of(r)["message"], "Restart refused: the daemon is stopping");
    EXPECT_EQ(rest::apply_remote_restart(*state),
              std::unexpected(std::string("Restart refused: the daemon is stopping")));
    finish_restarts();
    EXPECT_TRUE(runner->calls().empty());
    // The first restart was accepted but spawned directly, and that leaves no audit record; the
    // two later requests were refused.
    EXPECT_EQ(audit_count(), 0u);
}

// A reboot or a restart would cut a firmware write of the inactive slot
// short (and the next daemon would not know of it); one accepted first keeps
// a flash from starting behind it until it has run.
TEST_F(SimDaemonRestart, AFirmwareWriteAndARebootOrRestartNeverOverlap) {
    grant_reboot();
    const auto reboot = [this] {
        return call(rest::post_action_reboot, route_request(Method::Post, "/api/action/reboot"));
    };
    {
        // The guard is one object for the whole process. The inner block limits how long the test
        // holds it: at its end the flash is over, and the reboot below can be accepted.
        auto flashing = brovand_api::process_flash_guard().try_hold();
        ASSERT_TRUE(flashing);
        const std::string refused(brovand_api::REFUSED_WHILE_FLASHING);
        for (const Response& r : {restart(), reboot()}) {
            EXPECT_EQ(r.status, 409);
            EXPECT_EQ(body_of(r)["message"], refused);
        }
        EXPECT_EQ(rest::apply_remote_restart(*state), std::unexpected(refused));
        clock->advance(60s);
        EXPECT_TRUE(runner->calls().empty());
        EXPECT_EQ(audit_count(), 0u);
    }
    const Response accepted = reboot();
    EXPECT_EQ(accepted.status, 200);
    // The accepted reboot now holds the guard itself, under the kind Restart, so a flash can't
    // begin while it waits.
    EXPECT_EQ(brovand_api::process_flash_guard().holder(), brovand_api::FlashHolder::Restart);
    EXPECT_FALSE(brovand_api::process_flash_guard().try_hold().has_value());
    // A cancelled reboot has to give the guard back, or no flash could start for as long as the
    // process lives. The task needs the run that follows to end and release it.
    state->background_tasks->cancel();
    clock->run_until_idle();
    EXPECT_FALSE(brovand_api::process_flash_guard().busy());
}

// The servers' scope owns the background tasks: cancelling it at shutdown
// cancels a restart still waiting out its two seconds.
TEST_F(SimDaemonRestart, ServerShutdownCancelsAWaitingRestart) {
    // Drops the fixture's scope so that start_api_servers has to provide one, which the assertion
    // after the start confirms.
    state->background_tasks.reset();
    state->settings.http_bind = "127.0.0.1";
    auto servers = std::make_unique<brovand_common::runtime::TaskScope>(
        brovand_common::runtime::Executor(io.get_executor()));
    auto started = brovand_common::sim::run_until(io, *clock, brovand_api::start_api_servers(*servers, state, std::nullopt, 0));
    // Goes from the outside in, since each dereference is valid only after the test before it has
    // passed.
    ASSERT_TRUE(started && *started && **started);
    ASSERT_TRUE(state->background_tasks);

    EXPECT_EQ(rest::spawn_daemon_restart(*state), std::nullopt);
    clock->advance(1s);
    // Only the servers' scope is cancelled and background_tasks isn't touched, so an empty list of
    // calls shows that the cancellation reaches the waiting restart.
    servers->cancel();
    clock->advance(5s);
    finish_restarts();
    EXPECT_TRUE(runner->calls().empty());
    servers.reset();
}

// Every binding of these families answers from a handler, none 501.
TEST(ActionsRoutes, EveryBindingIsServed) {
    // Looks the nine paths up in the table that build_router makes and calls none of them, so the
    // test needs no state.
    const brovand_api::rest::Router router = brovand_api::rest::build_router();
    const std::vector<std::pair<Method, std::string>> bindings{
        {Method::Post, "/api/system/identify"},     {Method::Post, "/api/action/restart"},
        {Method::Post, "/api/system/restart"},      {Method::Get, "/api/mining/handoff/state"},
        {Method::Get, "/api/mining/chain/presence"}, {Method::Get, "/api/env/recipe"},
        {Method::Get, "/api/system/health"},        {Method::Post, "/api/pools/test"},
        {Method::Post, "/api/setup/test-pool"},
    };
    for (const auto& [method, path] : bindings) {
        SCOPED_TRACE(path);
        const auto match = router.match(method, path);
        // An ASSERT, because match.binding is dereferenced next and is only relied on after a
        // match.
        ASSERT_EQ(match.outcome, brovand_api::rest::Router::Outcome::Matched);
        EXPECT_TRUE(static_cast<bool>(match.binding->handler));
    }
}

}  // namespace
