/*
 * Decides for each request whether it may go on, must be refused, or needs credentials.
 * check_request runs the rules in a fixed order: dashboard origin for first-boot setup, public
 * paths, the trusted local proxy, WebSocket origin, metrics, then credentials or the rules that
 * apply without a password. An empty optional means "let it pass", and a response means "refuse
 * with this". The path predicates are pure functions, while sessions, tickets and the cached proxy
 * nonce live in AuthRuntime. The first matching rule wins, so moving one changes who gets in.
 */
#include <brovand_api/auth/middleware.hpp>

#include <brovand_api/auth/onboarding.hpp>
#include <brovand_api/auth/runtime.hpp>
#include <brovand_api/auth/store.hpp>
#include <brovand_api/http/cors.hpp>
#include <brovand_api/routes/setup/onboarding_complete.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/panic.hpp>
#include <brovand_common/text.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace brovand_api::auth {
namespace {

using http::Method;

// These paths pass in every state and with any method, so a route added here gets no credential
// check from this guard. "/api/auth/setup" is also a setup path and must therefore first meet the
// origin rule while no password exists.
constexpr std::array<std::string_view, 8> PUBLIC_PATHS{
    "/",
    "/api/auth/status",
    "/api/auth/setup",
    "/api/auth/session",
    "/api/setup/status",
    "/api/donation/info",
    "/api/safety/warnings",
    "/api/system/update/metadata",
};

// Before a password exists, mutating calls to these need the dashboard's origin instead of
// credentials. Afterwards those that are not public need a session, but are exempt from the "Setup
// incomplete" refusal.
constexpr std::array<std::string_view, 10> SETUP_PATHS{
    "/api/auth/setup",          "/api/setup/step1-safety", "/api/setup/step2-circuit",  "/api/setup/step3-password",
    "/api/setup/step4-mode",    "/api/setup/step5-pool",   "/api/setup/step-economics", "/api/setup/quiet-hours",
    "/api/setup/test-pool",     "/api/setup/complete",
};

// Skipping a step is a development convenience a release image refuses.
constexpr std::array<std::string_view, 2> SKIP_PATHS{"/api/setup/skip-password", "/api/setup/skip-safety"};

// The dashboard's reads that first boot leaves open (byte prefixes).
constexpr std::array<std::string_view, 13> OPEN_READ_PREFIXES{
    "/api/status", "/api/system/", "/api/config",   "/api/stats",   "/api/history", "/api/home/",     "/api/pools",
    "/api/fleet/", "/api/led/",    "/api/autotuner/", "/api/offgrid/", "/api/solar/", "/api/dashboard/",
};

// Deleting this path stays possible for read-only sessions and while setup is unfinished, so a
// session can still be ended then.
constexpr std::string_view LOGOUT_PATH = "/api/auth/session/current";

// Matches whole paths only: "/api/auth/setup/" with a final slash is not "/api/auth/setup".
template <std::size_t N>
bool one_of(std::string_view path, const std::array<std::string_view, N>& list) {
    for (std::string_view p : list) {
        if (p == path) return true;
    }
    return false;
}

// A header whose value fails usable_header_value is treated as absent, so callers have one case to
// handle. Where presence itself matters, as for the "/ws" origin, the raw header must be asked for
// separately.
std::optional<std::string_view> usable_header(const http::Headers& headers, std::string_view name) {
    std::optional<std::string_view> v = headers.get(name);
    if (v && !usable_header_value(*v)) return std::nullopt;
    return v;
}

constexpr std::string_view BEARER_PREFIX = "Bearer ";

// The rest of the first "&"-separated piece that begins with `prefix`.
std::optional<std::string_view> query_param(std::string_view query, std::string_view prefix) {
    if (query.empty()) return std::nullopt;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = query.find('&', start);
        // The value is returned as written, without percent-decoding, and points into the query.
        // For "a=1&ticket=xy&ticket=z" and prefix "ticket=" the result is "xy"; "ticket=" alone
        // gives an empty value, not an absent one.
        const std::string_view piece = query.substr(start, end == std::string_view::npos ? end : end - start);
        if (piece.starts_with(prefix)) return piece.substr(prefix.size());
        if (end == std::string_view::npos) return std::nullopt;
        start = end + 1;
    }
}

