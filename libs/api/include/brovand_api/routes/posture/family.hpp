#pragma once
// The posture routes: the network block and the thermal and work postures.

#include <brovand_api/http/types.hpp>

namespace brovand_api::routes {

[[nodiscard]] http::RouteList posture_routes();

}  // namespace brovand_api::routes
