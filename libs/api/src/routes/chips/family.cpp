#include <brovand_api/routes/chips/family.hpp>

#include <brovand_api/routes/reports/tuner_reports.hpp>
#include <brovand_api/routes/chips/chip_health.hpp>
#include <brovand_api/routes/chips/pvt_table.hpp>

#include <utility>

namespace brovand_api::routes {

http::RouteList chips_routes() {
    using http::Method;
    http::RouteList routes{
        {.method = Method::Get, .path = "/api/chips", .handler = http::at_once(rest::get_chips)},
    };
    for (http::Binding& b : chip_health::chip_health_routes()) routes.push_back(std::move(b));
    for (http::Binding& b : pvt_table::pvt_table_routes()) routes.push_back(std::move(b));
    return routes;
}

}  // namespace brovand_api::routes
