/*
 * Runs the stratum router in virtual time with scripted V1 and SV2 sessions, and checks which
 * protocol it starts, how long it waits between sessions and when it moves from one protocol to
 * the other. A test fills a config and the session scripts, passes the router to start(), and
 * drives the io_context until recorded calls or log lines reach a count. What happened is then
 * read from the call times, the captured logs and the queued status events. The last step of a
 * script repeats, so a script that should leave the router settled ends in a step that holds for
 * an hour.
 */
#include "run_loop_fixture.hpp"

#include <brovand_stratum/stratum_router.hpp>

namespace brovand_stratum::test {
namespace {

using namespace std::chrono_literals;
using router::PoolProtocol;
using router::StratumRouter;
using v2::client::SessionOutcome;

// Each protocol has a short and an "sv" spelling, and a text outside the list gives an empty
// optional, not a default mode.
TEST(PoolProtocolParse, ExactTextsOnly) {
    using P = std::optional<PoolProtocol>;
    EXPECT_EQ(router::parse_pool_protocol("v1"), P(PoolProtocol::V1));
    EXPECT_EQ(router::parse_pool_protocol("sv1"), P(PoolProtocol::V1));
    EXPECT_EQ(router::parse_pool_protocol("v2"), P(PoolProtocol::V2Only));
    EXPECT_EQ(router::parse_pool_protocol("sv2"), P(PoolProtocol::V2Only));
    EXPECT_EQ(router::parse_pool_protocol("auto"), P(PoolProtocol::Auto));
    // No case folding and no trimming: "V1" and " v1" are refused just like the unknown "v3".
    for (const char* other : {"V1", " v1", "AUTO", "", "v3"}) EXPECT_EQ(router::parse_pool_protocol(other), P()) << other;
    EXPECT_EQ(router::parse_pool_protocol(std::nullopt), P());
    EXPECT_EQ(router::pool_protocol_name(PoolProtocol::V2Only), "v2");
}

// A default step fails at once without reaching mining, which Auto mode counts as an early
// failure.
struct Sv2Step {
    brovand_common::clock::Duration hold{};
    // Handed to the router through the session's reference argument; it separates an early end
    // from the loss of a working session.
    bool reach_mining = false;
    bool fail = true;
};

class RouterTest : public RunLoopFixture {
protected:
    StratumRouter make_router(router::StratumRouterConfig cfg) {
        StratumRouter r(std::move(cfg), clock);
        r.v1_session = scripted();
        // The lambda is a plain function that passes on play_sv2's task, so the coroutine holds
        // the fixture pointer itself and does not depend on the closure.
        r.sv2_session = [this](std::string host, std::uint16_t port, v2::client::Sv2ClientConfig& config,
                               bool& reached) -> Task<SessionOutcome> {
            return play_sv2(std::move(host), port, config, reached);
        };
        return r;
    }

    Task<SessionOutcome> play_sv2(std::string host, std::uint16_t port, v2::client::Sv2ClientConfig& config,
                                  bool& reached) {
        (void)config;
        // Recorded before the hold, so the gap between two entries is the first session's hold
        // plus the router's own wait.
        sv2_calls.push_back(clock.now());
        sv2_hosts.push_back(host + ":" + std::to_string(port));
        Sv2Step step = sv2_script.empty() ? Sv2Step{} : sv2_script.front();
        if (sv2_script.size() > 1) sv2_script.pop_front();
        // With a zero hold the session takes no virtual time, and the gaps in sv2_calls are the
        // router's waits alone.
        if (step.hold > brovand_common::clock::Duration::zero()) co_await clock.sleep(step.hold);
        // Set before either way of ending, so a failing session can still report that it had
        // reached mining.
        reached = step.reach_mining;
        if (step.fail) co_return std::unexpected(std::string("scripted failure"));
        co_return SessionOutcome{};
    }

    // May be called again within a test: emplace replaces the earlier scope, and take_share_rx()
    // makes a new queue because the first receiver has been moved away.
    void start(StratumRouter r) {
        scope.emplace(brovand_common::sim::detail::executor_of(io));
        handle = scope->spawn(StratumRouter::run(std::move(r), *job_tx, take_share_rx(), *status_tx));
    }

