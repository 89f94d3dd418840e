#pragma once
// The system routes: the system and dashboard views, the boot phase and the stock-firmware views.

#include <brovand_api/http/types.hpp>

namespace brovand_api::routes {

[[nodiscard]] http::RouteList system_routes();

}  // namespace brovand_api::routes
