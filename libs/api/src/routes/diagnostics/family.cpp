#include <brovand_api/routes/diagnostics/family.hpp>

#include <brovand_api/routes/diagnostics/handoff.hpp>
#include <brovand_api/routes/diagnostics/reports.hpp>

#include <utility>

namespace brovand_api::routes {

http::RouteList diagnostics_routes() {
    http::RouteList routes;
    for (http::Binding& b : rest::diagnostics_routes()) routes.push_back(std::move(b));
    for (http::Binding& b : rest::diagnostics_report_routes()) routes.push_back(std::move(b));
    return routes;
}

}  // namespace brovand_api::routes
