#pragma once
// The run's shared state after a successful bring-up, and the first steps
// that build it: the mining LED pattern, the boot fan speed, the pool queues
// and the alert queue, the webhook sender, the runtime state seed and the
// broadcast channels through which the mining side publishes to the API.
//
// The later start-up phases take their ends of these channels from
// `RunState` and add what they create to it.

#include <brovand_thermal/curtailment.hpp>
#include <brovand_thermal/pid_channel.hpp>
#include <brovand/modes/default/alerts.hpp>
#include <brovand/modes/default/context.hpp>
#include <brovand/modes/default/power_reading.hpp>
#include <brovand/history/history.hpp>
#include <brovand/work_dispatcher/wall_meter.hpp>
#include <brovand_api/boot_phase_tracker.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_api/server.hpp>
#include <brovand_api/share_history.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/broadcast.hpp>
#include <brovand_common/sync/mpsc.hpp>
#include <brovand_common/sync/watch.hpp>
#include <brovand_diagnostics/diagnostics.hpp>
#include <brovand_stratum/events.hpp>
#include <brovand_stratum/v2/jd.hpp>
#include <brovand_stratum/work.hpp>

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brovand::daemon {

inline constexpr std::size_t JOB_QUEUE_CAPACITY = 32;
inline constexpr std::size_t SHARE_QUEUE_CAPACITY = 256;
inline constexpr std::size_t STATUS_QUEUE_CAPACITY = 64;

struct RunState {
    // The boot milestones of this run, and the phases it passed.
    std::shared_ptr<brovand_api::boot_phase_tracker::BootPhaseTracker> boot_phases;
    std::shared_ptr<brovand_api_types::BootTimeline> boot_timeline;

    // Pool queues: the router takes job_tx, share_rx and status_tx; the
    // dispatcher job_rx and share_tx; the pool-state task status_rx.
    std::optional<brovand_common::sync::mpsc::Sender<brovand_stratum::work::StratumJob>> job_tx;
    std::optional<brovand_common::sync::mpsc::Receiver<brovand_stratum::work::StratumJob>> job_rx;
    std::optional<brovand_common::sync::mpsc::Sender<brovand_stratum::ShareSubmission>> share_tx;
    std::optional<brovand_common::sync::mpsc::Receiver<brovand_stratum::ShareSubmission>> share_rx;
    std::optional<brovand_common::sync::mpsc::Sender<brovand_stratum::StratumEvent>> status_tx;
    std::optional<brovand_common::sync::mpsc::Receiver<brovand_stratum::StratumEvent>> status_rx;

    // The run keeps one sender; clones go to the solar and thermal tasks.
    std::optional<AlertSender> alert_tx;

    // The runtime state every task and the API read.
    std::optional<brovand_common::sync::watch::Sender<brovand_api::MinerState>> runtime_tx;
    std::optional<brovand_common::sync::watch::Receiver<brovand_api::MinerState>> runtime_rx;
    std::shared_ptr<brovand_api::OperatingModeCell> operating_mode;

    // The four broadcast channels, in creation order: 64, 256 (mining
    // pipeline), 32 (diagnostics), 64.
    std::optional<brovand_common::sync::broadcast::Sender<std::string>> ws_stats_tx;
    std::optional<brovand_common::sync::broadcast::Sender<std::string>> mining_sync_tx;
    std::optional<brovand_common::sync::broadcast::Sender<brovand_diagnostics::DiagnosticProgress>>
        diagnostic_progress_tx;
    std::optional<brovand_common::sync::broadcast::Sender<std::string>> ws_secondary_tx;

    // The Job Declaration status channel (the supervisor holds the sender).
    std::optional<brovand_common::sync::watch::Receiver<brovand_stratum::v2::jd::JdRuntimeStatus>> jd_status_rx;

    // The recent-share list the pool-state task fills and the API reads.
    std::shared_ptr<brovand_api::share_history::RecentShareHistory> recent_shares;
    // The pool-state task's shares-per-energy record; the autotuner holds a
    // receiver.
    std::optional<brovand_common::sync::watch::Sender<std::optional<brovand_api::ShareEfficiency>>> share_efficiency_tx;
    std::optional<brovand_common::sync::watch::Receiver<std::optional<brovand_api::ShareEfficiency>>> share_efficiency_rx;

    std::optional<PowerReadingSender> power_tx;
    std::optional<PowerReadingReceiver> power_rx;
    // The unit's power meter: the off-grid task publishes its INA226's
    // readings, the dispatcher reports them as the wall figure.
    std::optional<work_dispatcher::WallMeterSender> wall_meter_tx;
    std::optional<work_dispatcher::WallMeterReceiver> wall_meter_rx;

    // Set by the thermal task while a curtailment sleep is entered or held,
    // until its wake completed; the sleep's phase.
    std::shared_ptr<std::atomic<bool>> curtailed;
    std::shared_ptr<brovand_thermal::SleepStateCell> sleep;

    // The sample history, saved at the end of the run.
    std::shared_ptr<brovand::history::HistoryStore> history;
    std::string history_path;

    // The API state and its servers, once started.
    std::shared_ptr<brovand_api::AppState> app_state;
    // The fan PID's ends of the channels whose other ends the API state
    // holds; taken by the thermal start.
    std::optional<brovand_thermal::PidGainReceiver> pid_gains;
    std::optional<brovand_thermal::PidStateSender> pid_state;
    std::optional<brovand_api::ApiServerHandles> api_servers;

    // Records of the start-up phases the run holds until it ends.
    std::vector<std::shared_ptr<void>> keep_alive;
};

// The boot fan duty: max = min(fan_max_pwm, 100), boot = min(fan_min_pwm,
// max) raised to 10.
struct BootFanSpeed {
    std::uint8_t boot = 0;
    std::uint8_t max = 0;
    friend bool operator==(const BootFanSpeed&, const BootFanSpeed&) = default;
};
[[nodiscard]] BootFanSpeed boot_fan_speed(std::uint8_t fan_min_pwm, std::uint8_t fan_max_pwm);

// One API chain entry per chain record, in record order: "Active" when the
// record is alive, else "Idle"; frequency, chain id and chip count copied.
[[nodiscard]] std::vector<brovand_api::ChainState> chain_states_of(const std::vector<FpgaChainSlot>& chains);

// The runtime state seed after bring-up: boot_miner_state with pool status
// "Connecting" and the chains of the context.
[[nodiscard]] brovand_api::MinerState mining_seed_state(const DaemonContext& context, std::string version);

// The run's alert queue and the webhook sender that empties it (and reloads
// [webhook] from the file), in the context's task scope until the shutdown.
[[nodiscard]] AlertSender start_run_alerts(brovand_common::runtime::TaskScope& scope, const DaemonContext& context);

// LED pattern, boot fan speed, queues, alert queue, webhook sender, runtime
// state seed, broadcast channels and the power-reading channel, into `run`.
[[nodiscard]] brovand_common::runtime::Task<void> post_init_wiring(std::shared_ptr<DaemonContext> context,
                                                                   std::shared_ptr<RunState> run);

}  // namespace brovand::daemon
