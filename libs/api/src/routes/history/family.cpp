#include <brovand_api/routes/history/family.hpp>

#include "routes/home/handlers.hpp"
#include <brovand_api/routes/history/audit_log.hpp>

#include <utility>

namespace brovand_api::routes {

http::RouteList history_routes() {
    using http::Method;
    http::RouteList routes{
        {.method = Method::Get, .path = "/api/stats", .handler = http::at_once(rest::get_stats_route)},
        {.method = Method::Get, .path = "/api/system/stats", .handler = rest::get_system_stats},
        {.method = Method::Get, .path = "/api/history", .handler = http::at_once(rest::get_history)},
        {.method = Method::Get, .path = "/api/history/shares", .handler = http::at_once(rest::get_share_history)},
    };
    for (http::Binding& b : audit_log::audit_log_routes()) routes.push_back(std::move(b));
    return routes;
}

}  // namespace brovand_api::routes
