#include <brovand_api/routes/pipeline/pipeline.hpp>

#include "documents.hpp"

#include <array>

namespace brovand_api::rest {

namespace doc = pipeline_documents;

namespace {

constexpr std::string_view DISPATCH_UNPERTURBED = "publisher overhead does not perturb job dispatch";

// Per model, in the order of SMOKE_MODELS: the two checks after the common one.
constexpr std::array<std::array<std::string_view, 2>, 3> MODEL_CHECKS{{
    {"clean-job flush counters remain truthful", "stale snapshot transitions fail closed"},
    {"nonce/drop counters match mining-loop evidence", "thermal/fan/watchdog behavior unchanged"},
    {"snapshot freshness stays within configured stale window", "pool failover and watchdog behavior unchanged"},
}};

nlohmann::json cadence() {
    nlohmann::json c;
    c["max_hz"] = 1;
    c["min_interval_ms"] = 1000;
    c["publish_per_nonce"] = false;
    c["reason"] =
        "Publisher must summarize bounded state at low frequency; nonce bursts must update counters in the mining "
        "loop, not trigger REST publications.";
    c["required"] = true;
    return c;
}

}  // namespace

nlohmann::json publisher_design_document() {
    nlohmann::json smoke = nlohmann::json::array();
    for (std::size_t i = 0; i < doc::SMOKE_MODELS.size(); ++i) {
        nlohmann::json entry;
        entry["checks"] = doc::texts({DISPATCH_UNPERTURBED, MODEL_CHECKS[i][0], MODEL_CHECKS[i][1]});
        entry["model"] = doc::SMOKE_MODELS[i];
        entry["required"] = true;
        entry["status"] = "not_run";
        smoke.push_back(std::move(entry));
    }

    nlohmann::json d;
    d["bounded_publish_cadence"] = cadence();
    d["config_gate"] = doc::CONFIG_GATE;
    d["enabled_configs_rejected"] = false;
    d["forbidden"] = doc::texts({"REST handlers subscribing to mining_sync", "dispatcher internals read by REST",
                                 "per-nonce watch publications", "hardware register polling from REST",
                                 "pool socket reads from REST", "filesystem mutation"});
    d["hardware_smoke_required"] = std::move(smoke);
    d["implemented"] = true;
    d["live_route_mounted"] = true;
    d["owner"] = doc::PUBLISHER_OWNER;
    d["promotion_blockers"] = doc::texts({"No S9/S19 Pro/S21 hardware smoke has promoted live snapshot reads.",
                                          "The publisher remains disabled by default.",
                                          "Rollback disable path is not target-smoked yet."});
    d["promotion_requires"] = doc::texts({
        "mining-pipeline-owned nonblocking publisher",
        "bounded cadence at or below max_hz",
        "no per-nonce publication",
        "no REST reconstruction from mining_sync",
        "no hardware or pool socket reads from REST",
        "model-gated S9/S19 Pro/S21 hardware smoke",
        "rollback plan that disables the publisher and leaves mining unaffected",
    });
    d["publisher_enabled"] = false;
    d["rest_consumer"] = doc::REST_CONSUMER;
    d["runtime_source"] = "existing mining_sync broadcast stream";
    d["schema"] = "brovaos.mining.pipeline.publisher.design.v1";
    d["status"] = doc::IMPLEMENTED_DEFAULT_OFF;
    d["transport"] = doc::WATCH_TRANSPORT;
    return d;
}

}  // namespace brovand_api::rest