    std::vector<PoolConnectionState> states() {
        std::vector<PoolConnectionState> out;
        for (const auto& s : events_of<StratumEvent::StateChanged>()) out.push_back(s.state);
        return out;
    }

    std::deque<Sv2Step> sv2_script;
    std::vector<brovand_common::clock::Instant> sv2_calls;
    std::vector<std::string> sv2_hosts;
    // Declared after the script and the records, so it is destroyed before them and before the
    // base's clock and io_context, which the router's sessions use.
    std::optional<brovand_common::runtime::TaskScope> scope;
    brovand_common::runtime::JoinHandle<void> handle;
};

TEST_F(RouterTest, V1ModeRunsTheV1Client) {
    Listener pool;
    router::StratumRouterConfig cfg;
    cfg.url = pool.url();
    // Filled in to show that "v1" mode ignores an SV2 address that is present.
    cfg.sv2_url = "stratum2+tcp://pool.example.com:34255";
    cfg.router_protocol = "v1";
    // The hour's hold keeps the session open, so the call count stays at 1 and the router is still
    // running at the last check.
    script.push_back(SessionStep{1h, false, SessionEnd{SessionEnd::ShareChannelClosed{}}});
    start(make_router(cfg));
    ASSERT_TRUE(drive_until([&] { return calls.size() == 1; }));
    EXPECT_TRUE(sv2_calls.empty());
    const auto init = capture.with_message("Stratum router initialized");
    ASSERT_EQ(init.size(), 1U);
    EXPECT_EQ(init[0].field("mode"), "v1");
    EXPECT_EQ(count_logs("Starting Stratum V1 client"), 1U);
    EXPECT_EQ(states().front(), PoolConnectionState::Connecting);
    EXPECT_FALSE(handle.is_finished());
}

TEST_F(RouterTest, ProtocolResolutionAndAdmission) {
    // Under router_protocol "auto", protocol decides for the pool: "v1" wins over a given sv2_url,
    // "sv2" wins even without one, and "auto" goes by whether sv2_url is set. A Standard channel
    // is admitted up to and including 1000 GH/s, so 1000.0 passes and 1000.5 does not, unless an
    // extended channel is asked for.
    struct Case {
        std::optional<std::string> router_protocol;
        std::optional<std::string> protocol;
        bool sv2_url;
        float ghs;
        bool extended;
        bool expect_sv2;
    };
    const Case cases[] = {
        {"auto", "auto", true, 0.0F, false, true},       {"auto", "auto", false, 0.0F, false, false},
        {"auto", "v1", true, 0.0F, false, false},        {"auto", "sv2", false, 0.0F, false, true},
        {"auto", "auto", true, 1000.0F, false, true},
        {std::nullopt, std::nullopt, true, 0.0F, false, true}, {"bogus", std::nullopt, false, 0.0F, false, false},
        {"v2", std::nullopt, true, 1000.0F, false, true}, {"v2", std::nullopt, true, 1000.5F, false, false},
        {"v2", std::nullopt, true, 9000.0F, true, true}, {"auto", "auto", true, 1000.5F, false, false},
    };
    Listener v1_pool;
    std::size_t refused = 0;
    std::size_t auto_refused = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.router_protocol.value_or("none") + " " + std::to_string(c.ghs));
        // The previous case's scope goes first, because its router writes to the records cleared
        // below.
        scope.reset();
        capture.clear();
        calls.clear();
        sv2_calls.clear();
        script.assign(1, SessionStep{1h, false, SessionEnd{SessionEnd::ShareChannelClosed{}}});
        sv2_script.assign(1, Sv2Step{1h, true, false});
        router::StratumRouterConfig cfg;
        cfg.url = v1_pool.url();
        cfg.router_protocol = c.router_protocol;
        cfg.protocol = c.protocol;
        if (c.sv2_url) cfg.sv2_url = "stratum2+tcp://127.0.0.1:34255";
        cfg.nominal_hashrate_ghs = c.ghs;
        cfg.sv2_extended_channel = c.extended;
        start(make_router(cfg));
        // Whichever protocol starts first ends the drive; both scripts hold for an hour, so no
        // second session adds to the sum.
        ASSERT_TRUE(drive_until([&] { return calls.size() + sv2_calls.size() == 1; }));
        // A "sv2" pool without sv2_url resolves to SV2 with the V1 url, which
        // fails the SV2 check: the fallback's V1 client ends up running.
        const std::size_t sv2 = count_logs("Auto mode: active pool resolves to Stratum V2") +
                                count_logs("Starting Stratum V2 client (encrypted, Noise_NX)");
        EXPECT_EQ(sv2, c.expect_sv2 ? 1U : 0U);
        refused += count_logs("SV2 Standard channel refused; falling back to Stratum V1");
        auto_refused += count_logs("Auto mode: SV2 Standard channel refused; using Stratum V1");
    }
    // Just the "v2" row with 1000.5 GH/s and no extended channel; the matching "auto" row logs the
    // other message.
    EXPECT_EQ(refused, 1U);
    EXPECT_EQ(auto_refused, 1U);
}

