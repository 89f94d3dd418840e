#pragma once
// The reports routes: the tuner's reports, telemetry and calculators.

#include <brovand_api/http/types.hpp>

namespace brovand_api::routes {

[[nodiscard]] http::RouteList reports_routes();

}  // namespace brovand_api::routes
