#include <brovand_api/routes/pipeline/pipeline.hpp>

#include "documents.hpp"

#include <array>

namespace brovand_api::rest {

namespace doc = pipeline_documents;

namespace {

constexpr std::string_view FUTURE_PUBLISHER = "future_mining_pipeline_publisher";
constexpr std::string_view BOUNDED_PUBLISHER = "bounded_mining_sync_publisher";
constexpr std::string_view NULLABLE_NUMBER = "number|null";

// A nullable field of the field list: its default is null.
struct NullableField {
    std::string_view name;
    std::string_view type;
    std::string_view source;
};

constexpr std::array<NullableField, 14> NULLABLE_FIELDS{{
    {"current_job_id", "string|null", FUTURE_PUBLISHER},
    {"last_notify_timestamp_ms", NULLABLE_NUMBER, FUTURE_PUBLISHER},
    {"dispatch_queue_depth", NULLABLE_NUMBER, FUTURE_PUBLISHER},
    {"work_ring_occupancy", NULLABLE_NUMBER, FUTURE_PUBLISHER},
    {"nonce_bursts_total", NULLABLE_NUMBER, FUTURE_PUBLISHER},
    {"stale_nonce_drops_total", NULLABLE_NUMBER, FUTURE_PUBLISHER},
    {"unsupported_version_drops_total", NULLABLE_NUMBER, FUTURE_PUBLISHER},
    {"local_validation_drops_total", NULLABLE_NUMBER, FUTURE_PUBLISHER},
    {"shares_accepted_total", NULLABLE_NUMBER, BOUNDED_PUBLISHER},
    {"shares_rejected_total", NULLABLE_NUMBER, BOUNDED_PUBLISHER},
    {"lucky_shares_total", NULLABLE_NUMBER, BOUNDED_PUBLISHER},
    {"last_share_timestamp_ms", NULLABLE_NUMBER, BOUNDED_PUBLISHER},
    {"last_share_achieved_difficulty", NULLABLE_NUMBER, BOUNDED_PUBLISHER},
    {"last_share_target_difficulty", NULLABLE_NUMBER, BOUNDED_PUBLISHER},
}};

nlohmann::json field(std::string_view name, std::string_view type, nlohmann::json default_value,
                     std::string_view source) {
    nlohmann::json f;
    f["default"] = std::move(default_value);
    f["name"] = name;
    f["source"] = source;
    f["type"] = type;
    return f;
}

nlohmann::json field_list() {
    nlohmann::json fields = nlohmann::json::array();
    fields.push_back(field("schema", "string", doc::SNAPSHOT_SCHEMA, "api_contract"));
    fields.push_back(field("publisher_enabled", "boolean", false, "default_off_gate"));
    fields.push_back(field("snapshot_available", "boolean", false, "default_off_gate"));
    for (const NullableField& f : NULLABLE_FIELDS) fields.push_back(field(f.name, f.type, nullptr, f.source));
    return fields;
}

nlohmann::json config_gate() {
    nlohmann::json g;
    g["current_config_read"] = false;
    g["default_enabled"] = false;
    g["enabled_configs_rejected"] = false;
    g["live_snapshot_endpoint"] = doc::LIVE_SNAPSHOT_ENDPOINT;
    g["reason"] =
        "Default-off gate; when enabled, a bounded publisher copies existing mining_sync session events into a "
        "read-only watch snapshot.";
    g["toml_path"] = doc::CONFIG_GATE;
    return g;
}

}  // namespace

nlohmann::json snapshot_schema_document(std::uint64_t now_ms) {
    nlohmann::json d;
    doc::add_common_members(d, now_ms);
    d["config_gate"] = config_gate();
    d["default_snapshot"] = brovand_api_types::MiningPipelineSnapshot::disabled_at(now_ms).to_json_value();
    d["fields"] = field_list();
    d["forbidden"] = doc::texts({
        "REST must not read dispatcher internals.",
        "REST must not subscribe to mining_sync or replay session-only events.",
        "REST must not poll FPGA, ASIC, UART, I2C, PSU, fan, watchdog, or pool control paths.",
        "REST must not fabricate current jobs, nonce flow, queue depth, or drop counters.",
    });
    d["limitations"] = doc::texts({
        "Schema response only; live snapshot state is read from /api/mining/pipeline/snapshot.",
        "The default snapshot is unavailable and default-off.",
        "REST does not subscribe to mining_sync, inspect dispatcher internals, read logs, touch hardware registers, "
        "or mutate filesystem contents.",
        "Live fields remain null until the default-off bounded publisher is enabled and receives session events.",
    });
    d["live_snapshot_endpoint"] = doc::LIVE_SNAPSHOT_ENDPOINT;
    d["publisher_default_enabled"] = false;
    d["schema"] = "brovaos.mining.pipeline.snapshot.schema.v1";
    d["status"] = "default_off";
    d["validation_required"] = doc::texts({
        "Unit/default serialization tests for the unavailable snapshot.",
        "Freshness fixture tests for unavailable, live, and stale classifications.",
        "Production validator checks for default-off booleans and nullable counters.",
        "Any future live /api/mining/pipeline/snapshot route must remain gated by mining.pipeline_snapshot.enabled "
        "and hardware-validation docs.",
        "S9, S19 Pro, and S21 hardware smoke before any live snapshot publisher is promoted.",
    });
    return d;
}

}  // namespace brovand_api::rest
