#include <brovand_api/routes/profiles/family.hpp>

#include <brovand_api/routes/profiles/silicon_profiles.hpp>
#include <brovand_api/routes/profiles/vf_profile.hpp>
#include "routes/home/handlers.hpp"

#include <utility>

namespace brovand_api::routes {

http::RouteList profiles_routes() {
    using http::Method;
    http::RouteList routes{
        {.method = Method::Get, .path = "/api/profiles", .handler = http::at_once(rest::get_profiles)},
        {.method = Method::Post, .path = "/api/profiles", .handler = rest::post_profiles},
        {.method = Method::Get, .path = "/api/profiles/silicon-table",
         .handler = http::at_once(rest::get_silicon_table)},
    };
    for (http::Binding& b : profiles::profile_routes()) routes.push_back(std::move(b));
    for (http::Binding& b : vf_profile::vf_profile_routes()) routes.push_back(std::move(b));
    return routes;
}

}  // namespace brovand_api::routes
