#include <brovand_api/routes/pipeline/family.hpp>

#include <brovand_api/routes/pipeline/pipeline.hpp>

#include <utility>

namespace brovand_api::routes {

http::RouteList pipeline_routes() {
    http::RouteList routes;
    for (http::Binding& b : rest::mining_pipeline_routes()) routes.push_back(std::move(b));
    return routes;
}

}  // namespace brovand_api::routes
