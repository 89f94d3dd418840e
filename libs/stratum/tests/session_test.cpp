/*
 * Checks the V1 client's session against a simulated pool in virtual time, after a table test of
 * the hosts a pool may redirect the client to. Each session test has a driver coroutine that
 * starts the session, serves the handshake from the pool's side, plays pool messages or waits, and
 * then collects the session's result with finish(). The driver returns a plain record, and the
 * test body checks it together with the captured logs, the queued jobs and events, and the
 * client's shared status. Time moves only through the test clock, so durations are compared
 * exactly. The drivers hold raw pointers to the client and the pool simulator, which must outlive
 * the run.
 */
#include <brovand_stratum/v1/client.hpp>

#include "v1_client_fixture.hpp"

#include <brovand_stratum/sim/v1_pool_sim.hpp>
#include <brovand_stratum/v1/difficulty.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace brovand_stratum;
using namespace brovand_stratum::test;
using brovand_common::runtime::Task;
using sim::HandshakeScript;
using sim::SimJob;
using sim::V1PoolSim;
using v1::client::reconnect_target_allowed;
using v1::client::SessionEnd;
using v1::connection::ConnectionError;
using v1::connection::StratumV1Error;
namespace blog = brovand_common::log;
using namespace std::chrono_literals;

// ---- Pool-directed reconnect targets ---------------------------------------------

TEST(ReconnectTarget, OnlyWithinTheConfiguredRegistrableDomain) {
    using namespace std::string_view_literals;
    struct Case {
        const char* configured;
        // A view with a length, unlike the plain pointer above it, so that a target can carry a
        // NUL byte in its middle.
        std::string_view target;
        bool allowed;
    };
    // A target passes if it is the configured host, a name below it, or a name with the same
    // registrable domain, which is the public suffix plus one label. So stratum.pool.com and
    // eu.pool.com meet in pool.com, while mypool.co.uk and attacker.co.uk share no more than the
    // suffix co.uk. Names compare without regard to case. An IP address matches only the same
    // address, though it may be spelled differently, as the two forms of ::1 show.
    const Case cases[] = {
        {"stratum.pool.com", "stratum.pool.com", true},
        {"stratum.pool.com", "STRATUM.Pool.COM", true},
        {"stratum.pool.com", "eu.stratum.pool.com", true},
        {"stratum.pool.com", "eu.pool.com", true},   // same registrable domain
        {"stratum.pool.com", "pool.com", true},
        {"pool.example.com", "stratum.example.com", true},
        {"pool.com", "eu.pool.com", true},
        {"pool.com", "evil.com", false},
        // Public suffixes of more than one label are shared with strangers.
        {"mypool.co.uk", "attacker.co.uk", false},
        {"mypool.co.uk", "eu.mypool.co.uk", true},
        {"eu.mypool.co.uk", "us.mypool.co.uk", true},
        {"eu.mypool.co.uk", "attacker.co.uk", false},
        {"mypool.com.au", "attacker.com.au", false},
        {"stratum.mypool.com.br", "attacker.com.br", false},
        {"a.github.io", "b.github.io", false},
        {"example.com", "example.com.evil", false},
        {"192.0.2.1", "192.0.2.2", false},
        {"stratum.pool.com", "pool.com.evil.net", false},
        {"stratum.pool.com", "xpool.com", false},
        {"stratum.pool.com", "10.0.0.1", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"127.0.0.1", "localhost", false},
        {"::1", "0:0:0:0:0:0:0:1", true},
        {"localhost", "evil.localhost", true},
        {"localhost", "example.com", false},
        // A wildcard rule ("*.ck") makes every second-level name a public
        // suffix; its exception ("!www.ck") is a registrable domain again.
        {"a.mypool.ck", "b.mypool.ck", false},
        {"a.mypool.ck", "eu.a.mypool.ck", true},
        {"eu.www.ck", "us.www.ck", true},
        {"mypool.ck", "other.ck", false},
        // Rules outside ASCII are held as the A-labels a host on the wire
        // carries ("xn--55qx5d.cn" is the public suffix of a Chinese name).
        {"a.xn--55qx5d.cn", "b.xn--55qx5d.cn", false},
        {"eu.pool.xn--55qx5d.cn", "us.pool.xn--55qx5d.cn", true},
        {"eu.pool.xn--p1ai", "us.pool.xn--p1ai", true},
        // No registrable domain: a name outside ASCII, an empty label.
        {"eu.pool.\xc3\xa9t\xc3\xa9.fr", "us.pool.\xc3\xa9t\xc3\xa9.fr", false},
        {"eu..pool.com", "us.pool.com", false},
        // The resolver would see only what comes before a NUL, or another
        // name than the one checked.
        {"localhost", "127.0.0.2\0.localhost"sv, false},
        {"pool.com", "evil.example\0.pool.com"sv, false},
        {"pool.com", "evil.example/.pool.com", false},
        {"pool.com", "evil.example .pool.com", false},
        {"pool.com", "eu_1.pool.com", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.configured) + " -> " + std::string(c.target));
        EXPECT_EQ(reconnect_target_allowed(c.configured, c.target), c.allowed);
    }
}

