#pragma once
// The integrations routes: the webhook, MQTT and PSU-override settings.

#include <brovand_api/http/types.hpp>

namespace brovand_api::routes {

[[nodiscard]] http::RouteList integrations_routes();

}  // namespace brovand_api::routes
