#pragma once
// The autotuner target routes: set a whole mode, hold the current hashrate,
// step the power or hashrate target, and read which target the file selects.
// Every change is persisted into [autotuner] first and then offered to the
// running autotuner; the answer says which of the two took it.

#include <brovand_api/http/types.hpp>
#include <brovand_common/fs.hpp>

#include <cstdint>
#include <memory>

namespace brovand_api::rest {

// The [autotuner] settings the step routes read; a missing key or one of
// another type takes its default.
struct TargetStepSettings {
    double target_hashrate_ths = 0.0;
    // At least 0.1.
    double hashrate_step_ths = 11.0;
    std::uint32_t target_watts = 0;
    // At least 1.
    std::uint32_t power_step_w = 300;
    // 1 to 1800; 0 and anything above count as 1800.
    std::uint32_t total_power_limit_w = 1800;
    bool dps_high_performance_mode = false;

    friend bool operator==(const TargetStepSettings&, const TargetStepSettings&) = default;
};

// Never fails: an unreadable file, no [autotuner] or one that is no table
// gives the defaults.
[[nodiscard]] TargetStepSettings read_target_step_settings(const brovand_common::fs::Root& root);

// TH/s: the live hashrate, else the saved profiles' estimates, else 120.
[[nodiscard]] double default_hashrate_target_ths(const AppState& state);

// PUT "/api/autotuner/active".
[[nodiscard]] brovand_common::runtime::Task<http::Response> put_autotuner_active(http::Request request,
                                                                                  std::shared_ptr<AppState> state);
// POST "/api/autotuner/set_default_hashrate_target".
[[nodiscard]] brovand_common::runtime::Task<http::Response> set_default_hashrate_target(
    http::Request request, std::shared_ptr<AppState> state);
// The two power and the two hashrate step routes; `up` for increment.
[[nodiscard]] brovand_common::runtime::Task<http::Response> step_power_target(std::shared_ptr<AppState> state,
                                                                               bool up);
[[nodiscard]] brovand_common::runtime::Task<http::Response> step_hashrate_target(std::shared_ptr<AppState> state,
                                                                                  bool up);
// GET "/api/autotuner/target".
[[nodiscard]] brovand_common::runtime::Task<http::Response> get_autotuner_target(http::Request request,
                                                                                  std::shared_ptr<AppState> state);
// GET "/api/autotuner/status" and "/api/autotuner/state".
[[nodiscard]] http::Response get_autotuner_status(http::Request request, std::shared_ptr<AppState> state);

// The six target routes, the target readout and the status route.
[[nodiscard]] http::RouteList autotuner_target_routes();

}  // namespace brovand_api::rest
