// The serial mode's pool-event and history tasks on a virtual clock.
#include <brovand/modes/serial/pool_events.hpp>

#include "../boot_marks.hpp"

#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace brovand::serial_mining {
namespace {

using brovand_common::runtime::Task;
using brovand_common::runtime::TaskScope;
using brovand_stratum::StratumEvent;
using namespace std::chrono_literals;

// Holds both ends of each channel pool_event_task works on, so a test can feed StratumEvents in
// and read the runtime state, the published messages, the share history and the boot records
// afterwards. A rig serves one play() only: that call moves both status ends out and cancels the
// shutdown token.
struct EventRig {
    // Declared before the clock, whose initializer takes this io context; members are built in
    // declaration order.
    boost::asio::io_context io;
    std::shared_ptr<brovand_common::sim::TestClock> clock = std::make_shared<brovand_common::sim::TestClock>(io);
    std::pair<brovand_common::sync::mpsc::Sender<StratumEvent>, brovand_common::sync::mpsc::Receiver<StratumEvent>>
        status = brovand_common::sync::mpsc::channel<StratumEvent>(64);
    std::pair<brovand_common::sync::watch::Sender<brovand_api::MinerState>,
              brovand_common::sync::watch::Receiver<brovand_api::MinerState>>
        miner = brovand_common::sync::watch::channel(brovand_api::MinerState{});
    // Messages are read only after the task has ended, so the capacity has to hold everything one
    // play() publishes.
    std::pair<brovand_common::sync::broadcast::Sender<std::string>, brovand_common::sync::broadcast::Receiver<std::string>>
        sync = brovand_common::sync::broadcast::channel<std::string>(256);
    std::shared_ptr<brovand_api::share_history::RecentShareHistory> shares =
        std::make_shared<brovand_api::share_history::RecentShareHistory>();
    brovand::daemon::BootRecords boot = brovand::daemon::new_boot_records();
    brovand_common::sync::CancellationToken shutdown;
    // Set this before play(), which hands it to the task.
    brovand_api::PoolAddresses addresses;

    // Sends `events`, closes the queue, lets the task run on, then cancels.
    void play(std::vector<StratumEvent> events) {
        // The rig and the events are parameters, not captures: a coroutine keeps its parameters in
        // its own frame, while captures live in the lambda object.
        auto driver = [](EventRig* rig, std::vector<StratumEvent> evs) -> Task<bool> {
            TaskScope scope(co_await boost::asio::this_coro::executor);
            auto task = scope.spawn(pool_event_task(
                rig->shutdown, PoolEventInputs{std::move(rig->status.second), rig->miner.first, rig->sync.first,
                                               rig->shares, rig->clock, rig->boot, rig->addresses}));
            {
                // Taking the sender out of the rig ties its lifetime to this block. Its
                // destruction at the closing brace closes the queue; left in the rig, it would
                // stay open for the whole run.
                auto tx = std::move(rig->status.first);
                for (auto& e : evs) (void)co_await tx.send(std::move(e));
            }
            // One virtual second lets the task drain what was queued and meet the closed queue
            // before its liveness is sampled.
            co_await rig->clock->sleep(1s);
            // A closed queue does not end the task.
            const bool alive = !task.is_finished();
            // Only the token ends the task here, so the cancel has to precede the join, which
            // would otherwise wait until the run's budget is spent.
            rig->shutdown.cancel();
            (void)co_await task.join();
            co_return alive;
        };
        auto ran = brovand_common::sim::run_until(io, *clock, driver(this, std::move(events)));
        // Both wrappers have to hold a value before the driver's bool can be read. A failed ASSERT
        // returns from play() alone, so the calling test still runs on to its own checks.
        ASSERT_TRUE(ran && *ran);
        EXPECT_TRUE(**ran);
    }

