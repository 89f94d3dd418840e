#pragma once
// The gate of the hacker-mode debug writes: capability, then operating
// mode, then the explicit confirmation; the first refusal is the answer.

#include <brovand_api/capability.hpp>
#include <brovand_api/http/types.hpp>

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string_view>

namespace brovand_api {
struct AppState;
}

namespace brovand_api::rest {

// Nothing when the request may go on. `echo` is the request as a JSON object
// with every field, absent ones as null.
[[nodiscard]] std::optional<http::Response> debug_write_gate(const AppState& state, Capability capability,
                                                             std::string_view path, const nlohmann::json& echo);
// The mode step alone (the read-only debug routes).
[[nodiscard]] std::optional<http::Response> debug_mode_gate(const AppState& state, std::string_view path);

}  // namespace brovand_api::rest
