#pragma once
// The catalogs routes: the API index and manifests, the reference catalogs and the descriptor documents.

#include <brovand_api/http/types.hpp>

namespace brovand_api::routes {

[[nodiscard]] http::RouteList catalogs_routes();

}  // namespace brovand_api::routes
