#pragma once
// The request guard, run on the request head (before any body is read), after
// CORS and before the router.
//
// First boot (no owner password): the setup wizard's writes must come from
// the dashboard's own origin, public paths and the dashboard's reads pass,
// everything else is refused 403 "Password setup required"; after a password
// opt-out reads pass and writes stay refused. Once a password exists every
// request that is neither public, nor trusted through the dashboard proxy,
// nor the open "/metrics" needs a bearer session (or a one-time ticket for
// "/ws"); writes need write scope and, until setup is complete, are refused
// 409 except the setup steps and the logout.

#include <brovand_api/http/types.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brovand_api::auth {

class AuthRuntime;

inline constexpr std::string_view AUTH_FILE_PATH = "/data/brova/auth.json";
inline constexpr std::string_view AUTH_DIR_PATH = "/data/brova";
inline constexpr std::string_view RELEASE_IMAGE_MARKER = "/etc/brovaos/release-image";
inline constexpr std::string_view PROXY_NONCE_PATH = "/run/brovaos/proxy_nonce";
inline constexpr std::string_view PROXY_HEADER = "x-brovaos-dashboard-proxy";
// The development proxy value, for builds that are not release images.
inline constexpr std::string_view DEV_PROXY_ENV = "BROVA_DASHBOARD_DEV_PROXY_VALUE";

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
// Every request with an Origin or a body passes through it (the CORS check,
// the body's kind): eight bytes at a time, inline so that those checks are
// compiled for speed while the rest of this library is compiled for size.
[[nodiscard]] inline bool usable_header_value(std::string_view value) {
    const auto usable = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u <= 0x7E);
    };
    const auto usable_word = [&](const char* p) {
        constexpr std::uint64_t ONES = 0x0101010101010101ULL;
        constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
        std::uint64_t word = 0;
        std::memcpy(&word, p, 8);
        // Some byte is below 0x20, or above 0x7E (bit 7 set after adding 1
        // to each byte, or before): exact for "any", whatever the borrows.
        const std::uint64_t below = (word - ONES * 0x20) & ~word & HIGHS;
        const std::uint64_t above = ((word + ONES) | word) & HIGHS;
        // A tab is the one byte below 0x20 that counts.
        return (below | above) == 0 || std::all_of(p, p + 8, usable);
    };
    const std::size_t size = value.size();
    if (size < 8) return std::all_of(value.begin(), value.end(), usable);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        if (!usable_word(value.data() + i)) return false;
    }
    // The last bytes as the word that ends the value: bytes seen twice are
    // judged the same both times.
    return i == size || usable_word(value.data() + size - 8);
}

// Whether "host" is present and "origin", else "referer", names it; without
// either, whether "sec-fetch-site" is "same-origin".
[[nodiscard]] bool dashboard_origin_ok(const http::Headers& headers);

// 401 {"detail":<detail>,"error":"Unauthorized"} with WWW-Authenticate.
// {"detail":...,"error":...}: the guard's own refusals are these two members
// in byte order, never the API's error body.
[[nodiscard]] http::Response guard_refusal(std::uint16_t status, std::string_view error, std::string_view detail);
[[nodiscard]] http::Response unauthorized_response(std::string_view detail);
// 403 "Read-only session".
[[nodiscard]] http::Response reject_read_only_write();

// The value after the first "token=" / "ticket=" piece of the query, not
// %-decoded; nothing when no piece matches.
[[nodiscard]] std::optional<std::string_view> query_token_param(std::string_view query);
[[nodiscard]] std::optional<std::string_view> query_ticket_param(std::string_view query);
// The authorization value, else "Bearer " + the token query value.
[[nodiscard]] std::optional<std::string> request_credential(std::optional<std::string_view> authorization,
                                                            std::optional<std::string_view> token);
// Nothing when the credential names an active session; else the answer.
[[nodiscard]] std::optional<http::Response> verify_bearer_credential(AuthRuntime& rt,
                                                                     std::optional<std::string_view> credential);
// Whether the ticket is valid; it is used up either way. A valid one is
// kept as redeemed for take_redeemed_ws_ticket.
[[nodiscard]] bool consume_ws_ticket(AuthRuntime& rt, std::string_view ticket);
// The token hash of the session a redeemed ticket was issued to, once.
[[nodiscard]] std::optional<std::string> take_redeemed_ws_ticket(AuthRuntime& rt, std::string_view ticket);
// Drops expired tickets, then the earliest past 128, of the unused and of
// the redeemed ones. The caller holds `ws_tickets_lock`.
void purge_ws_tickets(AuthRuntime& rt, std::uint64_t now_unix);
// The token hash of the session a "/ws" request the guard let through was
// opened with: its bearer credential, or the session its ticket was issued
// to. Nothing when no session opened it (no password, the trusted
// dashboard proxy); empty when the guard's session cannot be told, which
// names no session.
[[nodiscard]] std::optional<std::string> ws_session_of(AuthRuntime& rt, const http::Request& head);
// Opt-out recorded, setup complete, not a release image.
[[nodiscard]] bool password_opt_out_active(AuthRuntime& rt);
// Loopback peer carrying the proxy nonce (or the development value).
[[nodiscard]] bool dashboard_proxy_trusted(AuthRuntime& rt, const http::Request& head);

// Whether the request may change hardware although its method reads: the
// trusted dashboard proxy, or a bearer session (Authorization header) that
// is active and not read-only. Never before a password exists, so neither
// first boot nor a password opt-out grants it.
[[nodiscard]] bool write_scope_granted(const http::Request& head, const AppState& state);

}  // namespace brovand_api::auth
