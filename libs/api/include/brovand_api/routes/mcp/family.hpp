#pragma once
// The mcp routes: the MCP endpoint.

#include <brovand_api/http/types.hpp>

namespace brovand_api::routes {

[[nodiscard]] http::RouteList mcp_routes();

}  // namespace brovand_api::routes
