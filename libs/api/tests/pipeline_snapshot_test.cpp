/*
 * Runs the snapshot route against a watch channel that the tests fill themselves and checks the
 * JSON it answers. A test sets the wall clock, installs a value, may set the stale limit in the
 * shared state, and then calls snapshot(), which drives the handler to its answer and parses the
 * body. The route works out age and status anew from the clock, the limit and the stored
 * timestamps, so the expected ages are exact to the millisecond. Clock and channel must both be
 * set before the call; their order does not matter.
 */
#include <brovand_api/routes/pipeline/pipeline.hpp>

#include "pipeline_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using brovand_api::rest::get_mining_pipeline_snapshot;
using brovand_api_types::MiningPipelineSnapshot;
namespace watch = brovand_common::sync::watch;

// Signed, because set_wall_ms() takes signed milliseconds. The 250 ms remainder makes an answer
// cut to whole seconds fail the comparison.
constexpr std::int64_t NOW = 1'767'225'600'250;

// FreshnessEdges compares the answered limitations with this list, so a dropped, reworded or
// reordered note fails there.
const std::vector<std::string> PUBLISHER_NOTES{
    "Publisher consumes existing mining_sync broadcasts only.",
    "REST clones the latest watch value and does not subscribe to mining_sync.",
    "No hardware registers, dispatcher internals, pool sockets, logs, or filesystem state are read.",
    "dispatch_queue_depth and work_ring_occupancy remain null until the mining loop publishes those exact fields.",
    "Drop counters remain null unless future mining_sync events carry explicit drop evidence.",
    "Share achieved difficulty is copied only from locally computed event difficulty; target_difficulty remains "
    "separate.",
};

// The publisher's first value, before any event.
MiningPipelineSnapshot waiting() {
    // Starting from disabled() leaves the remaining fields at their defaults, among them the
    // absent last-update time, which is why this value answers "unavailable" with a null age even
    // though a publisher is enabled.
    MiningPipelineSnapshot s = MiningPipelineSnapshot::disabled();
    s.publisher_enabled = true;
    s.source = "mining_sync_bounded_publisher_waiting";
    s.limitations = PUBLISHER_NOTES;
    return s;
}

// A value after events: the publisher's own freshness verdict is whatever it
// computed at its last event.
MiningPipelineSnapshot published(std::uint64_t last_update_ms) {
    // The verdict stored here says Live with age 0 however old last_update_ms is. A route that
    // passed it through would call published(NOW - 9'000'000) live; the tests expect the
    // recomputed "stale".
    MiningPipelineSnapshot s = waiting();
    s.source = "mining_sync_bounded_publisher";
    s.publisher_last_update_ms = last_update_ms;
    s.generated_at_ms = last_update_ms;
    s.snapshot_age_ms = 0;
    s.status = brovand_api_types::PipelineSnapshotStatus::Live;
    s.snapshot_available = true;
    s.current_job_id = "4f2a";
    s.shares_accepted_total = 3;
    return s;
}

class PipelineSnapshot : public brovand_api::test::PipelineFixture {
protected:
    // Installs a receiver whose channel holds `value`; the sender stays here.
    void install(MiningPipelineSnapshot value) {
        // A second call replaces both ends, which lets the table tests install a new channel in
        // each round. No handler runs between the two emplace calls, so the route never meets a
        // receiver from one channel beside the sender of another.
        auto [tx, rx] = watch::channel(std::move(value));
        sender.emplace(std::move(tx));
        state->mining_pipeline_snapshot_rx.emplace(std::move(rx));
    }

    nlohmann::json snapshot() {
        const auto r = get(get_mining_pipeline_snapshot, "/api/mining/pipeline/snapshot");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.content_type(), "application/json");
        // With exceptions off, a body that is not JSON becomes a discarded value instead of
        // throwing a parse error here.
        return nlohmann::json::parse(r.body, nullptr, false);
    }

    // Empty until install() runs. Holding it for the whole test keeps the sending side of the
    // channel open while the handler reads, and lets a test publish again or look at the stored
    // value.
    std::optional<watch::Sender<MiningPipelineSnapshot>> sender;
};

