#pragma once
// GET /api/perf/efficiency and POST /api/perf/calibrate: the J/TH figure the
// unit believes with its source and trust, and the operator's wall-meter
// calibration that anchors it.

#include <brovand_api/http/types.hpp>
#include <brovand_autotuner/telemetry/records.hpp>
#include <brovand_common/runtime.hpp>

#include <memory>
#include <mutex>
#include <optional>

namespace brovand_api::routes::perf {

struct CalibrateRequest {
    std::optional<double> measured_wall_watts;
    std::optional<double> hashrate_ghs;
    std::optional<bool> enabled;
};

// Held by every writer of the operator calibration from before the file
// update until after the shared record is replaced, so that overlapping
// calibrations leave the file and the running record equal.
[[nodiscard]] std::mutex& calibration_write_lock();

[[nodiscard]] brovand_autotuner::telemetry::AutotunerStatus clone_runtime_state(
    const brovand_autotuner::telemetry::AutotunerStatus& status);

[[nodiscard]] http::Response get_efficiency(http::Request request, std::shared_ptr<AppState> state);
[[nodiscard]] brovand_common::runtime::Task<http::Response> post_calibrate(http::Request request,
                                                                           std::shared_ptr<AppState> state);

[[nodiscard]] http::RouteList perf_routes();

}  // namespace brovand_api::routes::perf
