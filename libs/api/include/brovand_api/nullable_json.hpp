#pragma once
// Figures that may be missing, as the API's JSON documents write them: JSON
// has no NaN or infinity, so a figure that is not finite is null, as is one
// that was never measured.

#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>

namespace brovand_api::nullable_json {

[[nodiscard]] inline nlohmann::json finite_or_null(double v) {
    return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr);
}

[[nodiscard]] inline nlohmann::json finite_or_null(const std::optional<double>& v) {
    return v ? finite_or_null(*v) : nlohmann::json(nullptr);
}

// As a `Json` value: nlohmann::json, or the ordered_json of the documents
// that keep their members in the order they are written.
template <class Json = nlohmann::json, class T>
[[nodiscard]] Json optional_or_null(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

}  // namespace brovand_api::nullable_json
