#include <brovand_api/routes/upgrade/family.hpp>

#include <brovand_api/routes/upgrade/upgrade.hpp>
#include "routes/home/handlers.hpp"

#include <utility>

namespace brovand_api::routes {

http::RouteList upgrade_routes() {
    using http::Method;
    http::RouteList routes{
        {.method = Method::Get, .path = "/api/system/update/status", .handler = rest::system_update_status},
        {.method = Method::Get, .path = "/api/system/upgrade/status", .handler = rest::system_update_status},
        {.method = Method::Get, .path = "/api/v1/firmware/update/status", .handler = rest::system_update_status},
        {.method = Method::Get, .path = "/api/v1/system/upgrade/status", .handler = rest::system_update_status},
    };
    for (http::Binding& b : rest::upgrade_routes()) routes.push_back(std::move(b));
    return routes;
}

}  // namespace brovand_api::routes
