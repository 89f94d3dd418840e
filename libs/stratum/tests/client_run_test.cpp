/*
 * Runs the client's whole reconnect loop against scripted sessions and checks which pool it tries
 * next, when, and what it reports. A test fills the router config, queues session steps in
 * `script`, builds the client, calls `start` and then drives the loop until a condition holds. The
 * results are read back from the captured log, the published stratum events, the recorded session
 * calls and the client's own fields. Steps have to be queued before the drive that consumes them,
 * and the time they name is test clock time.
 */
#include "run_loop_fixture.hpp"

namespace brovand_stratum::test {
namespace {

using namespace std::chrono_literals;

// The worker name is the same for each pool built here, so a test that must tell pools apart by
// worker overwrites it afterwards.
router::RouterEndpoint pool(std::string url) {
    router::RouterEndpoint e;
    e.url = std::move(url);
    e.worker = "worker";
    return e;
}

class ClientRunTest : public RunLoopFixture {
protected:
    // Spawns the client's run on the test's context; the scope (and with it
    // the run) ends with the test.
    void start(std::optional<brovand_common::clock::Duration> window = std::nullopt) {
        // The scope has to exist before the spawn, and emplacing it again drops the scope of an
        // earlier run. Nothing proceeds to a result here: the tests drive the loop themselves with
        // `drive_until`.
        scope.emplace(brovand_common::sim::detail::executor_of(io));
        handle = scope->spawn(client->run(window));
    }

    // Messages of the captured events, in order, that are among `wanted`.
    std::vector<std::string> sequence(std::initializer_list<std::string_view> wanted) {
        // Matching is by prefix, and an event is added once for each prefix it matches. Callers
        // therefore pass prefixes that exclude one another, or the sequence would show duplicates
        // that were never logged.
        std::vector<std::string> out;
        for (const auto& e : capture.events()) {
            for (auto w : wanted)
                if (e.message.starts_with(w)) out.push_back(e.message);
        }
        return out;
    }

