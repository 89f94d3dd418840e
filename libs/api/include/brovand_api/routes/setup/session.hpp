#pragma once
// The bearer-session routes: login (POST "/api/auth/session"), logout
// (DELETE "/api/auth/session/current"), one-time WebSocket tickets (POST
// "/api/auth/ws-ticket") and the public authentication status (GET
// "/api/auth/status").

#include <brovand_api/auth/store.hpp>
#include <brovand_api/http/types.hpp>

#include <memory>

#include <nlohmann/json_fwd.hpp>

namespace brovand_api::rest {

// {"api_token","expires_at","session_id","session_token"} of a session just
// issued; the token appears twice.
[[nodiscard]] nlohmann::json issued_session_json(const auth::IssuedSession& session);

[[nodiscard]] brovand_common::runtime::Task<http::Response> auth_login(http::Request request,
                                                                      std::shared_ptr<AppState> state);
[[nodiscard]] brovand_common::runtime::Task<http::Response> auth_logout(http::Request request,
                                                                       std::shared_ptr<AppState> state);
[[nodiscard]] brovand_common::runtime::Task<http::Response> auth_ws_ticket(http::Request request,
                                                                          std::shared_ptr<AppState> state);
[[nodiscard]] brovand_common::runtime::Task<http::Response> auth_status(http::Request request,
                                                                       std::shared_ptr<AppState> state);

}  // namespace brovand_api::rest
