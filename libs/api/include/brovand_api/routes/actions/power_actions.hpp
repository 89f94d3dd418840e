#pragma once
// The power actions: sleep, wake, reboot and the fan.

#include <brovand_api/http/types.hpp>

namespace brovand_api::rest {

[[nodiscard]] http::RouteList power_action_routes();

}  // namespace brovand_api::rest
