#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "brovand_api_types/mining_pipeline.hpp"

namespace {

using brovand_api_types::MiningPipelineSnapshot;
using brovand_api_types::PipelineSnapshotStatus;

TEST(MiningPipelineSnapshot, DisabledJsonCarriesEveryKeyInRecordOrder) {
    const std::string expected =
        R"({"schema":"brovaos.mining.pipeline.snapshot.v1","status":"unavailable","publisher_enabled":false,)"
        R"("snapshot_available":false,"read_only":true,"control_actions":false,"hardware_writes":false,)"
        R"("filesystem_mutation":false,"generated_at_ms":1767225600250,"publisher_last_update_ms":null,)"
        R"("snapshot_age_ms":null,"last_notify_timestamp_ms":null,"last_notify_age_ms":null,)"
        R"("pool_authorized":null,"pool_authorize_state":null,"current_job_id":null,"clean_jobs_total":null,)"
        R"("dispatch_bursts_total":null,"nonce_bursts_total":null,"stale_nonce_drops_total":null,)"
        R"("unsupported_version_drops_total":null,"local_validation_drops_total":null,)"
        R"("shares_accepted_total":null,"shares_rejected_total":null,"lucky_shares_total":null,)"
        R"("last_share_timestamp_ms":null,"last_share_result":null,"last_share_job_id":null,)"
        R"("last_share_achieved_difficulty":null,"last_share_target_difficulty":null,)"
        R"("last_share_error_code":null,"last_share_error_msg":null,"work_ring_occupancy":null,)"
        R"("dispatch_queue_depth":null,"source":"disabled_pipeline_snapshot_gate","limitations":[)"
        R"("Mining pipeline snapshot publisher is disabled by default.",)"
        R"("No current job, notify age, nonce flow, queue depth, or drop counters are inferred.",)"
        R"("Live fields require a mining-pipeline-owned nonblocking publisher and S9/S19 Pro/S21 hardware smoke )"
        R"(before promotion."]})";
    EXPECT_EQ(MiningPipelineSnapshot::disabled_at(1767225600250).to_json(), expected);
}

MiningPipelineSnapshot populated() {
    MiningPipelineSnapshot s = MiningPipelineSnapshot::disabled_at(10'000);
    s.status = PipelineSnapshotStatus::Stale;
    s.publisher_enabled = true;
    s.publisher_last_update_ms = 9'000;
    s.snapshot_age_ms = 1'000;
    s.last_notify_timestamp_ms = 8'000;
    s.last_notify_age_ms = 2'000;
    s.pool_authorized = true;
    s.pool_authorize_state = "authorized";
    s.current_job_id = "6a1f";
    s.clean_jobs_total = 3;
    s.dispatch_bursts_total = 40;
    s.nonce_bursts_total = std::numeric_limits<std::uint64_t>::max();
    s.stale_nonce_drops_total = 0;
    s.unsupported_version_drops_total = 1;
    s.local_validation_drops_total = 2;
    s.shares_accepted_total = 7;
    s.shares_rejected_total = 1;
    s.lucky_shares_total = 0;
    s.last_share_timestamp_ms = 9'000;
    s.last_share_result = "rejected";
    s.last_share_job_id = "6a1f";
    s.last_share_achieved_difficulty = 512.0;
    s.last_share_target_difficulty = 0.25;
    s.last_share_error_code = -23;
    s.last_share_error_msg = "Low \"difficulty\"";
    s.work_ring_occupancy = std::numeric_limits<std::uint32_t>::max();
    s.dispatch_queue_depth = 0;
    s.source = "mining_sync_bounded_publisher";
    s.limitations = {"one"};
    return s;
}

TEST(MiningPipelineSnapshot, PopulatedJsonKeepsNumberForms) {
    const std::string text = populated().to_json();
    // Whole-number floats keep their fraction, the error code its sign, the
    // counters their full 64-bit range.
    for (const char* part : {R"("last_share_achieved_difficulty":512.0,)", R"("last_share_target_difficulty":0.25,)",
                             R"("last_share_error_code":-23,)", R"("nonce_bursts_total":18446744073709551615,)",
                             R"("work_ring_occupancy":4294967295,)", R"("status":"stale",)",
                             R"("last_share_error_msg":"Low \"difficulty\"",)", R"("limitations":["one"]})"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    }
}

TEST(MiningPipelineSnapshot, JsonValueHoldsTheSameMembersAsTheText) {
    for (const MiningPipelineSnapshot& s : {MiningPipelineSnapshot::disabled_at(5), populated()}) {
        const nlohmann::json value = s.to_json_value();
        EXPECT_EQ(value.size(), 36U);
        EXPECT_EQ(value, nlohmann::json::parse(s.to_json()));
    }
}

// The freshness members as a refresh leaves them.
TEST(MiningPipelineSnapshot, RefreshRecomputesFreshness) {
    struct Case {
        const char* name;
        bool publisher_enabled;
        std::optional<std::uint64_t> last_update;
        std::optional<std::uint64_t> last_notify;
        std::uint64_t now;
        std::uint64_t limit;
        PipelineSnapshotStatus status;
        std::optional<std::uint64_t> age;
        std::optional<std::uint64_t> last_update_after;
        std::optional<std::uint64_t> notify_age;
    };
    using enum PipelineSnapshotStatus;
    const Case cases[] = {
        {"age equal to the limit", true, 5'000, 4'000, 10'000, 5'000, Live, 5'000, 5'000, 6'000},
        {"one past the limit", true, 4'999, std::nullopt, 10'000, 5'000, Stale, 5'001, 4'999, std::nullopt},
        {"published now", true, 10'000, 10'000, 10'000, 1, Live, 0, 10'000, 0},
        {"limit 0 cannot classify", true, 10'000, std::nullopt, 10'000, 0, Unavailable, std::nullopt, 10'000,
         std::nullopt},
        {"update in the future", true, 10'001, 10'001, 10'000, 5'000, Unavailable, std::nullopt, std::nullopt,
         std::nullopt},
        {"waiting for a first event", true, std::nullopt, std::nullopt, 10'000, 5'000, Unavailable, std::nullopt,
         std::nullopt, std::nullopt},
        {"no publisher owns it", false, 9'000, 9'000, 10'000, 5'000, Unavailable, std::nullopt, std::nullopt, 1'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MiningPipelineSnapshot s = MiningPipelineSnapshot::disabled();
        s.publisher_enabled = c.publisher_enabled;
        s.publisher_last_update_ms = c.last_update;
        s.last_notify_timestamp_ms = c.last_notify;
        s.snapshot_age_ms = 77;
        s.last_notify_age_ms = 77;
        s.status = Live;
        s.snapshot_available = true;
        s.read_only = false;
        s.control_actions = s.hardware_writes = s.filesystem_mutation = true;
        s.refresh_view_fields(c.now, c.limit);
        EXPECT_EQ(s.generated_at_ms, c.now);
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.snapshot_available, c.status == Live);
        EXPECT_EQ(s.snapshot_age_ms, c.age);
        EXPECT_EQ(s.publisher_last_update_ms, c.last_update_after);
        EXPECT_EQ(s.last_notify_timestamp_ms, c.last_notify);
        EXPECT_EQ(s.last_notify_age_ms, c.notify_age);
        EXPECT_TRUE(s.read_only);
        EXPECT_FALSE(s.control_actions || s.hardware_writes || s.filesystem_mutation);
    }
}

}  // namespace
