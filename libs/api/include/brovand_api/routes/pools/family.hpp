#pragma once
// The pools routes: the pool list and the pool test.

#include <brovand_api/http/types.hpp>

namespace brovand_api::routes {

[[nodiscard]] http::RouteList pools_routes();

}  // namespace brovand_api::routes
