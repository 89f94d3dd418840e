#include <brovand_api/routes/pipeline/pipeline.hpp>

#include "documents.hpp"

#include <array>

namespace brovand_api::rest {

namespace doc = pipeline_documents;
using brovand_api_types::PipelineSnapshotStatus;

namespace {

constexpr std::uint64_t FIXTURE_GENERATED_AT_MS = 10000;

struct Fixture {
    std::string_view id;
    std::string_view label;
    std::optional<std::uint64_t> domain_last_update_ms;
    std::uint64_t stale_after_ms;
    std::string_view reason;
};

constexpr std::array<Fixture, 5> FIXTURES{{
    {"unavailable", "Unavailable timestamp source", std::nullopt, 5000,
     "Null domain timestamp fails closed until a mining-owned publisher provides evidence."},
    {"live", "Fresh publisher timestamp", 9500, 5000,
     "Example timestamp is inside the stale window; it is not evidence that the runtime publisher is wired."},
    {"stale", "Expired publisher timestamp", 4999, 5000,
     "Example timestamp is older than the stale window; it is a parser fixture only."},
    {"future_clock_skew", "Future timestamp beyond skew allowance", 11001, 5000,
     "Future timestamp exceeds the allowed clock skew and maps to public unavailable."},
    {"invalid", "Invalid stale window", 10000, 0,
     "Zero stale window cannot safely classify freshness and maps to public unavailable."},
}};

constexpr std::array<FreshnessClass, 5> OUTPUTS{FreshnessClass::Unavailable, FreshnessClass::Live,
                                                FreshnessClass::Stale, FreshnessClass::FutureClockSkew,
                                                FreshnessClass::Invalid};

nlohmann::json fixture_object(const Fixture& f) {
    const FreshnessClass verdict =
        classify_freshness(f.domain_last_update_ms, FIXTURE_GENERATED_AT_MS, f.stale_after_ms, doc::MAX_FUTURE_SKEW_MS);
    const PipelineSnapshotStatus status = snapshot_status_of(verdict);
    nlohmann::json inputs;
    inputs["domain_last_update_ms"] =
        f.domain_last_update_ms ? nlohmann::json(*f.domain_last_update_ms) : nlohmann::json();
    inputs["generated_at_ms"] = FIXTURE_GENERATED_AT_MS;
    inputs["max_future_skew_ms"] = doc::MAX_FUTURE_SKEW_MS;
    inputs["stale_after_ms"] = f.stale_after_ms;

    nlohmann::json o;
    o["content_collected"] = false;
    o["design_only"] = true;
    o["dispatcher_reads"] = false;
    o["expected_classifier_status"] = to_string(verdict);
    o["expected_snapshot_status"] = brovand_api_types::to_string(status);
    o["handlers_executed"] = false;
    o["hardware_reads"] = false;
    o["id"] = f.id;
    o["inputs"] = std::move(inputs);
    o["label"] = f.label;
    o["live_route_mounted"] = false;
    o["non_telemetry"] = true;
    o["pool_socket_reads"] = false;
    o["probe_performed"] = false;
    o["reason"] = f.reason;
    o["runtime_wired"] = false;
    o["snapshot_available"] = status == PipelineSnapshotStatus::Live;
    o["telemetry_source"] = "none";
    return o;
}

}  // namespace

std::string_view to_string(FreshnessClass c) {
    switch (c) {
        case FreshnessClass::Unavailable: return "unavailable";
        case FreshnessClass::Live: return "live";
        case FreshnessClass::Stale: return "stale";
        case FreshnessClass::FutureClockSkew: return "future_clock_skew";
        case FreshnessClass::Invalid: return "invalid";
    }
    return "invalid";
}

PipelineSnapshotStatus snapshot_status_of(FreshnessClass c) {
    switch (c) {
        case FreshnessClass::Live: return PipelineSnapshotStatus::Live;
        case FreshnessClass::Stale: return PipelineSnapshotStatus::Stale;
        case FreshnessClass::Unavailable:
        case FreshnessClass::FutureClockSkew:
        case FreshnessClass::Invalid: return PipelineSnapshotStatus::Unavailable;
    }
    return PipelineSnapshotStatus::Unavailable;
}

FreshnessClass classify_freshness(std::optional<std::uint64_t> domain_last_update_ms, std::uint64_t generated_at_ms,
                                  std::uint64_t stale_after_ms, std::uint64_t max_future_skew_ms) {
    if (stale_after_ms == 0) return FreshnessClass::Invalid;
    if (!domain_last_update_ms) return FreshnessClass::Unavailable;
    const std::uint64_t t = *domain_last_update_ms;
    if (t <= generated_at_ms) {
        return generated_at_ms - t <= stale_after_ms ? FreshnessClass::Live : FreshnessClass::Stale;
    }
    if (t - generated_at_ms > max_future_skew_ms) return FreshnessClass::FutureClockSkew;
    return FreshnessClass::Invalid;
}

nlohmann::json freshness_classifier_document() {
    nlohmann::json fixtures = nlohmann::json::array();
    for (const Fixture& f : FIXTURES) fixtures.push_back(fixture_object(f));
    nlohmann::json outputs = nlohmann::json::array();
    nlohmann::json mapping;
    for (FreshnessClass c : OUTPUTS) {
        outputs.push_back(to_string(c));
        mapping[std::string(to_string(c))] = brovand_api_types::to_string(snapshot_status_of(c));
    }

    nlohmann::json d;
    d["content_collected"] = false;
    d["control_actions"] = false;
    d["default_stale_after_ms"] = doc::DEFAULT_STALE_AFTER_MS;
    d["does_not_populate"] = doc::texts(doc::NOT_POPULATED_FIELDS);
    d["does_not_read"] = doc::texts({"AppState", "mining_sync", "dispatcher internals", "hardware registers",
                                     "pool sockets", "logs", "filesystem state"});
    d["example_fixture_count"] = fixtures.size();
    d["example_fixtures"] = std::move(fixtures);
    d["example_fixtures_are_design_only"] = true;
    d["example_fixtures_live_telemetry"] = false;
    d["example_fixtures_schema"] = "brovaos.mining.pipeline.freshness.classifier.fixture.v1";
    d["fail_closed_when"] = doc::texts({
        "domain_last_update_ms is null",
        "stale_after_ms is zero",
        "domain_last_update_ms is greater than generated_at_ms",
        "domain_last_update_ms minus generated_at_ms is greater than max_future_skew_ms",
        "age would be negative",
    });
    d["filesystem_mutation"] = false;
    d["handlers_executed"] = false;
    d["hardware_writes"] = false;
    d["implemented"] = true;
    d["inputs"] = doc::texts({"domain_last_update_ms:number|null", "generated_at_ms:number", "stale_after_ms:number",
                              "max_future_skew_ms:number"});
    d["live_route_mounted"] = false;
    d["max_future_skew_ms"] = doc::MAX_FUTURE_SKEW_MS;
    d["outputs"] = std::move(outputs);
    d["probe_performed"] = false;
    d["promotion_note"] = "Pure classifier only; live publisher promotion still requires S9/S19 Pro/S21 hardware smoke.";
    d["publisher_enabled"] = false;
    d["read_only"] = true;
    d["runtime_wired"] = false;
    d["schema"] = doc::FRESHNESS_CLASSIFIER_SCHEMA;
    d["snapshot_available"] = false;
    d["snapshot_status_mapping"] = std::move(mapping);
    d["status"] = "design_only";
    d["telemetry_source"] = "classifier_contract_only";
    return d;
}

}  // namespace brovand_api::rest
