#pragma once
// The LuxOS-style status builders and reply wrapper: the letter is fixed by
// the builder, whatever the code.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace brovand_api {
struct AppState;
}

namespace brovand_api::cgminer_luxos {

[[nodiscard]] nlohmann::json status_success(const AppState& state, std::uint16_t code, std::string_view msg);
[[nodiscard]] nlohmann::json status_success_with_description(const AppState& state, std::uint16_t code,
                                                             std::string_view msg);
// Whole replies: {"STATUS": [error status], "id": 1}.
[[nodiscard]] nlohmann::json status_error(const AppState& state, std::uint16_t code, std::string_view msg);
[[nodiscard]] nlohmann::json status_error_owned(const AppState& state, std::uint16_t code, std::string msg);

// The members of `value` when it is an object (nothing otherwise), with
// "STATUS" [status] and "id" 1 set over any that were there.
[[nodiscard]] nlohmann::json luxos_reply(const nlohmann::json& value, nlohmann::json status);

}  // namespace brovand_api::cgminer_luxos
