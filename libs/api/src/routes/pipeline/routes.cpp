#include <brovand_api/routes/pipeline/pipeline.hpp>

#include <brovand_api/mode_middleware.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/unix_time.hpp>

#include <nlohmann/json.hpp>

#include <chrono>

namespace brovand_api::rest {

namespace {

constexpr std::string_view SNAPSHOT_PATH = "/api/mining/pipeline/snapshot";
constexpr std::string_view SCHEMA_PATH = "/api/mining/pipeline/snapshot/schema";
constexpr std::string_view MANIFEST_PATH = "/api/mining/pipeline/manifest";

// The mode gate's refusal for `path`, if any.
std::optional<http::Response> mode_refusal(const AppState& state, std::string_view path) {
    const auto mode = state.operating_mode ? state.operating_mode->get() : brovand_api_types::OperatingMode::Standard;
    return mode_middleware::check_mode_allowed(path, mode);
}

// The mode gate's refusal, or 200 with the document `build` writes for the
// state at now.
template <class Build>
http::Response gated_answer(const AppState& state, std::string_view path, Build build) {
    if (auto refusal = mode_refusal(state, path)) return std::move(*refusal);
    return http::Response::json(200, build(state, brovand_common::clock::unix_ms_now(state.clock)));
}

}  // namespace

brovand_common::runtime::Task<http::Response> get_mining_pipeline_snapshot(http::Request, std::shared_ptr<AppState> state) {
    co_return gated_answer(*state, SNAPSHOT_PATH, [](const AppState& st, std::uint64_t now) {
        return read_pipeline_snapshot(st.mining_pipeline_snapshot_rx, now, st.snapshot_stale_after_ms).to_json();
    });
}

brovand_common::runtime::Task<http::Response> get_mining_pipeline_snapshot_schema(http::Request,
                                                                                 std::shared_ptr<AppState> state) {
    co_return gated_answer(*state, SCHEMA_PATH, [](const AppState&, std::uint64_t now) {
        return brovand_common::json::to_string(snapshot_schema_document(now));
    });
}

brovand_common::runtime::Task<http::Response> get_mining_pipeline_manifest(http::Request, std::shared_ptr<AppState> state) {
    co_return gated_answer(*state, MANIFEST_PATH, [](const AppState& st, std::uint64_t now) {
        // Only the receiver's presence is read, never its value.
        const bool receiver_configured = st.mining_pipeline_snapshot_rx.has_value();
        return brovand_common::json::to_string(pipeline_manifest_document(now, receiver_configured));
    });
}

http::RouteList mining_pipeline_routes() {
    using http::Method;
    auto bind = [](std::string_view path, http::Handler handler) {
        return http::Binding{.method = Method::Get, .path = std::string(path), .handler = std::move(handler)};
    };
    return {
        bind(MANIFEST_PATH, get_mining_pipeline_manifest),
        bind(SNAPSHOT_PATH, get_mining_pipeline_snapshot),
        bind(SCHEMA_PATH, get_mining_pipeline_snapshot_schema),
    };
}

}  // namespace brovand_api::rest