// What a request presents: the Authorization header, else on "/ws" the
// "token=" value as a bearer; on "/ws" without either, its ticket.
struct Presented {
    // At most one of the two is set. The ticket points into the request's query, so the request
    // must outlive it, while the credential is a copy.
    std::optional<std::string> credential;
    std::optional<std::string_view> ticket;
};

Presented presented_by(const http::Request& head, bool ws) {
    const std::optional<std::string_view> authorization = usable_header(head.headers, "authorization");
    std::optional<std::string_view> token;
    if (ws) {
        token = query_token_param(head.query);
        // A header or token takes precedence over a ticket: with "token=a&ticket=b" the ticket is
        // not looked at and so stays unconsumed.
        if (!authorization && !token) {
            return Presented{.credential = std::nullopt, .ticket = query_ticket_param(head.query)};
        }
    }
    return Presented{.credential = request_credential(authorization, token), .ticket = std::nullopt};
}

// Every byte position up to the longer length is compared, so the time does
// not tell where the values first differ; a length difference is a mismatch.
bool constant_time_equal(std::string_view a, std::string_view b) {
    const std::size_t n = std::max(a.size(), b.size());
    // Starting from 1 on unequal lengths is needed because missing bytes read as 0: "ab" and "ab"
    // followed by a zero byte would otherwise compare equal.
    unsigned diff = a.size() == b.size() ? 0U : 1U;
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
        const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
        diff |= static_cast<unsigned>(x ^ y);
    }
    return diff == 0;
}

// The nonce file's change time and size; nothing when it is absent.
std::optional<std::pair<std::int64_t, std::uintmax_t>> nonce_file_stamp(const brovand_common::fs::Root& root) {
    const std::filesystem::path file = root.resolve(std::string(PROXY_NONCE_PATH));
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(file, ec);
    if (ec) return std::nullopt;
    const auto changed = std::filesystem::last_write_time(file, ec);
    if (ec) return std::nullopt;
    return std::pair{static_cast<std::int64_t>(changed.time_since_epoch().count()), size};
}

// The nonce file is read by the first request that needs it, and again
// whenever it changes.
std::optional<std::string> proxy_nonce(AuthRuntime& rt) {
    // Covers the check, the read and the copy handed back, so concurrent requests never see a
    // half-updated cache.
    std::lock_guard lock(rt.proxy_nonce_lock);
    // The stamp is taken before the file is read. A write that lands in between gives a different
    // stamp next time, and the file is read again.
    const auto stamp = nonce_file_stamp(rt.root);
    if (!rt.proxy_nonce_read || stamp != rt.proxy_nonce_stamp) {
        rt.proxy_nonce_read = true;
        rt.proxy_nonce_stamp = stamp;
        // Cleared before reading, so a file that has vanished, cannot be read or holds only blanks
        // leaves no nonce instead of the previous one.
        rt.proxy_nonce.reset();
        brovand_common::Result<std::string> text = brovand_common::fs::read_to_string(rt.root, PROXY_NONCE_PATH);
        if (text) {
            const std::string_view trimmed = brovand_common::text::trim(*text);
            if (!trimmed.empty()) rt.proxy_nonce = std::string(trimmed);
        }
    }
    return rt.proxy_nonce;
}

}  // namespace

http::Response guard_refusal(std::uint16_t status, std::string_view error, std::string_view detail) {
    std::string body = "{\"detail\":";
    brovand_common::json::append_string(body, detail);
    body += ",\"error\":";
    brovand_common::json::append_string(body, error);
    body += '}';
    return http::Response::json(status, std::move(body));
}

// Any other method counts as a read. A handler that changes state on GET would therefore escape
// the read-only and setup-completion rules.
bool is_mutating(Method method) {
    return method == Method::Post || method == Method::Put || method == Method::Delete || method == Method::Patch;
}

bool is_public_path(std::string_view path) { return one_of(path, PUBLIC_PATHS) || path.starts_with("/static/"); }