// ---- Handshake ---------------------------------------------------------------------

class SimSession : public V1ClientFixture {};

struct HandshakeRun {
    // Starts as an error, so a driver that never stores a result cannot pass for a session that
    // ended well.
    SessionResult result = std::unexpected(StratumV1Error::parse("not run"));
    sim::HandshakeSeen seen;
    std::vector<std::string> lines;
    brovand_common::clock::Duration elapsed{};
};

// Handshake as scripted; then the pool closes (`close`) or waits for the
// session to end by itself.
Task<HandshakeRun> handshake_run(StratumV1Client* client, V1PoolSim* pool_sim, SessionParams params,
                                 HandshakeScript script, bool expect_suggest, bool close) {
    // The session runs beside this coroutine from here on, while the lines below act as the pool.
    LiveSession live = co_await start_session(client, pool_sim, std::move(params));
    HandshakeRun run;
    run.seen = co_await live.pool->serve_handshake(script, expect_suggest);
    if (close) {
        // The extranonce.subscribe that follows a completed handshake.
        (void)co_await live.pool->read_line();
        live.pool->close();
    }
    // Without the close above, the session has to end through its own error or timeout, which is
    // what the failure cases measure.
    run.result = co_await live.finish();
    run.lines = pool_sim->received_lines();
    // Counted from the session's start and in virtual time, so waiting for an answer that never
    // comes costs exactly the handshake limit.
    run.elapsed = client->clock->now() - live.started;
    co_return run;
}

