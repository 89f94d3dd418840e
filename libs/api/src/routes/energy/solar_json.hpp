#pragma once
// What the solar routes' answers write alike.

#include <brovand_api/routes/energy/solar_support.hpp>

#include <nlohmann/json.hpp>

#include <string_view>

namespace brovand_api::rest::solar_json {

// The four keys that say how far `provider` is along: live backend, stage,
// stage reason and whether telemetry backs it.
void put_stage(nlohmann::json& o, const SolarProviderSupport& support, std::string_view provider);

}  // namespace brovand_api::rest::solar_json
