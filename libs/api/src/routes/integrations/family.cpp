#include <brovand_api/routes/integrations/family.hpp>

#include <brovand_api/routes/integrations/psu_override.hpp>
#include <brovand_api/routes/integrations/integration_settings.hpp>
#include <brovand_api/mqtt/settings.hpp>

#include <utility>

namespace brovand_api::routes {

http::RouteList integrations_routes() {
    using http::Method;
    http::RouteList routes{
        {.method = Method::Get, .path = "/api/config/psu-override", .handler = http::at_once(rest::get_psu_override)},
        {.method = Method::Post, .path = "/api/config/psu-override", .handler = rest::post_psu_override},
    };
    for (http::Binding& b : rest::integration_settings_routes()) routes.push_back(std::move(b));
    for (http::Binding& b : mqtt::mqtt_test_routes()) routes.push_back(std::move(b));
    return routes;
}

}  // namespace brovand_api::routes