    // Declared before the scope on purpose to keep: members are destroyed in reverse order, so the
    // scope holding the run goes away while the client that run works on still exists.
    std::optional<StratumV1Client> client;
    std::optional<brovand_common::runtime::TaskScope> scope;
    brovand_common::runtime::JoinHandle<void> handle;
};

// All three pools refuse the connection, so no session starts and the loop moves only through
// connect failures, from pool #1 to #2 to #3 and back to #1.
TEST_F(ClientRunTest, FailoverWalksThePoolsAndWrapsWhenAllAreExhausted) {
    router::StratumRouterConfig cfg;
    cfg.url = refused_url();
    cfg.failover1 = pool(refused_url());
    cfg.failover2 = pool(refused_url());
    // A worker different from the helper's default, so that the failover event can only match if
    // it carries the third pool's own settings.
    cfg.failover2->worker = "third.worker";
    cfg.primary_return_stability_secs = 0;
    client.emplace(make_client(cfg));
    start();
    const std::string exhausted = "All 3 pools exhausted in this cycle — backoff continues";
    // Stopping at the first exhausted message fixes the counts below to exactly one cycle through
    // the pools.
    ASSERT_TRUE(drive_until([&] { return count_logs(exhausted) == 1; }));
    // Each switch names the pool's own worker beside its url.
    bool third_named = false;
    for (const auto& f : events_of<StratumEvent::PoolFailover>()) {
        // Indexes count from 0 while the log counts from 1, so index 2 is the pool logged as #3.
        if (f.status.active_pool_index == 2) {
            EXPECT_EQ(f.status.active_pool_worker, "third.worker");
            third_named = true;
        }
    }
    EXPECT_TRUE(third_named);

    const auto seq = sequence({"Failed to connect to pool", "Failover: switching", "All 3 pools"});
    // The fourth failure on the primary fails over; each later pool gets three.
    std::vector<std::string> expected;
    // The list built here is 4 failures, a switch, 3 failures, a switch, 3 failures and the
    // closing message: 13 entries in strict order.
    for (int i = 0; i < 4; ++i) expected.push_back("Failed to connect to pool");
    expected.push_back("Failover: switching to pool #2");
    for (int i = 0; i < 3; ++i) expected.push_back("Failed to connect to pool");
    expected.push_back("Failover: switching to pool #3");
    for (int i = 0; i < 3; ++i) expected.push_back("Failed to connect to pool");
    expected.push_back("All 3 pools");
    // The sizes must agree before the loop indexes `expected` by positions of `seq`.
    ASSERT_EQ(seq.size(), expected.size());
    for (std::size_t i = 0; i < seq.size(); ++i) EXPECT_TRUE(seq[i].starts_with(expected[i])) << i << ": " << seq[i];

    // The wrap to the primary counts as a switch of its own: 0 to 1, 1 to 2 and 2 to 0 give the
    // three below, while the last failed pool stays index 2.
    EXPECT_EQ(client->active_pool_index, 0U);
    EXPECT_EQ(client->pool_switch_count, 3U);
    EXPECT_EQ(client->last_switch_reason, std::optional<std::string>("all_configured_pools_exhausted"));
    EXPECT_TRUE(client->last_failure_reason->starts_with("connect_error:"));
    EXPECT_EQ(client->last_failed_pool_index, std::optional<std::uint32_t>(2));
    // Every switch flushed the dispatcher first.
    EXPECT_EQ(drain_jobs().size(), 3U);
    std::size_t disconnected = 0;
    for (const auto& s : events_of<StratumEvent::StateChanged>())
        disconnected += s.state == PoolConnectionState::Disconnected ? 1 : 0;
    // One disconnected state for each failed connect: 4 + 3 + 3 = 10.
    EXPECT_EQ(disconnected, 10U);
    const auto failover = events_of<StratumEvent::PoolFailover>();
    ASSERT_FALSE(failover.empty());
    // The first event of this type comes from startup and not from a switch, so the number of
    // these events is not the number of switches.
    EXPECT_EQ(failover.front().status.event, "startup");
    EXPECT_EQ(failover.front().status.configured_pool_count, 3U);
}

// The primary refuses connections and the failover accepts them, so the run settles on index 1
// until the cool-down lets it go back.
TEST_F(ClientRunTest, StableReturnToThePrimaryAfterTheCooldown) {
    Listener second;
    router::StratumRouterConfig cfg;
    cfg.url = refused_url();
    cfg.failover1 = pool(second.url());
    cfg.primary_return_stability_secs = 900;
    // Sessions on the failover pool last 400 s and fail without a job.
    script.push_back(SessionStep{400s, false, std::unexpected(StratumV1Error::of(StratumV1Error::Kind::Parse))});
    client.emplace(make_client(cfg));
    start();
    const std::string back = "Stable-primary-return: returning to primary pool #1";
    ASSERT_TRUE(drive_until([&] { return !sequence({back}).empty(); }));
    // Two sessions cover 800 s, which with the short waits between them is still under 900 s. The
    // third brings it to 1200 s, so the return comes after exactly three sessions.
    ASSERT_EQ(calls.size(), 3U);
    // Index 1 is the failover pool; the "#1" in the log line checked below is the primary, which
    // has index 0.
    for (const auto& c : calls) EXPECT_EQ(c.params.target_index, 1U);
    const auto line = sequence({back});
    ASSERT_EQ(line.size(), 1U);
    EXPECT_EQ(line[0], "Stable-primary-return: returning to primary pool #1 (" + cfg.url +
                           ") after 900s anti-flap cool-down");
    EXPECT_EQ(client->active_pool_index, 0U);
    EXPECT_EQ(client->last_switch_reason, std::optional<std::string>("primary_stable_return"));
    EXPECT_TRUE(client->last_failure_reason->starts_with("session_error:"));
}

// The attempt number logged with each wait makes the failure count visible: it grows after a
// session that did not prove itself and starts again at 1 after one that did.
TEST_F(ClientRunTest, WorkingSessionResetsTheFailureCount) {
    Listener only;
    router::StratumRouterConfig cfg;
    cfg.url = only.url();
    // 29 s with jobs: no reset; 30 s with jobs: reset; a share accepted: reset.
    script.push_back(SessionStep{29s, false, SessionEnd{SessionEnd::ShareChannelClosed{}}, 1, 0});
    script.push_back(SessionStep{29s, false, SessionEnd{SessionEnd::ShareChannelClosed{}}, 1, 0});
    script.push_back(SessionStep{30s, false, SessionEnd{SessionEnd::ShareChannelClosed{}}, 1, 0});
    script.push_back(SessionStep{1s, false, SessionEnd{SessionEnd::ShareChannelClosed{}}, 1, 1});
    // The hour-long last session parks the run, so the fifth call is reached but a fifth end is
    // not.
    script.push_back(SessionStep{1h, false, SessionEnd{SessionEnd::ShareChannelClosed{}}, 0, 0});
    client.emplace(make_client(cfg));
    start();
    ASSERT_TRUE(drive_until([&] { return calls.size() == 5; }));
    std::vector<std::string> attempts;
    for (const auto& e : capture.events())
        if (e.message.starts_with("Waiting ")) attempts.push_back(*e.field("attempt"));
    ASSERT_GE(attempts.size(), 4U);
    // The second 29 s session raises the count to 2. The 30 s session and the 1 s session with an
    // accepted share each bring it back to 1.
    EXPECT_EQ(attempts[0], "1");
    EXPECT_EQ(attempts[1], "2");
    EXPECT_EQ(attempts[2], "1");
    EXPECT_EQ(attempts[3], "1");
    EXPECT_EQ(count_logs("Pool session ended cleanly — will reconnect"), 4U);
}

// Covers both ways out of a limited run: a window already used up before any session, and a
// session that reports its window elapsed.
TEST_F(ClientRunTest, FallbackWindowEndsTheRun) {
    Listener only;
    router::StratumRouterConfig cfg;
    cfg.url = only.url();
    client.emplace(make_client(cfg));
    // A window of zero has expired at the start, so the run returns without opening a session and
    // `calls` stays empty for the second half.
    start(0s);
    ASSERT_TRUE(drive_until([&] { return handle.is_finished(); }));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(count_logs("Auto mode: V1 fallback window expired, returning control to SV2"), 1U);

    // A session told its fallback time ends it; the failure path returns.
    script.push_back(SessionStep{0s, true, SessionEnd{SessionEnd::FallbackWindowElapsed{}}});
    // The old scope is dropped before `emplace` destroys the client its run was spawned from.
    scope.reset();
    client.emplace(make_client(cfg));
    start(600s);
    ASSERT_TRUE(drive_until([&] { return handle.is_finished(); }));
    EXPECT_EQ(calls.size(), 1U);
    // No test clock time passes between the start and the first session, so the session receives
    // the full 600 s.
    EXPECT_EQ(calls[0].params.fallback_time_left, std::optional<brovand_common::clock::Duration>(600s));
    EXPECT_EQ(count_logs("Auto mode: retrying SV2 after temporary V1 fallback"), 1U);
}

// A URL that cannot be used is skipped after a fixed pause, without the retries a refused
// connection gets.
TEST_F(ClientRunTest, InvalidUrlStepsToTheNextPoolWithoutAFailure) {
    Listener second;
    router::StratumRouterConfig cfg;
    cfg.url = "stratum+tcp://no-port.example.com";
    cfg.failover1 = pool(second.url());
    script.push_back(SessionStep{1h, false, SessionEnd{SessionEnd::ShareChannelClosed{}}});
    client.emplace(make_client(cfg));
    start();
    const auto t0 = clock.now();
    ASSERT_TRUE(drive_until([&] { return calls.size() == 1; }));
    EXPECT_EQ(calls[0].params.target_index, 1U);
    // Exactly 1 s: this pause has no jitter, unlike the backoff delay, which varies by a quarter.
    EXPECT_EQ(calls[0].at - t0, 1s);
    EXPECT_EQ(count_logs("Failed to connect to pool"), 0U);
    for (const auto& s : events_of<StratumEvent::StateChanged>()) EXPECT_NE(s.state, PoolConnectionState::Disconnected);
}

// The first session asks for a reconnect to the second listener, the next one fails there, and the
// third starts without the directed target.
TEST_F(ClientRunTest, PoolDirectedReconnectIsUsedForOneAttempt) {
    Listener configured;
    Listener directed;
    router::StratumRouterConfig cfg;
    cfg.url = configured.url();
    script.push_back(SessionStep{0s, false, SessionEnd{SessionEnd::Reconnect{"127.0.0.1", directed.port(), 0}}});
    script.push_back(SessionStep{0s, false, std::unexpected(StratumV1Error::of(StratumV1Error::Kind::Parse))});
    script.push_back(SessionStep{1h, false, SessionEnd{SessionEnd::ShareChannelClosed{}}});
    client.emplace(make_client(cfg));
    start();
    ASSERT_TRUE(drive_until([&] { return calls.size() == 3; }));
    // Three sessions but one use of the target, which together with the cleared `reconnect_target`
    // below shows that a failed directed attempt is not repeated.
    EXPECT_EQ(count_logs("Using pool-directed reconnect target"), 1U);
    const auto used = capture.with_message("Using pool-directed reconnect target");
    EXPECT_EQ(used[0].field("port"), std::to_string(directed.port()));
    // The wait of 0 s still takes the backoff delay (1 s with a quarter of jitter).
    EXPECT_GE(calls[1].at - calls[0].at, 750ms);
    EXPECT_FALSE(client->reconnect_target);
    // The wait between the two sessions shows the pool disconnected.
    std::vector<PoolConnectionState> states;
    for (const auto& s : events_of<StratumEvent::StateChanged>()) states.push_back(s.state);
    // Only the first three states are compared; the states around the third session are left open.
    ASSERT_GE(states.size(), 3U);
    EXPECT_EQ(std::vector<PoolConnectionState>(states.begin(), states.begin() + 3),
              (std::vector<PoolConnectionState>{PoolConnectionState::Connecting, PoolConnectionState::Disconnected,
                                                PoolConnectionState::Connecting}));
}

}  // namespace
}  // namespace brovand_stratum::test