TEST_F(PipelineSnapshot, WithoutReceiverAnswersTheDisabledSnapshotStampedNow) {
    set_wall_ms(NOW);
    const auto r = get(get_mining_pipeline_snapshot, "/api/mining/pipeline/snapshot");
    EXPECT_EQ(r.status, 200);
    // Comparing the whole text also pins key order and formatting; the parsed checks below then
    // name the fields that matter to a client.
    EXPECT_EQ(r.body, MiningPipelineSnapshot::disabled_at(NOW).to_json());
    const nlohmann::json j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["generated_at_ms"], NOW);
    EXPECT_EQ(j["status"], "unavailable");
    EXPECT_EQ(j["source"], "disabled_pipeline_snapshot_gate");
    EXPECT_TRUE(j["snapshot_age_ms"].is_null());
    EXPECT_TRUE(j["last_notify_age_ms"].is_null());
}

// The freshness verdict the route stamps on the published value.
TEST_F(PipelineSnapshot, FreshnessEdges) {
    // An empty age or last_update stands for JSON null in the answer, not for a missing key.
    struct Case {
        const char* name;
        MiningPipelineSnapshot value;
        std::uint64_t stale_after_ms;
        std::int64_t wall_ms;
        const char* status;
        std::optional<std::uint64_t> age;
        std::optional<std::uint64_t> last_update;
    };
    // The age at NOW is NOW - T = 10'000 ms. With a limit of 10'000 that is still live, and one
    // millisecond more gives 10'001 and stale: the limit itself is inclusive.
    const std::uint64_t T = NOW - 10'000;
    MiningPipelineSnapshot owned_by_none = published(T);
    // The timestamp and the stored Live verdict stay in place, which shows that without an enabled
    // publisher they are ignored and the age is answered as null.
    owned_by_none.publisher_enabled = false;
    const Case cases[] = {
        {"waiting for a first event", waiting(), 5'000, NOW, "unavailable", std::nullopt, std::nullopt},
        {"age equal to the limit", published(T), 10'000, NOW, "live", 10'000, T},
        {"one millisecond past the limit", published(T), 10'000, NOW + 1, "stale", 10'001, T},
        {"limit 0 is taken as 1: one ms old", published(NOW - 1), 0, NOW, "live", 1, NOW - 1},
        {"limit 0 is taken as 1: two ms old", published(NOW - 2), 0, NOW, "stale", 2, NOW - 2},
        {"published in the future", published(NOW + 1), 5'000, NOW, "unavailable", std::nullopt, std::nullopt},
        {"clock before the epoch", published(1), 5'000, -1'000, "unavailable", std::nullopt, std::nullopt},
        {"no publisher owns the value", owned_by_none, 5'000, NOW, "unavailable", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        install(c.value);
        state->snapshot_stale_after_ms = c.stale_after_ms;
        set_wall_ms(c.wall_ms);
        const nlohmann::json j = snapshot();
        // A clock before the epoch is answered as 0. In that case the value published at 1 lies
        // after now, so it is handled like one from the future: -1'000 becomes 0, and 1 > 0 gives
        // "unavailable".
        const std::uint64_t now = c.wall_ms < 0 ? 0 : static_cast<std::uint64_t>(c.wall_ms);
        EXPECT_EQ(j["generated_at_ms"], now);
        EXPECT_EQ(j["status"], c.status);
        // published() stores true, so the stale and unavailable cases also show that the route
        // overwrites this flag.
        EXPECT_EQ(j["snapshot_available"], std::string(c.status) == "live");
        EXPECT_EQ(j["snapshot_age_ms"], c.age ? nlohmann::json(*c.age) : nlohmann::json());
        EXPECT_EQ(j["publisher_last_update_ms"], c.last_update ? nlohmann::json(*c.last_update) : nlohmann::json());
        // What the publisher counted is passed on untouched.
        EXPECT_EQ(j["source"], c.value.source);
        EXPECT_EQ(j["limitations"], nlohmann::json(c.value.limitations));
        EXPECT_EQ(j["current_job_id"], c.value.current_job_id ? nlohmann::json(*c.value.current_job_id) : nlohmann::json());
        // Absent values are written as null and keep their key, so the count is the same in each
        // case. Adding or removing a snapshot field means changing this number.
        EXPECT_EQ(j.size(), 36U);
    }
}

// Published once, read again as the clock moves: live up to the limit, stale
// after it, with the age still given.
TEST_F(PipelineSnapshot, TurnsStaleAsTheClockMovesOn) {
    set_wall_ms(NOW);
    install(published(NOW));
    state->snapshot_stale_after_ms = 5'000;
    // Nothing is published again here; advancing the clock alone takes the age from 0 to 5'000,
    // which is still within the limit.
    clock->advance(std::chrono::milliseconds(5'000));
    EXPECT_EQ(snapshot()["status"], "live");
    clock->advance(std::chrono::milliseconds(1));
    const nlohmann::json j = snapshot();
    EXPECT_EQ(j["status"], "stale");
    EXPECT_EQ(j["snapshot_available"], false);
    EXPECT_EQ(j["snapshot_age_ms"], 5'001);
}

TEST_F(PipelineSnapshot, NotifyAgeOnlyForATimestampNotAfterNow) {
    struct Case {
        std::uint64_t notify;
        std::optional<std::uint64_t> age;
    };
    // The age is now minus the timestamp: NOW - 700 gives 700 and NOW gives 0. NOW + 1 gives null
    // rather than a wrapped unsigned difference.
    for (const Case& c : {Case{NOW - 700, 700}, Case{NOW, 0}, Case{NOW + 1, std::nullopt}}) {
        SCOPED_TRACE(c.notify);
        MiningPipelineSnapshot v = published(NOW - 100);
        v.last_notify_timestamp_ms = c.notify;
        // A leftover from the publisher that must not show: none of the cases expects 5.
        v.last_notify_age_ms = 5;
        install(v);
        set_wall_ms(NOW);
        const nlohmann::json j = snapshot();
        EXPECT_EQ(j["last_notify_timestamp_ms"], c.notify);
        EXPECT_EQ(j["last_notify_age_ms"], c.age ? nlohmann::json(*c.age) : nlohmann::json());
    }
}

TEST_F(PipelineSnapshot, AnswerIsReadOnlyWhateverTheChannelHolds) {
    MiningPipelineSnapshot v = published(NOW);
    v.read_only = false;
    // Each flag is set to the opposite of what the route must answer, so a plain copy of the
    // stored value would fail on all four.
    v.control_actions = v.hardware_writes = v.filesystem_mutation = true;
    install(v);
    set_wall_ms(NOW);
    const nlohmann::json j = snapshot();
    EXPECT_EQ(j["read_only"], true);
    EXPECT_EQ(j["control_actions"], false);
    EXPECT_EQ(j["hardware_writes"], false);
    EXPECT_EQ(j["filesystem_mutation"], false);
}

// The route copies the latest value without consuming the change, and never
// alters the stored value.
TEST_F(PipelineSnapshot, ReadingLeavesTheChannelAlone) {
    install(waiting());
    // Sent after the receiver was created, so the receiver has an unseen change. The test leaves
    // the stale limit at the state's default, which the age of 9'000'000 ms has to exceed.
    sender->send_replace(published(NOW - 9'000'000));
    set_wall_ms(NOW);
    EXPECT_EQ(snapshot()["status"], "stale");
    // This would be false had the handler marked the value as seen through this receiver.
    EXPECT_EQ(state->mining_pipeline_snapshot_rx->has_changed(), true);
    // The stored value still says Live with age 0 although the answer said stale: the route stamps
    // its verdict on a copy.
    EXPECT_EQ(*sender->borrow(), published(NOW - 9'000'000));
}

}  // namespace
