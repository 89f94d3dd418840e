#include <brovand_api/routes/catalogs/family.hpp>

#include <brovand_api/routes/catalogs/api_catalog.hpp>
#include <brovand_api/routes/catalogs/re_catalog.hpp>
#include <brovand_api/routes/catalogs/descriptors.hpp>

#include <utility>

namespace brovand_api::routes {

http::RouteList catalogs_routes() {
    http::RouteList routes;
    for (http::Binding& b : rest::catalog_routes()) routes.push_back(std::move(b));
    for (http::Binding& b : re_catalog::re_catalog_routes()) routes.push_back(std::move(b));
    for (http::Binding& b : rest::descriptor_routes()) routes.push_back(std::move(b));
    return routes;
}

}  // namespace brovand_api::routes
