/*
 * Gathers the off-grid, power calibration and solar routes into one list, in that order, by moving
 * the bindings out of each group's temporary list; another energy group needs its own loop here.
 */
#include <brovand_api/routes/energy/family.hpp>

#include <brovand_api/routes/energy/offgrid.hpp>
#include <brovand_api/routes/energy/power_calibration_routes.hpp>
#include <brovand_api/routes/energy/solar_config.hpp>

#include <utility>

namespace brovand_api::routes {

http::RouteList energy_routes() {
    http::RouteList routes;
    for (http::Binding& b : rest::offgrid_routes()) routes.push_back(std::move(b));
    for (http::Binding& b : rest::power_calibration_routes()) routes.push_back(std::move(b));
    for (http::Binding& b : rest::solar_config_routes()) routes.push_back(std::move(b));
    return routes;
}

}  // namespace brovand_api::routes
