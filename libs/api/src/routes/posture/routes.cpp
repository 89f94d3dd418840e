// The posture handlers: copy each record under its own lock, one after the
// other, read the configuration file off the reactor, build the document.
#include <brovand_api/routes/posture/posture.hpp>

#include "observation.hpp"

#include <brovand_api/cgminer/commands.hpp>
#include <brovand_api/mode_middleware.hpp>
#include <brovand_api/config/config_document.hpp>
#include <brovand_api/state.hpp>

#include <nlohmann/json.hpp>

namespace brovand_api::rest {

namespace {

using brovand_common::runtime::Task;

constexpr std::string_view WORK_POSTURE_ROUTE = "/api/mining/work/posture";

// The configuration document, read on the blocking pool.
Task<std::expected<TomlValue, std::string>> load_document(std::shared_ptr<AppState> state) {
    auto job = [state] { return load_config_document(state->root); };
    auto loaded = co_await brovand_common::runtime::run_blocking(std::move(job));
    if (!loaded) co_return std::unexpected(std::string("Failed to read config: ") + loaded.error().panic_message());
    co_return std::move(*loaded);
}

}  // namespace

Task<http::Response> thermal_posture(http::Request /*request*/, std::shared_ptr<AppState> state) {
    ThermalPostureInputs in;
    in.mode = observation::current_mode(*state);
    in.miner = observation::miner_copy(*state);
    const LivePowerState live = observation::live_power_copy(*state);
    const auto hardware = cgminer::hardware_info_or_unknown(*state);
    if (state->curtailment) {
        auto guard = co_await state->curtailment->lock();
        if (guard) in.curtailment = guard->state;
    }
    in.now_ms = observation::now_ms(*state);
    const std::expected<TomlValue, std::string> document = co_await load_document(state);
    in.thresholds = thermal_thresholds(document);
    in.power = cgminer_luxos::classify_power_source(live, in.miner, hardware.chip_type);
    // The power cap is published with the miner state, the dispatcher's
    // ceilings with its power estimate; the live reading has no timestamp.
    in.watt_cap = in.miner.watt_cap;
    in.dispatcher_limits = live.runtime_limits;
    co_return observation::json_answer(thermal_posture_document(in));
}

Task<http::Response> work_posture(http::Request /*request*/, std::shared_ptr<AppState> state) {
    WorkPostureInputs in;
    in.mode = observation::current_mode(*state);
    if (auto refusal = mode_middleware::check_mode_allowed(WORK_POSTURE_ROUTE, in.mode)) co_return std::move(*refusal);
    in.miner = observation::miner_copy(*state);
    in.now_ms = observation::now_ms(*state);
    in.snapshot = observation::pipeline_snapshot(*state, in.now_ms);
    if (state->recent_share_history) in.history = state->recent_share_history->snapshot();
    const std::expected<TomlValue, std::string> document = co_await load_document(state);
    in.jd_file = jd_file_settings(document);
    if (state->jd_status_rx) in.jd = *state->jd_status_rx->borrow();
    co_return observation::json_answer(work_posture_document(in));
}

http::RouteList posture_routes() {
    using http::Method;
    auto bind = [](Method method, std::string path, http::Handler handler) {
        return http::Binding{.method = method, .path = std::move(path), .handler = std::move(handler)};
    };
    return {
        bind(Method::Get, "/api/thermal/posture", thermal_posture),
        bind(Method::Get, std::string(WORK_POSTURE_ROUTE), work_posture),
    };
}

}  // namespace brovand_api::rest