TEST_F(RouterTest, V2OnlyBacksOffUpToSixtySecondsAndACleanEndResets) {
    router::StratumRouterConfig cfg;
    cfg.url = "stratum+tcp://v1.example.com:3333";
    cfg.sv2_url = "stratum2+tcp://127.0.0.1:34255/authoritykey";
    cfg.router_protocol = "v2";
    // An empty backup pool is enough to bring out the single-pool warning checked below.
    cfg.failover2.emplace();
    for (int i = 0; i < 9; ++i) sv2_script.push_back(Sv2Step{0s, false, true});
    sv2_script.push_back(Sv2Step{0s, false, false});
    sv2_script.push_back(Sv2Step{0s, false, true});
    start(make_router(cfg));
    ASSERT_TRUE(drive_until([&] { return sv2_calls.size() == 11; }));
    EXPECT_EQ(sv2_hosts[0], "127.0.0.1:34255");
    // The wait doubles after each failure and is capped: 32 s would be followed by 64 s, which
    // becomes 60 s. The tenth session ends cleanly, so the last gap is back at 1 s.
    const double bases[] = {1, 2, 4, 8, 16, 32, 60, 60, 60, 1};
    for (std::size_t i = 0; i < 10; ++i) {
        const double gap = std::chrono::duration<double>(sv2_calls[i + 1] - sv2_calls[i]).count();
        // Each wait is spread by up to a quarter either way, so a 60 s base gives 45 s to just
        // under 75 s.
        EXPECT_GE(gap, bases[i] * 0.75) << i;
        EXPECT_LT(gap, bases[i] * 1.25) << i;
    }
    EXPECT_EQ(count_logs(
                  "protocol=\"sv2\" (V2Only) is single-pool: backup pool2/pool3 are NOT used for failover and there is "
                  "no V1 fallback on this mode. A dead SV2 pool1 is retried forever with capped backoff. For "
                  "multi-pool resilience use protocol=\"auto\" (falls back to V1) or list backups as V1 endpoints."),
              1U);
    const auto st = states();
    ASSERT_GE(st.size(), 2U);
    EXPECT_EQ(st[0], PoolConnectionState::Connecting);
    EXPECT_EQ(st[1], PoolConnectionState::Disconnected);
}

TEST_F(RouterTest, V2OnlyInvalidUrlRetriesEveryFiveSecondsQuietly) {
    router::StratumRouterConfig cfg;
    cfg.url = "stratum+tcp://v1.example.com:3333";
    cfg.router_protocol = "sv2";
    start(make_router(cfg));
    // With no sv2_url the V1 url is tried and refused; that happens before a session is made,
    // hence no SV2 call and no state event.
    ASSERT_TRUE(drive_until([&] { return count_logs("Invalid SV2 pool URL") == 5; }));
    const auto lines = capture.with_message("Invalid SV2 pool URL");
    EXPECT_TRUE(lines[0].field("e")->starts_with("Invalid SV2 pool URL: "));
    EXPECT_TRUE(sv2_calls.empty());
    EXPECT_TRUE(states().empty());
}

