#pragma once
// The configuration patch service: merges a JSON patch into the
// configuration file under the configuration write lock, validates the
// result and writes it atomically.

#include <brovand_api/rest/error.hpp>
#include <brovand_common/fs.hpp>

#include <expected>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace brovand_api::rest::late {

// The merged configuration as JSON, or a rejected patch / storage failure.
// Not built yet: refuses every patch with "apply_config_patch is not built yet".
[[nodiscard]] std::expected<nlohmann::json, RestError> apply_config_patch(const brovand_common::fs::Root& root,
                                                                          std::string_view config_path,
                                                                          const nlohmann::json& patch);

}  // namespace brovand_api::rest::late
