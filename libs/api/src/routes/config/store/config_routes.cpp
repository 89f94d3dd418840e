// GET and POST /api/config and /api/config/shared: each answer is built on
// the blocking pool, since every one of them reads or writes files (and the
// shared view runs `ip`).
#include <brovand_api/routes/config/shared_config.hpp>

#include <brovand_api/auth/store.hpp>
#include <brovand_api/http/readers.hpp>
#include <brovand_api/identity.hpp>
#include <brovand_api/config/config_document.hpp>
#include <brovand_api/config/config_patch.hpp>
#include <brovand_api/config/config_update.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/json_reader.hpp>
#include <brovand_common/runtime.hpp>


#include <nlohmann/json.hpp>

#include <functional>

namespace brovand_api::rest {

namespace {

using brovand_common::runtime::Task;

Task<http::Response> on_blocking_pool(std::function<http::Response()> build) {
    auto job = [build = std::move(build)] { return build(); };
    auto answer = co_await brovand_common::runtime::run_blocking(std::move(job));
    if (!answer) co_return http::Response::text(500, answer.error().to_error().display_chain());
    co_return std::move(*answer);
}

Task<http::Response> get_config(http::Request /*request*/, std::shared_ptr<AppState> state) {
    std::function<http::Response()> build = [state] { return config_summary_answer(*state); };
    Task<http::Response> answer = on_blocking_pool(std::move(build));
    co_return co_await std::move(answer);
}

Task<http::Response> post_config(http::Request request, std::shared_ptr<AppState> state) {
    if (auto refusal = http::json_content_type_refusal(request)) co_return std::move(*refusal);
    auto body = brovand_common::json::parse_value(request.body);
    if (!body) co_return http::json_syntax_refusal(body.error());
    std::function<http::Response()> build = [state, patch = std::move(*body)] {
        return apply_config_json_update(*state, patch);
    };
    Task<http::Response> answer = on_blocking_pool(std::move(build));
    co_return co_await std::move(answer);
}

Task<http::Response> get_shared_config(http::Request /*request*/, std::shared_ptr<AppState> state) {
    std::function<http::Response()> build = [state] { return shared_config_answer(*state); };
    Task<http::Response> answer = on_blocking_pool(std::move(build));
    co_return co_await std::move(answer);
}

Task<http::Response> post_shared_config(http::Request request, std::shared_ptr<AppState> state) {
    auto patch = http::read_json<SharedConfigPatch>(request);
    if (!patch) co_return std::move(patch.error());
    std::function<http::Response()> build = [state, body = std::move(*patch)] {
        return patch_shared_config(*state, body);
    };
    Task<http::Response> answer = on_blocking_pool(std::move(build));
    co_return co_await std::move(answer);
}

}  // namespace

http::Response config_summary_answer(const AppState& state) {
    const std::string firmware_version = state.runtime_rx.borrow()->version;
    const auto mode = state.operating_mode ? state.operating_mode->get() : brovand_api_types::OperatingMode::Standard;
    nlohmann::json body;
    body["api"]["auth_enabled"] = state.auth && auth::auth_configured(*state.auth);
    body["api"]["cgminer_port"] = state.settings.cgminer_port;
    body["api"]["http_bind"] = state.settings.http_bind;
    body["api"]["http_port"] = state.settings.http_port;
    body["api"]["websocket_enabled"] = state.settings.websocket;
    body["api"]["websocket_tickets"] = state.settings.websocket_tickets;
    body["firmware_version"] = firmware_version;
    body["mode"]["active"] = brovand_api_types::to_string(mode);
    return http::Response::json(200, brovand_common::json::to_string(body));
}

http::Response shared_config_answer(const AppState& state) {
    const MinerState runtime = *state.runtime_rx.borrow();
    const auto info = current_hardware_info(state);
    // An unreadable or invalid file reads as an empty one: every member then
    // falls back to the runtime state or its fixed value.
    auto document = load_config_document(state.root);
    const TomlValue empty = toml_table();
    const SharedConfigView view =
        build_shared_config_view(state, document ? *document : empty, runtime, info);
    return http::Response::json(200, shared_config_view_json(view));
}

http::RouteList config_store_routes() {
    using http::Method;
    auto bind = [](Method method, std::string path, http::Handler handler) {
        return http::Binding{.method = method, .path = std::move(path), .handler = std::move(handler)};
    };
    return {
        bind(Method::Get, "/api/config", get_config),
        bind(Method::Get, "/api/config/shared", get_shared_config),
        bind(Method::Post, "/api/config", post_config),
        bind(Method::Post, "/api/config/shared", post_shared_config),
    };
}

}  // namespace brovand_api::rest
