#include <brovand_api/routes/pipeline/pipeline.hpp>

#include "documents.hpp"

namespace brovand_api::rest {

namespace doc = pipeline_documents;

nlohmann::json freshness_block(std::string_view null_reason, const std::vector<std::string_view>& future_fields) {
    nlohmann::json b;
    b["age_ms"] = nullptr;
    b["control_authority"] = false;
    b["future_fields"] = doc::texts(future_fields);
    b["last_update_ms"] = nullptr;
    b["null_reason"] = null_reason;
    b["source"] = nullptr;
    b["stale_after_ms"] = nullptr;
    b["status"] = "unavailable";
    return b;
}

nlohmann::json snapshot_design_document() {
    nlohmann::json blocks;
    blocks["job_freshness"] = freshness_block("no mining-pipeline-owned job publisher is wired",
                                              {"current_job_id", "last_notify_timestamp_ms", "clean_jobs_total"});
    blocks["nonce_freshness"] =
        freshness_block("nonce-flow counters are not published",
                        {"nonce_bursts_total", "stale_nonce_drops_total", "unsupported_version_drops_total"});
    blocks["share_freshness"] = freshness_block(
        "share freshness is null until a share accepted/rejected/lucky event is published",
        {"last_share_timestamp_ms", "shares_accepted_total", "shares_rejected_total", "lucky_shares_total",
         "last_share_achieved_difficulty", "last_share_target_difficulty", "local_validation_drops_total"});
    blocks["work_freshness"] =
        freshness_block("dispatcher queue and work-ring state are not published",
                        {"dispatch_queue_depth", "work_ring_occupancy", "dispatch_bursts_total"});

    nlohmann::json smoke = nlohmann::json::array();
    for (std::string_view model : doc::SMOKE_MODELS) {
        smoke.push_back({{"model", model}, {"required", true}, {"status", "not_run"}});
    }

    nlohmann::json d;
    d["blocks"] = std::move(blocks);
    d["config_gate"] = doc::CONFIG_GATE;
    d["content_collected"] = false;
    d["control_actions"] = false;
    d["domain_freshness_status"] = "available_when_enabled_and_events_received";
    d["enabled_configs_rejected"] = false;
    d["filesystem_mutation"] = false;
    d["forbidden"] = doc::texts({"REST handlers subscribing to mining_sync", "dispatcher internals read by REST",
                                 "per-nonce watch publications", "hardware register polling from REST",
                                 "pool socket reads from REST", "tuning or DPS control authority",
                                 "filesystem mutation"});
    d["handlers_executed"] = false;
    d["hardware_smoke_required"] = std::move(smoke);
    d["hardware_writes"] = false;
    d["implemented"] = true;
    d["limitations"] = doc::texts({
        "Design-only contract; no live publisher is active.",
        "Domain freshness blocks are unavailable and null until a mining-pipeline-owned publisher exists.",
        "REST must not reconstruct freshness from mining_sync, dispatcher internals, hardware reads, logs, or pool "
        "sockets.",
    });
    d["live_route_mounted"] = true;
    d["probe_performed"] = false;
    d["promotion_requires"] = doc::texts({
        "mining-pipeline-owned nonblocking publisher",
        "bounded cadence at or below one hertz",
        "job/work/nonce/share domain freshness copied by the mining loop",
        "all domain freshness null fields replaced only by publisher evidence",
        "no per-nonce publication",
        "no REST reconstruction from mining_sync",
        "no hardware or pool socket reads from REST",
        "S9/S19 Pro/S21 hardware smoke before live route promotion",
    });
    d["publisher_enabled"] = false;
    d["publisher_required"] = true;
    d["read_only"] = true;
    d["schema"] = doc::SNAPSHOT_DESIGN_SCHEMA;
    d["snapshot_available"] = false;
    d["source"] = doc::PUBLISHER_CONTRACT_SOURCE;
    d["status"] = doc::IMPLEMENTED_DEFAULT_OFF;
    d["target_snapshot_schema"] = doc::SNAPSHOT_SCHEMA;
    return d;
}

}  // namespace brovand_api::rest
