#include <brovand_api/routes/restore/family.hpp>

#include <brovand_api/routes/restore/restore_to_stock.hpp>

#include <utility>

namespace brovand_api::routes {

http::RouteList restore_routes() {
    http::RouteList routes;
    for (http::Binding& b : restore_to_stock::restore_to_stock_routes()) routes.push_back(std::move(b));
    return routes;
}

}  // namespace brovand_api::routes
