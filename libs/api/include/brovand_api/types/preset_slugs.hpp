#pragma once
// The preset slugs of the silicon-profile capability summary.

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace brovand_api::types {

// Adds "supported_preset_slugs": the slugs as a JSON array of strings, in
// list order, after the summary's other members.
void serialize_supported_preset_slugs(nlohmann::ordered_json& summary, const std::vector<std::string>& slugs);

}  // namespace brovand_api::types
