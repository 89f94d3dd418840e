#include <brovand_api/mining_pipeline_snapshot.hpp>

#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace mps = brovand_api::mining_pipeline_snapshot;
namespace broadcast = brovand_common::sync::broadcast;
using brovand_api_types::MiningPipelineSnapshot;
using brovand_api_types::PipelineSnapshotStatus;
using brovand_common::runtime::Task;
using namespace std::chrono_literals;

// Folds each text that decodes (type unchecked) into a waiting snapshot.
MiningPipelineSnapshot fold(std::initializer_list<std::string_view> texts) {
    MiningPipelineSnapshot s = mps::waiting_snapshot();
    for (const auto text : texts) {
        auto d = mps::decode_mining_sync_message(text);
        if (d) mps::apply_mining_sync_event(s, d->message, d->raw);
    }
    return s;
}

std::string ev(std::string_view event, std::string_view extra = "", std::uint64_t ts = 1000) {
    std::string out = "{\"type\":\"mining_sync\",\"timestamp_ms\":" + std::to_string(ts) + ",\"event\":\"";
    out += event;
    out += "\"";
    if (!extra.empty()) out += "," + std::string(extra);
    return out + "}";
}

TEST(ApiPipelineFold, DecodingRefusesTheWholeMessageOnAnyBadMember) {
    struct Case {
        std::string text;
        bool decodes;
    };
    const Case cases[] = {
        {ev("nonce_burst"), true},
        {ev("nonce_burst", "\"other\":[1,2],\"chain_id\":255"), true},
        {R"(["mining_sync",5,"clean_job",null,3,"j1"])", true},
        {ev("nonce_bursts"), false},
        {ev("nonce_burst", "\"chain_id\":300"), false},
        {ev("nonce_burst", "\"chain_id\":256"), false},
        {ev("nonce_burst", "\"count\":-1"), false},
        {ev("nonce_burst", "\"count\":4294967296"), false},
        {ev("share_rejected", "\"error_code\":1.5"), false},
        {ev("share_rejected", "\"error_code\":9223372036854775808"), false},
        {ev("share_rejected", "\"error_code\":-9223372036854775808"), true},
        {ev("nonce_burst", "\"job_id\":7"), false},
        {ev("nonce_burst", "\"event\":\"clean_job\""), false},
        {R"({"type":"mining_sync","event":"clean_job"})", false},
        {R"({"timestamp_ms":1,"event":"clean_job"})", false},
        {"not json", false},
        {"42", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(mps::decode_mining_sync_message(c.text).has_value(), c.decodes);
    }
}

TEST(ApiPipelineFold, EventsUpdateTheirFieldsByTheRules) {
    using Check = std::function<void(const MiningPipelineSnapshot&)>;
    struct Case {
        const char* name;
        std::vector<std::string> texts;
        Check check;
    };
    const Case cases[] = {
        {"count 0 and 1 add one, 64 adds 64, the first one sets the counter",
         {ev("nonce_burst", "\"count\":0"), ev("nonce_burst", "\"count\":1"), ev("nonce_burst", "\"count\":64")},
         [](const auto& s) {
             EXPECT_EQ(s.nonce_bursts_total, 66U);
             EXPECT_EQ(s.dispatch_bursts_total, std::nullopt);
         }},
        {"counters saturate",
         {ev("clean_job", "\"count\":4294967295")},
         [](const auto& s) { EXPECT_EQ(s.clean_jobs_total, 4294967295U); }},
        {"a share without job_id keeps the current job but clears the share's",
         {ev("job_received", "\"job_id\":\" j1 \""), ev("share_accepted", "\"difficulty\":0", 2000)},
         [](const auto& s) {
             EXPECT_EQ(s.current_job_id, " j1 ");
             EXPECT_EQ(s.last_notify_timestamp_ms, 1000U);
             EXPECT_EQ(s.last_share_job_id, std::nullopt);
             EXPECT_EQ(s.last_share_achieved_difficulty, 0.0);
             EXPECT_EQ(s.last_share_timestamp_ms, 2000U);
             EXPECT_EQ(s.last_share_result, "accepted");
             EXPECT_EQ(s.shares_accepted_total, 1U);
         }},
        {"a blank job_id does not replace the current job",
         {ev("dispatch_burst", "\"job_id\":\"a\""), ev("dispatch_burst", "\"job_id\":\"   \"")},
         [](const auto& s) { EXPECT_EQ(s.current_job_id, "a"); }},
        {"a non-positive target reads null",
         {ev("share_rejected", R"("difficulty":2.5,"target_difficulty":0,"error_code":-3,"error_msg":"low")")},
         [](const auto& s) {
             EXPECT_EQ(s.last_share_achieved_difficulty, 2.5);
             EXPECT_EQ(s.last_share_target_difficulty, std::nullopt);
             EXPECT_EQ(s.last_share_error_code, -3);
             EXPECT_EQ(s.last_share_error_msg, "low");
             EXPECT_EQ(s.last_share_result, "rejected");
         }},
        {"a later share replaces every last-share field",
         {ev("lucky_share", R"("job_id":"x","target_difficulty":8,"error_code":1,"error_msg":"m")"),
          ev("lucky_share", R"("target_difficulty":-1)")},
         [](const auto& s) {
             EXPECT_EQ(s.lucky_shares_total, 2U);
             EXPECT_EQ(s.last_share_target_difficulty, std::nullopt);
             EXPECT_EQ(s.last_share_error_code, std::nullopt);
             EXPECT_EQ(s.last_share_error_msg, std::nullopt);
             EXPECT_EQ(s.current_job_id, "x");
         }},
        {"work-loop figures: only a u32 integer is taken, a total replaces",
         {ev("nonce_burst", R"("work_ring_occupancy":12,"dispatch_queue_depth":3,"stale_nonce_drops_total":9)"),
          ev("nonce_burst", R"("work_ring_occupancy":4294967296,"dispatch_queue_depth":2.0,"stale_nonce_drops_total":4)")},
         [](const auto& s) {
             EXPECT_EQ(s.work_ring_occupancy, 12U);
             EXPECT_EQ(s.dispatch_queue_depth, 3U);
             EXPECT_EQ(s.stale_nonce_drops_total, 4U);
             EXPECT_EQ(s.local_validation_drops_total, std::nullopt);
         }},
        {"an authorize_state string is trimmed; pool_authorize_state only when it did not set one",
         {ev("authorize_state", R"("authorize_state":"  authorized ","pool_authorize_state":"x","pool_authorized":true,"job_id":"j")")},
         [](const auto& s) {
             EXPECT_EQ(s.pool_authorize_state, "authorized");
             EXPECT_EQ(s.pool_authorized, true);
             EXPECT_EQ(s.current_job_id, std::nullopt);
         }},
        {"authorize_state without a usable state: unknown only when null",
         {ev("authorize_state", R"("authorize_state":"  ")")},
         [](const auto& s) { EXPECT_EQ(s.pool_authorize_state, "unknown"); }},
        {"a known state is not replaced by unknown",
         {ev("nonce_burst", R"("pool_authorize_state":"pending")"), ev("authorize_state")},
         [](const auto& s) { EXPECT_EQ(s.pool_authorize_state, "pending"); }},
        {"every accepted event owns the snapshot",
         {ev("nonce_burst", "", 77)},
         [](const auto& s) {
             EXPECT_EQ(s.source, "mining_sync_bounded_publisher");
             EXPECT_EQ(s.publisher_last_update_ms, 77U);
             EXPECT_EQ(s.limitations.size(), 6U);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MiningPipelineSnapshot s = mps::waiting_snapshot();
        for (const auto& text : c.texts) {
            auto d = mps::decode_mining_sync_message(text);
            ASSERT_TRUE(d) << text;
            mps::apply_mining_sync_event(s, d->message, d->raw);
        }
        c.check(s);
    }
}

TEST(ApiPipelineFold, NonFiniteDifficultiesReadNull) {
    for (const double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        SCOPED_TRACE(bad);
        brovand_api_types::WsMiningSyncMessage m;
        m.event = brovand_api_types::MiningSyncEventKind::ShareAccepted;
        m.difficulty = bad;
        m.target_difficulty = bad;
        MiningPipelineSnapshot s = mps::waiting_snapshot();
        mps::apply_mining_sync_event(s, m, {});
        EXPECT_EQ(s.last_share_achieved_difficulty, std::nullopt);
        EXPECT_EQ(s.last_share_target_difficulty, std::nullopt);
    }
}

TEST(ApiPipelineFold, RefreshAtTheThresholdIsLiveOneLaterStaleBeforeTheEventUnavailable) {
    const MiningPipelineSnapshot s = fold({ev("job_received", "", 10'000)});
    struct Case {
        std::uint64_t now;
        PipelineSnapshotStatus status;
        std::optional<std::uint64_t> last_update;
    };
    const Case cases[] = {
        {15'000, PipelineSnapshotStatus::Live, 10'000},
        {15'001, PipelineSnapshotStatus::Stale, 10'000},
        {9'999, PipelineSnapshotStatus::Unavailable, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now);
        MiningPipelineSnapshot copy = s;
        copy.refresh_view_fields(c.now, 5000);
        EXPECT_EQ(copy.status, c.status);
        EXPECT_EQ(copy.publisher_last_update_ms, c.last_update);
        EXPECT_EQ(copy.generated_at_ms, c.now);
    }
}

// The publisher on the test clock, fed by a script that sends on the
// broadcast and reads the latest-value channel.
class SimApiPipelinePublisher : public ::testing::Test {
public:
    using Script = std::function<Task<void>(SimApiPipelinePublisher&)>;

    void run(std::uint64_t stale_after_ms, Script script) {
        auto body = [](SimApiPipelinePublisher* self, std::uint64_t stale, Script s) -> Task<void> {
            brovand_common::runtime::TaskScope scope(co_await boost::asio::this_coro::executor);
            auto [sender, keep] = broadcast::channel<std::string>(64);
            self->tx.emplace(std::move(sender));
            self->rx.emplace(mps::spawn_bounded_publisher(scope, *self->tx, stale, self->clock));
            co_await s(*self);
            self->tx.reset();
            co_await scope.join_all();
        };
        auto done = brovand_common::sim::run_until(io, *clock, body(this, stale_after_ms, std::move(script)));
        ASSERT_TRUE(done && *done);
    }

    void send(std::string text) { ASSERT_TRUE(tx->send(std::move(text))); }
    MiningPipelineSnapshot latest() const { return *rx->borrow(); }

    boost::asio::io_context io;
    std::shared_ptr<brovand_common::sim::TestClock> clock = std::make_shared<brovand_common::sim::TestClock>(io);
    std::optional<broadcast::Sender<std::string>> tx;
    std::optional<mps::SnapshotReceiver> rx;
};

TEST_F(SimApiPipelinePublisher, ABurstHandsOnItsFirstEventAtOnceAndTheRestOnTheNextTick) {
    run(0, [](SimApiPipelinePublisher& t) -> Task<void> {
        co_await t.clock->sleep(1500ms);
        for (int i = 0; i < 10; ++i) {
            t.send(ev("share_accepted", "", 100'000 + static_cast<std::uint64_t>(i) * 20));
            co_await t.clock->sleep(20ms);
        }
        const auto early = t.latest();
        EXPECT_EQ(early.shares_accepted_total, 1U);
        EXPECT_EQ(early.generated_at_ms, 100'000U);
        EXPECT_EQ(early.status, PipelineSnapshotStatus::Live);
        co_await t.clock->sleep(1s);
        const auto late = t.latest();
        EXPECT_EQ(late.shares_accepted_total, 10U);
        EXPECT_EQ(late.generated_at_ms, 100'180U);
        EXPECT_EQ(late.snapshot_age_ms, 0U);
    });
}

TEST_F(SimApiPipelinePublisher, OtherTypesChangeNothingAndAClosedBroadcastKeepsTheLastValue) {
    run(0, [](SimApiPipelinePublisher& t) -> Task<void> {
        co_await t.clock->sleep(3s);
        EXPECT_EQ(t.latest(), mps::waiting_snapshot());
        t.send(R"({"type":"MINING_SYNC","timestamp_ms":5,"event":"clean_job"})");
        t.send(R"({"type":"stats","timestamp_ms":5,"event":"clean_job"})");
        t.send("garbage");
        co_await t.clock->sleep(2s);
        EXPECT_EQ(t.latest(), mps::waiting_snapshot());
        t.send(ev("clean_job", "", 9'000));
        co_await t.clock->sleep(10ms);
    });
    // The publisher has ended with the broadcast; the channel still holds the
    // last hand-on, judged against the default 5 s threshold.
    const auto last = latest();
    EXPECT_EQ(last.clean_jobs_total, 1U);
    MiningPipelineSnapshot judged = last;
    judged.refresh_view_fields(14'001, mps::effective_stale_after_ms(0));
    EXPECT_EQ(judged.status, PipelineSnapshotStatus::Stale);
}

TEST_F(SimApiPipelinePublisher, ALaggedReceiverCarriesOnWithWhatIsStillHeld) {
    run(5000, [](SimApiPipelinePublisher& t) -> Task<void> {
        co_await t.clock->sleep(2s);
        // More than the 64 the broadcast holds, sent without yielding.
        for (int i = 0; i < 100; ++i) t.send(ev("nonce_burst", "", 1'000 + static_cast<std::uint64_t>(i)));
        co_await t.clock->sleep(2s);
        const auto s = t.latest();
        EXPECT_EQ(s.nonce_bursts_total, 64U);
        EXPECT_EQ(s.publisher_last_update_ms, 1'099U);
    });
}

}  // namespace
