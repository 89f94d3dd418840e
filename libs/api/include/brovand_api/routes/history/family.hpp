#pragma once
// The history routes: statistics, the sample and share history and the audit log.

#include <brovand_api/http/types.hpp>

namespace brovand_api::routes {

[[nodiscard]] http::RouteList history_routes();

}  // namespace brovand_api::routes
