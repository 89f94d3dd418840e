#include <brovand/modes/default/tasks/pool_state.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace brovand::daemon {
namespace {

using namespace std::chrono_literals;
using brovand_common::runtime::Task;
using brovand_stratum::PoolConnectionState;
using brovand_stratum::StratumEvent;
namespace bsync = brovand_common::sync;
namespace hw = runtime::hardware_info;

StratumEvent::ShareAccepted accepted(double target, std::optional<double> achieved) {
    StratumEvent::ShareAccepted s{.job_id = "j1", .pool_target_difficulty = target, .share = std::nullopt};
    if (achieved) {
        s.share = brovand_stratum::ShareSubmission{};
        s.share->achieved_difficulty = achieved;
    }
    return s;
}

TEST(PoolState, AcceptedShareIntensityAndLuck) {
    struct Case {
        double target;
        double pool;
        std::optional<double> achieved;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {1000.0, 0.0, 10000.0,
         R"({"type":"mining_sync","timestamp_ms":5,"event":"lucky_share","count":1,"job_id":"j1","difficulty":10000.0,"target_difficulty":1000.0,"intensity":0.41666666})"},
        {1000.0, 0.0, 30000.0,
         R"({"type":"mining_sync","timestamp_ms":5,"event":"lucky_share","count":1,"job_id":"j1","difficulty":30000.0,"target_difficulty":1000.0,"intensity":1.0})"},
        {1000.0, 0.0, 1200.0,
         R"({"type":"mining_sync","timestamp_ms":5,"event":"share_accepted","count":1,"job_id":"j1","difficulty":1200.0,"target_difficulty":1000.0,"intensity":0.1})"},
        {0.0, 0.0, std::nullopt,
         R"({"type":"mining_sync","timestamp_ms":5,"event":"share_accepted","count":1,"job_id":"j1","target_difficulty":1.0,"intensity":0.25})"},
        {0.0, 512.0, std::numeric_limits<double>::quiet_NaN(),
         R"({"type":"mining_sync","timestamp_ms":5,"event":"share_accepted","count":1,"job_id":"j1","target_difficulty":512.0,"intensity":0.25})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(accepted_share_view(accepted(c.target, c.achieved), c.pool, 5).message.to_json(), c.expected);
    }
}

TEST(PoolState, AuthorizeStateMessage) {
    const auto alive = nlohmann::json::parse(pool_state_sync_text(PoolConnectionState::Alive, 7));
    EXPECT_EQ(alive["authorize_state"], "mining");
    EXPECT_EQ(alive["pool_authorized"], true);
    EXPECT_EQ(alive["event"], "authorize_state");
    const auto failed = nlohmann::json::parse(pool_state_sync_text(PoolConnectionState::AuthFailed, 7));
    EXPECT_EQ(failed["authorize_state"], "authfailed");
    EXPECT_EQ(failed["pool_authorized"], false);
}

TEST(PoolState, ShareEfficiencyOmitsWhatIsNotKnownYet) {
    hw::ShareAccounting a{.start_ms = 1000, .last_ms = 1000, .power_w = 3600.0, .power_source = "apw"};
    EXPECT_EQ(hw::share_efficiency_snapshot(a).to_json(),
              R"({"window_s":0,"accepted_share_count":0,"accepted_difficulty_sum":0.0,"accepted_pool_target_difficulty_sum":0.0,"estimated_wall_energy_kwh":0.0,"difficulty_source":"pool_target_minimum","power_source":"apw","calibrated":false})");
    a.advance(1000);  // not later: nothing
    a.advance(3'601'000);  // one hour at 3600 W
    a.accepted_share_count = 2;
    a.accepted_difficulty_sum = 7.2;
    const auto e = hw::share_efficiency_snapshot(a);
    EXPECT_EQ(e.window_s, 3600u);
    EXPECT_DOUBLE_EQ(e.estimated_wall_energy_kwh, 3.6);
    EXPECT_DOUBLE_EQ(*e.accepted_shares_per_kwh, 2 / 3.6);
    EXPECT_DOUBLE_EQ(*e.accepted_pool_target_difficulty_per_kwh, 2.0);
    EXPECT_FALSE(e.achieved_difficulty_sum);
    EXPECT_FALSE(e.achieved_difficulty_per_kwh);
}

struct Rig {
    boost::asio::io_context io;
    brovand_common::sim::TestClock clock{io};
    brovand_common::sim::CaptureSubscriber capture;
    std::pair<bsync::mpsc::Sender<StratumEvent>, StatusReceiver> status = bsync::mpsc::channel<StratumEvent>(64);
    std::pair<bsync::watch::Sender<brovand_api::MinerState>, bsync::watch::Receiver<brovand_api::MinerState>> state =
        bsync::watch::channel(brovand_api::MinerState{});
    std::pair<PowerReadingSender, PowerReadingReceiver> power =
        bsync::watch::channel(PowerReading{.watts = 3600.0, .source = "apw", .calibrated = false, .board_watts = 3300.0});
    std::pair<ShareEfficiencySender, bsync::watch::Receiver<std::optional<hw::ShareEfficiency>>> efficiency =
        bsync::watch::channel(std::optional<hw::ShareEfficiency>{});
    bsync::broadcast::Sender<std::string> sync = bsync::broadcast::channel<std::string>(256).first;
    std::pair<brovand_hal::led::LedCommandSender, brovand_hal::led::LedCommandReceiver> leds =
        brovand_hal::led::led_command_channel();
    std::shared_ptr<brovand_api::boot_phase_tracker::BootPhaseTracker> phases =
        std::make_shared<brovand_api::boot_phase_tracker::BootPhaseTracker>();
    std::shared_ptr<brovand_api::share_history::RecentShareHistory> history =
        std::make_shared<brovand_api::share_history::RecentShareHistory>();
    std::atomic<bool> first_share{false};
    brovand_api::PoolAddresses addresses;

    void run(std::vector<StratumEvent> events, const std::function<void()>& after = {}) {
        auto body = [](Rig* r, std::vector<StratumEvent> script, std::function<void()> then) -> Task<void> {
            brovand_common::runtime::TaskScope scope(co_await boost::asio::this_coro::executor);
            bsync::CancellationToken stop;
            auto handle = scope.spawn(pool_state_task(
                stop, PoolStateInputs{.status = std::move(r->status.second),
                                      .power = r->power.second,
                                      .runtime = r->state.first,
                                      .efficiency = r->efficiency.first,
                                      .mining_sync = r->sync,
                                      .share_history = r->history,
                                      .boot_phases = r->phases,
                                      .leds = r->leds.first,
                                      .clock = std::shared_ptr<brovand_common::clock::Clock>(std::shared_ptr<void>(), &r->clock),
                                      .addresses = r->addresses,
                                      .first_share = &r->first_share}));
            for (auto& event : script) {
                auto sent = co_await r->status.first.send(std::move(event));
                (void)sent;
                co_await r->clock.sleep(1s);
            }
            { auto closed = std::move(r->status.first); }  // the task keeps going
            co_await r->clock.sleep(1s);
            if (then) then();
            co_await r->clock.sleep(10s);
            stop.cancel();
            co_await scope.join_all();
        };
        auto done = brovand_common::sim::run_until(io, clock, body(this, std::move(events), after));
        ASSERT_TRUE(done && *done);
    }
};

TEST(SimPoolStateTask, FoldsStatesAndSharesIntoTheRuntimeStateAndLiveViews) {
    Rig rig;
    auto live = rig.sync.subscribe();
    std::vector<StratumEvent> script;
    script.emplace_back(StratumEvent::StateChanged{PoolConnectionState::Alive});
    script.emplace_back(StratumEvent::DifficultyChanged{2048.0});
    script.emplace_back(accepted(0.0, 4096.0));
    script.emplace_back(StratumEvent::ShareRejected{.job_id = "j2", .error_code = 23, .error = "low difficulty", .share = {}});
    script.emplace_back(accepted(0.0, std::nullopt));
    script.emplace_back(StratumEvent::PoolMessage{"hello"});
    // A power change after the queue closed still moves the account.
    std::string status_while_running;
    rig.run(std::move(script), [&] {
        rig.power.first.send_replace(PowerReading{.watts = 1800.0, .source = "apw", .calibrated = true, .board_watts = 1700.0});
        status_while_running = rig.state.second.borrow()->pool.status;
    });

    const auto s = *rig.state.second.borrow();
    EXPECT_EQ(status_while_running, "Alive");
    // The session ends with the shutdown: the pool no longer shows the last
    // word it sent.
    EXPECT_EQ(s.pool.status, "disconnected");
    EXPECT_EQ(s.accepted, 2u);
    EXPECT_EQ(s.rejected, 1u);

    std::vector<std::string> events;
    while (auto m = live.try_recv()) events.push_back(nlohmann::json::parse(*m)["event"]);
    EXPECT_EQ(events, (std::vector<std::string>{"authorize_state", "share_accepted", "share_rejected", "share_accepted"}));

    std::vector<std::size_t> leds;
    while (auto c = rig.leds.second.try_recv()) leds.push_back(c->index());
    EXPECT_EQ(leds.size(), 4u);  // pattern, flash, flash, flash

    const auto eff = *rig.efficiency.second.borrow();
    ASSERT_TRUE(eff);
    EXPECT_EQ(eff->accepted_share_count, 2u);
    EXPECT_DOUBLE_EQ(eff->accepted_difficulty_sum, 4096.0);
    EXPECT_DOUBLE_EQ(*eff->achieved_difficulty_sum, 4096.0);
    EXPECT_TRUE(eff->calibrated) << eff->to_json();
    EXPECT_GT(eff->estimated_wall_energy_kwh, 0.0);

    EXPECT_EQ(rig.capture.with_message("BROVA_OS boot phase: first share accepted").size(), 1u);
    EXPECT_TRUE(rig.capture.contains("Pool: Actively receiving jobs and submitting shares — mining!"));
    EXPECT_TRUE(rig.capture.contains("Stratum status handler stopping"));

    // A later run of the task in the same process records no second first share.
    Rig again;
    again.first_share = true;
    again.run({accepted(1.0, std::nullopt)});
    EXPECT_FALSE(again.capture.contains("BROVA_OS boot phase: first share accepted"));
}

// 2026-01-01T00:00:00Z, where the test clock's wall clock starts.
constexpr std::uint64_t WALL_START_S = 1'767'225'600;

brovand_stratum::PoolFailoverStatus failover(std::string url) {
    brovand_stratum::PoolFailoverStatus f;
    f.active_pool_index = 1;
    f.active_pool_url = std::move(url);
    f.active_pool_worker = "backup.worker";
    f.switch_count = 3;
    f.event = "switched";
    return f;
}

brovand_stratum::Sv2SessionStats session() {
    brovand_stratum::Sv2SessionStats st;
    st.cipher_suite = "ChaCha20Poly1305";
    st.channel_id = 7;
    st.messages_sent = 4;
    return st;
}

StratumEvent donation(bool active) {
    return StratumEvent::Donation{.donating = active, .percent = 1.5F, .pool_index = 2,
                                  .active_url = "stratum+tcp://donate.example:3333", .active_worker = "bc1qdonationworker",
                                  .remaining_s = 60};
}

TEST(SimPoolStateTask, EachEventKindLandsInItsMembersWithItsSourceLabel) {
    using brovand_api::PoolState;
    constexpr std::string_view S = "stratum_status";
    constexpr std::string_view D = "honest_default";
    struct Case {
        std::string name;
        std::vector<StratumEvent> script;
        std::function<void(const PoolState&)> check;
    };
    std::vector<Case> cases;
    cases.push_back({"difficulty", {StratumEvent::DifficultyChanged{2048.0}},
                     [](const PoolState& p) { EXPECT_EQ(p.difficulty, 2048.0); }});
    cases.push_back({"switch", {StratumEvent::PoolFailover{failover("stratum+tcp://backup:3333")}}, [S](const PoolState& p) {
                         EXPECT_EQ(p.url, "stratum+tcp://backup:3333");
                         // Each pool has its own worker: the metrics' labels follow the switch.
                         EXPECT_EQ(p.worker, "backup.worker");
                         EXPECT_EQ(p.failover, failover("stratum+tcp://backup:3333"));
                         EXPECT_EQ(p.failover_source, S);
                     }});
    cases.push_back({"switch during donation keeps the url but replaces the record",
                     {donation(true), StratumEvent::PoolFailover{failover("stratum+tcp://backup:3333")}},
                     [S](const PoolState& p) {
                         EXPECT_EQ(p.url, "");
                         EXPECT_EQ(p.worker, "");
                         EXPECT_EQ(p.failover.switch_count, 3u);
                         EXPECT_EQ(p.failover_source, S);
                         EXPECT_TRUE(p.donating);
                         // Stored as received; only displays mask them.
                         EXPECT_EQ(p.donation_active_url, "stratum+tcp://donate.example:3333");
                         EXPECT_EQ(p.donation_active_worker, "bc1qdonationworker");
                         EXPECT_EQ(p.donation_pool_index, 2u);
                         EXPECT_EQ(p.donating_source, S);
                     }});
    cases.push_back({"donation over", {donation(true), donation(false)}, [](const PoolState& p) { EXPECT_FALSE(p.donating); }});
    brovand_stratum::HashrateSplitStatus split;
    split.enabled = true;
    split.active_route = "secondary";
    split.secondary_bps = 2500;
    cases.push_back({"split", {StratumEvent::HashrateSplit{split}}, [S, split](const PoolState& p) {
                         EXPECT_EQ(p.hashrate_split, split);
                         EXPECT_EQ(p.hashrate_split_source, S);
                     }});
    // The failover status names the primary; the split's route in force is
    // the pool the unit hashes for, and donation windows keep the user's.
    brovand_stratum::HashrateSplitStatus routed = split;
    routed.active = true;
    routed.active_pool_index = 1;
    routed.active_pool_url = "stratum+tcp://second:3333";
    routed.active_pool_worker = "second.worker";
    cases.push_back({"split route in force",
                     {StratumEvent::PoolFailover{failover("stratum+tcp://primary:3333")},
                      StratumEvent::HashrateSplit{routed}},
                     [](const PoolState& p) {
                         EXPECT_EQ(p.url, "stratum+tcp://second:3333");
                         EXPECT_EQ(p.worker, "second.worker");
                     }});
    cases.push_back({"split route during donation",
                     {donation(true), StratumEvent::HashrateSplit{routed}},
                     [](const PoolState& p) { EXPECT_EQ(p.url, ""); }});
    cases.push_back({"latency", {StratumEvent::Latency{42}}, [S](const PoolState& p) {
                         EXPECT_EQ(p.latency_ms, 42u);
                         EXPECT_EQ(p.latency_ms_source, S);
                     }});
    cases.push_back({"local accounting", {StratumEvent::LocalAccounting{.accepted = 9, .total = 10, .acceptance_pct = 90.0}},
                     [](const PoolState& p) {
                         EXPECT_EQ(p.rolling_acceptance_pct_30min, 90.0);
                         EXPECT_EQ(p.rolling_acceptance_count_30min, 10u);
                         EXPECT_EQ(p.rolling_acceptance_source, "local_accounting");
                     }});
    // The pool shown is the address the session in use dialled.
    cases.push_back({"session", {StratumEvent::Sv2Session{session()}}, [S, D](const PoolState& p) {
                         EXPECT_EQ(p.url, "stratum2+tcp://v2.example:34255");
                         EXPECT_EQ(p.protocol, "sv2");
                         EXPECT_TRUE(p.encrypted);
                         EXPECT_EQ(p.sv2_session, session());
                         EXPECT_EQ(p.encrypted_source, S);
                         EXPECT_EQ(p.sv2_session_source, S);
                         EXPECT_EQ(p.auto_fallback_source, D);
                     }});
    // A V2 session that ended shows no figures until the next one's
    // handshake; the unit is still on its V2 pool and says so.
    cases.push_back({"a dropped session's figures go, its pool stays",
                     {StratumEvent::Sv2Session{session()},
                      StratumEvent::StateChanged{brovand_stratum::PoolConnectionState::Disconnected}},
                     [](const PoolState& p) {
                         EXPECT_EQ(p.status, "disconnected");
                         EXPECT_FALSE(p.sv2_session);
                         EXPECT_FALSE(p.encrypted);
                         EXPECT_EQ(p.url, "stratum2+tcp://v2.example:34255");
                         EXPECT_EQ(p.protocol, "sv2");
                     }});
    cases.push_back({"the next session's handshake shows its figures",
                     {StratumEvent::Sv2Session{session()},
                      StratumEvent::StateChanged{brovand_stratum::PoolConnectionState::Disconnected},
                      StratumEvent::StateChanged{brovand_stratum::PoolConnectionState::Connecting},
                      StratumEvent::Sv2Session{session()},
                      StratumEvent::StateChanged{brovand_stratum::PoolConnectionState::Alive}},
                     [](const PoolState& p) {
                         EXPECT_EQ(p.sv2_session, session());
                         EXPECT_TRUE(p.encrypted);
                     }});
    cases.push_back({"fallback clears the session",
                     {StratumEvent::Sv2Session{session()},
                      StratumEvent::AutoFallback{.active = true, .reason = "handshake failed", .retry_after_s = 300}},
                     [S](const PoolState& p) {
                         EXPECT_EQ(p.url, "stratum+tcp://v1.example:3333");
                         EXPECT_TRUE(p.auto_fallback_active);
                         EXPECT_EQ(p.auto_retry_sv2_after_s, 300u);
                         EXPECT_EQ(p.auto_fallback_reason, "handshake failed");
                         EXPECT_EQ(p.protocol, "sv1");
                         EXPECT_FALSE(p.encrypted);
                         EXPECT_FALSE(p.sv2_session);
                         EXPECT_EQ(p.auto_fallback_source, S);
                     }});
    cases.push_back({"fallback over leaves protocol and session",
                     {StratumEvent::AutoFallback{.active = true, .reason = "r", .retry_after_s = 300},
                      StratumEvent::Sv2Session{session()},
                      StratumEvent::AutoFallback{.active = false, .reason = "", .retry_after_s = 0}},
                     [](const PoolState& p) {
                         EXPECT_EQ(p.url, "stratum2+tcp://v2.example:34255");
                         EXPECT_FALSE(p.auto_fallback_active);
                         EXPECT_FALSE(p.auto_retry_sv2_after_s);
                         EXPECT_FALSE(p.auto_fallback_reason);
                         EXPECT_EQ(p.protocol, "sv2");
                         EXPECT_TRUE(p.encrypted);
                         EXPECT_EQ(p.sv2_session, session());
                     }});
    cases.push_back({"custom job declared", {StratumEvent::JdCustomJobDeclared{.channel_id = 1, .request_id = 2, .template_id = 3}},
                     [](const PoolState& p) {
                         ASSERT_TRUE(p.last_custom_job);
                         EXPECT_EQ(*p.last_custom_job, (brovand_api::CustomJobRecord{.status = "declared", .channel_id = 1,
                                                                                     .request_id = 2, .template_id = 3,
                                                                                     .updated_at_s = WALL_START_S}));
                     }});
    cases.push_back({"custom job accepted",
                     {StratumEvent::JdCustomJobAccepted{.channel_id = 1, .request_id = 2, .template_id = 3, .job_id = 4}},
                     [](const PoolState& p) {
                         ASSERT_TRUE(p.last_custom_job);
                         EXPECT_EQ(p.last_custom_job->status, "accepted");
                         EXPECT_EQ(p.last_custom_job->job_id, 4u);
                     }});
    cases.push_back({"custom job rejected after a declaration",
                     {StratumEvent::JdCustomJobDeclared{.channel_id = 1, .request_id = 2, .template_id = 3},
                      StratumEvent::JdCustomJobRejected{.channel_id = 1, .request_id = 2, .template_id = 3, .reason = "bad"}},
                     [](const PoolState& p) {
                         ASSERT_TRUE(p.last_custom_job);
                         EXPECT_EQ(p.last_custom_job->status, "rejected");
                         EXPECT_EQ(p.last_custom_job->last_error, "bad");
                         EXPECT_FALSE(p.last_custom_job->job_id);
                         EXPECT_EQ(p.last_custom_job->updated_at_s, WALL_START_S + 1);
                     }});
    cases.push_back({"rejects by reason",
                     {StratumEvent::ShareRejected{.job_id = "a", .error_code = 21, .error = "x", .share = {}},
                      StratumEvent::ShareRejected{.job_id = "b", .error_code = 20, .error = "Duplicate share", .share = {}},
                      StratumEvent::ShareRejected{.job_id = "c", .error_code = 21, .error = "", .share = {}}},
                     [S](const PoolState& p) {
                         using brovand_stratum::acceptance_tracker::RejectReason;
                         EXPECT_EQ(p.reject_reason_counts[static_cast<std::size_t>(RejectReason::Stale)], 2u);
                         EXPECT_EQ(p.reject_reason_counts[static_cast<std::size_t>(RejectReason::Duplicate)], 1u);
                         EXPECT_EQ(p.reject_reason_counts_source, S);
                     }});
    cases.push_back({"accepted share", {accepted(16.0, std::nullopt)}, [](const PoolState& p) {
                         EXPECT_EQ(p.last_share_s, WALL_START_S);
                         ASSERT_TRUE(p.share_efficiency);
                         EXPECT_EQ(p.share_efficiency->accepted_share_count, 1u);
                     }});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.addresses = {.v1_url = "stratum+tcp://v1.example:3333", .sv2_url = "stratum2+tcp://v2.example:34255"};
        rig.run(std::move(c.script));
        c.check(rig.state.second.borrow()->pool);
    }
}

TEST(SimPoolStateTask, SplitUpdatesLogAtDebugAndPowerUpdatesStoreTheEfficiency) {
    Rig rig;
    brovand_stratum::HashrateSplitStatus split;
    split.enabled = true;
    split.active_route = "primary";
    split.cycle_remaining_s = 12;
    rig.run({StratumEvent::HashrateSplit{split}},
            [&] { rig.power.first.send_replace(PowerReading{.watts = 900.0, .source = "psu", .calibrated = false, .board_watts = 800.0}); });
    const auto logged = rig.capture.with_message("Hashrate split state updated");
    ASSERT_EQ(logged.size(), 1u);
    const auto pool = rig.state.second.borrow()->pool;
    ASSERT_TRUE(pool.share_efficiency);
    EXPECT_EQ(pool.share_efficiency->power_source, "psu");
    EXPECT_EQ(pool.share_efficiency, *rig.efficiency.second.borrow());
}

// A board without a real-time clock boots near 1970 and NTP steps the wall
// clock by decades; the energy behind the shares-per-kWh figures the
// autotuner compares must count only the time that passed.
TEST(SimPoolStateTask, EnergyAccountIgnoresWallClockSteps) {
    for (const std::int64_t wall_s : {std::int64_t{1'772'323'200}, std::int64_t{600}}) {
        SCOPED_TRACE(wall_s);
        Rig rig;
        rig.clock.set_wall(std::chrono::system_clock::time_point{std::chrono::seconds(1'000)});
        rig.run({accepted(1.0, std::nullopt)}, [&] {
            rig.clock.set_wall(std::chrono::system_clock::time_point{std::chrono::seconds(wall_s)});
            rig.power.first.send_replace(PowerReading{.watts = 1800.0, .source = "apw", .calibrated = false, .board_watts = 1700.0});
        });
        const auto eff = *rig.efficiency.second.borrow();
        ASSERT_TRUE(eff);
        // Two seconds at 3600 W before the power changed.
        EXPECT_EQ(eff->window_s, 2u);
        EXPECT_NEAR(eff->estimated_wall_energy_kwh, 2.0 * 3600.0 / 3'600'000.0, 1e-9);
    }
}

TEST(SimPoolStateTask, RecentSharesKeepTheNewest64WithTheirSubmissions) {
    std::vector<StratumEvent> script;
    script.emplace_back(StratumEvent::DifficultyChanged{256.0});
    script.emplace_back(StratumEvent::ShareAccepted{.job_id = "first", .pool_target_difficulty = 0.0, .share = {}});
    for (int i = 0; i < 63; ++i) script.emplace_back(accepted(0.0, std::nullopt));
    brovand_stratum::ShareSubmission sub;
    sub.worker = "bc1qoperatorwallet.rig1";
    sub.nonce = "deadbeef";
    sub.ntime = "65000000";
    sub.extranonce2 = "00000001";
    sub.version_bits = "1fffe000";
    script.emplace_back(StratumEvent::ShareRejected{.job_id = "late", .error_code = 21, .error = "Stale share", .share = sub});
    Rig rig;
    rig.run(std::move(script));

    const auto entries = rig.history->snapshot();
    // The 65th share evicted the first.
    ASSERT_EQ(entries.size(), 64u);
    EXPECT_EQ(entries.front().result, "accepted");
    EXPECT_EQ(entries.front().job_id, "j1");
    EXPECT_EQ(entries.front().target_difficulty, 256.0);
    EXPECT_FALSE(entries.front().difficulty);
    EXPECT_FALSE(entries.front().protocol_meta_present);
    EXPECT_FALSE(entries.front().nonce);
    const auto& last = entries.back();
    EXPECT_EQ(last.result, "rejected");
    EXPECT_EQ(last.job_id, "late");
    EXPECT_EQ(last.target_difficulty, 256.0);
    EXPECT_EQ(last.error_code, 21);
    EXPECT_EQ(last.error_msg, "Stale share");
    EXPECT_TRUE(last.protocol_meta_present);
    EXPECT_EQ(last.nonce, "deadbeef");
    // The worker as every interface shows it: a payout address shortened.
    EXPECT_EQ(last.worker_name, "bc1qop…rig1");
    EXPECT_EQ(last.version_bits, "1fffe000");
    EXPECT_EQ(last.timestamp_ms, entries[entries.size() - 2].timestamp_ms + 1000);
}

}  // namespace
}  // namespace brovand::daemon
