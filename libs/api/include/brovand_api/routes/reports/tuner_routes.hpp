#pragma once
// The autotuner's reading and calculator routes, for the router.

#include <brovand_api/http/types.hpp>

namespace brovand_api::rest {

// GET /api/autotuner/{chip-health, tuned_profiles, saved-status, visibility,
// telemetry, telemetry/csv, efficiency}; POST
// /api/autotuner/{fleet-profile/export, profitability, room-temp-factor,
// noise-profile}.
[[nodiscard]] http::RouteList tuner_report_routes();

}  // namespace brovand_api::rest
