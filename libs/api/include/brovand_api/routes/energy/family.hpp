#pragma once
// The energy routes: solar, off-grid and power calibration.

#include <brovand_api/http/types.hpp>

namespace brovand_api::routes {

[[nodiscard]] http::RouteList energy_routes();

}  // namespace brovand_api::routes