TEST_F(SimSession, HandshakeOrderBufferedNotifyAndMaskClamp) {
    brovand_common::sim::CaptureSubscriber capture(blog::Level::Trace);
    config.suggest_difficulty = 512;
    HandshakeScript script;
    // Every bit set, which is more than the client asks for, so the clamp has something to remove.
    script.configure_mask = "ffffffff";
    script.notify_before_subscribe = SimJob::block_100000();
    script.authorize_first = true;
    auto run_ = run(handshake_run(&client(), pool_sim.get(), params(), script, true, true));

    // The order in which the client's requests reached the pool. The fifth line,
    // extranonce.subscribe, follows once the handshake is complete and is checked separately.
    EXPECT_EQ(run_.seen.order, (std::vector<std::string>{"mining.configure", "mining.subscribe", "mining.authorize",
                                                        "mining.suggest_difficulty"}));
    ASSERT_EQ(run_.lines.size(), 5u);
    EXPECT_NE(run_.lines[4].find("mining.extranonce.subscribe"), std::string::npos);
    // Wire carries the unmasked worker and password; the logs never the password.
    EXPECT_EQ(run_.seen.worker, config.worker);
    EXPECT_EQ(run_.seen.password, "hunter2");
    // The capture is open down to Trace, so a password in the body of even the most detailed log
    // event would be found.
    for (const auto& e : capture.events()) EXPECT_EQ(e.body.find("hunter2"), std::string::npos) << e.body;

    ASSERT_FALSE(run_.result.has_value());
    EXPECT_EQ(run_.result.error().kind, StratumV1Error::Kind::Disconnected);
    // 0xffffffff cut down to bits 13 to 28. Those are 16 bits, hence the 65536 combinations named
    // in the log line.
    EXPECT_EQ(client().version_mask, 0x1fffe000u);
    EXPECT_TRUE(capture.contains("Pool version-rolling mask exceeded configured operator mask; clamping to requested "
                                 "bits"));
    EXPECT_TRUE(capture.contains("ASICBoost negotiated — pool allows rolling 16 bits in block version (mask "
                                 "0x1fffe000). This gives ASICs 65536 extra version combinations per nonce range."));
    EXPECT_TRUE(capture.contains("Buffering mining.notify received before subscribe — will process after handshake"));

    // The buffered notify became the one job, sent before Authorized.
    const auto jobs = this->jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].job_id, "b100000");
    EXPECT_EQ(jobs[0].version_mask, 0x1fffe000u);
    // The notify came before the subscribe answer that carries this extranonce1, so the job can
    // only have been built after the handshake, from the values negotiated in it.
    EXPECT_EQ(jobs[0].extranonce1, (std::vector<std::uint8_t>{0x06}));
    std::vector<PoolConnectionState> states;
    for (const auto& e : events()) {
        if (const auto* s = e.get_if<StratumEvent::StateChanged>()) states.push_back(s->state);
    }
    EXPECT_EQ(states, (std::vector<PoolConnectionState>{PoolConnectionState::Alive, PoolConnectionState::Authorized}));
    const auto status = client().status->snapshot();
    // The session has ended with Disconnected by now and the flag is still set: the end of a
    // session does not clear it.
    EXPECT_TRUE(status.connected);
    EXPECT_EQ(status.jobs, 1u);
}

TEST_F(SimSession, ConfigureAnswersSetTheNegotiatedMask) {
    struct Case {
        HandshakeScript::Configure configure;
        std::string mask;
        std::uint32_t negotiated;
        // The beginning of a log message that must appear; the variable rest of the message is not
        // compared.
        std::string note;
    };
    const std::vector<Case> cases = {
        {HandshakeScript::Configure::Mask, "00ff0000", 0x00ff0000, "ASICBoost negotiated"},
        {HandshakeScript::Configure::Mask, "0xg", 0, "Ignoring invalid version-rolling.mask from mining.configure"},
        {HandshakeScript::Configure::NoMask, "", 0, "Pool responded to mining.configure but didn't include"},
        {HandshakeScript::Configure::Omit, "", 0, "Pool did not answer mining.configure"},
        {HandshakeScript::Configure::Error, "", 0, "Handshake error from pool"},
    };
    // All cases share one client, so a mask left over from the case before would show up in the
    // next.
    auto& c = client();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.mask + " / " + k.note);
        // A new capture for each case, so that a note logged by an earlier case cannot satisfy the
        // search below.
        brovand_common::sim::CaptureSubscriber capture(blog::Level::Trace);
        c.version_mask = 0x1fffe000;  // a previous session's mask never carries over
        HandshakeScript script;
        script.configure = k.configure;
        script.configure_mask = k.mask;
        auto r = run(handshake_run(&c, pool_sim.get(), params(), script, false, true));
        // The same end for every answer: a refused, empty or missing mining.configure reply does
        // not stop the handshake, and the session lasts until the pool closes the link.
        EXPECT_EQ(r.result.error().kind, StratumV1Error::Kind::Disconnected);
        EXPECT_EQ(c.version_mask, k.negotiated);
        bool found = false;
        for (const auto& e : capture.events()) found = found || e.message.starts_with(k.note);
        EXPECT_TRUE(found);
        // 0x00ff0000 lies wholly inside 0x1fffe000, so nothing is cut off and no clamping is
        // reported.
        EXPECT_FALSE(capture.contains("Pool version-rolling mask exceeded configured operator mask; clamping to "
                                      "requested bits"));
    }
}

