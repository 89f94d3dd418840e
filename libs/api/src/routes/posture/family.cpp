#include <brovand_api/routes/posture/family.hpp>

#include <brovand_api/routes/posture/network_block.hpp>
#include <brovand_api/routes/posture/posture.hpp>

#include <utility>

namespace brovand_api::routes {

http::RouteList posture_routes() {
    http::RouteList routes;
    for (http::Binding& b : rest::network_block_routes()) routes.push_back(std::move(b));
    for (http::Binding& b : rest::posture_routes()) routes.push_back(std::move(b));
    return routes;
}

}  // namespace brovand_api::routes
