#pragma once
// The mining-pipeline routes: the latest snapshot the bounded publisher keeps,
// its schema and the manifest, and the fixed design documents both of the
// latter embed. The handlers read only the clock, the operating mode and the
// snapshot receiver of the state; they never touch the mining side.
//
// Every document builder returns a new generic JSON object: its keys are
// written in ascending byte order, whatever order they were set in.

#include <brovand_api/http/types.hpp>
#include <brovand_api_types/mining_pipeline.hpp>
#include <brovand_common/sync/watch.hpp>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace brovand_api {
struct AppState;
}

namespace brovand_api::rest {

using MiningPipelineSnapshotReceiver = brovand_common::sync::watch::Receiver<brovand_api_types::MiningPipelineSnapshot>;

// The snapshot as of `now_ms`: the disabled default stamped with now when no
// receiver is installed, else a copy of the latest published value (taken
// without marking it seen) with its freshness recomputed against
// max(stale_after_ms, 1). Never fails.
[[nodiscard]] brovand_api_types::MiningPipelineSnapshot read_pipeline_snapshot(
    const std::optional<MiningPipelineSnapshotReceiver>& receiver, std::uint64_t now_ms, std::uint64_t stale_after_ms);

// The five verdicts of the design-only freshness classifier.
enum class FreshnessClass : std::uint8_t { Unavailable, Live, Stale, FutureClockSkew, Invalid };
// "unavailable", "live", "stale", "future_clock_skew", "invalid".
[[nodiscard]] std::string_view to_string(FreshnessClass c);
// The snapshot status a verdict maps to: live and stale as they are,
// anything else unavailable.
[[nodiscard]] brovand_api_types::PipelineSnapshotStatus snapshot_status_of(FreshnessClass c);

// A zero window is invalid, a missing timestamp unavailable, a past one live
// or stale by its age, a future one beyond the skew allowance
// future_clock_skew and within it invalid.
[[nodiscard]] FreshnessClass classify_freshness(std::optional<std::uint64_t> domain_last_update_ms,
                                                std::uint64_t generated_at_ms, std::uint64_t stale_after_ms,
                                                std::uint64_t max_future_skew_ms);

// The fixed documents.
[[nodiscard]] nlohmann::json freshness_contract_document();
[[nodiscard]] nlohmann::json freshness_classifier_document();
[[nodiscard]] nlohmann::json publisher_design_document();
[[nodiscard]] nlohmann::json snapshot_design_document();
// One empty per-domain freshness block of the snapshot design.
[[nodiscard]] nlohmann::json freshness_block(std::string_view null_reason, const std::vector<std::string_view>& future_fields);
[[nodiscard]] nlohmann::json promotion_checklist_document();
[[nodiscard]] nlohmann::json fleet_parser_notes_document();

// The schema answer for a request at `now_ms`.
[[nodiscard]] nlohmann::json snapshot_schema_document(std::uint64_t now_ms);
// The manifest for a request at `now_ms`; `receiver_configured` says whether
// the state holds a snapshot receiver.
[[nodiscard]] nlohmann::json pipeline_manifest_document(std::uint64_t now_ms, bool receiver_configured);

// GET /api/mining/pipeline/snapshot, /snapshot/schema and /manifest.
[[nodiscard]] brovand_common::runtime::Task<http::Response> get_mining_pipeline_snapshot(
    http::Request request, std::shared_ptr<AppState> state);
[[nodiscard]] brovand_common::runtime::Task<http::Response> get_mining_pipeline_snapshot_schema(
    http::Request request, std::shared_ptr<AppState> state);
[[nodiscard]] brovand_common::runtime::Task<http::Response> get_mining_pipeline_manifest(
    http::Request request, std::shared_ptr<AppState> state);

// The route list of the three bindings.
[[nodiscard]] http::RouteList mining_pipeline_routes();

}  // namespace brovand_api::rest