TEST_F(SimSession, HandshakeFailures) {
    struct Case {
        HandshakeScript script;
        StratumV1Error::Kind kind;
        std::string text_prefix;
        // Zero means that the session gives up as soon as it reads the answer; only the missing
        // subscribe reply uses up the 30 s limit.
        std::chrono::seconds elapsed;
    };
    HandshakeScript auth_false;
    auth_false.authorize = HandshakeScript::Authorize::False;
    HandshakeScript auth_error;
    auth_error.authorize = HandshakeScript::Authorize::Error;
    HandshakeScript no_subscribe;
    no_subscribe.subscribe = HandshakeScript::Subscribe::Omit;
    HandshakeScript bad_hex;
    bad_hex.subscribe = HandshakeScript::Subscribe::BadHex;
    HandshakeScript size9;
    // One above the largest accepted extranonce2 size. Here it ends the session, while the same
    // size in a later mining.set_extranonce is just ignored.
    size9.subscribe = HandshakeScript::Subscribe::Size9;
    const std::vector<Case> cases = {
        {auth_false, StratumV1Error::Kind::AuthorizationFailed, "authorization failed: result=false", 0s},
        {auth_error, StratumV1Error::Kind::AuthorizationFailed, "authorization failed: [24,", 0s},
        {no_subscribe, StratumV1Error::Kind::HandshakeTimeout, "handshake timeout (30s)", 30s},
        {bad_hex, StratumV1Error::Kind::Parse, "parse error: bad extranonce1 hex", 0s},
        {size9, StratumV1Error::Kind::Parse, "parse error: invalid extranonce2_size 9", 0s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text_prefix);
        // The pool never closes the link in these runs, so each error has to come from the session
        // itself.
        auto r = run(handshake_run(&client(), pool_sim.get(), params(), c.script, false, false));
        ASSERT_FALSE(r.result.has_value());
        EXPECT_EQ(r.result.error().kind, c.kind);
        EXPECT_TRUE(r.result.error().message().starts_with(c.text_prefix)) << r.result.error().message();
        EXPECT_EQ(r.elapsed, c.elapsed);
    }
}

}  // namespace

