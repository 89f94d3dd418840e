/*
 * Builds the list that ties each home, quiet-hours and time-of-use method and path to the handler
 * declared in handlers.hpp. It holds no logic of its own; whoever calls home_routes gets a fresh
 * list by value.
 */
#include <brovand_api/routes/home/family.hpp>

#include "routes/home/handlers.hpp"

#include <utility>

namespace brovand_api::routes {

http::RouteList home_routes() {
    using http::Method;
    // The presets and history handlers return a plain response, so http::at_once adapts them to
    // the awaitable form of the rest. Night mode and quiet hours share one POST handler.
    http::RouteList routes{
        {.method = Method::Get, .path = "/api/home/status", .handler = rest::home_status},
        {.method = Method::Get, .path = "/api/home/presets", .handler = http::at_once(rest::home_presets)},
        {.method = Method::Post, .path = "/api/home/target", .handler = rest::home_set_target},
        {.method = Method::Get, .path = "/api/home/night-mode", .handler = rest::home_get_night_mode},
        {.method = Method::Post, .path = "/api/home/night-mode", .handler = rest::home_set_night_mode},
        {.method = Method::Post, .path = "/api/setup/quiet-hours", .handler = rest::home_set_night_mode},
        {.method = Method::Post, .path = "/api/home/room-temp", .handler = rest::home_set_room_temp},
        {.method = Method::Get, .path = "/api/home/history", .handler = http::at_once(rest::home_history)},
        {.method = Method::Get, .path = "/api/tou/schedule", .handler = rest::get_tou_schedule},
        {.method = Method::Post, .path = "/api/tou/schedule", .handler = rest::post_tou_schedule},
    };
    return routes;
}

}  // namespace brovand_api::routes
