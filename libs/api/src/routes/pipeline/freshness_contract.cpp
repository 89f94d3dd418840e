#include <brovand_api/routes/pipeline/pipeline.hpp>

#include "documents.hpp"

namespace brovand_api::rest {

namespace doc = pipeline_documents;

nlohmann::json freshness_contract_document() {
    nlohmann::json d;
    d["default_stale_after_ms"] = doc::DEFAULT_STALE_AFTER_MS;
    d["does_not_populate"] = doc::texts(doc::NOT_POPULATED_FIELDS);
    d["snapshot_available_only_when"] = "status == live";
    d["status_live_when"] = doc::texts({
        "publisher_enabled is true",
        "publisher_last_update_ms is present",
        "generated_at_ms minus publisher_last_update_ms is less than or equal to default_stale_after_ms",
    });
    d["status_stale_when"] = doc::texts({
        "publisher_enabled is true",
        "publisher_last_update_ms is present",
        "generated_at_ms minus publisher_last_update_ms is greater than default_stale_after_ms",
    });
    d["status_unavailable_when"] = doc::texts({
        "publisher_enabled is false",
        "publisher_last_update_ms is null",
        "publisher_last_update_ms is greater than generated_at_ms",
    });
    return d;
}

}  // namespace brovand_api::rest