// The method matters as much as the path: a GET of a setup path is not a setup call. On a release
// image the skip paths drop out and fall under the ordinary rules.
bool is_setup_phase_path(std::string_view path, Method method, bool release_image) {
    if (!is_mutating(method)) return false;
    return one_of(path, SETUP_PATHS) || (!release_image && one_of(path, SKIP_PATHS));
}

bool is_setup_or_logout_path(std::string_view path, Method method, bool release_image) {
    return is_setup_phase_path(path, method, release_image) || (method == Method::Delete && path == LOGOUT_PATH);
}

bool allowed_without_password(std::string_view path, Method method, bool release_image) {
    if (is_public_path(path) || is_setup_phase_path(path, method, release_image)) return true;
    if (method != Method::Get) return false;
    if (path == "/api/setup/status" || path == "/api/diagnostics/logs/manifest") return true;
    // Prefixes without a final slash match longer words too: "/api/config" also covers
    // "/api/configuration". A new GET route under one of these is readable before a password is
    // set, so its path needs choosing with care.
    for (std::string_view prefix : OPEN_READ_PREFIXES) {
        if (path.starts_with(prefix)) return true;
    }
    return false;
}

bool read_only_forbids(bool read_only, std::string_view path, Method method) {
    if (!read_only || !is_mutating(method)) return false;
    // POST "/mcp" passes for read-only callers, so the handler behind it receives requests from
    // sessions without write scope.
    return !((method == Method::Post && path == "/mcp") || (method == Method::Delete && path == LOGOUT_PATH));
}

std::string_view origin_host(std::string_view value) {
    while (value.starts_with("http://")) value.remove_prefix(7);
    while (value.starts_with("https://")) value.remove_prefix(8);
    return value.substr(0, value.find('/'));
}

// The first usable header of Origin, Referer and Sec-Fetch-Site decides alone; a mismatching
// Origin is not rescued by a matching Referer. A request with none of them, as a plain
// command-line client sends, is refused.
bool dashboard_origin_ok(const http::Headers& headers) {
    const std::optional<std::string_view> host = usable_header(headers, "host");
    if (!host) return false;
    if (const auto origin = usable_header(headers, "origin")) {
        // A sandboxed or file page sends "null", and so can any page: it
        // names no origin, so it never matches.
        if (*origin == "null") return false;
        return origin_host(*origin) == *host;
    }
    if (const auto referer = usable_header(headers, "referer")) return origin_host(*referer) == *host;
    const auto site = usable_header(headers, "sec-fetch-site");
    return site && *site == "same-origin";
}

http::Response unauthorized_response(std::string_view detail) {
    http::Response r = guard_refusal(401, "Unauthorized", detail);
    r.headers.add("www-authenticate", "Bearer realm=\"brovand\", Basic realm=\"brovand\"");
    return r;
}

http::Response reject_read_only_write() {
    return guard_refusal(403, "Read-only session",
                   "This session has read-only (monitoring) scope and cannot perform write operations");
}

std::optional<std::string_view> query_token_param(std::string_view query) { return query_param(query, "token="); }

std::optional<std::string_view> query_ticket_param(std::string_view query) { return query_param(query, "ticket="); }

// Turns the query token into the same form as the header, so one verifier handles both: token
// "abc" becomes "Bearer abc". The header wins when both are given.
std::optional<std::string> request_credential(std::optional<std::string_view> authorization,
                                              std::optional<std::string_view> token) {
    if (authorization) return std::string(*authorization);
    if (token) return "Bearer " + std::string(*token);
    return std::nullopt;
}

// An empty result means the credential names an active session. Scheme names are matched with
// exact case, so "bearer x" is an unsupported scheme. Basic gets a 400 rather than a 401, since
// the password must first be exchanged for a session.
std::optional<http::Response> verify_bearer_credential(AuthRuntime& rt, std::optional<std::string_view> credential) {
    const std::optional<AuthData> store = load_auth_store(rt);
    if (!store) {
        return guard_refusal(401, "Password not configured", "Set a password via POST /api/auth/setup before using the API");
    }
    if (!credential) return unauthorized_response("No Authorization header provided");
    if (credential->size() > 6 && credential->starts_with(BEARER_PREFIX)) {
        if (find_active_session(rt, store->sessions, credential->substr(BEARER_PREFIX.size()))) return std::nullopt;
        return unauthorized_response("Invalid bearer token");
    }
    if (credential->starts_with("Basic ")) {
        return guard_refusal(400, "Bearer session required",
                       "Use POST /api/auth/session to exchange the owner password for a session token");
    }
    return unauthorized_response("Unsupported authorization scheme");
}