namespace {

// ---- Running phase -------------------------------------------------------------------

// Reads the pool's lines until one contains `needle`.
Task<std::string> read_until(brovand_stratum::sim::V1PoolConn* pool, std::string needle) {
    for (;;) {
        auto line = co_await pool->read_line();
        // A closed link gives an empty string, so a missing answer fails the caller's comparison
        // and does not keep the loop waiting.
        if (!line) co_return std::string();
        if (line->find(needle) != std::string::npos) co_return *line;
    }
}

// Shared by all drivers below; a driver fills only the fields it needs, and the others keep their
// defaults.
struct RunningRun {
    SessionResult result = std::unexpected(StratumV1Error::parse("not run"));
    std::string pong;
    std::string version_answer;
    // Each driver chooses its own starting point: the session's start, the end of the handshake,
    // or the last complete line.
    brovand_common::clock::Duration elapsed{};
};

Task<RunningRun> pool_messages(StratumV1Client* client, V1PoolSim* pool_sim, SessionParams params) {
    LiveSession live = co_await start_session(client, pool_sim, std::move(params));
    RunningRun run;
    (void)co_await live.pool->serve_handshake();
    // Seeing this request tells the pool that the handshake is over, so the messages that follow
    // meet the running phase.
    std::string extranonce_method = "mining.extranonce.subscribe";
    (void)co_await read_until(live.pool.get(), std::move(extranonce_method));
    auto* pool = live.pool.get();
    (void)co_await pool->set_difficulty(1024);
    // Sent after the first difficulty and before the others: the job itself carries 1024, and each
    // later change that is applied has a job to refresh.
    SimJob job = SimJob::block_100000();
    (void)co_await pool->notify(std::move(job));
    (void)co_await pool->set_difficulty(2048);
    (void)co_await pool->set_difficulty(2048);
    (void)co_await pool->set_difficulty(512);
    // Three changes that must be refused: sizes 0 and 9 with good hex, then a good size with bad
    // hex. The fourth, with eight bytes and size 8, is accepted.
    std::string arg_1 = "abcd";
    (void)co_await pool->set_extranonce(std::move(arg_1), 0);
    std::string arg_2 = "abcd";
    (void)co_await pool->set_extranonce(std::move(arg_2), 9);
    std::string arg_3 = "zz";
    (void)co_await pool->set_extranonce(std::move(arg_3), 4);
    std::string arg_4 = "0102030405060708";
    (void)co_await pool->set_extranonce(std::move(arg_4), 8);
    std::string arg_5 = "f000e000";
    (void)co_await pool->set_version_mask(std::move(arg_5));
    std::string arg_6 = "this is not json";
    (void)co_await pool->send_line(std::move(arg_6));
    // Nested too deep for the parser; it must be skipped like the plain text before it, without
    // ending the session.
    std::string deep = brovand_stratum::sim::deep_json_line(30000);
    (void)co_await pool->send_line(std::move(deep));
    std::string arg_7 = "42";
    (void)co_await pool->ping(std::move(arg_7));
    std::string result_key = "result";
    // The session handles lines in order, so an answer to the ping shows that all the messages
    // before it have been dealt with.
    run.pong = co_await read_until(pool, result_key);
    std::string long_message(5000, 'm');
    (void)co_await pool->show_message(std::move(long_message));
    (void)co_await pool->get_version(43);
    run.version_answer = co_await read_until(pool, result_key);
    pool->close();
    run.result = co_await live.finish();
    run.elapsed = client->clock->now() - live.started;
    co_return run;
}

TEST_F(SimSession, RunningPhaseAppliesPoolChanges) {
    brovand_common::sim::CaptureSubscriber capture(blog::Level::Trace);
    auto r = run(pool_messages(&client(), pool_sim.get(), params()));
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error().kind, StratumV1Error::Kind::Disconnected);
    EXPECT_EQ(r.pong, R"({"error":null,"id":42,"result":null})");
    EXPECT_EQ(r.version_answer, R"({"error":null,"id":43,"result":"brovand/0.9.0"})");

    std::vector<std::string> directions;
    for (const auto& e : capture.events()) {
        if (auto d = e.field("direction")) directions.push_back(*d);
    }
    // The four difficulty messages in turn: up to 1024, up to 2048, 2048 again, down to 512.
    EXPECT_EQ(directions, (std::vector<std::string>{"UP", "UP", "UNCHANGED", "DOWN"}));
    EXPECT_TRUE(capture.contains("Difficulty UNCHANGED from 2048 to 2048 — pool re-confirmed the current difficulty "
                                 "(no change)."));
    EXPECT_EQ(capture.with_message("Ignoring invalid mining.set_extranonce size from pool").size(), 2u);
    EXPECT_EQ(capture.with_message("Ignoring mining.set_extranonce with invalid extranonce1 hex").size(), 1u);
    EXPECT_EQ(capture.with_message("Skipping un-parseable (non-JSON) pool line — session continues").size(), 2u);

