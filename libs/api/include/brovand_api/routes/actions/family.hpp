#pragma once
// The actions routes: restart, identify, sleep, wake, reboot and the fan.

#include <brovand_api/http/types.hpp>

namespace brovand_api::routes {

[[nodiscard]] http::RouteList actions_routes();

}  // namespace brovand_api::routes
