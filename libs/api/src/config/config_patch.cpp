#include <brovand_api/rest/config_patch.hpp>

#include <nlohmann/json.hpp>

namespace brovand_api::rest::late {

std::expected<nlohmann::json, RestError> apply_config_patch(const brovand_common::fs::Root& root,
                                                            std::string_view config_path, const nlohmann::json& patch) {
    (void)root;
    (void)config_path;
    (void)patch;
    return std::unexpected(RestError{RestError::BadRequest{"apply_config_patch is not built yet"}});
}

}  // namespace brovand_api::rest::late
