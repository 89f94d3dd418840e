#include <brovand_api/routes/status/family.hpp>

#include <brovand_api/routes/status/status.hpp>
#include <brovand_api/routes/status/supervisor.hpp>

#include <utility>

namespace brovand_api::routes {

http::RouteList status_routes() {
    http::RouteList routes;
    for (http::Binding& b : rest::status_routes()) routes.push_back(std::move(b));
    for (http::Binding& b : rest::supervisor_routes()) routes.push_back(std::move(b));
    return routes;
}

}  // namespace brovand_api::routes
