#include <brovand_api/routes/setup/family.hpp>

#include <brovand_api/routes/setup/routes.hpp>

#include <utility>

namespace brovand_api::routes {

http::RouteList setup_routes() {
    http::RouteList routes;
    for (http::Binding& b : rest::session_and_setup_routes()) routes.push_back(std::move(b));
    return routes;
}

}  // namespace brovand_api::routes
