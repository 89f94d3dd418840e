#pragma once
// The request guard, run on the request head (before any body is read), after
// CORS and before the router.
//
// Stand-in until sessions land: on first boot (no "/data/brova/auth.json")
// the setup wizard's writes must come from the dashboard's own origin, public
// paths and the dashboard's reads pass, and everything else is refused 403
// "Password setup required"; once the file exists every request that is
// neither public nor the open "/metrics" is refused 401 "No Authorization
// header provided". Bearer sessions, WebSocket tickets, the dashboard-proxy
// rule and the password opt-out are not built yet.

#include <brovand_api/http/types.hpp>

#include <memory>
#include <optional>
#include <string_view>

namespace brovand_api::auth {

inline constexpr std::string_view AUTH_FILE_PATH = "/data/brova/auth.json";
inline constexpr std::string_view AUTH_DIR_PATH = "/data/brova";
inline constexpr std::string_view RELEASE_IMAGE_MARKER = "/etc/brovaos/release-image";

// Nothing when the request may go on to the router; else the refusal to send.
[[nodiscard]] brovand_common::runtime::Task<std::optional<http::Response>> auth_middleware(
    http::Request head, std::shared_ptr<AppState> state);

// The guard's decision, made synchronously from the head and the state.
[[nodiscard]] std::optional<http::Response> check_request(const http::Request& head, const AppState& state);

// ---- path classes (paths compared byte for byte; prefixes are plain byte
// prefixes; HEAD is not GET) ----

// POST, PUT, DELETE, PATCH.
[[nodiscard]] bool is_mutating(http::Method method);
// "/", the auth, setup-status, donation, safety-warnings and update-metadata
// paths, and anything under "/static/"; any method.
[[nodiscard]] bool is_public_path(std::string_view path);
// A mutating request to one of the setup wizard's steps; the two skip steps
// only when the unit is not a release image.
[[nodiscard]] bool is_setup_phase_path(std::string_view path, http::Method method, bool release_image);
// Setup phase, or DELETE "/api/auth/session/current".
[[nodiscard]] bool is_setup_or_logout_path(std::string_view path, http::Method method, bool release_image);
// What first boot leaves open: public, setup phase and the dashboard's reads.
[[nodiscard]] bool allowed_without_password(std::string_view path, http::Method method, bool release_image);
// A read-only session's writes, except POST "/mcp" and the logout.
[[nodiscard]] bool read_only_forbids(bool read_only, std::string_view path, http::Method method);

// The host part of an "origin" or "referer" value: leading "http://" (as
// often as it occurs), then "https://" likewise, removed; the text before the
// first "/" of the rest.
[[nodiscard]] std::string_view origin_host(std::string_view value);

// A header value counts only when every byte is visible ASCII or a tab.
[[nodiscard]] bool usable_header_value(std::string_view value);

// Whether "host" is present and "origin", else "referer", names it; without
// either, whether "sec-fetch-site" is "same-origin".
[[nodiscard]] bool dashboard_origin_ok(const http::Headers& headers);

// 401 {"detail":<detail>,"error":"Unauthorized"} with WWW-Authenticate.
[[nodiscard]] http::Response unauthorized_response(std::string_view detail);

}  // namespace brovand_api::auth
