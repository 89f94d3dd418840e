#pragma once
// The fleet routes: the fleet views and the swarm.

#include <brovand_api/http/types.hpp>

namespace brovand_api::routes {

[[nodiscard]] http::RouteList fleet_routes();

}  // namespace brovand_api::routes
