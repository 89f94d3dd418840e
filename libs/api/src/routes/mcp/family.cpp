#include <brovand_api/routes/mcp/family.hpp>

#include <brovand_api/routes/mcp/mcp_endpoint.hpp>

#include <utility>

namespace brovand_api::routes {

http::RouteList mcp_routes() {
    using http::Method;
    http::RouteList routes{
        {.method = Method::Post, .path = "/mcp", .handler = rest::mcp_endpoint},
    };
    return routes;
}

}  // namespace brovand_api::routes
