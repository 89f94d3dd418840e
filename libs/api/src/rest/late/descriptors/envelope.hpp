#pragma once
// What the descriptor documents share: the envelope members and the widened
// float form.

#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>
#include <string>
#include <string_view>

namespace brovand_api::rest::late::descriptor {

inline constexpr std::string_view INTEROP = "interop";
inline constexpr std::string_view NOTES = "notes";

// "brovand-api-types::<name> v1".
[[nodiscard]] std::string schema(std::string_view name);

// `schema`, `read_only` true, `note`, the purpose member under
// `purpose_key` and `_source` ("brovand-api-types::<source>").
[[nodiscard]] nlohmann::json envelope(std::string_view name, std::string_view note, std::string_view purpose_key,
                                      std::string_view purpose, std::string_view source);

// An f32 as the double nearest it; null when not finite.
[[nodiscard]] inline nlohmann::json widened(float v) {
    if (!std::isfinite(v)) return nullptr;
    return static_cast<double>(v);
}
[[nodiscard]] inline nlohmann::json widened(std::optional<float> v) {
    if (!v) return nullptr;
    return widened(*v);
}

// An array of texts (never read as an object, whatever its length).
template <class Range>
[[nodiscard]] nlohmann::json texts(const Range& items) {
    nlohmann::json out = nlohmann::json::array();
    for (std::string_view s : items) out.push_back(s);
    return out;
}

// The compact body, keys in byte order at every depth.
[[nodiscard]] std::string body(const nlohmann::json& doc);

}  // namespace brovand_api::rest::late::descriptor
