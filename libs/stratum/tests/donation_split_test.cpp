#include "run_loop_fixture.hpp"

namespace brovand_stratum::test {
namespace {

using namespace std::chrono_literals;
using v1::client::DonationPhase;

class DonationSplitTest : public RunLoopFixture {
protected:
    void start() {
        scope.emplace(brovand_common::sim::detail::executor_of(io));
        handle = scope->spawn(client->run(std::nullopt));
    }

    router::StratumRouterConfig donation_config(const std::string& user_url, std::string donation_url) {
        router::StratumRouterConfig cfg;
        cfg.url = user_url;
        cfg.worker = "user-worker";
        cfg.donation.enabled = true;
        cfg.donation.percent = 2.0F;
        cfg.donation.cycle_duration_s = 3600;
        cfg.donation.pool_url = std::move(donation_url);
        cfg.donation.worker = "donation-worker";
        return cfg;
    }

    std::optional<StratumV1Client> client;
    std::optional<brovand_common::runtime::TaskScope> scope;
    brovand_common::runtime::JoinHandle<void> handle;
};

TEST_F(DonationSplitTest, SplitSlicesAlternatePoolsAndFlushAtEachBoundary) {
    Listener first;
    Listener second;
    router::StratumRouterConfig cfg;
    cfg.url = first.url();
    cfg.routing_mode = "weighted_split";
    cfg.failover1.emplace();
    cfg.failover1->url = second.url();
    cfg.split_cycle_duration_s = 900;
    script.push_back(SessionStep{0s, true, SessionEnd{SessionEnd::SplitSliceElapsed{}}});
    client.emplace(make_client(cfg));
    start();
    ASSERT_TRUE(drive_until([&] { return calls.size() == 3; }));

    EXPECT_EQ(calls[0].params.target_index, 0U);
    EXPECT_EQ(calls[0].params.split_time_left, 720s);
    EXPECT_EQ(calls[0].params.target.url, first.url());
    EXPECT_EQ(calls[1].params.target_index, 1U);
    EXPECT_EQ(calls[1].params.split_time_left, 180s);
    EXPECT_EQ(calls[1].params.target.url, second.url());
    EXPECT_EQ(calls[2].params.target_index, 0U);
    EXPECT_EQ(client->split_switch_count, 2U);
    EXPECT_EQ(client->active_pool_index, 0U);

    const auto jobs = drain_jobs();
    ASSERT_EQ(jobs.size(), 2U);
    for (const auto& j : jobs) {
        EXPECT_TRUE(j.clean_jobs);
        EXPECT_TRUE(j.job_id.empty());
    }
    std::vector<std::string> routes;
    for (const auto& s : events_of<StratumEvent::HashrateSplit>()) {
        routes.push_back(s.status.active_route);
        // Each route names the pool it connects to.
        EXPECT_EQ(s.status.active_pool_url, s.status.active_route == "secondary" ? second.url() : first.url());
    }
    EXPECT_NE(std::find(routes.begin(), routes.end(), "secondary"), routes.end());
    EXPECT_EQ(routes.front(), "primary");
    EXPECT_EQ(count_logs("User hashrate split enabled: 80% pool #1 / 20% pool #2 using V1 time-sliced routing"), 1U);
    // Slice ends are not failures.
    EXPECT_EQ(count_logs("Pool session ended cleanly — will reconnect"), 0U);
}

TEST_F(DonationSplitTest, DonationCycleUsesTheFallbackPoolWhenThePrimaryIsUnreachable) {
    Listener user;
    Listener fallback;
    auto cfg = donation_config(user.url(), refused_url());
    cfg.donation.fallback_enabled = true;
    cfg.donation.fallback_pool_url = fallback.url();
    cfg.donation.fallback_worker = "fallback-worker";
    script.push_back(SessionStep{0s, true, SessionEnd{SessionEnd::DonationPhaseElapsed{}}});
    client.emplace(make_client(cfg));
    start();
    ASSERT_TRUE(drive_until([&] { return calls.size() == 3; }));

    EXPECT_FALSE(calls[0].params.donation_connection);
    EXPECT_EQ(calls[0].params.phase_time_left, 3528s);
    EXPECT_TRUE(calls[1].params.donation_connection);
    EXPECT_EQ(calls[1].params.target.url, fallback.url());
    EXPECT_EQ(calls[1].params.target.worker, "fallback-worker");
    EXPECT_EQ(std::chrono::round<std::chrono::seconds>(calls[1].params.phase_time_left), 72s);
    EXPECT_FALSE(calls[2].params.donation_connection);
    EXPECT_EQ(calls[2].at - calls[0].at, 3600s);

    EXPECT_EQ(count_logs("Donation cycle: switching to Zelvane donation pool for 72s (2% of hashrate). This is "
                         "voluntary — disable in Settings."),
              1U);
    EXPECT_EQ(count_logs("Primary donation pool unavailable; trying visible BraiinsPool donation fallback"), 1U);
    EXPECT_EQ(count_logs("Donation cycle complete: returning to user pool. Total donated this session: 72s, 0 shares."),
              1U);
    const auto donation = events_of<StratumEvent::Donation>();
    ASSERT_EQ(donation.size(), 2U);
    EXPECT_TRUE(donation[0].donating);
    EXPECT_EQ(donation[0].active_url, cfg.donation.pool_url);
    EXPECT_FALSE(donation[1].donating);
    bool donating_state = false;
    for (const auto& s : events_of<StratumEvent::StateChanged>()) {
        donating_state |= s.state == PoolConnectionState::Donating;
        EXPECT_NE(s.state, PoolConnectionState::Disconnected);
    }
    EXPECT_TRUE(donating_state);
    // Two flushes: into the donation phase and out of it.
    EXPECT_EQ(drain_jobs().size(), 2U);
    EXPECT_EQ(client->donated_total_s, 72U);
}

TEST_F(DonationSplitTest, RefusedDonationWorkerDisablesTheDonation) {
    Listener user;
    Listener donation_pool;
    auto cfg = donation_config(user.url(), donation_pool.url());
    script.push_back(SessionStep{0s, true, SessionEnd{SessionEnd::DonationPhaseElapsed{}}});
    script.push_back(SessionStep{0s, false, std::unexpected(StratumV1Error::authorization_failed("bad worker"))});
    script.push_back(SessionStep{1h, false, SessionEnd{SessionEnd::ShareChannelClosed{}}});
    client.emplace(make_client(cfg));
    start();
    ASSERT_TRUE(drive_until([&] { return calls.size() == 3; }));

    EXPECT_TRUE(calls[1].params.donation_connection);
    EXPECT_FALSE(calls[2].params.donation_connection);
    EXPECT_EQ(calls[2].at, calls[1].at);
    EXPECT_EQ(calls[2].params.phase_time_left, 0s);
    EXPECT_EQ(client->donation_phase, DonationPhase::Disabled);
    const auto err = capture.with_message(
        "Donation pool rejected credentials — disabling donation for this session. User mining continues normally.");
    ASSERT_EQ(err.size(), 1U);
    EXPECT_EQ(err[0].field("reason"), "bad worker");
    EXPECT_EQ(count_logs("Pool REJECTED our worker credentials. For solo mining pools, the worker name must be a valid "
                         "bitcoin address. For regular pools, check your account settings."),
              0U);
    for (const auto& s : events_of<StratumEvent::StateChanged>()) EXPECT_NE(s.state, PoolConnectionState::AuthFailed);
}

}  // namespace
}  // namespace brovand_stratum::test
