#pragma once
// The thermal supervisor as the dashboard sees it: the last snapshot the
// default run's thermal loop published, and whether this daemon path has a
// supervisor at all.

#include <brovand_api/http/types.hpp>
#include <brovand_thermal/supervisor.hpp>

#include <optional>
#include <string>

namespace brovand_api {
struct AppState;
}

namespace brovand_api::rest {

// A copy of the published snapshot, taken under the slot's read lock; none
// when the slot is not installed or nothing was published yet.
[[nodiscard]] std::optional<brovand_thermal::SupervisorSnapshot> read_thermal_supervisor_snapshot(
    const AppState& state);

// The GET /api/thermal/supervisor answer (keys sorted).
[[nodiscard]] std::string thermal_supervisor_view(const AppState& state);

// GET /api/thermal/supervisor.
[[nodiscard]] http::RouteList supervisor_routes();

}  // namespace brovand_api::rest
