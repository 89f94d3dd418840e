#include <brovand_stratum/v1/client.hpp>

#include "v1_client_fixture.hpp"

#include <brovand_stratum/sim/v1_pool_sim.hpp>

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

TEST(ReconnectTarget, OnlyWithinTheConfiguredDomain) {
    struct Case {
        const char* configured;
        const char* target;
        bool allowed;
    };
    const Case cases[] = {
        {"stratum.pool.com", "stratum.pool.com", true},
        {"stratum.pool.com", "STRATUM.Pool.COM", true},
        {"stratum.pool.com", "eu.stratum.pool.com", true},
        {"stratum.pool.com", "eu.pool.com", true},   // sibling under a two-label parent
        {"stratum.pool.com", "pool.com", false},     // the parent itself is not a subdomain of it
        {"pool.com", "eu.pool.com", true},
        {"pool.com", "evil.com", false},             // parent "com" has one label
        {"stratum.pool.com", "pool.com.evil.net", false},
        {"stratum.pool.com", "xpool.com", false},
        {"stratum.pool.com", "10.0.0.1", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"127.0.0.1", "localhost", false},
        {"::1", "0:0:0:0:0:0:0:1", true},
        {"localhost", "evil.localhost", true},
        {"localhost", "example.com", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.configured) + " -> " + c.target);
        EXPECT_EQ(reconnect_target_allowed(c.configured, c.target), c.allowed);
    }
}

// ---- Handshake ---------------------------------------------------------------------

class SimSession : public V1ClientFixture {};

struct HandshakeRun {
    SessionResult result = std::unexpected(StratumV1Error::parse("not run"));
    sim::HandshakeSeen seen;
    std::vector<std::string> lines;
    brovand_common::clock::Duration elapsed{};
};

// Handshake as scripted; then the pool closes (`close`) or waits for the
// session to end by itself.
Task<HandshakeRun> handshake_run(StratumV1Client* client, V1PoolSim* pool_sim, SessionParams params,
                                 HandshakeScript script, bool expect_suggest, bool close) {
    LiveSession live = co_await start_session(client, pool_sim, std::move(params));
    HandshakeRun run;
    run.seen = co_await live.pool->serve_handshake(script, expect_suggest);
    if (close) {
        // The extranonce.subscribe that follows a completed handshake.
        (void)co_await live.pool->read_line();
        live.pool->close();
    }
    run.result = co_await live.finish();
    run.lines = pool_sim->received_lines();
    run.elapsed = client->clock->now() - live.started;
    co_return run;
}

TEST_F(SimSession, HandshakeOrderBufferedNotifyAndMaskClamp) {
    brovand_common::sim::CaptureSubscriber capture(blog::Level::Trace);
    config.suggest_difficulty = 512;
    HandshakeScript script;
    script.configure_mask = "ffffffff";
    script.notify_before_subscribe = SimJob::block_100000();
    script.authorize_first = true;
    auto run_ = run(handshake_run(&client(), pool_sim.get(), params(), script, true, true));

    EXPECT_EQ(run_.seen.order, (std::vector<std::string>{"mining.configure", "mining.subscribe", "mining.authorize",
                                                        "mining.suggest_difficulty"}));
    ASSERT_EQ(run_.lines.size(), 5u);
    EXPECT_NE(run_.lines[4].find("mining.extranonce.subscribe"), std::string::npos);
    // Wire carries the unmasked worker and password; the logs never the password.
    EXPECT_EQ(run_.seen.worker, config.worker);
    EXPECT_EQ(run_.seen.password, "hunter2");
    for (const auto& e : capture.events()) EXPECT_EQ(e.body.find("hunter2"), std::string::npos) << e.body;

    ASSERT_FALSE(run_.result.has_value());
    EXPECT_EQ(run_.result.error().kind, StratumV1Error::Kind::Disconnected);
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
    EXPECT_EQ(jobs[0].extranonce1, (std::vector<std::uint8_t>{0x06}));
    std::vector<PoolConnectionState> states;
    for (const auto& e : events()) {
        if (const auto* s = e.get_if<StratumEvent::StateChanged>()) states.push_back(s->state);
    }
    EXPECT_EQ(states, (std::vector<PoolConnectionState>{PoolConnectionState::Alive, PoolConnectionState::Authorized}));
    const auto status = client().status->snapshot();
    EXPECT_TRUE(status.connected);
    EXPECT_EQ(status.jobs, 1u);
}

TEST_F(SimSession, ConfigureAnswersSetTheNegotiatedMask) {
    struct Case {
        HandshakeScript::Configure configure;
        std::string mask;
        std::uint32_t negotiated;
        std::string note;
    };
    const std::vector<Case> cases = {
        {HandshakeScript::Configure::Mask, "00ff0000", 0x00ff0000, "ASICBoost negotiated"},
        {HandshakeScript::Configure::Mask, "0xg", 0, "Ignoring invalid version-rolling.mask from mining.configure"},
        {HandshakeScript::Configure::NoMask, "", 0, "Pool responded to mining.configure but didn't include"},
        {HandshakeScript::Configure::Omit, "", 0, "Pool did not answer mining.configure"},
        {HandshakeScript::Configure::Error, "", 0, "Handshake error from pool"},
    };
    auto& c = client();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.mask + " / " + k.note);
        brovand_common::sim::CaptureSubscriber capture(blog::Level::Trace);
        c.version_mask = 0x1fffe000;  // a previous session's mask never carries over
        HandshakeScript script;
        script.configure = k.configure;
        script.configure_mask = k.mask;
        auto r = run(handshake_run(&c, pool_sim.get(), params(), script, false, true));
        EXPECT_EQ(r.result.error().kind, StratumV1Error::Kind::Disconnected);
        EXPECT_EQ(c.version_mask, k.negotiated);
        bool found = false;
        for (const auto& e : capture.events()) found = found || e.message.starts_with(k.note);
        EXPECT_TRUE(found);
        EXPECT_FALSE(capture.contains("Pool version-rolling mask exceeded configured operator mask; clamping to "
                                      "requested bits"));
    }
}

TEST_F(SimSession, HandshakeFailures) {
    struct Case {
        HandshakeScript script;
        StratumV1Error::Kind kind;
        std::string text_prefix;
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
        auto r = run(handshake_run(&client(), pool_sim.get(), params(), c.script, false, false));
        ASSERT_FALSE(r.result.has_value());
        EXPECT_EQ(r.result.error().kind, c.kind);
        EXPECT_TRUE(r.result.error().message().starts_with(c.text_prefix)) << r.result.error().message();
        EXPECT_EQ(r.elapsed, c.elapsed);
    }
}

}  // namespace
