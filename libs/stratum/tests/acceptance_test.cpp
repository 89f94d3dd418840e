#include <brovand_stratum/acceptance_tracker.hpp>
#include <brovand_stratum/events.hpp>

#include <brovand_common/json.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>

namespace {

using namespace brovand_stratum::acceptance_tracker;
using brovand_stratum::StratumEvent;
using std::chrono::seconds;

class AcceptanceWindow : public ::testing::Test {
protected:
    boost::asio::io_context m_io;
    brovand_common::sim::TestClock m_clock{m_io};
    AcceptanceTracker m_tracker{m_clock};
};

TEST_F(AcceptanceWindow, EmptyWindowIsAHundredPercent) {
    EXPECT_EQ(m_tracker.acceptance_pct(), 100.0);
    EXPECT_EQ(m_tracker.counts(), (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
}

TEST_F(AcceptanceWindow, SamplesLeaveAfterThirtyMinutes) {
    m_tracker.record(true);
    m_tracker.record(false);
    m_tracker.record(true);
    EXPECT_DOUBLE_EQ(m_tracker.acceptance_pct(), 200.0 / 3.0);
    EXPECT_EQ(m_tracker.counts(), (std::pair<std::uint32_t, std::uint32_t>{2, 3}));

    // Exactly 1800 s old still counts.
    m_clock.advance(seconds(1800));
    EXPECT_EQ(m_tracker.counts(), (std::pair<std::uint32_t, std::uint32_t>{2, 3}));

    m_clock.advance(seconds(1));
    // counts skips expired samples without pruning; the percentage prunes.
    EXPECT_EQ(m_tracker.counts(), (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
    EXPECT_EQ(m_tracker.sample_count(), 3U);
    EXPECT_EQ(m_tracker.acceptance_pct(), 100.0);
    EXPECT_EQ(m_tracker.sample_count(), 0U);
}

TEST_F(AcceptanceWindow, OlderSamplesExpireFirst) {
    m_tracker.record(false);
    m_clock.advance(seconds(1000));
    m_tracker.record(true);
    m_clock.advance(seconds(1000));
    EXPECT_EQ(m_tracker.acceptance_pct(), 100.0);
    EXPECT_EQ(m_tracker.counts(), (std::pair<std::uint32_t, std::uint32_t>{1, 1}));
    // A sample stamped later than now never expires.
    m_tracker.record_at(m_clock.now() + seconds(100), false);
    EXPECT_EQ(m_tracker.counts(), (std::pair<std::uint32_t, std::uint32_t>{1, 2}));
}

TEST(ClassifyReject, CodeDecidesThenText) {
    struct Case {
        std::int64_t code;
        std::string_view message;
        RejectReason reason;
    };
    const Case cases[] = {
        {21, "", RejectReason::Stale},
        {22, "low difficulty", RejectReason::Duplicate},
        {23, "", RejectReason::LowDifficulty},
        {24, "", RejectReason::Unauthorized},
        {25, "Low difficulty share", RejectReason::Unauthorized},
        {20, "STALE share", RejectReason::Stale},
        {-1, "JOB NOT FOUND", RejectReason::Stale},
        {0, "Hash is Above The Target", RejectReason::AboveTarget},
        {0, "high hash", RejectReason::AboveTarget},
        {26, "low diff", RejectReason::LowDifficulty},
        {-21, "below target", RejectReason::LowDifficulty},
        {0, "unknown job id", RejectReason::Stale},
        {0, "Duplicate share", RejectReason::Duplicate},
        {0, "Not subscribed", RejectReason::Unauthorized},
        {0, "worker not authorized", RejectReason::Unauthorized},
        {99, "", RejectReason::Other},
        {std::numeric_limits<std::int64_t>::min(), "whatever", RejectReason::Other},
        // Earlier rules win over later ones.
        {0, "stale duplicate", RejectReason::Stale},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + std::string(c.message));
        EXPECT_EQ(classify_reject(c.code, c.message), c.reason);
    }
}

TEST(PoolSessionTelemetry, FoldsEventsWithTheirSourceLabels) {
    PoolSessionTelemetry t;
    t.apply_event(StratumEvent::StateChanged{brovand_stratum::PoolConnectionState::Alive});
    EXPECT_EQ(t.state, brovand_stratum::PoolConnectionState::Alive);

    t.apply_event(StratumEvent::ShareRejected{"j", 0, "no idea", std::nullopt});
    EXPECT_EQ(t.rejects(RejectReason::Other), 1U);
    EXPECT_EQ(t.reject_reason_counts_source, "stratum_status");
    t.rejects_by_reason[static_cast<std::size_t>(RejectReason::Stale)] = std::numeric_limits<std::uint64_t>::max();
    t.apply_event(StratumEvent::ShareRejected{"j", 21, "", std::nullopt});
    EXPECT_EQ(t.rejects(RejectReason::Stale), std::numeric_limits<std::uint64_t>::max());

    t.apply_event(StratumEvent::LocalAccounting{9, 10, 90.0});
    EXPECT_EQ(t.rolling_acceptance_pct_30min, 90.0);
    EXPECT_EQ(t.rolling_total, 10U);
    EXPECT_EQ(t.rolling_acceptance_source, "local_accounting");

    t.apply_event(StratumEvent::Donation{true, 2.5F, 1, "stratum+tcp://d:1", "w", 42});
    EXPECT_TRUE(t.donating);
    EXPECT_EQ(t.donation_remaining_s, 42U);
    EXPECT_EQ(t.donation_percent, 2.5F);
    EXPECT_EQ(t.donation_pool_index, 1U);

    brovand_stratum::Sv2SessionStats stats;
    stats.cipher_suite = "Noise";
    t.apply_event(StratumEvent::Sv2Session{stats});
    EXPECT_TRUE(t.sv2_session_active);
    ASSERT_TRUE(t.sv2_session.has_value());

    // A dropped connection's figures go until the next handshake's; the
    // pool is still a V2 one. A state on the way up keeps them.
    t.apply_event(StratumEvent::StateChanged{brovand_stratum::PoolConnectionState::Disconnected});
    EXPECT_FALSE(t.sv2_session.has_value());
    EXPECT_TRUE(t.sv2_session_active);
    t.apply_event(StratumEvent::StateChanged{brovand_stratum::PoolConnectionState::Connecting});
    t.apply_event(StratumEvent::Sv2Session{stats});
    t.apply_event(StratumEvent::StateChanged{brovand_stratum::PoolConnectionState::Alive});
    ASSERT_TRUE(t.sv2_session.has_value());

    // Leaving the fallback clears its retry time and reason but keeps the
    // SV2 session fields.
    t.apply_event(StratumEvent::AutoFallback{false, "retrying_sv2", 0});
    EXPECT_FALSE(t.auto_fallback_active);
    EXPECT_FALSE(t.auto_retry_sv2_after_s.has_value());
    EXPECT_FALSE(t.auto_fallback_reason.has_value());
    EXPECT_TRUE(t.sv2_session.has_value());
    EXPECT_EQ(t.auto_fallback_source, "stratum_status");

    // Entering it drops them.
    t.apply_event(StratumEvent::AutoFallback{true, "sv2_early_failures", 1845});
    EXPECT_TRUE(t.auto_fallback_active);
    EXPECT_EQ(t.auto_retry_sv2_after_s, 1845U);
    EXPECT_EQ(t.auto_fallback_reason, "sv2_early_failures");
    EXPECT_FALSE(t.sv2_session_active);
    EXPECT_FALSE(t.sv2_session.has_value());

    // Events without telemetry leave everything as it was.
    const auto before = t.latency_ms;
    t.apply_event(StratumEvent::DifficultyChanged{512});
    t.apply_event(StratumEvent::PoolMessage{"hi"});
    EXPECT_EQ(t.latency_ms, before);
    t.apply_event(StratumEvent::Latency{77});
    EXPECT_EQ(t.latency_ms, 77U);
}

TEST(StratumEvent, TagsFollowTheVariantOrder) {
    EXPECT_EQ(StratumEvent(StratumEvent::StateChanged{}).tag(), 0U);
    EXPECT_EQ(StratumEvent(StratumEvent::AutoFallback{}).tag(), 10U);
    EXPECT_EQ(StratumEvent(StratumEvent::JdCustomJobRejected{}).tag(), 15U);
}

TEST(RedactUrl, DropsCredentialsKeepsTheRest) {
    struct Case {
        std::string_view url;
        std::string_view shown;
    };
    const Case cases[] = {
        {"stratum+tcp://user:secret@pool.example:3333", "stratum+tcp://pool.example:3333"},
        {"  stratum+tcp://a@b@pool.example:3333/path?x=1  ", "stratum+tcp://pool.example:3333/path?x=1"},
        {"stratum+tcp://pool.example:3333/path@x", "stratum+tcp://pool.example:3333/path@x"},
        {"  pool.example:3333 ", "pool.example:3333"},
        {"user:pw@host", "user:pw@host"},
        {"stratum2+tcp:///9bXiEd8", "stratum2+tcp:///9bXiEd8"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(brovand_stratum::redact_url(c.url), c.shown);
    }
}

}  // namespace

namespace {

TEST(StatusRecordsJson, MembersInDeclarationOrder) {
    brovand_stratum::PoolFailoverStatus failover;
    failover.enabled = true;
    failover.configured_pool_count = 2;
    failover.active_pool_index = 1;
    failover.active_pool_priority = 2;
    failover.active_pool_url = "stratum+tcp://b:3333";
    failover.last_failure_pool_index = 0;
    failover.event = "pool_switch";
    failover.telemetry_source = "stratum_v1_client";
    std::string out;
    brovand_common::json::Writer w(out);
    brovand_stratum::write_json(w, failover);
    EXPECT_EQ(out,
              R"({"enabled":true,"smart_failover_enabled":false,"configured_pool_count":2,"active_pool_index":1,)"
              R"("active_pool_priority":2,"active_pool_url":"stratum+tcp://b:3333","consecutive_failures":0,)"
              R"("switch_count":0,"last_switch_reason":null,"last_failure_reason":null,"last_failure_pool_index":0,)"
              R"("last_failure_pool_priority":null,"stale_jobs_flushed_on_switch":false,)"
              R"("pending_submit_correlations_cleared":0,"shares_unresolved":0,"pending_submit_dropped":0,)"
              R"("pending_share_preserved":false,"backoff_ms":0,"event":"pool_switch",)"
              R"("telemetry_source":"stratum_v1_client"})");

    out.clear();
    brovand_common::json::Writer w2(out);
    brovand_stratum::HashrateSplitStatus split;
    split.active_route = "primary";
    split.primary_bps = 8000;
    brovand_stratum::write_json(w2, split);
    EXPECT_EQ(out,
              R"({"enabled":false,"active":false,"active_route":"primary","active_pool_index":0,)"
              R"("active_pool_priority":0,"primary_bps":8000,"secondary_bps":0,"cycle_duration_s":0,)"
              R"("cycle_remaining_s":0,"switch_count":0,"secondary_shares":0,"telemetry_source":""})");
}

}  // namespace
