#pragma once
// Saving an operator's settings under a name of their own: one pretty JSON
// file per name in the profile directory ("/data/brova/profiles").

#include <brovand_api/http/types.hpp>
#include <brovand_api/state.hpp>

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace brovand_api::rest {

// Whether a character is a letter or a digit of any script (Unicode
// Alphabetic, or a numeric general category).
[[nodiscard]] bool is_alphanumeric(char32_t c);

// The name with every character dropped that is not a letter, a digit, "-"
// or "_": no path can be formed from it. `name` is valid UTF-8.
[[nodiscard]] std::string sanitize_profile_name(std::string_view name);

// Capability test (`config-rw`), operating-mode test, then the save below.
// Blocks on file I/O: run it on the blocking pool.
[[nodiscard]] http::Response save_named_profile(const std::shared_ptr<AppState>& state, const nlohmann::json& body);

// The save after the gates: {"name": <text>, ...} is written, as received, to
// "<profile_dir>/<sanitised name>.json". Answers {"status": "ok"|"error",
// "message", and on success "path" and "profile"}.
[[nodiscard]] http::Response save_named_profile_after_gates(const AppState& state, const nlohmann::json& body);

}  // namespace brovand_api::rest