    // Job, then a refresh for each applied change.
    const auto jobs = this->jobs();
    // One job from the notify, three refreshes for the difficulties 2048, 2048 and 512, one for
    // the extranonce and one for the mask. The confirmed 2048 brings a refresh too, while the
    // three refused extranonce changes bring none.
    ASSERT_EQ(jobs.size(), 6u);
    EXPECT_TRUE(jobs[0].clean_jobs);
    EXPECT_EQ(jobs[0].difficulty, 1024.0);
    // A new difficulty changes only the target, so work in progress stays usable. A new extranonce
    // or version mask changes the work itself, which is why those refreshes ask for clean jobs.
    EXPECT_FALSE(jobs[1].clean_jobs);
    EXPECT_EQ(jobs[1].difficulty, 2048.0);
    EXPECT_EQ(jobs[1].target, brovand_stratum::v1::difficulty::difficulty_to_target(2048.0));
    const auto& rotated = jobs[4];
    EXPECT_TRUE(rotated.clean_jobs);
    EXPECT_EQ(rotated.extranonce1, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(rotated.extranonce2_size, 8u);
    EXPECT_TRUE(jobs[5].clean_jobs);
    // The pool's 0xf000e000 cut to the client's 0x1fffe000 leaves 0x1000e000.
    EXPECT_EQ(jobs[5].version_mask, 0x1000e000u);
    // A refresh is built from the last notify and keeps its job_id, the name under which the pool
    // knows the work.
    EXPECT_EQ(jobs[5].job_id, "b100000");

    // The operator message: whole in the event, cut to 1024 bytes in the status.
    bool message_event = false;
    for (const auto& e : events()) {
        if (const auto* m = e.get_if<StratumEvent::PoolMessage>()) message_event = m->message.size() == 5000;
    }
    EXPECT_TRUE(message_event);
    const auto status = client().status->snapshot();
    ASSERT_EQ(status.operator_messages.size(), 1u);
    EXPECT_EQ(status.operator_messages[0].text.size(), 1024u);
    EXPECT_EQ(status.difficulty, 512.0);
}

struct WatchdogCase {
    // Zero turns this watchdog off: the cases with 0 that run to the end go more than 600 s
    // without a notify.
    std::uint64_t no_notify_secs;
    std::uint8_t reject_pct;
    std::uint64_t accepted;
    std::uint64_t rejected;
    // A notify no job can be built from after each ping.
    bool undecodable_notifies = false;
};

// The pool keeps the link alive with a ping every 100 s; at 20 s the session's
// share answers are booked.
Task<RunningRun> quiet_pool(StratumV1Client* client, V1PoolSim* pool_sim, SessionParams params, WatchdogCase c) {
    // Totals from before the session. The reject rate must leave them out: with them, 91 accepted
    // and 9 rejected would read as 1009 of 2100, about 48 percent, and would trip a limit of 10.
    client->status->with([](auto& s) {
        s.accepted = 1000;
        s.rejected = 1000;
    });
    LiveSession live = co_await start_session(client, pool_sim, std::move(params));
    RunningRun run;
    (void)co_await live.pool->serve_handshake();
    const auto running_start = client->clock->now();
    co_await client->clock->sleep(20s);
    client->status->with([&c](auto& s) {
        s.accepted += c.accepted;
        s.rejected += c.rejected;
    });
    // Each round lasts 100 s with its ping at 80 s, so after the first 20 s the pings fall at 100,
    // 200 and so on up to 600 s. That stays within the 300 s read limit and leaves the watchdogs
    // as the only cause of an early end.
    for (int i = 0; i < 6 && !live.session.is_finished(); ++i) {
        co_await client->clock->sleep(80s);
        std::string arg_8 = "7";
        (void)co_await live.pool->ping(std::move(arg_8));
        if (c.undecodable_notifies) {
            (void)co_await live.pool->send_raw(
                R"({"id":null,"method":"mining.notify","params":["bad","zz","0","00",[],"00000001","1b04864c",)"
                R"("4d1b2237",true]})"
                "\n");
        }
        co_await client->clock->sleep(20s);
    }
    // No watchdog fired, so the pool closes the link and the result becomes Disconnected.
    if (!live.session.is_finished()) live.pool->close();
    run.result = co_await live.finish();
    // Uses the moment the session itself ended. The loop notices an end only at its next check, so
    // a session that stops at 300 s would otherwise be measured as 320 s.
    run.elapsed = live.ended_at->value_or(running_start) - running_start;
    co_return run;
}

TEST_F(SimSession, Watchdogs) {
    struct Case {
        WatchdogCase c;
        std::optional<StratumV1Error::Kind> ends;
        std::chrono::seconds at;
    };
    // The reject limit is inclusive: 10 of 100 ends the session and 9 of 100 does not. With 5 of
    // 10 the rate is 50 percent, but ten answers are below the minimum of 100 samples. The answers
    // are booked at 20 s and acted on at 30 s.
    const std::vector<Case> cases = {
        {{300, 0, 0, 0}, StratumV1Error::Kind::NoNotifyTimeout, 300s},
        // A pool whose every job is unusable is as stalled as a silent one.
        {{300, 0, 0, 0, true}, StratumV1Error::Kind::NoNotifyTimeout, 300s},
        {{0, 10, 90, 10}, StratumV1Error::Kind::RejectRateExceeded, 30s},
        {{0, 10, 91, 9}, std::nullopt, 0s},
        {{0, 10, 5, 5}, std::nullopt, 0s},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.at.count());
        config.no_notify_failover_secs = k.c.no_notify_secs;
        config.reject_rate_failover_pct = k.c.reject_pct;
        config.reject_rate_failover_min_samples = 100;
        // The client keeps its own copy of the config, so the changed settings have to be copied
        // in before each run.
        client().config = config;
        auto r = run(quiet_pool(&client(), pool_sim.get(), params(), k.c));
        ASSERT_FALSE(r.result.has_value());
        if (k.ends) {
            EXPECT_EQ(r.result.error().kind, *k.ends);
            EXPECT_EQ(r.elapsed, k.at);
        } else {
            EXPECT_EQ(r.result.error().kind, StratumV1Error::Kind::Disconnected);
        }
    }
}

