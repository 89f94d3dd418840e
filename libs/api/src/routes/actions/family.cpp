/*
 * Joins the two route lists of the actions family into the one that build_router registers;
 * bindings are moved out of the temporary lists, not copied.
 */
#include <brovand_api/routes/actions/family.hpp>

#include <brovand_api/routes/actions/actions.hpp>
#include <brovand_api/routes/actions/power_actions.hpp>

#include <utility>

namespace brovand_api::routes {

http::RouteList actions_routes() {
    http::RouteList routes;
    for (http::Binding& b : rest::actions_routes()) routes.push_back(std::move(b));
    for (http::Binding& b : rest::power_action_routes()) routes.push_back(std::move(b));
    return routes;
}

}  // namespace brovand_api::routes
