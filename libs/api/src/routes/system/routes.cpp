// The system and dashboard view handlers and their route list. Everything
// that reads a file or starts a child runs on the blocking pool, so a slow
// sysfs read or `ip` stalls no other request.

#include <brovand_api/routes/system/system_views.hpp>

#include "routes/setup/answers.hpp"

#include <brovand_api/identity.hpp>
#include <brovand_api/router/host_utils.hpp>
#include <brovand_api/server.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/unix_time.hpp>

#include <unistd.h>

#include <functional>

#include <nlohmann/json.hpp>

namespace brovand_api::rest {

namespace {

using brovand_common::runtime::Task;

brovand_common::clock::SystemTime wall_now(const AppState& state) {
    return brovand_common::clock::wall_now_or_system(state.clock);
}

Task<http::Response> on_blocking_pool(std::function<http::Response()> job) {
    auto answer = co_await brovand_common::runtime::run_blocking(std::move(job));
    if (!answer) co_return answers::join_failure(answer.error());
    co_return std::move(*answer);
}

HostFacts read_host_facts(const AppState& state) {
    HostFacts host;
    host.hostname = read_hostname(state.root);
    if (state.runner) host.ipv4 = read_eth0_ipv4(*state.runner);
    if (state.history_rows) host.history = collect_history_samples(*state.history_rows);
    host.now_unix_s = brovand_common::clock::unix_seconds(wall_now(state));
    return host;
}

}  // namespace

Task<http::Response> system_asic(http::Request /*request*/, std::shared_ptr<AppState> state) {
    std::function<http::Response()> job = [state] {
        return answers::json(200, system_asic_json(take_system_snapshot(*state)));
    };
    Task<http::Response> answer = on_blocking_pool(std::move(job));
    co_return co_await std::move(answer);
}

Task<http::Response> system_info(http::Request /*request*/, std::shared_ptr<AppState> state) {
    std::function<http::Response()> job = [state] {
        const SystemSnapshot snapshot = take_system_snapshot(*state);
        return answers::json(200, system_info_json(snapshot, read_host_facts(*state)));
    };
    Task<http::Response> answer = on_blocking_pool(std::move(job));
    co_return co_await std::move(answer);
}

http::Response dashboard_health(http::Request /*request*/, std::shared_ptr<AppState> state) {
    const std::uint64_t now_ms = monotonic_ms(state->clock.get());
    const auto pid = static_cast<std::uint64_t>(::getpid());
    return answers::json(200, dashboard_health_json(pid, API_STARTED_MONOTONIC_MS.load(), now_ms));
}

Task<http::Response> dashboard_version(http::Request /*request*/, std::shared_ptr<AppState> state) {
    std::function<http::Response()> job = [state] { return answers::json(200, dashboard_version_json(state->root)); };
    Task<http::Response> answer = on_blocking_pool(std::move(job));
    co_return co_await std::move(answer);
}

Task<http::Response> update_metadata(http::Request /*request*/, std::shared_ptr<AppState> state) {
    std::function<http::Response()> job = [state] {
        const std::string version = state->runtime_rx.borrow()->version;
        const nlohmann::ordered_json body = update_metadata_json(version, current_hardware_info(*state), state->root);
        return http::Response::json(200, brovand_common::json::to_string(body));
    };
    Task<http::Response> answer = on_blocking_pool(std::move(job));
    co_return co_await std::move(answer);
}

http::RouteList system_view_routes() {
    using http::Method;
    auto bind = [](Method method, std::string path, http::Handler handler) {
        return http::Binding{.method = method, .path = std::move(path), .handler = std::move(handler)};
    };
    return {
        bind(Method::Get, "/api/dashboard/health", http::at_once(dashboard_health)),
        bind(Method::Get, "/api/dashboard/version", dashboard_version),
        bind(Method::Get, "/api/system/asic", system_asic),
        bind(Method::Get, "/api/system/info", system_info),
        bind(Method::Get, "/api/system/update/metadata", update_metadata),
    };
}

}  // namespace brovand_api::rest
