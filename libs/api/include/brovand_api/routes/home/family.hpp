#pragma once
// The home routes: the home-mining views, night mode, room temperature and the time-of-use schedule.

#include <brovand_api/http/types.hpp>

namespace brovand_api::routes {

[[nodiscard]] http::RouteList home_routes();

}  // namespace brovand_api::routes
