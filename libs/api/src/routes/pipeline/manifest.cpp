#include <brovand_api/routes/pipeline/pipeline.hpp>

#include "documents.hpp"

#include <array>

namespace brovand_api::rest {

namespace doc = pipeline_documents;

namespace {

struct Surface {
    std::string_view id;
    std::string_view label;
    bool available;
    bool persistent;
    bool rest_queryable;
    std::string_view source;
    std::vector<std::string_view> fields;
    std::vector<std::string_view> limitations;
};

nlohmann::json existing_surfaces() {
    const std::array<Surface, 5> surfaces{{
        {"websocket_mining_sync", "mining_sync WebSocket events", true, false, false,
         "broadcast_channel_session_events",
         {"job_received", "clean_job", "dispatch_burst", "nonce_burst", "share_accepted", "share_rejected",
          "lucky_share"},
         {"Session-only event stream.", "Slow consumers may miss broadcast events.",
          "REST handlers must not subscribe to this stream to reconstruct counters."}},
        {"mining_work_posture", "/api/mining/work/posture", true, true, true, "state_rx_recent_share_history",
         {"pool_status", "protocol", "donation_window", "sv2_session", "recent_share_job_ids",
          "aggregate_share_counts"},
         {"Current mining.notify age is unavailable.", "Current job identity is not persisted.",
          "Dispatcher queue depth and work ring occupancy are unavailable."}},
        {"share_history", "/api/history/shares", true, true, true, "recent_share_history",
         {"timestamp_ms", "result", "job_id", "difficulty", "worker_name", "nonce", "ntime", "version_bits"},
         {"Bounded recent history only.", "Rows exist only when real share events were recorded."}},
        {"pool_status", "/api/pools and MinerState.pool", true, false, true, "miner_state_pool",
         {"url", "status", "protocol", "encrypted", "difficulty", "last_accepted_share_age"},
         {"last_accepted_share_age is not mining.notify age.", "No no-notify watchdog counter is exposed yet."}},
        {"dispatcher_internal_counters", "dispatcher-local runtime counters", false, false, false, "not_published",
         {"stale_nonces", "stale_overwrite_nonces", "stale_empty_slot_nonces", "unsupported_version_drops",
          "clean_job_flushes", "total_work_dispatched"},
         {"Internal counters are not read by this endpoint.",
          "A future publisher must copy them into a bounded nonblocking snapshot owned by the mining pipeline."}},
    }};
    nlohmann::json array = nlohmann::json::array();
    for (const Surface& s : surfaces) {
        nlohmann::json o;
        o["available"] = s.available;
        o["fields"] = doc::texts(s.fields);
        o["id"] = s.id;
        o["label"] = s.label;
        o["limitations"] = doc::texts(s.limitations);
        o["persistent"] = s.persistent;
        o["rest_queryable"] = s.rest_queryable;
        o["source"] = s.source;
        array.push_back(std::move(o));
    }
    return array;
}

struct Candidate {
    std::string_view id;
    std::string_view label;
    std::string_view source_hint;
    bool hardware_required;
    std::string_view regression_risk;
    std::string_view validation;
    std::string_view reason;
};

constexpr std::array<Candidate, 9> CANDIDATES{{
    {"last_notify_timestamp_ms", "Last mining.notify timestamp", "stratum_status_handler", false, "low",
     "unit plus pool-session hardware smoke", "No persisted notify timestamp exists in REST state."},
    {"current_job_id", "Current pool job ID", "job_builder_snapshot", false, "medium",
     "SV1/SV2 pool-session hardware smoke",
     "Recent share rows can show observed job IDs, but they are not current-job proof."},
    {"clean_jobs_total", "Clean-job flush count", "dispatcher_snapshot", false, "medium",
     "pool reconnect and clean-job hardware smoke", "Clean-job flushes are not published through REST state."},
    {"dispatch_bursts_total", "Dispatch burst count", "dispatcher_snapshot", false, "medium",
     "hashboard smoke with no hashrate regression", "WebSocket dispatch bursts are event-only and not durable."},
    {"nonce_bursts_total", "Nonce burst count", "dispatcher_snapshot", true, "medium",
     "S9/S19 Pro/S21 nonce-flow hardware smoke",
     "Nonce flow must be published by the mining loop without adding REST-side hardware reads."},
    {"stale_nonce_drops_total", "Stale nonce drop count", "dispatcher_snapshot", true, "medium",
     "clean-job and stale-work hardware smoke",
     "Drop buckets are dispatcher-local and must not be inferred from rejected share counts."},
    {"unsupported_version_drops_total", "Unsupported version drop count", "dispatcher_snapshot", true, "medium",
     "version-bits compatibility hardware smoke", "Version filtering counters are not published to REST state."},
    {"local_validation_drops_total", "Local share validation drop count", "dispatcher_snapshot", true, "medium",
     "share validation hardware smoke", "Local validation buckets are not published to REST state."},
    {"publisher_last_update_ms", "Snapshot publisher timestamp", "mining_pipeline_watch_snapshot", false, "low",
     "unit plus stale snapshot API test", "The watch snapshot does not exist yet."},
}};

nlohmann::json candidate_snapshot_fields() {
    nlohmann::json array = nlohmann::json::array();
    for (const Candidate& c : CANDIDATES) {
        nlohmann::json o;
        o["hardware_required"] = c.hardware_required;
        o["id"] = c.id;
        o["label"] = c.label;
        o["publisher_required"] = true;
        o["reason"] = c.reason;
        o["regression_risk"] = c.regression_risk;
        o["source_hint"] = c.source_hint;
        o["status"] = "unavailable";
        o["validation"] = c.validation;
        array.push_back(std::move(o));
    }
    return array;
}

nlohmann::json publisher_gate(bool receiver_configured) {
    nlohmann::json g;
    g["app_state_field"] = "mining_pipeline_snapshot_rx";
    g["config_default_enabled"] = false;
    g["config_toml_path"] = doc::CONFIG_GATE;
    g["enabled_configs_rejected"] = false;
    g["live_snapshot_endpoint"] = doc::LIVE_SNAPSHOT_ENDPOINT;
    g["promotion_requires"] =
        doc::texts({"default-off nonblocking publisher", "bounded publish cadence that is not per nonce",
                    "S9/S19 Pro/S21 hardware smoke", "freshness and stale-state validation"});
    g["publisher_default_enabled"] = false;
    g["receiver_configured"] = receiver_configured;
    g["receiver_default"] = "None";
    return g;
}

nlohmann::json live_publisher(bool receiver_configured) {
    nlohmann::json l;
    l["available"] = receiver_configured;
    l["enabled"] = receiver_configured;
    l["reason"] = receiver_configured
                      ? "A bounded watch receiver is configured. Current snapshot availability is reported by "
                        "/api/mining/pipeline/snapshot."
                      : "No mining pipeline snapshot receiver is installed because mining.pipeline_snapshot.enabled "
                        "is false.";
    l["snapshot_available"] = false;
    l["source"] = receiver_configured ? "receiver_present" : "disabled_by_config";
    return l;
}

nlohmann::json publisher_contract() {
    nlohmann::json c;
    c["control_scope"] = "observability_only";
    c["forbidden"] = doc::texts({
        "REST must not subscribe to mining_sync to rebuild durable counters.",
        "REST must not poll FPGA, ASIC, UART, I2C, PSU, fan, watchdog, or pool control paths.",
        "REST must not lock dispatcher internals or change mining timing.",
        "REST must not infer current jobs, nonce flow, or drop buckets from hashrate.",
    });
    c["owner"] = "mining_pipeline";
    c["rest_consumer"] = "read_latest_only";
    c["transport"] = "watch_channel";
    c["update_budget"] = "nonblocking_drop_ok";
    return c;
}

nlohmann::json validation_plan() {
    nlohmann::json v;
    v["automated"] = doc::texts({
        "clang-format --dry-run --Werror $(git ls-files '*.cpp' '*.hpp')",
        "brovand-api compile check where the host toolchain supports target dependencies",
        "dashboard npm build",
        "production-readiness validator route, TS contract, UI, and mutation-free checks",
    });
    v["hardware_required"] = doc::texts({
        "S9 mining smoke after publisher is added",
        "S19 Pro mining smoke after publisher is added",
        "S21 mining smoke after publisher is added",
        "pool reconnect and clean-job smoke before any live readiness claim",
    });
    return v;
}

}  // namespace

nlohmann::json pipeline_manifest_document(std::uint64_t now_ms, bool receiver_configured) {
    nlohmann::json d;
    doc::add_common_members(d, now_ms);
    d["candidate_snapshot_fields"] = candidate_snapshot_fields();
    d["existing_surfaces"] = existing_surfaces();
    d["limitations"] = doc::texts({
        "Manifest-only response: current default-off publisher state is reported by /api/mining/pipeline/snapshot.",
        "No logs, pool sockets, dispatcher internals, hardware registers, or filesystem contents are collected.",
        "The endpoint declares where real pipeline evidence can come from and leaves unavailable fields unavailable "
        "unless a watch receiver is configured.",
        "Hardware promotion still requires S9, S19 Pro, and S21 smoke evidence.",
    });
    d["live_publisher"] = live_publisher(receiver_configured);
    d["publisher_contract"] = publisher_contract();
    d["publisher_gate"] = publisher_gate(receiver_configured);
    d["publisher_live"] = receiver_configured;
    d["related_endpoints"] = doc::texts(
        {"/api/mining/work/posture", "/api/history/shares", "/api/pools", "/api/stats", "/api/system/health"});
    d["schema"] = "brovaos.mining.pipeline.manifest.v1";
    d["snapshot_available"] = false;
    d["snapshot_contract"] = brovand_api_types::MiningPipelineSnapshot::disabled_at(now_ms).to_json_value();
    d["source"] = "firmware_source_manifest_only";
    d["status"] = receiver_configured ? "publisher_enabled" : "publisher_disabled";
    d["telemetry_source"] = "declared_manifest_existing_surfaces";
    d["validation_plan"] = validation_plan();
    return d;
}

}  // namespace brovand_api::rest
