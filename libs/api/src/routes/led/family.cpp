#include <brovand_api/routes/led/family.hpp>

#include <brovand_api/routes/led/led.hpp>

#include <utility>

namespace brovand_api::routes {

http::RouteList led_routes() {
    http::RouteList routes;
    for (http::Binding& b : rest::led_routes()) routes.push_back(std::move(b));
    return routes;
}

}  // namespace brovand_api::routes
