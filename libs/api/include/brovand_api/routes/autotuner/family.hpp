#pragma once
// The autotuner routes: the silicon report, the autotuner's targets and its quota.

#include <brovand_api/http/types.hpp>

namespace brovand_api::routes {

[[nodiscard]] http::RouteList autotuner_routes();

}  // namespace brovand_api::routes
