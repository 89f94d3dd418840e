#pragma once
// The led routes: the LED settings, patterns and locate.

#include <brovand_api/http/types.hpp>

namespace brovand_api::routes {

[[nodiscard]] http::RouteList led_routes();

}  // namespace brovand_api::routes
