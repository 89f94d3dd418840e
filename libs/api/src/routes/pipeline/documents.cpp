#include <brovand_api/routes/pipeline/pipeline.hpp>

#include "documents.hpp"

namespace brovand_api::rest::pipeline_documents {

void add_common_members(nlohmann::json& d, std::uint64_t now_ms) {
    d["content_collected"] = false;
    d["control_actions"] = false;
    d["fetched_at_ms"] = now_ms;
    d["filesystem_mutation"] = false;
    d["fleet_parser_notes"] = fleet_parser_notes_document();
    d["fleet_parser_notes_schema"] = FLEET_PARSER_NOTES_SCHEMA;
    d["freshness_classifier"] = freshness_classifier_document();
    d["freshness_classifier_schema"] = FRESHNESS_CLASSIFIER_SCHEMA;
    d["freshness_contract"] = freshness_contract_document();
    d["generated_at_s"] = now_ms / 1000;
    d["handlers_executed"] = false;
    d["hardware_writes"] = false;
    d["probe_performed"] = false;
    d["promotion_checklist_schema"] = PROMOTION_CHECKLIST_SCHEMA;
    d["publisher_design"] = publisher_design_document();
    d["publisher_promotion_checklist"] = promotion_checklist_document();
    d["read_only"] = true;
    d["snapshot_design"] = snapshot_design_document();
    d["snapshot_design_schema"] = SNAPSHOT_DESIGN_SCHEMA;
    d["snapshot_schema"] = SNAPSHOT_SCHEMA;
}

}  // namespace brovand_api::rest::pipeline_documents
