#include <brovand_api/routes/system/family.hpp>

#include <brovand_api/routes/system/system_views.hpp>
#include <brovand_api/routes/system/boot_phase.hpp>
#include <brovand_api/routes/system/stock_parity.hpp>

#include <utility>

namespace brovand_api::routes {

http::RouteList system_routes() {
    http::RouteList routes;
    for (http::Binding& b : rest::system_view_routes()) routes.push_back(std::move(b));
    for (http::Binding& b : boot_phase::boot_phase_routes()) routes.push_back(std::move(b));
    for (http::Binding& b : stock_parity::stock_parity_routes()) routes.push_back(std::move(b));
    return routes;
}

}  // namespace brovand_api::routes
