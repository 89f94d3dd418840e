#pragma once
// The energy and integration routes: sleep, wake, reboot, fan, the PSU
// override and the other power and integration settings, as one list for
// the router.

#include <brovand_api/http/types.hpp>

namespace brovand_api::rest::late {

[[nodiscard]] http::RouteList energy_routes();

}  // namespace brovand_api::rest::late