// Needs both the opt-out and a completed setup, and never holds on a release image. check_request
// asks for it only while no password is configured, then applies the read-only rule with its same
// exceptions.
bool password_opt_out_active(AuthRuntime& rt) {
    if (is_release_image(rt)) return false;
    const OnboardingState state = load_onboarding_state(rt);
    return state.auth.password_opt_out && state.setup_complete();
}

bool dashboard_proxy_trusted(AuthRuntime& rt, const http::Request& head) {
    // The header counts only from a loopback peer, so a client elsewhere on the network gains
    // nothing by sending it. An unknown peer is treated as remote.
    if (!head.peer || !head.peer->loopback) return false;
    const std::optional<std::string_view> value = usable_header(head.headers, PROXY_HEADER);
    if (!value) return false;
    const std::optional<std::string> nonce = proxy_nonce(rt);
    // A release image accepts just the file's nonce, and only if it is exactly 64 lowercase hex
    // digits. 63 digits or one uppercase letter disable proxy trust altogether, and the
    // development value is not consulted.
    if (is_release_image(rt)) {
        return nonce && nonce->size() == 64 &&
               std::all_of(nonce->begin(), nonce->end(),
                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }) &&
               constant_time_equal(*value, *nonce);
    }
    if (nonce && constant_time_equal(*value, *nonce)) return true;
    // An empty development value would trust an empty header: it counts as unset.
    return rt.dev_proxy_value && !rt.dev_proxy_value->empty() && constant_time_equal(*value, *rt.dev_proxy_value);
}

// Answers a question instead of refusing: missing auth state, no password, an unknown token or a
// read-only role all give false. Only the Authorization header is read here, so a "token=" in the
// query grants no write scope.
bool write_scope_granted(const http::Request& head, const AppState& state) {
    if (!state.auth) return false;
    AuthRuntime& rt = *state.auth;
    if (dashboard_proxy_trusted(rt, head)) return true;
    if (!auth_configured(rt)) return false;
    const std::optional<std::string_view> authorization = usable_header(head.headers, "authorization");
    if (!authorization || authorization->size() <= BEARER_PREFIX.size() || !authorization->starts_with(BEARER_PREFIX)) {
        return false;
    }
    const std::optional<SessionRole> role = session_role_for_token(rt, authorization->substr(BEARER_PREFIX.size()));
    return role && *role != SessionRole::ReadOnly;
}

