#pragma once
// GET /api/chips/health: the runtime's latest per-chip health assessment as
// published, with nothing computed here.

#include <brovand_api/http/types.hpp>
#include <brovand_common/runtime.hpp>

#include <memory>

namespace brovand_api::routes::chip_health {

[[nodiscard]] http::Response get_chip_health(http::Request request,
                                                                            std::shared_ptr<AppState> state);

[[nodiscard]] http::RouteList chip_health_routes();

}  // namespace brovand_api::routes::chip_health
