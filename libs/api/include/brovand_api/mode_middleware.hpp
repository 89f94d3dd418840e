#pragma once
// The operating-mode gate and the hacker-mode write confirmation that route
// handlers call themselves: nothing when the request may go on, else the
// finished 403 answer.

#include <brovand_api/http/types.hpp>
#include <brovand_api_types/operating_mode.hpp>

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string_view>

namespace brovand_api::mode_middleware {

// The mode a route pattern needs: none, standard or hacker. Prefix tests on
// the pattern as given ("/api/debug/" hacker; "/api/stats", "/api/history",
// "/api/profiles", "/api/audit-log", "/api/profile/upload" and the six
// autotuner target routes standard).
enum class Requirement : std::uint8_t { None, Standard, Hacker };
[[nodiscard]] Requirement required_mode(std::string_view pattern);

// 403 {"error","current_mode","required_mode","suggestion"} when `mode` does
// not satisfy the pattern's requirement.
[[nodiscard]] std::optional<http::Response> check_mode_allowed(std::string_view pattern,
                                                               brovand_api_types::OperatingMode mode);

// 403 {"detail","error","warning"} unless `body` is an object whose
// "confirm" member is the boolean true.
[[nodiscard]] std::optional<http::Response> require_write_confirm(const nlohmann::json& body);

}  // namespace brovand_api::mode_middleware
