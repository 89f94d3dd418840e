#pragma once
// POST /api/profile/upload and GET /api/profile/download: the one operator
// V/F profile document the unit keeps, stored and returned byte for byte.

#include <brovand_api/http/types.hpp>
#include <brovand_common/runtime.hpp>

#include <memory>
#include <string_view>

namespace brovand_api::routes::vf_profile {

inline constexpr std::string_view VF_PROFILE_FILE = "vf_profile_active.json";

[[nodiscard]] brovand_common::runtime::Task<http::Response> upload_profile(http::Request request,
                                                                           std::shared_ptr<AppState> state);
[[nodiscard]] brovand_common::runtime::Task<http::Response> download_profile(http::Request request,
                                                                             std::shared_ptr<AppState> state);

[[nodiscard]] http::RouteList vf_profile_routes();

}  // namespace brovand_api::routes::vf_profile
