#pragma once
// The LuxOS-style status builders and reply wrapper: the letter is fixed by
// the builder, whatever the code.

#include <brovand_api/http/types.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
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

inline constexpr std::uint16_t LUXOS_SET_CODE = 33;
inline constexpr std::size_t MAX_REST_BODY_BYTES = 1'048'576;

// A REST handler's answer as the LuxOS replies read it.
struct RestAnswer {
    bool success = false;
    nlohmann::json body;
};

// 2xx is success; the body parsed as JSON, else {"raw": <lossy text>} (an
// empty or oversized body gives "raw" "").
[[nodiscard]] RestAnswer collect_body_bytes(const http::Response& response);

// {section: [body]} with a status: "S" and `success_code` for a success
// whose body is not {"status": "error"}, else "E" and 28; Msg the body's
// text "message", else "OK" or "rejected".
[[nodiscard]] nlohmann::json wrap_luxos_envelope(const AppState& state, std::string_view section, bool success,
                                                 const nlohmann::json& body, std::uint16_t success_code);

// The members of `value` when it is an object (nothing otherwise), with
// "STATUS" [status] and "id" 1 set over any that were there.
[[nodiscard]] nlohmann::json luxos_reply(const nlohmann::json& value, nlohmann::json status);

}  // namespace brovand_api::cgminer_luxos
