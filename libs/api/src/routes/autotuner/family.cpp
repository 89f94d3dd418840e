#include <brovand_api/routes/autotuner/family.hpp>

#include <brovand_api/routes/autotuner/silicon_report_route.hpp>
#include <brovand_api/routes/autotuner/targets.hpp>
#include <brovand_api/routes/autotuner/autotuner_quota.hpp>

#include <utility>

namespace brovand_api::routes {

http::RouteList autotuner_routes() {
    http::RouteList routes;
    for (http::Binding& b : rest::silicon_report_routes()) routes.push_back(std::move(b));
    for (http::Binding& b : rest::autotuner_target_routes()) routes.push_back(std::move(b));
    for (http::Binding& b : autotuner_quota::autotuner_quota_routes()) routes.push_back(std::move(b));
    return routes;
}

}  // namespace brovand_api::routes
