#include "run_loop_fixture.hpp"

#include <brovand_stratum/pool_failover.hpp>

#include <brovand_common/sim/env_override.hpp>

#include <cmath>

namespace brovand_stratum::test {
namespace {

using namespace std::chrono_literals;
using pool_failover::PoolFailoverFsm;
using v1::client::DonationPhase;
using v1::client::FailoverTrigger;

router::RouterEndpoint endpoint(std::string url, std::optional<std::uint16_t> bps = std::nullopt) {
    router::RouterEndpoint e;
    e.url = std::move(url);
    e.worker = "w";
    e.split_bps = bps;
    return e;
}

class PoolFailoverTest : public RunLoopFixture {};

TEST_F(PoolFailoverTest, DonationScheduleFromPercentAndCycle) {
    struct Case {
        bool enabled;
        float percent;
        std::uint64_t cycle;
        DonationPhase phase;
        std::chrono::seconds user;
        std::chrono::seconds donation;
    };
    const Case cases[] = {
        {true, 2.0F, 3600, DonationPhase::User, 3528s, 72s},
        {true, 0.0F, 3600, DonationPhase::Disabled, 0s, 0s},
        {true, -1.0F, 3600, DonationPhase::Disabled, 0s, 0s},
        {true, std::nanf(""), 3600, DonationPhase::Disabled, 0s, 0s},
        {false, 5.0F, 3600, DonationPhase::Disabled, 0s, 0s},
        {true, 150.0F, 3600, DonationPhase::User, 0s, 3600s},
        {true, 50.0F, 10, DonationPhase::User, 30s, 30s},
    };
    for (const auto& c : cases) {
        router::StratumRouterConfig cfg;
        cfg.donation.enabled = c.enabled;
        cfg.donation.percent = c.percent;
        cfg.donation.cycle_duration_s = c.cycle;
        auto client = make_client(cfg);
        SCOPED_TRACE(c.percent);
        EXPECT_EQ(client.donation_phase, c.phase);
        EXPECT_EQ(std::chrono::round<std::chrono::milliseconds>(client.donation_user_len), c.user);
        EXPECT_EQ(std::chrono::round<std::chrono::milliseconds>(client.donation_len), c.donation);
    }
}

TEST_F(PoolFailoverTest, SplitScheduleAndSlicePositions) {
    router::StratumRouterConfig cfg;
    cfg.routing_mode = "Weighted_Split";
    cfg.failover1 = endpoint("stratum+tcp://b:1");
    cfg.split_cycle_duration_s = 900;
    auto client = make_client(cfg);
    ASSERT_TRUE(client.split_active);
    EXPECT_EQ(client.split_primary_bps, 8000);
    EXPECT_EQ(client.split_secondary_bps, 2000);
    EXPECT_EQ(client.split_primary_len, 720s);
    EXPECT_EQ(client.split_secondary_len, 180s);

    clock.advance(719s);
    EXPECT_EQ(client.split_route_index(), 0U);
    EXPECT_EQ(client.split_slice_remaining(), 1s);
    clock.advance(1s);
    EXPECT_EQ(client.split_route_index(), 1U);
    EXPECT_EQ(client.split_slice_remaining(), 180s);
    clock.advance(180s);
    EXPECT_EQ(client.split_route_index(), 0U);

    cfg.split_cycle_duration_s = 60;
    auto short_cycle = make_client(cfg);
    EXPECT_EQ(short_cycle.split_primary_len, 96s);
    EXPECT_EQ(short_cycle.split_secondary_len, 24s);

    // Weights that do not add up, or an over-large primary, leave the split off.
    cfg.split_bps = 7000;
    cfg.failover1->split_bps = 2000;
    auto uneven = make_client(cfg);
    EXPECT_FALSE(uneven.split_active);
    EXPECT_EQ(uneven.split_secondary_bps, 2000);
    cfg.failover1.reset();
    cfg.split_bps = 12000;
    auto over = make_client(cfg);
    EXPECT_FALSE(over.split_active);
    EXPECT_EQ(over.split_secondary_bps, 0);
    EXPECT_EQ(over.split_route_index(), 0U);
    EXPECT_EQ(over.split_slice_remaining(), 0s);
}

TEST_F(PoolFailoverTest, DonationPhaseRemainingAndEndpoints) {
    router::StratumRouterConfig cfg;
    cfg.url = "stratum+tcp://primary:3333";
    cfg.failover1 = endpoint("stratum+tcp://one:3333");
    cfg.donation = {true, 2.0F, 3600, "stratum+tcp://don:3333", "donor", {}, true, "stratum+tcp://fb:3333", "   ", {}};
    auto client = make_client(cfg);
    clock.advance(100s);
    EXPECT_EQ(client.donation_phase_remaining(), 3428s);
    client.donation_phase = DonationPhase::Donation;
    // Still inside the user part of the cycle: the whole donation phase is left.
    EXPECT_EQ(std::chrono::round<std::chrono::milliseconds>(client.donation_phase_remaining()), 72s);

    EXPECT_EQ(client.endpoint_for_index(2).url, "stratum+tcp://primary:3333");
    EXPECT_EQ(client.endpoint_for_index(1).url, "stratum+tcp://one:3333");
    EXPECT_EQ(client.endpoint_for_index(7).url, "stratum+tcp://primary:3333");

    // A blank fallback worker: no fallback, nothing logged.
    EXPECT_EQ(client.donation_endpoint(true).url, "stratum+tcp://don:3333");
    EXPECT_FALSE(client.try_donation_fallback("donation_connect_error"));
    EXPECT_EQ(count_logs("Primary donation pool unavailable; trying visible BraiinsPool donation fallback"), 0U);

    client.config.donation.fallback_worker = "fallback-worker-long-name";
    EXPECT_TRUE(client.try_donation_fallback("donation_connect_error"));
    EXPECT_EQ(client.donation_pool_index, 1U);
    EXPECT_FALSE(client.try_donation_fallback("donation_connect_error"));
    const auto warn = capture.with_message("Primary donation pool unavailable; trying visible BraiinsPool donation fallback");
    ASSERT_EQ(warn.size(), 1U);
    EXPECT_EQ(warn[0].field("fallback_worker"), "fallba…name");
    EXPECT_EQ(client.donation_endpoint(true).url, "stratum+tcp://fb:3333");
}

TEST_F(PoolFailoverTest, SplitRouteOverrideAndDrainingSleep) {
    router::StratumRouterConfig cfg;
    cfg.routing_mode = "weighted_split";
    cfg.failover1 = endpoint("stratum+tcp://b:1");
    cfg.split_cycle_duration_s = 900;
    auto client = make_client(cfg);

    auto publish = client.publish_split_route(true);
    ASSERT_TRUE(brovand_common::sim::run_until(io, clock, std::move(publish)));
    auto split = events_of<StratumEvent::HashrateSplit>();
    ASSERT_EQ(split.size(), 1U);
    EXPECT_EQ(split[0].status.active_route, "donation_override");
    EXPECT_FALSE(split[0].status.active);
    EXPECT_EQ(split[0].status.active_pool_index, 0U);
    EXPECT_EQ(split[0].status.cycle_remaining_s, 0U);
    EXPECT_EQ(client.status->snapshot().hashrate_split, split[0].status);

    auto zero = client.sleep_draining_shares(0s, "reconnect backoff");
    ASSERT_TRUE(brovand_common::sim::run_until(io, clock, std::move(zero)));
    EXPECT_TRUE(capture.events().empty() || !capture.contains("Dropped shares while no Stratum session was active"));

    for (int i = 0; i < 3; ++i) {
        ShareSubmission s;
        s.job_id = "j" + std::to_string(i);
        ASSERT_TRUE(share_tx->try_send(s));
    }
    const auto before = clock.now();
    auto wait = client.sleep_draining_shares(5s, "reconnect backoff");
    ASSERT_TRUE(brovand_common::sim::run_until(io, clock, std::move(wait)));
    EXPECT_EQ(clock.now() - before, 5s);
    const auto dropped = capture.with_message("Dropping share while disconnected to keep the mining pipeline flowing");
    ASSERT_EQ(dropped.size(), 3U);
    EXPECT_EQ(dropped[2].field("dropped"), "3");
    const auto summary = capture.with_message("Dropped shares while no Stratum session was active");
    ASSERT_EQ(summary.size(), 1U);
    EXPECT_EQ(summary[0].field("dropped"), "3");
}

TEST_F(PoolFailoverTest, FlushSendsAnEmptyCleanJobWithTheDifficulty) {
    auto client = make_client({});
    client.difficulty = 4096.0;
    client.held_share = ShareSubmission{};
    client.current_job = work::StratumJob{};
    auto flush = client.flush_before_switch(true);
    ASSERT_TRUE(brovand_common::sim::run_until(io, clock, std::move(flush)));
    const auto jobs = drain_jobs();
    ASSERT_EQ(jobs.size(), 1U);
    work::StratumJob expected;
    expected.clean_jobs = true;
    expected.difficulty = 4096.0;
    EXPECT_EQ(jobs[0], expected);
    EXPECT_FALSE(client.held_share);
    EXPECT_FALSE(client.current_job);
    EXPECT_TRUE(client.stale_jobs_flushed_on_switch);
    const auto info = capture.with_message("Flushed stale clean jobs and work before pool switch");
    ASSERT_EQ(info.size(), 1U);
    EXPECT_EQ(info[0].field("old_phase"), "donation");

    job_rx.reset();
    auto failed = client.flush_before_switch(false);
    ASSERT_TRUE(brovand_common::sim::run_until(io, clock, std::move(failed)));
    EXPECT_FALSE(client.stale_jobs_flushed_on_switch);
    EXPECT_TRUE(capture.contains("Failed to flush dispatcher before pool switch"));
}

TEST(PoolFailoverFsm, BackoffGrowsToFourAndAdoptionResetsThePool) {
    PoolFailoverFsm fsm(3);
    auto first = fsm.step(1);
    EXPECT_EQ(first.action.debug(), "Reconnect { pool_index: 1, backoff_seconds: 1 }");
    EXPECT_EQ(first.selection, std::optional<std::uint32_t>(1));
    fsm.step(1);
    fsm.step(1);
    EXPECT_EQ(fsm.step(1).action.reconnect->backoff_seconds, 4U);
    EXPECT_EQ(fsm.step(1).action.reconnect->backoff_seconds, 4U);
    // Adopting another pool resets its count; the out-of-range index is a NoOp.
    EXPECT_EQ(fsm.step(2).action.reconnect->backoff_seconds, 1U);
    const auto out = fsm.step(5);
    EXPECT_EQ(out.action.debug(), "NoOp");
    EXPECT_EQ(out.selection, std::optional<std::uint32_t>(2));
}

TEST_F(PoolFailoverTest, ObserveFailoverShadowAndArmed) {
    router::StratumRouterConfig cfg;
    cfg.smart_failover_enabled = true;
    cfg.failover1 = endpoint("stratum+tcp://one:1");
    cfg.failover2 = endpoint("stratum+tcp://two:1");
    const std::string shadow =
        "PoolFailoverFsm SHADOW (observe-only, NOT acted on) — logged for live comparison vs the shipped failover "
        "logic before the soak-gated Stage-B flip";
    const std::string drive =
        "PoolFailoverFsm DRIVE (armed via BROVA_POOL_FAILOVER_FSM_DRIVE) — applying FSM-recommended pool selection "
        "to current_pool_index";
    {
        auto env = brovand_common::sim::EnvOverride::unset("BROVA_POOL_FAILOVER_FSM_DRIVE");
        auto client = make_client(cfg);
        client.active_pool_index = 1;
        client.observe_failover(FailoverTrigger::PoolInactivity);
        const auto lines = capture.with_message(shadow);
        ASSERT_EQ(lines.size(), 1U);
        EXPECT_EQ(lines[0].field("fsm_would_decide"), "Reconnect { pool_index: 1, backoff_seconds: 1 }");
        EXPECT_EQ(lines[0].field("fsm_would_select"), "Some(1)");
        EXPECT_EQ(lines[0].field("trigger"), "PoolInactivity");
        EXPECT_EQ(client.active_pool_index, 1U);
    }
    for (const char* off : {"y", "enable"}) {
        brovand_common::sim::EnvOverride env("BROVA_POOL_FAILOVER_FSM_DRIVE", off);
        EXPECT_FALSE(pool_failover::fsm_drive_enabled(false)) << off;
    }
    brovand_common::sim::EnvOverride env("BROVA_POOL_FAILOVER_FSM_DRIVE", " TRUE ");
    EXPECT_TRUE(pool_failover::fsm_drive_enabled(false));
    capture.clear();
    auto client = make_client(cfg);
    client.active_pool_index = 2;
    client.observe_failover(FailoverTrigger::TooManyRejections);
    // Armed, and the machine selects the client's own pool: nothing logged,
    // the index stays, the pool's count still grows.
    EXPECT_EQ(count_logs(drive), 0U);
    EXPECT_EQ(client.active_pool_index, 2U);
    EXPECT_EQ(client.failover_fsm->pools()[2].consecutive_failures, 1U);
    // An index the machine does not know: it recommends the pool it holds.
    client.active_pool_index = 7;
    client.observe_failover(FailoverTrigger::PoolInactivity);
    const auto lines = capture.with_message(drive);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].field("from_pool_index"), "7");
    EXPECT_EQ(lines[0].field("to_pool_index"), "2");
    EXPECT_EQ(lines[0].field("fsm_decided"), "NoOp");
    EXPECT_EQ(client.active_pool_index, 2U);
    cfg.smart_failover_enabled = false;
    auto off = make_client(cfg);
    off.observe_failover(FailoverTrigger::TooManyRejections);
    EXPECT_FALSE(off.failover_fsm);
}

}  // namespace
}  // namespace brovand_stratum::test
