/*
 * Joins the SV2 bindings and the Job Declaration bindings into one route list, SV2 first, moving
 * each binding instead of copying it.
 */
#include <brovand_api/routes/protocol/family.hpp>

#include <brovand_api/routes/protocol/sv2.hpp>
#include <brovand_api/routes/protocol/jd.hpp>

#include <utility>

namespace brovand_api::routes {

http::RouteList protocol_routes() {
    http::RouteList routes;
    for (http::Binding& b : sv2::sv2_routes()) routes.push_back(std::move(b));
    for (http::Binding& b : jd::jd_routes()) routes.push_back(std::move(b));
    return routes;
}

}  // namespace brovand_api::routes
