#pragma once
// Read-only snapshot of the mining pipeline kept by the bounded mining-sync
// publisher and served by the API. While the publisher is off the API serves
// the disabled default, which infers nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brovand_api_types {

struct MiningPipelineSnapshot {
    std::string schema;
    std::string status;
    bool live = false;
    bool publisher_enabled = false;
    bool snapshot_available = false;
    bool read_only = true;
    bool control_actions = false;
    bool hardware_writes = false;
    bool filesystem_mutation = false;
    std::optional<bool> pool_authorized;
    // Milliseconds since the Unix epoch.
    std::uint64_t generated_at_ms = 0;
    std::vector<std::string> notes;

    std::optional<std::uint64_t> publisher_last_update_ms;
    std::optional<std::uint64_t> snapshot_age_ms;
    std::optional<std::uint64_t> last_notify_timestamp_ms;
    std::optional<std::uint64_t> last_notify_age_ms;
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
    std::optional<double> last_share_achieved_difficulty;
    std::optional<double> last_share_target_difficulty;
    std::optional<std::uint64_t> work_ring_occupancy;
    std::optional<std::uint64_t> dispatch_queue_depth;
    std::optional<std::string> pool_authorize_state;
    std::optional<std::string> current_job_id;
    std::optional<std::string> last_share_result;
    std::optional<std::string> last_share_job_id;
    std::optional<std::string> last_share_error_msg;

    // The snapshot served while the publisher is off: generated_at_ms 0.
    [[nodiscard]] static MiningPipelineSnapshot disabled();
    // The same, stamped with `generated_at_ms`.
    [[nodiscard]] static MiningPipelineSnapshot disabled_at(std::uint64_t generated_at_ms);

    friend bool operator==(const MiningPipelineSnapshot&, const MiningPipelineSnapshot&) = default;
};

}  // namespace brovand_api_types
