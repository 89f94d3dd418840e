#pragma once
// Small pieces the session and setup-wizard handlers share.

#include <brovand_api/auth/runtime.hpp>
#include <brovand_api/auth/store.hpp>
#include <brovand_api/http/types.hpp>
#include <brovand_api/state.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace brovand_api::rest::answers {

inline constexpr std::string_view TARGET = "brovand_api::rest::late";

// 200 (or `status`) with the object's keys in byte order.
[[nodiscard]] http::Response json(std::uint16_t status, const nlohmann::json& body);
// {"detail":<detail>,"error":<error>}.
[[nodiscard]] http::Response detail_error(std::uint16_t status, std::string_view error, std::string_view detail);
// {"message":<message>,"status":"error"}.
[[nodiscard]] http::Response status_error(std::uint16_t status, std::string_view message);
// 500 text/plain: a blocking job that panicked or was cancelled.
[[nodiscard]] http::Response join_failure(const brovand_common::runtime::JoinError& error);
// What a request gets when the state carries no authentication runtime.
[[nodiscard]] http::Response auth_unavailable();

// 200 with the new session (its token under `api_token`, `session_token`
// and inside `session`), never cached.
[[nodiscard]] http::Response session_answer(std::string_view message, const auth::IssuedSession& issued);

// Runs `step` with the state's authentication runtime on the blocking pool
// (file input and output never run on the reactor).
[[nodiscard]] brovand_common::runtime::Task<http::Response> on_blocking_pool(
    std::shared_ptr<AppState> state, std::function<http::Response(auth::AuthRuntime&)> step);

// The peer's address as the limiters key it.
[[nodiscard]] std::string client_ip(const http::Request& request);
// The authorization value when every byte is visible ASCII or a tab.
[[nodiscard]] std::optional<std::string_view> authorization(const http::Request& request);

}  // namespace brovand_api::rest::answers
