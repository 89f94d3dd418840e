#pragma once
// The config routes: the configuration document, its export and import, and the donation settings.

#include <brovand_api/http/types.hpp>

namespace brovand_api::routes {

[[nodiscard]] http::RouteList config_routes();

}  // namespace brovand_api::routes
