#pragma once
// The setup routes: sessions, the first-boot setup steps and the safety acknowledgement.

#include <brovand_api/http/types.hpp>

namespace brovand_api::routes {

[[nodiscard]] http::RouteList setup_routes();

}  // namespace brovand_api::routes
