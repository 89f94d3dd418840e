#include <brovand_api/routes/metrics/family.hpp>

#include <brovand_api/routes/diagnostics/reports.hpp>
#include <brovand_api/routes/metrics/rolling_metrics.hpp>
#include <brovand_api/routes/metrics/perf.hpp>

#include <utility>

namespace brovand_api::routes {

http::RouteList metrics_routes() {
    using http::Method;
    http::RouteList routes{
        {.method = Method::Get, .path = "/metrics", .handler = rest::prometheus_metrics},
    };
    for (http::Binding& b : rolling_metrics::rolling_metrics_routes()) routes.push_back(std::move(b));
    for (http::Binding& b : perf::perf_routes()) routes.push_back(std::move(b));
    return routes;
}

}  // namespace brovand_api::routes
