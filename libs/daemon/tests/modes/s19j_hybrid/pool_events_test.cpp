// The hybrid pool-event task's accounting and the share difficulty a header
// proves.
#include <brovand/modes/beaglebone/share_difficulty.hpp>
#include <brovand/modes/s19j_hybrid/run.hpp>

#include "../boot_marks.hpp"

#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_stratum/hex.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <cmath>
#include <limits>

namespace brovand::s19j_hybrid_mining {
namespace {

using brovand_common::runtime::Task;
using brovand_common::sim::CaptureSubscriber;
using brovand_stratum::StratumEvent;
using namespace std::chrono_literals;

struct EventBench {
    boost::asio::io_context io;
    std::shared_ptr<brovand_common::sim::TestClock> clock = std::make_shared<brovand_common::sim::TestClock>(io);
    std::shared_ptr<SharedPoolTelemetry> telemetry = std::make_shared<SharedPoolTelemetry>();
    std::shared_ptr<HybridShareCounters> counters = std::make_shared<HybridShareCounters>();
    brovand::daemon::BootRecords boot = brovand::daemon::new_boot_records();
    brovand_common::sync::CancellationToken cancel;
    brovand_api::share_history::ShareFeeds shares;
    bool ended_before_cancel = false;

    // Feeds the events, closes the channel, waits a minute, then cancels.
    static Task<void> drive(EventBench* b, std::vector<StratumEvent> events) {
        brovand_common::runtime::TaskScope scope(co_await boost::asio::this_coro::executor);
        auto [tx, rx] = brovand_common::sync::mpsc::channel<StratumEvent>(64);
        auto task = scope.spawn(pool_event_task(std::move(rx), b->cancel, b->telemetry, b->counters, b->clock, b->boot,
                                                  b->shares));
        for (auto& e : events) {
            auto sending = tx.send(std::move(e));
            (void)co_await std::move(sending);
        }
        { auto closing = std::move(tx); }
        auto pause = b->clock->sleep(60s);
        co_await std::move(pause);
        b->ended_before_cancel = task.is_finished();
        b->cancel.cancel();
        auto joining = task.join();
        (void)co_await std::move(joining);
    }
    void run(std::vector<StratumEvent> events) {
        auto done = brovand_common::sim::run_until(io, *clock, drive(this, std::move(events)));
        ASSERT_TRUE(done.has_value());
    }
};

StratumEvent accepted(double pool_target, std::optional<double> achieved) {
    StratumEvent::ShareAccepted a;
    a.job_id = "j1";
    a.pool_target_difficulty = pool_target;
    brovand_stratum::ShareSubmission share;
    share.achieved_difficulty = achieved;
    a.share = share;
    return a;
}

TEST(HybridPoolEvents, AcceptedSharesCreditTheirDifficultyInThousandths) {
    struct Case {
        const char* name;
        double pool_target;
        std::optional<double> achieved;
        std::uint64_t credited_milli;
        double pool;  // the pool difficulty shown; 0: left unchanged
    };
    const Case cases[] = {
        {"no achieved, zero target: the 256 fallback", 0.0, std::nullopt, 256000, 0.0},
        {"achieved rounds half away from zero", 1024.0, 1234.5678, 1234568, 1024.0},
        {"NaN achieved falls back to the target", 2048.0, std::numeric_limits<double>::quiet_NaN(), 2048000, 2048.0},
        {"negative target, infinite achieved", -5.0, std::numeric_limits<double>::infinity(), 256000, 0.0},
        // The sim pool's 2^-24: each share still met the difficulty-1 target,
        // and the pool's own figure is shown as it is.
        {"target under 1 credits the submit floor", 0x1p-24, std::nullopt, 1000, 0x1p-24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventBench b;
        CaptureSubscriber logs;
        b.run({accepted(c.pool_target, c.achieved)});
        EXPECT_EQ(b.counters->accepted.load(), 1U);
        EXPECT_EQ(b.counters->accepted_difficulty_milli.load(), c.credited_milli);
        EXPECT_EQ(b.counters->pool_difficulty(), c.pool);
        // The test clock's wall starts at 2026-01-01T00:00:00Z.
        EXPECT_EQ(b.counters->last_accept_unix_ms.load(), 1767225600000U);
        ASSERT_EQ(logs.with_message("SHARE ACCEPTED").size(), 1U);
    }
}

TEST(HybridPoolEvents, StateAndRejectLinesAndAClosedChannelWaitsForTheToken) {
    EventBench b;
    CaptureSubscriber logs;
    StratumEvent::ShareRejected rejected;
    rejected.job_id = "j2";
    rejected.error = "low difficulty";
    b.run({StratumEvent::StateChanged{brovand_stratum::PoolConnectionState::AuthFailed},
           StratumEvent::DifficultyChanged{65536.0}, rejected});
    EXPECT_TRUE(logs.contains("Pool: AuthFailed"));
    EXPECT_TRUE(logs.contains("Pool difficulty: 65536"));
    EXPECT_EQ(b.counters->pool_difficulty(), 65536.0);
    ASSERT_EQ(logs.with_message("SHARE REJECTED").size(), 1U);
    EXPECT_EQ(b.counters->rejected.load(), 1U);
    EXPECT_FALSE(b.ended_before_cancel) << "a closed channel must park the task on the token";
    std::shared_lock lock(b.telemetry->mutex);
    EXPECT_EQ(b.telemetry->telemetry.state, brovand_stratum::PoolConnectionState::AuthFailed);
}

TEST(HybridPoolEvents, TheFirstAcceptedShareIsTheRunsBootMilestoneOnce) {
    struct Case {
        const char* name;
        std::vector<StratumEvent> events;
        std::size_t marks;
    };
    StratumEvent::ShareRejected rejected;
    rejected.job_id = "j2";
    const Case cases[] = {
        {"a rejected share is no milestone", {rejected}, 0},
        {"three accepted shares mark it once", {accepted(1024.0, 2048.0), rejected, accepted(1024.0, std::nullopt),
                                                accepted(1024.0, 4096.0)}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventBench b;
        b.run(c.events);
        brovand::test::expect_first_share_marks(b.boot, c.marks);
    }
}

// Share results reach the API's recent-share list and share-event feed:
// the best share and the share list are the mode's own, not empty.
TEST(HybridPoolEvents, ShareResultsReachTheListAndTheFeed) {
    EventBench b;
    b.shares.history = std::make_shared<brovand_api::share_history::RecentShareHistory>();
    auto [sync_tx, sync_rx] = brovand_common::sync::broadcast::channel<std::string>(8);
    b.shares.mining_sync = sync_tx;
    StratumEvent::ShareRejected rejected;
    rejected.job_id = "j2";
    rejected.error = "low difficulty";
    b.run({accepted(1024.0, 5000.0), rejected});
    const auto entries = b.shares.history->snapshot();
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[0].result, "accepted");
    EXPECT_EQ(entries[0].job_id, "j1");
    EXPECT_EQ(entries[0].difficulty, std::optional<double>(5000.0));
    EXPECT_EQ(entries[0].target_difficulty, std::optional<double>(1024.0));
    EXPECT_EQ(entries[1].result, "rejected");
    EXPECT_EQ(entries[1].error_msg, std::optional<std::string>("low difficulty"));
    std::vector<std::string> events;
    while (auto m = sync_rx.try_recv()) events.push_back(*m);
    ASSERT_EQ(events.size(), 2U);
    EXPECT_NE(events[0].find("share_accepted"), std::string::npos) << events[0];
    EXPECT_NE(events[1].find("share_rejected"), std::string::npos) << events[1];
}

TEST(HybridShareDifficulty, GenesisHeaderAndTheOneImplementationForBothModes) {
    const auto bytes = brovand_stratum::hex::decode(
        "0100000000000000000000000000000000000000000000000000000000000000000000003ba3edfd7a7b12b27ac72c3e67768f617fc8"
        "1bc3888a51323a9fb8aa4b1e5e4a29ab5f49ffff001d1dac2b7c");
    ASSERT_TRUE(bytes.has_value());
    ASSERT_EQ(bytes->size(), 80U);
    std::array<std::uint8_t, 80> header{};
    std::copy(bytes->begin(), bytes->end(), header.begin());
    const auto d = share_difficulty_from_header(header);
    ASSERT_TRUE(d.has_value());
    EXPECT_DOUBLE_EQ(*d, 2536.4650018297375);
    EXPECT_EQ(brovand::am3_bb_mining::share_difficulty_from_header(header), d);
}

}  // namespace
}  // namespace brovand::s19j_hybrid_mining
