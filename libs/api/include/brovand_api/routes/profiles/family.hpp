#pragma once
// The profiles routes: the silicon profiles, the profile list and the V/F profile file.

#include <brovand_api/http/types.hpp>

namespace brovand_api::routes {

[[nodiscard]] http::RouteList profiles_routes();

}  // namespace brovand_api::routes
