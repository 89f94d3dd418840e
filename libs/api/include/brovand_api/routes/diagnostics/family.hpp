#pragma once
// The diagnostics routes: the hand-off and health views, the diagnostic jobs and their reports, troubleshooting.

#include <brovand_api/http/types.hpp>

namespace brovand_api::routes {

[[nodiscard]] http::RouteList diagnostics_routes();

}  // namespace brovand_api::routes
