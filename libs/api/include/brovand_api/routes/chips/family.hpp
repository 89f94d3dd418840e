#pragma once
// The chips routes: the chip list, chip health and the PVT table.

#include <brovand_api/http/types.hpp>

namespace brovand_api::routes {

[[nodiscard]] http::RouteList chips_routes();

}  // namespace brovand_api::routes
