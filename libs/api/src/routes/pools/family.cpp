#include <brovand_api/routes/pools/family.hpp>

#include <brovand_api/routes/pools/pools.hpp>
#include <brovand_api/routes/pools/pool_test.hpp>

#include <utility>

namespace brovand_api::routes {

http::RouteList pools_routes() {
    http::RouteList routes;
    for (http::Binding& b : rest::pool_routes()) routes.push_back(std::move(b));
    for (http::Binding& b : rest::pool_test_routes()) routes.push_back(std::move(b));
    return routes;
}

}  // namespace brovand_api::routes
