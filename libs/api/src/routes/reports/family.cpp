#include <brovand_api/routes/reports/family.hpp>

#include <brovand_api/routes/reports/tuner_routes.hpp>

#include <utility>

namespace brovand_api::routes {

http::RouteList reports_routes() {
    http::RouteList routes;
    for (http::Binding& b : rest::tuner_report_routes()) routes.push_back(std::move(b));
    return routes;
}

}  // namespace brovand_api::routes
