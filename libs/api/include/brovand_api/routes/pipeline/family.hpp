#pragma once
// The pipeline routes: the mining-pipeline documents.

#include <brovand_api/http/types.hpp>

namespace brovand_api::routes {

[[nodiscard]] http::RouteList pipeline_routes();

}  // namespace brovand_api::routes
