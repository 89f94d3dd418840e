#pragma once
// Read-only snapshot of the mining pipeline kept by the bounded mining-sync
// publisher and served by the API. While the publisher is off the API serves
// the disabled default, which infers nothing.
//
// The record is owned by value: the publisher's watch channel holds one and
// every reader takes a copy (the copy is deep: texts and notes included).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace brovand_api_types {

// The snapshot's freshness verdict.
enum class PipelineSnapshotStatus : std::uint8_t {
    Unavailable,  // no usable publisher timestamp
    Live,         // published within the stale-after limit
    Stale,        // published longer ago than the limit
};
// The publisher's name for the same verdict.
using MiningPipelineStatus = PipelineSnapshotStatus;

// "unavailable", "live", "stale".
[[nodiscard]] std::string_view to_string(PipelineSnapshotStatus status);

inline constexpr std::string_view MINING_PIPELINE_SNAPSHOT_SCHEMA = "brovaos.mining.pipeline.snapshot.v1";
inline constexpr std::string_view DISABLED_PIPELINE_SNAPSHOT_SOURCE = "disabled_pipeline_snapshot_gate";

// Members in the order of the JSON keys.
struct MiningPipelineSnapshot {
    std::string schema{MINING_PIPELINE_SNAPSHOT_SCHEMA};
    PipelineSnapshotStatus status = PipelineSnapshotStatus::Unavailable;
    bool publisher_enabled = false;
    bool snapshot_available = false;
    bool read_only = true;
    bool control_actions = false;
    bool hardware_writes = false;
    bool filesystem_mutation = false;
    // Milliseconds since the Unix epoch at which the freshness fields were
    // computed; every other time below is in the same unit.
    std::uint64_t generated_at_ms = 0;
    std::optional<std::uint64_t> publisher_last_update_ms;
    std::optional<std::uint64_t> snapshot_age_ms;
    std::optional<std::uint64_t> last_notify_timestamp_ms;
    std::optional<std::uint64_t> last_notify_age_ms;
    std::optional<bool> pool_authorized;
    std::optional<std::string> pool_authorize_state;
    std::optional<std::string> current_job_id;
    std::optional<std::uint64_t> clean_jobs_total;
    std::optional<std::uint64_t> dispatch_bursts_total;
    std::optional<std::uint64_t> nonce_bursts_total;
    std::optional<std::uint64_t> stale_nonce_drops_total;
    std::optional<std::uint64_t> unsupported_version_drops_total;
    std::optional<std::uint64_t> local_validation_drops_total;
    std::optional<std::uint64_t> shares_accepted_total;
    std::optional<std::uint64_t> shares_rejected_total;
    std::optional<std::uint64_t> lucky_shares_total;
    std::optional<std::uint64_t> last_share_timestamp_ms;
    std::optional<std::string> last_share_result;
    std::optional<std::string> last_share_job_id;
    std::optional<double> last_share_achieved_difficulty;
    std::optional<double> last_share_target_difficulty;
    std::optional<std::int64_t> last_share_error_code;
    std::optional<std::string> last_share_error_msg;
    std::optional<std::uint32_t> work_ring_occupancy;
    std::optional<std::uint32_t> dispatch_queue_depth;
    std::string source{DISABLED_PIPELINE_SNAPSHOT_SOURCE};
    std::vector<std::string> limitations;

    // The snapshot served while the publisher is off: generated_at_ms 0,
    // every optional member absent, the three disabled notes.
    [[nodiscard]] static MiningPipelineSnapshot disabled();
    // The same, stamped with `generated_at_ms`.
    [[nodiscard]] static MiningPipelineSnapshot disabled_at(std::uint64_t generated_at_ms);

    // Recomputes the freshness members in place for `now_ms`: the stamp, the
    // four fixed flags, status and availability from the publisher's last
    // update (a limit of 0 or an update later than now reads unavailable), the
    // two ages; the last update is dropped when no publisher owns the
    // snapshot or it lies in the future.
    void refresh_view_fields(std::uint64_t now_ms, std::uint64_t stale_after_ms);

    // The compact JSON object, keys in member order, absent values as null.
    [[nodiscard]] std::string to_json() const;
    // The same keys and values as an in-memory object (keys sorted when
    // written).
    [[nodiscard]] nlohmann::json to_json_value() const;

    friend bool operator==(const MiningPipelineSnapshot&, const MiningPipelineSnapshot&) = default;
};

}  // namespace brovand_api_types
