#pragma once
// The upgrade routes: the firmware upgrade and its status.

#include <brovand_api/http/types.hpp>

namespace brovand_api::routes {

[[nodiscard]] http::RouteList upgrade_routes();

}  // namespace brovand_api::routes