    // Drains the receiver, so a second call returns only what was published since the first. Text
    // that isn't JSON throws and fails the test.
    std::vector<nlohmann::json> messages() {
        std::vector<nlohmann::json> out;
        while (auto m = sync.second.try_recv()) out.push_back(nlohmann::json::parse(*m));
        return out;
    }
};

// Builds an accepted share. A `pool_diff` of 0 carries no target of its own, which leaves the
// pool's last difficulty to decide; without `achieved` the message has no "difficulty" field.
StratumEvent accepted(double pool_diff, std::optional<double> achieved) {
    StratumEvent::ShareAccepted a;
    a.job_id = "j1";
    a.pool_target_difficulty = pool_diff;
    brovand_stratum::ShareSubmission s;
    s.nonce = "10572b0f";
    s.achieved_difficulty = achieved;
    a.share = s;
    return StratumEvent{a};
}

TEST(SerialPoolEvents, AcceptedSharesTakeTheirTargetFromThePoolAndLuckyAtTenTimes) {
    struct Row {
        // Sent as a DifficultyChanged ahead of the share; with nullopt the share is the only
        // event.
        std::optional<double> difficulty_event;
        double share_diff;
        std::optional<double> achieved;
        // The target in the message, which is held at 1 or above: a share at 0.5 gives 1.0 here
        // while `pool` still shows 0.5.
        double target;
        std::string kind;
        double pool;  // the pool difficulty shown: the pool's own, Stratum's 1 while it set none
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // At a target of 100, an achieved 1000 is exactly ten times and counts as lucky, while 999
    // falls just short. NaN must not count as lucky either. The 0x1p-24 row shows a tiny pool
    // difficulty kept as it is in the state but raised to 1 in the message.
    for (const Row& row : {Row{2048.0, 0.0, std::nullopt, 2048.0, "share_accepted", 2048.0},
                           Row{std::nullopt, 0.0, std::nullopt, 1.0, "share_accepted", 1.0},
                           Row{std::nullopt, 0.5, std::nullopt, 1.0, "share_accepted", 0.5},
                           Row{0x1p-24, 0.0, std::nullopt, 1.0, "share_accepted", 0x1p-24},
                           Row{std::nullopt, 100.0, 1000.0, 100.0, "lucky_share", 100.0},
                           Row{std::nullopt, 100.0, 999.0, 100.0, "share_accepted", 100.0},
                           Row{std::nullopt, 100.0, nan, 100.0, "share_accepted", 100.0}}) {
        EventRig rig;
        std::vector<StratumEvent> events;
        if (row.difficulty_event) events.push_back(StratumEvent{StratumEvent::DifficultyChanged{*row.difficulty_event}});
        events.push_back(accepted(row.share_diff, row.achieved));
        rig.play(std::move(events));
        const auto msgs = rig.messages();
        ASSERT_FALSE(msgs.empty());
        // The share is sent last, so its message is the last one whether or not a difficulty event
        // came first.
        EXPECT_EQ(msgs.back()["event"], row.kind);
        EXPECT_EQ(msgs.back()["target_difficulty"].get<double>(), row.target);
        // NaN has no JSON form, so the field has to be absent for it, just as for a share with no
        // achieved value.
        const bool achieved_valid = row.achieved && !std::isnan(*row.achieved);
        EXPECT_EQ(msgs.back().contains("difficulty"), achieved_valid);
        const auto st = *rig.miner.second.borrow();
        EXPECT_EQ(st.accepted, 1U);
        EXPECT_EQ(st.pool.difficulty, row.pool);
        const auto hist = rig.shares->snapshot();
        ASSERT_EQ(hist.size(), 1U);
        EXPECT_EQ(hist[0].result, "accepted");
        EXPECT_EQ(hist[0].nonce, "10572b0f");
        EXPECT_TRUE(hist[0].protocol_meta_present);
    }
}

TEST(SerialPoolEvents, StateRejectAndJobDeclarationFoldIntoTheRuntimeState) {
    EventRig rig;
    StratumEvent::ShareRejected rej;
    rej.job_id = "j2";
    rej.error_code = 23;
    rej.error = "low difficulty";
    // The difficulty comes before the reject, so the reject is judged with 0.25 already in force.
    // The four custom job numbers differ, so a mix-up of fields would show below.
    rig.play({StratumEvent{StratumEvent::StateChanged{brovand_stratum::PoolConnectionState::Alive}},
              StratumEvent{StratumEvent::DifficultyChanged{0.25}}, StratumEvent{rej},
              StratumEvent{StratumEvent::JdCustomJobAccepted{1, 2, 3, 4}}});
    const auto msgs = rig.messages();
    // Four events give two messages: the difficulty change and the custom job only alter the
    // runtime state.
    ASSERT_EQ(msgs.size(), 2U);
    EXPECT_EQ(msgs[0]["event"], "authorize_state");
    EXPECT_EQ(msgs[0]["authorize_state"], "mining");
    EXPECT_EQ(msgs[0]["pool_authorized"], true);
    EXPECT_EQ(msgs[1]["event"], "share_rejected");
    EXPECT_EQ(msgs[1]["error_code"], 23);
    const auto st = *rig.miner.second.borrow();
    EXPECT_EQ(st.pool.status, "Alive");
    EXPECT_EQ(st.rejected, 1U);
    // A rejected share leaves the pool's difficulty as the pool set it.
    EXPECT_EQ(st.pool.difficulty, 0.25);
    // The same floor as for accepted shares: 0.25 is raised to 1.0 in the message only.
    EXPECT_EQ(msgs[1]["target_difficulty"], 1.0);
    EXPECT_EQ(st.pool.last_share_s, 0U);
    ASSERT_TRUE(st.pool.last_custom_job);
    EXPECT_EQ(st.pool.last_custom_job->status, "accepted");
    EXPECT_EQ(st.pool.last_custom_job->job_id, 4U);
    EXPECT_EQ(st.pool.last_custom_job->template_id, 3U);
}

// A Stratum V2 session publishes no failover record: the pool shows the V2
// endpoint the router dials, and the V1 URL while the automatic mode falls
// back to it.
TEST(SerialPoolEvents, ThePoolShowsTheAddressOfTheSessionThatRuns) {
    const brovand_api::PoolAddresses addresses{.v1_url = "stratum+tcp://v1.example:3333",
                                               .sv2_url = "stratum2+tcp://v2.example:34255"};
    const StratumEvent alive{StratumEvent::StateChanged{brovand_stratum::PoolConnectionState::Alive}};
    {
        EventRig rig;
        rig.addresses = addresses;
        // The session event follows Alive, so it has to switch the shown address and protocol by
        // itself.
        rig.play({alive, StratumEvent{StratumEvent::Sv2Session{}}});
        const auto st = *rig.miner.second.borrow();
        EXPECT_EQ(st.pool.url, "stratum2+tcp://v2.example:34255");
        EXPECT_EQ(st.pool.protocol, "sv2");
    }
    {
        EventRig rig;
        rig.addresses = addresses;
        // Here Alive comes last, and it must not bring the V2 endpoint back while the fallback is
        // active.
        rig.play({StratumEvent{StratumEvent::Sv2Session{}},
                  StratumEvent{StratumEvent::AutoFallback{.active = true, .reason = "handshake", .retry_after_s = 60}},
                  alive});
        const auto st = *rig.miner.second.borrow();
        EXPECT_EQ(st.pool.url, "stratum+tcp://v1.example:3333");
        EXPECT_EQ(st.pool.protocol, "sv1");
    }
}

// The tick at the start finds nothing mined yet and keeps no sample; from the
// first hashrate on, one every five minutes.
TEST(SerialPoolEvents, TheFirstAcceptedShareIsTheRunsBootMilestoneOnce) {
    StratumEvent::ShareRejected rejected;
    rejected.job_id = "j2";
    struct Case {
        const char* name;
        std::vector<StratumEvent> events;
        std::size_t marks;
    };
    // The second case puts a reject between accepted shares and changes the difficulty, neither of
    // which may earn a second mark.
    const Case cases[] = {
        {"a rejected share is no milestone", {StratumEvent{rejected}}, 0},
        {"three accepted shares mark it once",
         {accepted(1024.0, 2048.0), StratumEvent{rejected}, accepted(1024.0, std::nullopt), accepted(512.0, 600.0)},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventRig rig;
        rig.play(c.events);
        brovand::test::expect_first_share_marks(rig.boot, c.marks);
    }
}

// Runs the history task for 601 virtual seconds, with a hashrate from second 1 on, and expects
// each sample in both the store and the rows.
TEST(SerialHistoryTask, SkipsTheBringUpThenSamplesEveryFiveMinutes) {
    boost::asio::io_context io;
    auto clock = std::make_shared<brovand_common::sim::TestClock>(io);
    auto [miner_tx, miner_rx] = brovand_common::sync::watch::channel(brovand_api::MinerState{});
    auto [power_tx, power_rx] = brovand_common::sync::watch::channel(brovand::daemon::PowerReading{});
    auto store = std::make_shared<brovand::history::HistoryStore>();
    auto rows = std::make_shared<brovand::history::HistoryRows>();
    brovand_common::sync::CancellationToken shutdown;
    auto driver = [&]() -> Task<void> {
        TaskScope scope(co_await boost::asio::this_coro::executor);
        auto task = scope.spawn(history_task(shutdown, HistoryTaskInputs{miner_rx, power_rx, store, rows, clock}));
        co_await clock->sleep(1s);
        // An EXPECT, because the ASSERT macros use a plain return, which a coroutine can't
        // contain.
        EXPECT_TRUE(store->snapshot().empty());
        miner_tx.send_modify([](brovand_api::MinerState& s) { s.hashrate_ghs = 13500.0; });
        // This ends at 601 s, so the ticks at 300 s and 600 s have both passed and give the two
        // samples; the extra second keeps the last tick clear of the cancel.
        co_await clock->sleep(600s);
        shutdown.cancel();
        (void)co_await task.join();
    };
    ASSERT_TRUE(brovand_common::sim::run_until(io, *clock, driver()));
    ASSERT_EQ(store->snapshot().size(), 2U);
    EXPECT_EQ(store->snapshot().front().hashrate_ghs, 13500.0);
    // The rows are read directly under their own mutex, whereas the store hands out a snapshot.
    std::lock_guard lock(rows->mutex);
    EXPECT_EQ(rows->rows.size(), 2U);
}

}  // namespace
}  // namespace brovand::serial_mining
