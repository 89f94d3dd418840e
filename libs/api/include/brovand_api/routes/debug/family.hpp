#pragma once
// The debug routes: the debug reads and writes.

#include <brovand_api/http/types.hpp>

namespace brovand_api::routes {

[[nodiscard]] http::RouteList debug_routes();

}  // namespace brovand_api::routes
