#pragma once
// What the solar routes' answers write alike.

#include <brovand_api/routes/energy/solar_support.hpp>

#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>
#include <string_view>

namespace brovand_api::rest::solar_json {

[[nodiscard]] inline nlohmann::json optional_text(const std::optional<std::string_view>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// A battery charge widened exactly; none or not finite: null.
[[nodiscard]] inline nlohmann::json soc(const std::optional<float>& v) {
    return v && std::isfinite(*v) ? nlohmann::json(static_cast<double>(*v)) : nlohmann::json(nullptr);
}

// The four keys that say how far `provider` is along: live backend, stage,
// stage reason and whether telemetry backs it.
void put_stage(nlohmann::json& o, const SolarProviderSupport& support, std::string_view provider);

}  // namespace brovand_api::rest::solar_json
