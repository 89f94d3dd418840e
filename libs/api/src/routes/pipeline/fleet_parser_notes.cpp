#include <brovand_api/routes/pipeline/pipeline.hpp>

#include "documents.hpp"

namespace brovand_api::rest {

namespace doc = pipeline_documents;

namespace {

nlohmann::json authoritative_source(std::string_view field, std::string_view source_path, std::string_view reason) {
    nlohmann::json o;
    o["field"] = field;
    o["reason"] = reason;
    o["source_path"] = source_path;
    return o;
}

nlohmann::json active_blocker_ids_alias() {
    nlohmann::json a;
    a["kind"] = "static_metadata_alias";
    a["live_telemetry"] = false;
    a["mirrors"] = "publisher_promotion_checklist.blockers where active == true";
    a["missing_means"] = "treat promotion_state as blocked";
    a["not_authoritative_for"] = doc::texts({"blocker label", "blocker reason", "blocker severity",
                                             "blocker evidence source", "blocker clear condition"});
    a["ordering"] = "stable_manifest_order";
    a["parser_use"] = "fleet filters and blocked-reason summaries";
    a["readiness_evidence"] = false;
    a["source"] = "static_manifest";
    a["source_path"] = "publisher_promotion_checklist.active_blocker_ids";
    a["telemetry_source"] = "none";
    return a;
}

nlohmann::json classifier_fixtures_alias() {
    nlohmann::json a;
    a["export_default"] = false;
    a["kind"] = "static_metadata_examples";
    a["live_telemetry"] = false;
    a["must_not_display_as_miner_state"] = true;
    a["not_authoritative_for"] = doc::texts({"publisher last update", "snapshot age", "job freshness",
                                             "work freshness", "nonce freshness", "share freshness"});
    a["parser_use"] = "enum/schema/parser validation only";
    a["readiness_evidence"] = false;
    a["source"] = "static_design_fixture";
    a["source_path"] = "freshness_classifier.example_fixtures";
    a["telemetry_source"] = "none";
    return a;
}

}  // namespace

nlohmann::json fleet_parser_notes_document() {
    nlohmann::json sources = nlohmann::json::array();
    sources.push_back(authoritative_source(
        "blocker details", "publisher_promotion_checklist.blockers",
        "Detailed blockers carry labels, reasons, severity, evidence source, and clear conditions."));
    sources.push_back(authoritative_source("active blocker ids", "publisher_promotion_checklist.active_blocker_ids",
                                           "Fleet tools can use the alias for machine grouping only."));
    sources.push_back(authoritative_source("classifier fixture states", "freshness_classifier.example_fixtures",
                                           "Fixtures exercise parser/classifier states without proving live runtime "
                                           "state."));

    nlohmann::json aliases;
    aliases["active_blocker_ids"] = active_blocker_ids_alias();
    aliases["freshness_classifier_example_fixtures"] = classifier_fixtures_alias();

    nlohmann::json d;
    d["authoritative_sources"] = std::move(sources);
    d["content_collected"] = false;
    d["control_actions"] = false;
    // Every blocker of the checklist, active or not: reading the notes clears
    // none of them.
    d["does_not_clear"] = doc::texts({"publisher_not_wired", "live_route_absent", "domain_freshness_unavailable",
                                      "hardware_smoke_s9_not_run", "hardware_smoke_s19pro_not_run",
                                      "hardware_smoke_s21_not_run", "rollback_not_tested"});
    d["does_not_read"] = doc::texts({"AppState runtime channels", "mining_sync", "dispatcher internals",
                                     "hardware registers", "pool sockets", "logs", "filesystem state"});
    d["filesystem_mutation"] = false;
    d["handlers_executed"] = false;
    d["hardware_writes"] = false;
    d["live_promotion_requires"] = doc::texts({
        "mining-pipeline-owned publisher wiring",
        "live /api/mining/pipeline/snapshot route mounted after validation",
        "domain freshness populated only by publisher evidence",
        "S9 hardware smoke",
        "S19 Pro hardware smoke",
        "S21 hardware smoke",
        "rollback disable path tested",
    });
    d["live_telemetry"] = false;
    d["operator_note"] =
        "Fleet parser notes are schema-only metadata. They do not prove the default-off publisher is enabled or fresh "
        "on this unit.";
    d["probe_performed"] = false;
    d["read_only"] = true;
    d["readiness_evidence"] = false;
    d["schema"] = doc::FLEET_PARSER_NOTES_SCHEMA;
    d["static_aliases"] = std::move(aliases);
    d["status"] = "schema_only";
    d["telemetry_source"] = "none";
    return d;
}

}  // namespace brovand_api::rest
