#pragma once
// The operator's wall-meter calibration: shown next to the current power
// estimate, stored as [power.calibration] and in the live record the power
// estimate reads on its next refresh, or cleared from both.

#include <brovand_api/http/types.hpp>

#include <memory>

namespace brovand_api::rest {

inline constexpr double CALIBRATION_MIN_MEASURED_W = 50.0;
inline constexpr double CALIBRATION_MAX_MEASURED_W = 5000.0;
inline constexpr double CALIBRATION_MIN_MULTIPLIER = 0.5;
inline constexpr double CALIBRATION_MAX_MULTIPLIER = 1.5;

// GET and POST /api/config/power-calibration.
[[nodiscard]] http::RouteList power_calibration_routes();

}  // namespace brovand_api::rest