TEST_F(RouterTest, AutoFallsBackToV1AfterTwoEarlyFailuresAndReturns) {
    router::StratumRouterConfig cfg;
    cfg.url = refused_url();
    cfg.sv2_url = "stratum2+tcp://127.0.0.1:34255";
    cfg.router_protocol = "auto";
    // The second session ends without an error but also before mining, and it still counts: two
    // early ends in a row start the fallback.
    sv2_script = {Sv2Step{0s, false, true}, Sv2Step{0s, false, false}, Sv2Step{1h, true, false}};
    start(make_router(cfg));
    ASSERT_TRUE(drive_until([&] { return sv2_calls.size() == 3; }, 100h));

    const auto fallback = events_of<StratumEvent::AutoFallback>();
    ASSERT_EQ(fallback.size(), 2U);
    EXPECT_TRUE(fallback[0].active);
    EXPECT_EQ(fallback[0].reason, "sv2_early_failures");
    EXPECT_GE(fallback[0].retry_after_s, 1800U);
    // The window is 30 minutes plus at most a tenth: 1800 + 180 = 1980 s.
    EXPECT_LE(fallback[0].retry_after_s, 1980U);
    EXPECT_FALSE(fallback[1].active);
    EXPECT_EQ(fallback[1].reason, "retrying_sv2");
    EXPECT_EQ(fallback[1].retry_after_s, 0U);
    // No SV2 wait before the fallback or after it: SV2 comes back once the
    // V1 client has seen its window end (after its current backoff wait).
    const auto gap = std::chrono::duration_cast<std::chrono::seconds>(sv2_calls[2] - sv2_calls[1]);
    EXPECT_GE(static_cast<std::uint64_t>(gap.count()), fallback[0].retry_after_s);
    EXPECT_LT(static_cast<std::uint64_t>(gap.count()), fallback[0].retry_after_s + 76);
    EXPECT_EQ(count_logs("Auto mode: falling back from SV2 to V1 after repeated early SV2 failures"), 1U);
    EXPECT_EQ(count_logs("Auto mode: retrying preferred SV2 endpoint after temporary V1 fallback"), 1U);
    // The V1 client ran meanwhile against its (unreachable) pool.
    EXPECT_EQ(count_logs("Stratum V1 client starting — connecting to pool to receive mining jobs and submit shares"), 1U);
    const auto early = capture.with_message("SV2 session ended before first job in Auto mode");
    // Only the clean end logs this line, yet its count of 2 includes the failed session before it.
    ASSERT_EQ(early.size(), 1U);
    EXPECT_EQ(early[0].field("consecutive_early_failures"), "2");
}

TEST_F(RouterTest, AutoMiningSessionResetsTheEarlyFailureCount) {
    router::StratumRouterConfig cfg;
    cfg.url = refused_url();
    cfg.sv2_url = "stratum2+tcp://127.0.0.1:34255";
    cfg.router_protocol = "auto";
    // The count goes 1, then back to 0 with the session that mined for 10 s, then 1 and 2, so the
    // fallback follows the fourth session.
    sv2_script = {Sv2Step{0s, false, true}, Sv2Step{10s, true, true}, Sv2Step{0s, false, true},
                  Sv2Step{0s, false, true}, Sv2Step{1h, true, false}};
    start(make_router(cfg));
    ASSERT_TRUE(drive_until([&] { return sv2_calls.size() == 5; }, 100h));
    // The fallback came only after the third and fourth sessions.
    const auto fallback = events_of<StratumEvent::AutoFallback>();
    ASSERT_EQ(fallback.size(), 2U);
    // A fallback window lasts at least 1800 s, so four sessions within that time leave no room for
    // one between them.
    EXPECT_LT(sv2_calls[3] - sv2_calls[0], 1800s);
    EXPECT_GE(sv2_calls[4] - sv2_calls[3], 1800s);
    EXPECT_EQ(count_logs("SV2 session error after mining started, reconnecting in SV2"), 1U);
}

}  // namespace
}  // namespace brovand_stratum::test
