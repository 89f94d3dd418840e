#pragma once
// Names and small builders shared by the mining-pipeline documents.

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace brovand_api::rest::pipeline_documents {

inline constexpr std::string_view SNAPSHOT_SCHEMA = "brovaos.mining.pipeline.snapshot.v1";
inline constexpr std::string_view SNAPSHOT_DESIGN_SCHEMA = "brovaos.mining.pipeline.snapshot.design.v2";
inline constexpr std::string_view FRESHNESS_CLASSIFIER_SCHEMA = "brovaos.mining.pipeline.freshness.classifier.v1";
inline constexpr std::string_view PROMOTION_CHECKLIST_SCHEMA =
    "brovaos.mining.pipeline.publisher.promotion.checklist.v1";
inline constexpr std::string_view FLEET_PARSER_NOTES_SCHEMA = "brovaos.mining.pipeline.fleet_parser_notes.v1";
inline constexpr std::string_view CONFIG_GATE = "mining.pipeline_snapshot.enabled";
inline constexpr std::string_view LIVE_SNAPSHOT_ENDPOINT = "/api/mining/pipeline/snapshot";
inline constexpr std::string_view PUBLISHER_OWNER = "daemon_mining_pipeline_snapshot_task";
inline constexpr std::string_view REST_CONSUMER = "read_only_snapshot_clone";
inline constexpr std::string_view PUBLISHER_CONTRACT_SOURCE = "bounded_mining_sync_publisher_contract";
inline constexpr std::string_view IMPLEMENTED_DEFAULT_OFF = "implemented_default_off";
// The latest-value watch channel of the async runtime between the publisher
// and the REST readers.
inline constexpr std::string_view WATCH_TRANSPORT = "runtime_watch_channel";
inline constexpr std::uint64_t DEFAULT_STALE_AFTER_MS = 5000;
inline constexpr std::uint64_t MAX_FUTURE_SKEW_MS = 1000;

// The snapshot fields that the freshness documents say they leave empty.
inline constexpr std::array<std::string_view, 14> NOT_POPULATED_FIELDS = {
    "current_job_id",
    "last_notify_timestamp_ms",
    "dispatch_queue_depth",
    "work_ring_occupancy",
    "nonce_bursts_total",
    "stale_nonce_drops_total",
    "unsupported_version_drops_total",
    "local_validation_drops_total",
    "shares_accepted_total",
    "shares_rejected_total",
    "lucky_shares_total",
    "last_share_timestamp_ms",
    "last_share_achieved_difficulty",
    "last_share_target_difficulty",
};

// A JSON array of texts, in the order given.
template <class Range>
nlohmann::json texts(const Range& items) {
    nlohmann::json array = nlohmann::json::array();
    for (std::string_view item : items) array.push_back(item);
    return array;
}

inline nlohmann::json texts(std::initializer_list<std::string_view> items) {
    return texts<std::initializer_list<std::string_view>>(items);
}

// The three hardware-smoke models, in the order every document lists them.
inline constexpr std::array<std::string_view, 3> SMOKE_MODELS = {"Antminer S9", "Antminer S19 Pro", "Antminer S21"};

// The members the schema answer and the manifest share: the read-only flags,
// the request times and the embedded design documents with their schema ids,
// so both answers embed the same bytes.
void add_common_members(nlohmann::json& d, std::uint64_t now_ms);

}  // namespace brovand_api::rest::pipeline_documents
