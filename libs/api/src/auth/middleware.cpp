#include <brovand_api/auth/middleware.hpp>

#include <brovand_api/state.hpp>
#include <brovand_common/json.hpp>

#include <array>
#include <string>

namespace brovand_api::auth {
namespace {

using http::Method;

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

constexpr std::string_view LOGOUT_PATH = "/api/auth/session/current";

template <std::size_t N>
bool one_of(std::string_view path, const std::array<std::string_view, N>& list) {
    for (std::string_view p : list) {
        if (p == path) return true;
    }
    return false;
}

// {"detail":...,"error":...}: the guard's own refusals are these two members
// in byte order, never the API's error body.
http::Response refusal(std::uint16_t status, std::string_view error, std::string_view detail) {
    std::string body = "{\"detail\":";
    brovand_common::json::append_string(body, detail);
    body += ",\"error\":";
    brovand_common::json::append_string(body, error);
    body += '}';
    return http::Response::json(status, std::move(body));
}

std::optional<std::string_view> usable_header(const http::Headers& headers, std::string_view name) {
    std::optional<std::string_view> v = headers.get(name);
    if (v && !usable_header_value(*v)) return std::nullopt;
    return v;
}

}  // namespace

bool is_mutating(Method method) {
    return method == Method::Post || method == Method::Put || method == Method::Delete || method == Method::Patch;
}

bool is_public_path(std::string_view path) { return one_of(path, PUBLIC_PATHS) || path.starts_with("/static/"); }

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
    for (std::string_view prefix : OPEN_READ_PREFIXES) {
        if (path.starts_with(prefix)) return true;
    }
    return false;
}

bool read_only_forbids(bool read_only, std::string_view path, Method method) {
    if (!read_only || !is_mutating(method)) return false;
    return !((method == Method::Post && path == "/mcp") || (method == Method::Delete && path == LOGOUT_PATH));
}

std::string_view origin_host(std::string_view value) {
    while (value.starts_with("http://")) value.remove_prefix(7);
    while (value.starts_with("https://")) value.remove_prefix(8);
    return value.substr(0, value.find('/'));
}

bool usable_header_value(std::string_view value) {
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
    }
    return true;
}

bool dashboard_origin_ok(const http::Headers& headers) {
    const std::optional<std::string_view> host = usable_header(headers, "host");
    if (!host) return false;
    if (const auto origin = usable_header(headers, "origin")) return origin_host(*origin) == *host;
    if (const auto referer = usable_header(headers, "referer")) return origin_host(*referer) == *host;
    const auto site = usable_header(headers, "sec-fetch-site");
    return site && *site == "same-origin";
}

http::Response unauthorized_response(std::string_view detail) {
    http::Response r = refusal(401, "Unauthorized", detail);
    r.headers.add("www-authenticate", "Bearer realm=\"brovand\", Basic realm=\"brovand\"");
    return r;
}

std::optional<http::Response> check_request(const http::Request& head, const AppState& state) {
    const std::string_view path = head.path.empty() ? std::string_view("/") : std::string_view(head.path);
    const Method method = head.method;
    const bool configured = brovand_common::fs::exists(state.root, AUTH_FILE_PATH);
    // Only the two skip steps depend on the marker: look for it only then.
    const bool release = is_mutating(method) && one_of(path, SKIP_PATHS) &&
                         brovand_common::fs::exists(state.root, RELEASE_IMAGE_MARKER);

    if (!configured && is_setup_phase_path(path, method, release) && !dashboard_origin_ok(head.headers)) {
        return refusal(403, "Dashboard-origin required",
                       "First-boot setup mutations must come from the miner's own dashboard origin");
    }
    if (is_public_path(path)) return std::nullopt;
    if (path == "/metrics" && !state.settings.metrics_require_auth) return std::nullopt;
    if (configured) return unauthorized_response("No Authorization header provided");
    if (allowed_without_password(path, method, release)) return std::nullopt;
    return refusal(403, "Password setup required",
                   "Set a password via the dashboard or POST /api/auth/setup before using write endpoints");
}

brovand_common::runtime::Task<std::optional<http::Response>> auth_middleware(http::Request head,
                                                                            std::shared_ptr<AppState> state) {
    co_return check_request(head, *state);
}

}  // namespace brovand_api::auth
