#pragma once
// The status routes: the status document and the thermal supervisor.

#include <brovand_api/http/types.hpp>

namespace brovand_api::routes {

[[nodiscard]] http::RouteList status_routes();

}  // namespace brovand_api::routes
