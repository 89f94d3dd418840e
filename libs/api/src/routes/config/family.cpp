#include <brovand_api/routes/config/family.hpp>

#include <brovand_api/routes/config/shared_config.hpp>
#include <brovand_api/routes/config/io.hpp>
#include <brovand_api/routes/config/donation_info.hpp>

#include <utility>

namespace brovand_api::routes {

http::RouteList config_routes() {
    http::RouteList routes;
    for (http::Binding& b : rest::config_store_routes()) routes.push_back(std::move(b));
    for (http::Binding& b : rest::config_io_routes()) routes.push_back(std::move(b));
    for (http::Binding& b : donation::donation_routes()) routes.push_back(std::move(b));
    return routes;
}

}  // namespace brovand_api::routes