// Silence for 300 s while shares arrive: the read limit counts from the end
// of the last complete line; a line split around a share is processed whole.
Task<RunningRun> silent_with_shares(StratumV1Client* client, V1PoolSim* pool_sim, SessionParams params,
                                    mpsc::Sender<ShareSubmission> shares) {
    LiveSession live = co_await start_session(client, pool_sim, std::move(params));
    RunningRun run;
    (void)co_await live.pool->serve_handshake();
    (void)co_await live.pool->send_raw(R"({"id":null,"method":"mining.set_diff)");
    // The session now holds half a line. The share sent next wakes it in the middle of that read,
    // and the bytes already received must not be lost.
    co_await client->clock->sleep(50s);
    ShareSubmission first = block_100000_share();
    (void)co_await shares.send(std::move(first));
    co_await client->clock->sleep(50s);
    (void)co_await live.pool->send_raw(R"(iculty","params":[4096]})" "\n");
    // The read limit counts from this moment, when the second half has completed the line.
    const auto last_line = client->clock->now();
    co_await client->clock->sleep(100s);
    auto second = block_100000_share();
    // Another nonce makes this a different share from the first one.
    second.nonce = "00000001";
    (void)co_await shares.send(second);
    run.result = co_await live.finish();
    run.elapsed = client->clock->now() - last_line;
    co_return run;
}

TEST_F(SimSession, SilentPoolEndsTheSessionDespiteShares) {
    // With the notify watchdog off, only the read limit can end this silent session.
    config.no_notify_failover_secs = 0;
    auto& c = client();
    auto r = run(silent_with_shares(&c, pool_sim.get(), params(), *share_tx));
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error().kind, StratumV1Error::Kind::Connection);
    EXPECT_EQ(r.result.error().connection, ConnectionError::read_timeout());
    // The second share goes out 100 s after the last line; if shares restarted the limit, this
    // would be 400 s.
    EXPECT_EQ(r.elapsed, 300s);
    // Proves that the two halves of the split line were joined and applied.
    EXPECT_EQ(c.difficulty, 4096.0);
    EXPECT_EQ(c.status->snapshot().shares_submitted, 2u);
}

Task<RunningRun> reconnect_to(StratumV1Client* client, V1PoolSim* pool_sim, SessionParams params, std::string host) {
    LiveSession live = co_await start_session(client, pool_sim, std::move(params));
    RunningRun run;
    (void)co_await live.pool->serve_handshake();
    (void)co_await live.pool->reconnect(host, 4444, 30);
    run.result = co_await live.finish();
    co_return run;
}

