#pragma once
// The metrics routes: the Prometheus text, the rolling metrics and the efficiency figures.

#include <brovand_api/http/types.hpp>

namespace brovand_api::routes {

[[nodiscard]] http::RouteList metrics_routes();

}  // namespace brovand_api::routes
