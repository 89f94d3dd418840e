#pragma once
// The services of the mining run that touch no mining hardware, started
// before the pool side: the curtailment schedule, the power calibration
// record, the sample history, the diagnostics service, the API state with
// the run's live handles, the bridge client, the API servers, the metrics
// exporter, the history recorder, the three telemetry publishers and the
// notifications.

#include <brovand/config/config.hpp>
#include <brovand/modes/default/context.hpp>
#include <brovand/modes/default/offgrid_start.hpp>
#include <brovand/modes/default/runtime_seed.hpp>
#include <brovand/modes/default/startup_inventory.hpp>
#include <brovand/history/history.hpp>

#include <brovand_api/server.hpp>
#include <brovand_api/state.hpp>
#include <brovand_api_types/share_validation.hpp>
#include <brovand_autotuner/power_budget.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/runtime.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brovand::daemon {

inline constexpr std::size_t SHARE_VALIDATION_RING_CAPACITY = 64;
inline constexpr std::string_view MAC_ADDRESS_PATH = "/sys/class/net/eth0/address";
inline constexpr std::string_view UNKNOWN_MAC_ADDRESS = "00:00:00:00:00:00";

// power.calibration when present; otherwise multiplier 1.0 and every other
// member zero or absent.
[[nodiscard]] brovand_autotuner::power_budget::PowerCalibration power_calibration_of(const config::PowerConfig& power);

// eth0's MAC address trimmed; "00:00:00:00:00:00" when it cannot be read.
[[nodiscard]] std::string read_mac_address(const brovand_common::fs::Root& root);


// What this step creates and keeps.
struct RuntimeServices {
    std::shared_ptr<brovand_autotuner::power_budget::SharedPowerCalibration> calibration;
    std::shared_ptr<history::HistoryRows> history_rows;
    std::shared_ptr<brovand_api_types::share_validation::SharedLocalRejectRing> share_validation;
    std::shared_ptr<brovand_diagnostics::DiagnosticsService> diagnostics;
    // The run's second handle on the API state, kept with api.grpc enabled
    // (the gRPC write plane is built around it).
    std::shared_ptr<brovand_api::AppState> grpc_state;
    bool bridge_started = false;
    // Kept until the run ends.
    brovand_common::runtime::JoinHandle<void> metrics_exporter;
};

// The whole step, in its order. The API state goes into `run->app_state`,
// the server handles into `run->api_servers` (absent when the servers could
// not start: the run goes on mining), the loaded history into
// `run->history`.
[[nodiscard]] brovand_common::runtime::Task<std::shared_ptr<RuntimeServices>> start_runtime_services(
    std::shared_ptr<DaemonContext> context, std::shared_ptr<RunState> run, std::shared_ptr<StartupRecords> records,
    std::shared_ptr<OffGridStart> offgrid);

}  // namespace brovand::daemon