std::optional<http::Response> check_request(const http::Request& head, const AppState& state) {
    BROVAND_ASSERT(state.auth != nullptr);
    AuthRuntime& rt = *state.auth;
    // An empty path is treated as "/", which is public.
    const std::string_view path = head.path.empty() ? std::string_view("/") : std::string_view(head.path);
    const Method method = head.method;
    const bool configured = auth_configured(rt);
    const bool release = is_release_image(rt);

    // Must come before the public-path test: "/api/auth/setup" is on both lists, and in the other
    // order a foreign page could set the first password through a visitor's browser.
    if (!configured && is_setup_phase_path(path, method, release) && !dashboard_origin_ok(head.headers)) {
        return guard_refusal(403, "Dashboard-origin required",
                       "First-boot setup mutations must come from the miner's own dashboard origin");
    }
    if (is_public_path(path)) return std::nullopt;
    if (dashboard_proxy_trusted(rt, head)) return std::nullopt;
    // Browsers apply no CORS to WebSocket: a page from anywhere could open
    // the live feed in the visitor's name, so an origin the CORS rule would
    // not allow is refused in every state, with or without credentials.
    if (path == "/ws" && head.headers.get("origin")) {
        // The raw header is tested above and the usable value here, so an Origin that is present
        // but unusable is refused instead of passing as absent. Clients that send no Origin go on
        // to the credential rules.
        const std::optional<std::string_view> origin = usable_header(head.headers, "origin");
        if (!origin || *origin == "null" || !cors_origin_allowed(*origin, head)) {
            return guard_refusal(403, "Origin not allowed",
                           "WebSocket connections must come from the miner's own dashboard origin");
        }
    }
    if (path == "/metrics" && !rt.metrics_require_auth.load()) return std::nullopt;

    if (configured) {
        const Presented presented = presented_by(head, path == "/ws");
        if (presented.ticket) {
            // A ticket settles the request by itself: the role and setup-completion rules below
            // are not reached. An invalid ticket does not fall back to another credential.
            if (consume_ws_ticket(rt, *presented.ticket)) return std::nullopt;
            return unauthorized_response("Invalid or expired WebSocket ticket");
        }
        const std::optional<std::string>& credential = presented.credential;
        // Past this line the credential is present, because the verifier answers a missing one
        // with 401; the dereferences below depend on that.
        if (auto answer = verify_bearer_credential(rt, credential)) return answer;
        // Reads end here, so a read-only session can see everything a full one can, as far as this
        // guard goes, even before setup is complete.
        if (!is_mutating(method)) return std::nullopt;
        if (credential->starts_with(BEARER_PREFIX)) {
            const std::optional<SessionRole> role =
                session_role_for_token(rt, std::string_view(*credential).substr(BEARER_PREFIX.size()));
            // A WebSocket ticket opens only the live feed, which takes no
            // commands: a monitoring session may have one.
            const bool ticket = method == Method::Post && path == "/api/auth/ws-ticket";
            if (role && !ticket && read_only_forbids(*role == SessionRole::ReadOnly, path, method)) {
                return reject_read_only_write();
            }
        }
        // Setup steps and logout are exempt, since setup could otherwise never be completed once
        // the password is set. Another write, such as a POST to "/api/pools", gets 409 until then.
        if (!is_setup_or_logout_path(path, method, release) && !rest::onboarding_complete(rt)) {
            return guard_refusal(409, "Setup incomplete", "Finish first-boot setup before using operational write endpoints");
        }
        return std::nullopt;
    }

    // From here on no password is configured. Setup calls that reach this point have already
    // passed the origin rule at the top.
    if (allowed_without_password(path, method, release)) return std::nullopt;
    // A declined password opens the reads only: writes, control and firmware
    // included, stay closed to a LAN without credentials.
    if (password_opt_out_active(rt) && !read_only_forbids(true, path, method)) return std::nullopt;
    return guard_refusal(403, "Password setup required",
                   "Set a password via the dashboard or POST /api/auth/setup before using write endpoints");
}

// Names the session behind a live feed. No value means none applies, because the proxy is trusted
// or no password is set; an empty string means one was expected but not found; otherwise it is the
// token's hash or what the redeemed ticket yields. check_request calls consume_ws_ticket for the
// same ticket, so this asks take_redeemed_ws_ticket instead.
std::optional<std::string> ws_session_of(AuthRuntime& rt, const http::Request& head) {
    // The guard's own order: the proxy is trusted before credentials count.
    if (dashboard_proxy_trusted(rt, head) || !auth_configured(rt)) return std::nullopt;
    const Presented presented = presented_by(head, true);
    if (presented.ticket) return take_redeemed_ws_ticket(rt, *presented.ticket).value_or(std::string());
    if (!presented.credential || !presented.credential->starts_with(BEARER_PREFIX)) return std::string();
    return hash_token(std::string_view(*presented.credential).substr(BEARER_PREFIX.size()));
}

// Both parameters are taken by value, so the coroutine frame owns the request and shares the state
// until the answer is ready. With references, a caller that started the task later could leave
// them dangling. state must not be null.
brovand_common::runtime::Task<std::optional<http::Response>> auth_middleware(http::Request head,
                                                                            std::shared_ptr<AppState> state) {
    co_return check_request(head, *state);
}

}  // namespace brovand_api::auth
