#include "answers.hpp"

#include <brovand_api/auth/middleware.hpp>
#include <brovand_api/routes/setup/session.hpp>
#include <brovand_common/json.hpp>

#include <nlohmann/json.hpp>

namespace brovand_api::rest::answers {

http::Response json(std::uint16_t status, const nlohmann::json& body) {
    return http::Response::json(status, brovand_common::json::to_string(body));
}

http::Response detail_error(std::uint16_t status, std::string_view error, std::string_view detail) {
    nlohmann::json body;
    body["detail"] = detail;
    body["error"] = error;
    return json(status, body);
}

http::Response status_error(std::uint16_t status, std::string_view message) {
    nlohmann::json body;
    body["message"] = message;
    body["status"] = "error";
    return json(status, body);
}

http::Response join_failure(const brovand_common::runtime::JoinError& error) {
    return http::Response::text(500, error.to_error().display_chain());
}

http::Response auth_unavailable() {
    return detail_error(503, "Authentication unavailable", "The authentication layer is not running");
}

http::Response session_answer(std::string_view message, const auth::IssuedSession& issued) {
    nlohmann::json body;
    body["api_token"] = issued.token;
    body["message"] = message;
    body["session"] = issued_session_json(issued);
    body["session_id"] = issued.session_id;
    body["session_token"] = issued.token;
    body["status"] = "ok";
    http::Response r = json(200, body);
    r.headers.set("cache-control", "no-store");
    return r;
}

brovand_common::runtime::Task<http::Response> on_blocking_pool(
    std::shared_ptr<AppState> state, std::function<http::Response(auth::AuthRuntime&)> step) {
    if (!state->auth) co_return auth_unavailable();
    auto job = [rt = state->auth, step = std::move(step)] { return step(*rt); };
    auto answer = co_await brovand_common::runtime::run_blocking(std::move(job));
    if (!answer) co_return join_failure(answer.error());
    co_return std::move(*answer);
}

std::string client_ip(const http::Request& request) { return request.peer ? request.peer->ip : std::string(); }

std::optional<std::string_view> authorization(const http::Request& request) {
    std::optional<std::string_view> value = request.headers.get("authorization");
    if (value && !auth::usable_header_value(*value)) return std::nullopt;
    return value;
}

}  // namespace brovand_api::rest::answers
