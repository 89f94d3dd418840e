#include <brovand_api/routes/pipeline/pipeline.hpp>

#include "documents.hpp"

#include <algorithm>
#include <array>

namespace brovand_api::rest {

namespace doc = pipeline_documents;

namespace {

struct Requirement {
    std::string_view id;
    std::string_view label;
    std::string_view status;
    std::string_view current_state;
    std::string_view evidence_source;
    std::string_view reason;
};

constexpr std::array<Requirement, 8> REQUIREMENTS{{
    {"design_v2_fields", "Snapshot design v2 fields", "pass", "implemented_default_off", "snapshot_design.blocks",
     "job/work/nonce/share fields are declared and populated only by the bounded publisher when enabled."},
    {"publisher_source_owner", "Publisher source owner", "pass", "wired_default_off",
     "daemon_mining_pipeline_snapshot_task",
     "a nonblocking daemon task owns the watch publisher when mining.pipeline_snapshot.enabled is true."},
    {"bounded_cadence", "Bounded publish cadence", "pass", "bounded_event_copy",
     "publisher_design.bounded_publish_cadence",
     "publisher sends latest-value snapshots from session events and does not publish hardware reads or control "
     "actions."},
    {"forbidden_rest_reconstruction", "Forbidden REST reconstruction", "pass", "guarded_by_contract",
     "publisher_design.forbidden",
     "REST clones an AppState watch receiver and does not subscribe to mining_sync, dispatcher internals, hardware "
     "reads, logs, or pool sockets."},
    {"hardware_smoke_s9", "Antminer S9 hardware smoke", "not_run", "hardware_required", "hardware_smoke_required",
     "S9 smoke must prove publisher overhead does not perturb mining."},
    {"hardware_smoke_s19pro", "Antminer S19 Pro hardware smoke", "not_run", "hardware_required",
     "hardware_smoke_required",
     "S19 Pro smoke must prove nonce/drop counters match mining-loop evidence and fan/thermal/watchdog behavior is "
     "unchanged."},
    {"hardware_smoke_s21", "Antminer S21 hardware smoke", "not_run", "hardware_required", "hardware_smoke_required",
     "S21 smoke must prove freshness cadence, pool failover, and watchdog behavior are unchanged."},
    {"rollback_disable_path", "Rollback disable path", "blocked", "documented_only", "config_gate",
     "promotion requires a tested path that disables the publisher and leaves mining unaffected."},
}};

struct Blocker {
    std::string_view id;
    std::string_view label;
    bool active;
    std::string_view severity;
    std::string_view evidence_source;
    std::string_view reason;
    std::string_view clears_when;
};

constexpr std::array<Blocker, 7> BLOCKERS{{
    {"publisher_not_wired", "Publisher not wired", false, "cleared", "AppState.mining_pipeline_snapshot_rx",
     "publisher receiver is installed when mining.pipeline_snapshot.enabled is true",
     "cleared by default-off bounded publisher wiring"},
    {"live_route_absent", "Live route absent", false, "cleared", "rest_router",
     "the read-only /api/mining/pipeline/snapshot route is mounted", "cleared by read-only route mount"},
    {"domain_freshness_unavailable", "Domain freshness unavailable", false, "cleared", "snapshot_design.blocks",
     "job/work/nonce/share fields are populated only by publisher-owned event evidence when enabled",
     "cleared by bounded publisher field mapping"},
    {"hardware_smoke_s9_not_run", "Antminer S9 smoke not run", true, "hardware_required", "hardware_smoke_required",
     "S9 smoke has not proven publisher overhead is mining-safe",
     "S9 hardware smoke records no dispatch, fan, thermal, watchdog, or pool regression"},
    {"hardware_smoke_s19pro_not_run", "Antminer S19 Pro smoke not run", true, "hardware_required",
     "hardware_smoke_required", "S19 Pro smoke has not proven nonce/drop counters and safety loops are unchanged",
     "S19 Pro hardware smoke records matching mining-loop evidence and no safety regression"},
    {"hardware_smoke_s21_not_run", "Antminer S21 smoke not run", true, "hardware_required", "hardware_smoke_required",
     "S21 smoke has not proven freshness cadence, pool failover, and watchdog behavior are unchanged",
     "S21 hardware smoke records stable cadence, failover, watchdog, fan, and thermal behavior"},
    {"rollback_not_tested", "Rollback not tested", true, "promotion_blocking", "config_gate",
     "rollback disable path is documented but not hardware-tested",
     "disabling mining.pipeline_snapshot.enabled is tested to leave mining unaffected"},
}};

}  // namespace

nlohmann::json promotion_checklist_document() {
    nlohmann::json requirements = nlohmann::json::array();
    for (const Requirement& r : REQUIREMENTS) {
        nlohmann::json o;
        o["current_state"] = r.current_state;
        o["evidence_source"] = r.evidence_source;
        o["id"] = r.id;
        o["label"] = r.label;
        o["reason"] = r.reason;
        o["required"] = true;
        o["status"] = r.status;
        requirements.push_back(std::move(o));
    }
    // The counts and the active list are derived from the blocker table so
    // they cannot drift from it.
    nlohmann::json blockers = nlohmann::json::array();
    nlohmann::json active_ids = nlohmann::json::array();
    for (const Blocker& b : BLOCKERS) {
        nlohmann::json o;
        o["active"] = b.active;
        o["clears_when"] = b.clears_when;
        o["evidence_source"] = b.evidence_source;
        o["id"] = b.id;
        o["label"] = b.label;
        o["reason"] = b.reason;
        o["severity"] = b.severity;
        blockers.push_back(std::move(o));
        if (b.active) active_ids.push_back(b.id);
    }
    const bool all_active = std::all_of(BLOCKERS.begin(), BLOCKERS.end(), [](const Blocker& b) { return b.active; });

    nlohmann::json d;
    d["active_blocker_count"] = active_ids.size();
    d["active_blocker_ids"] = std::move(active_ids);
    d["all_blockers_active"] = all_active;
    d["blocker_count"] = BLOCKERS.size();
    d["blockers"] = std::move(blockers);
    d["blockers_schema"] = "brovaos.mining.pipeline.publisher.promotion.blocker.v1";
    d["config_gate"] = doc::CONFIG_GATE;
    d["content_collected"] = false;
    d["control_actions"] = false;
    d["dispatcher_reads"] = false;
    d["enabled_configs_rejected"] = false;
    d["filesystem_mutation"] = false;
    d["forbidden"] = doc::texts({
        "enabling mining.pipeline_snapshot.enabled by default",
        "reading dispatcher internals from REST",
        "subscribing REST handlers to mining_sync",
        "publishing per nonce",
        "reading hardware registers from REST",
        "reading pool sockets from REST",
        "mutating filesystem or runtime control state",
    });
    d["handlers_executed"] = false;
    d["hardware_reads"] = false;
    d["hardware_writes"] = false;
    d["implemented"] = true;
    d["live_route_mounted"] = true;
    d["pool_socket_reads"] = false;
    d["probe_performed"] = false;
    d["promotion_allowed_only_when"] = doc::texts({
        "all required checklist items are pass",
        "publisher remains mining-pipeline-owned and nonblocking",
        "bounded cadence stays at or below one hertz",
        "S9/S19 Pro/S21 hardware smoke is recorded",
        "rollback disable path is recorded",
    });
    d["promotion_state"] = "blocked";
    d["publisher_enabled"] = false;
    d["read_only"] = true;
    d["required_publisher_owner"] = doc::PUBLISHER_OWNER;
    d["required_rest_consumer"] = doc::REST_CONSUMER;
    d["required_rollback_path"] =
        "disable mining.pipeline_snapshot.enabled and leave /api/mining/pipeline/snapshot returning unavailable";
    d["required_transport"] = doc::WATCH_TRANSPORT;
    d["requirements"] = std::move(requirements);
    d["route_required"] = true;
    d["schema"] = doc::PROMOTION_CHECKLIST_SCHEMA;
    d["snapshot_available"] = false;
    d["source"] = doc::PUBLISHER_CONTRACT_SOURCE;
    d["status"] = doc::IMPLEMENTED_DEFAULT_OFF;
    d["target_snapshot_design_schema"] = doc::SNAPSHOT_DESIGN_SCHEMA;
    d["target_snapshot_schema"] = doc::SNAPSHOT_SCHEMA;
    return d;
}

}  // namespace brovand_api::rest
