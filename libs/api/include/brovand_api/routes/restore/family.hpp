#pragma once
// The restore routes: restore to stock firmware.

#include <brovand_api/http/types.hpp>

namespace brovand_api::routes {

[[nodiscard]] http::RouteList restore_routes();

}  // namespace brovand_api::routes