TEST_F(SimSession, PoolDirectedReconnectStaysWithTheConfiguredPool) {
    struct Case {
        std::string host;
        // For a foreign host the session still ends in a reconnect with the pool's wait time, but
        // to the configured host and port, not to the ones the pool named.
        SessionEnd::Reconnect expected;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", {"127.0.0.1", 4444, 30}},
        {"evil.example.com", {"127.0.0.1", pool_sim->port(), 30}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.host);
        brovand_common::sim::CaptureSubscriber capture(blog::Level::Info);
        auto r = run(reconnect_to(&client(), pool_sim.get(), params(), k.host));
        ASSERT_TRUE(r.result.has_value()) << r.result.error().message();
        ASSERT_NE(r.result->get_if<SessionEnd::Reconnect>(), nullptr);
        EXPECT_EQ(*r.result->get_if<SessionEnd::Reconnect>(), k.expected);
        bool requested = false;
        for (const auto& e : events()) {
            if (const auto* q = e.get_if<StratumEvent::ReconnectRequested>()) {
                // Overwritten by each such event, so the latest one decides.
                requested = q->host == k.expected.host && q->port == k.expected.port && q->wait_s == 30;
            }
        }
        EXPECT_TRUE(requested);
        // A redirect that is not followed is not said to be complied with.
        const auto logged = capture.events();
        const bool complied = std::any_of(logged.begin(), logged.end(), [](const auto& e) {
            return e.message.find("Complying.") != std::string::npos;
        });
        EXPECT_EQ(complied, k.host == "127.0.0.1");
    }
}

Task<RunningRun> timers_end(StratumV1Client* client, V1PoolSim* pool_sim, SessionParams params) {
    // Taken before the connection is made; connecting and the handshake use no virtual time, so
    // the timers can still be compared exactly.
    const auto start = client->clock->now();
    LiveSession live = co_await start_session(client, pool_sim, std::move(params));
    RunningRun run;
    (void)co_await live.pool->serve_handshake();
    run.result = co_await live.finish();
    run.elapsed = client->clock->now() - start;
    co_return run;
}

TEST_F(SimSession, PhaseTimersEndTheSession) {
    // Zero means "no limit" for phase and split, but not for fallback: there an absent value means
    // no limit, and zero is a window that has already run out. When several timers are set the
    // earliest wins, as with a split of 60 s against a fallback of 200 s.
    struct Case {
        std::chrono::seconds phase;
        std::chrono::seconds split;
        std::optional<std::chrono::seconds> fallback;
        // Position of the expected alternative in SessionEnd's variant, so reordering the
        // alternatives changes these numbers.
        std::size_t end_index;
        std::chrono::seconds at;
    };
    const std::vector<Case> cases = {
        {120s, 0s, std::nullopt, 1, 120s},  // DonationPhaseElapsed
        {0s, 60s, 200s, 2, 60s},            // SplitSliceElapsed
        {0s, 0s, 0s, 3, 0s},                // FallbackWindowElapsed at once
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.end_index);
        auto p = params();
        p.phase_time_left = k.phase;
        p.split_time_left = k.split;
        if (k.fallback) p.fallback_time_left = *k.fallback;
        auto r = run(timers_end(&client(), pool_sim.get(), p));
        ASSERT_TRUE(r.result.has_value()) << r.result.error().message();
        EXPECT_EQ(r.result->kind.index(), k.end_index);
        EXPECT_EQ(r.elapsed, k.at);
    }
}

TEST_F(SimSession, ClosedShareQueueEndsTheSessionAfterTheHandshake) {
    auto& c = client();
    // Drops the fixture's sender before the session starts. The queue is therefore closed
    // throughout the handshake, yet the session completes it first, as the connected flag shows,
    // and then ends without an error.
    share_tx.reset();
    auto r = run(timers_end(&c, pool_sim.get(), params()));
    ASSERT_TRUE(r.result.has_value()) << r.result.error().message();
    EXPECT_NE(r.result->get_if<SessionEnd::ShareChannelClosed>(), nullptr);
    EXPECT_TRUE(c.status->snapshot().connected);
}

}  // namespace
