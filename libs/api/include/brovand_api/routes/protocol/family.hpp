#pragma once
// The protocol routes: Stratum V2 and Job Declaration.

#include <brovand_api/http/types.hpp>

namespace brovand_api::routes {

[[nodiscard]] http::RouteList protocol_routes();

}  // namespace brovand_api::routes
