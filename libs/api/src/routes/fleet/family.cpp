#include <brovand_api/routes/fleet/family.hpp>

#include <brovand_api/routes/fleet/fleet.hpp>
#include <brovand_api/routes/fleet/swarm_routes.hpp>

#include <utility>

namespace brovand_api::routes {

http::RouteList fleet_routes() {
    using http::Method;
    http::RouteList routes{
        {.method = Method::Get, .path = "/api/swarm", .handler = rest::swarm_status},
        {.method = Method::Post, .path = "/api/swarm/room-temp", .handler = rest::set_swarm_room_temp},
    };
    for (http::Binding& b : rest::fleet_routes()) routes.push_back(std::move(b));
    return routes;
}

}  // namespace brovand_api::routes
