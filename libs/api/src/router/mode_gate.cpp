/*
 * Decides which endpoints an operating mode may use and builds the JSON refusals.
 * check_mode_allowed takes the route pattern, asks required_mode what the pattern needs and
 * satisfies whether the current mode gives it; require_write_confirm is a separate check on the
 * request body alone. Both return no value to let the request go on and a finished 403 answer to
 * stop it, so a caller has to send back whatever response it receives.
 */
#include <brovand_api/mode_middleware.hpp>

#include <brovand_common/json.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

namespace brovand_api::mode_middleware {

namespace {

using brovand_api_types::OperatingMode;

// The modes form a ladder: Hacker also meets Standard, while Home meets only None. A requirement
// outside the three cases is refused.
bool satisfies(OperatingMode mode, Requirement requirement) {
    switch (requirement) {
        case Requirement::None: return true;
        case Requirement::Standard: return mode == OperatingMode::Standard || mode == OperatingMode::Hacker;
        case Requirement::Hacker: return mode == OperatingMode::Hacker;
    }
    return false;
}

}  // namespace

// The first match decides, with the Hacker prefix tried first; a pattern found nowhere is open in
// every mode, so a new restricted route has to be listed here.
Requirement required_mode(std::string_view pattern) {
    static constexpr std::array<std::string_view, 4> STANDARD_PREFIXES = {"/api/stats", "/api/history",
                                                                          "/api/profiles", "/api/audit-log"};
    static constexpr std::array<std::string_view, 6> STANDARD_EXACT = {
        "/api/autotuner/active",
        "/api/autotuner/increment_power_target",
        "/api/autotuner/decrement_power_target",
        "/api/autotuner/increment_hashrate_target",
        "/api/autotuner/decrement_hashrate_target",
        "/api/autotuner/set_default_hashrate_target"};
    if (pattern.starts_with("/api/debug/")) return Requirement::Hacker;
    for (std::string_view prefix : STANDARD_PREFIXES) {
        if (pattern.starts_with(prefix)) return Requirement::Standard;
    }
    for (std::string_view exact : STANDARD_EXACT) {
        if (pattern == exact) return Requirement::Standard;
    }
    // "/api/profiles" above does not cover this path, which has no "s" after "profile".
    if (pattern.starts_with("/api/profile/upload")) return Requirement::Standard;
    return Requirement::None;
}

std::optional<http::Response> check_mode_allowed(std::string_view pattern, OperatingMode mode) {
    const Requirement requirement = required_mode(pattern);
    if (satisfies(mode, requirement)) return std::nullopt;
    const std::string_view current = brovand_api_types::to_string(mode);
    // None is satisfied by each mode, so only Standard and Hacker get this far.
    const std::string_view required = requirement == Requirement::Hacker ? "hacker" : "standard";
    std::string body;
    brovand_common::json::Writer w(body);
    w.begin_object();
    w.member("error", fmt::format("Endpoint {} is not available in {} mode", pattern, current));
    w.member("current_mode", current);
    w.member("required_mode", required);
    w.member("suggestion",
             fmt::format("Switch to {} mode via POST /api/config {{ \"mode\": {{ \"active\": \"{}\" }} }}", required,
                         required));
    w.end_object();
    return http::Response::json(403, std::move(body));
}

std::optional<http::Response> require_write_confirm(const nlohmann::json& body) {
    if (body.is_object()) {
        const auto it = body.find("confirm");
        // Only the JSON value true counts: "true" or 1 is refused, and the type test keeps
        // get<bool> from throwing on them.
        if (it != body.end() && it->is_boolean() && it->get<bool>()) return std::nullopt;
    }
    std::string out;
    brovand_common::json::Writer w(out);
    w.begin_object();
    w.member("detail", "Include { \"confirm\": true } in the request body to proceed");
    w.member("error", "Hacker mode write operation requires confirmation");
    w.member("warning",
             "This operation may modify hardware registers or ASIC configuration. Incorrect values can damage "
             "hardware.");
    w.end_object();
    return http::Response::json(403, std::move(out));
}

}  // namespace brovand_api::mode_middleware
