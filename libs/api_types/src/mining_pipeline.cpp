/*
 * Derives the freshness of a mining pipeline snapshot and writes it out as JSON.
 * refresh_view_fields recomputes ages, availability and status from the stored timestamps, and a
 * caller runs it before serializing if those are to match the current time. Both JSON forms walk
 * the same member list, so they carry the same keys.
 */
#include "brovand_api_types/mining_pipeline.hpp"

#include <type_traits>

#include <nlohmann/json.hpp>

#include "brovand_common/json.hpp"

namespace brovand_api_types {

namespace {

// Visits every member as (key, value) in member order; the JSON text and the
// in-memory object are both written from this one list.
template <class Visit>
void for_each_member(const MiningPipelineSnapshot& s, Visit&& visit) {
    // A new struct field reaches neither JSON form until it is listed here. The order matters for
    // the text form, which is written as visited.
    visit("schema", s.schema);
    // Passed as text, so the visitors need no case for the enum.
    visit("status", to_string(s.status));
    visit("publisher_enabled", s.publisher_enabled);
    visit("snapshot_available", s.snapshot_available);
    visit("read_only", s.read_only);
    visit("control_actions", s.control_actions);
    visit("hardware_writes", s.hardware_writes);
    visit("filesystem_mutation", s.filesystem_mutation);
    visit("generated_at_ms", s.generated_at_ms);
    visit("publisher_last_update_ms", s.publisher_last_update_ms);
    visit("snapshot_age_ms", s.snapshot_age_ms);
    visit("last_notify_timestamp_ms", s.last_notify_timestamp_ms);
    visit("last_notify_age_ms", s.last_notify_age_ms);
    visit("pool_authorized", s.pool_authorized);
    visit("pool_authorize_state", s.pool_authorize_state);
    visit("current_job_id", s.current_job_id);
    visit("clean_jobs_total", s.clean_jobs_total);
    visit("dispatch_bursts_total", s.dispatch_bursts_total);
    visit("nonce_bursts_total", s.nonce_bursts_total);
    visit("stale_nonce_drops_total", s.stale_nonce_drops_total);
    visit("unsupported_version_drops_total", s.unsupported_version_drops_total);
    visit("local_validation_drops_total", s.local_validation_drops_total);
    visit("shares_accepted_total", s.shares_accepted_total);
    visit("shares_rejected_total", s.shares_rejected_total);
    visit("lucky_shares_total", s.lucky_shares_total);
    visit("last_share_timestamp_ms", s.last_share_timestamp_ms);
    visit("last_share_result", s.last_share_result);
    visit("last_share_job_id", s.last_share_job_id);
    visit("last_share_achieved_difficulty", s.last_share_achieved_difficulty);
    visit("last_share_target_difficulty", s.last_share_target_difficulty);
    visit("last_share_error_code", s.last_share_error_code);
    visit("last_share_error_msg", s.last_share_error_msg);
    visit("work_ring_occupancy", s.work_ring_occupancy);
    visit("dispatch_queue_depth", s.dispatch_queue_depth);
    visit("source", s.source);
    visit("limitations", s.limitations);
}

template <class T>
nlohmann::json value_of(const T& v) {
    return nlohmann::json(v);
}

template <class T>
nlohmann::json value_of(const std::optional<T>& v) {
    // An empty optional turns into null rather than a missing key, so readers find the same set of
    // keys each time.
    return v ? nlohmann::json(*v) : nlohmann::json();
}

}  // namespace

std::string_view to_string(PipelineSnapshotStatus status) {
    switch (status) {
        case PipelineSnapshotStatus::Unavailable: return "unavailable";
        case PipelineSnapshotStatus::Live: return "live";
        case PipelineSnapshotStatus::Stale: return "stale";
    }
    // Reached only by a value that is none of the enumerators.
    return "unavailable";
}

MiningPipelineSnapshot MiningPipelineSnapshot::disabled() { return disabled_at(0); }

MiningPipelineSnapshot MiningPipelineSnapshot::disabled_at(std::uint64_t generated_at_ms) {
    // Fields not set below keep their struct defaults.
    MiningPipelineSnapshot s;
    s.generated_at_ms = generated_at_ms;
    s.limitations = {
        "Mining pipeline snapshot publisher is disabled by default.",
        "No current job, notify age, nonce flow, queue depth, or drop counters are inferred.",
        "Live fields require a mining-pipeline-owned nonblocking publisher and S9/S19 Pro/S21 hardware smoke "
        "before promotion.",
    };
    return s;
}

// Brings the derived fields in line with now_ms. Timestamps and counters are inputs here; the one
// input it may clear is publisher_last_update_ms.
void MiningPipelineSnapshot::refresh_view_fields(std::uint64_t now_ms, std::uint64_t stale_after_ms) {
    generated_at_ms = now_ms;
    // Set again on each refresh, so the view reports itself as read-only whatever the snapshot
    // held before.
    read_only = true;
    control_actions = false;
    hardware_writes = false;
    filesystem_mutation = false;

    // The last test keeps the unsigned subtraction below from wrapping when the update time lies
    // ahead of now_ms. A stale_after_ms of 0 means no snapshot counts as available.
    if (publisher_enabled && publisher_last_update_ms && stale_after_ms != 0 && now_ms >= *publisher_last_update_ms) {
        const std::uint64_t age = now_ms - *publisher_last_update_ms;
        snapshot_age_ms = age;
        // The limit itself still counts as live. With an update at 7000 and a limit of 5000,
        // now_ms 12000 gives age 5000 and Live, while 12001 gives 5001 and Stale.
        snapshot_available = age <= stale_after_ms;
        status = snapshot_available ? PipelineSnapshotStatus::Live : PipelineSnapshotStatus::Stale;
    } else {
        snapshot_age_ms.reset();
        snapshot_available = false;
        status = PipelineSnapshotStatus::Unavailable;
        // A disabled publisher or an update time in the future makes the stored time meaningless,
        // so it is dropped. With only stale_after_ms at 0 it is kept.
        if (!publisher_enabled || (publisher_last_update_ms && now_ms < *publisher_last_update_ms)) {
            publisher_last_update_ms.reset();
        }
    }

    // Same guard against wrapping, but a notify time in the future stays in place and only its age
    // is cleared. This does not depend on the publisher state.
    if (last_notify_timestamp_ms && now_ms >= *last_notify_timestamp_ms) {
        last_notify_age_ms = now_ms - *last_notify_timestamp_ms;
    } else {
        last_notify_age_ms.reset();
    }
}

std::string MiningPipelineSnapshot::to_json() const {
    std::string out;
    // 36 keys with mostly null values fit well within this.
    out.reserve(1536);
    brovand_common::json::Writer w(out);
    w.begin_object();
    for_each_member(*this, [&w](std::string_view key, const auto& value) {
        using V = std::decay_t<decltype(value)>;
        w.key(key);
        // Chosen at compile time, since the lambda is instantiated once per value type; string
        // lists are written item by item as an array.
        if constexpr (std::is_same_v<V, std::vector<std::string>>) {
            w.begin_array();
            for (const std::string& item : value) w.value(item);
            w.end_array();
        } else {
            w.value(value);
        }
    });
    w.end_object();
    return out;
}

nlohmann::json MiningPipelineSnapshot::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    for_each_member(*this, [&object](std::string_view key, const auto& value) {
        // The object sorts its keys, so its order differs from the member order that to_json
        // writes.
        object[std::string(key)] = value_of(value);
    });
    return object;
}

}  // namespace brovand_api_types
