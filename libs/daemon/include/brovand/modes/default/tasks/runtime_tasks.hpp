#pragma once
// The long-lived tasks of the default mining run that are not part of its
// start-up: telemetry publishers, the tuning loops, the history recorder,
// the pool-state fold, runtime health, the curtailment schedule and the
// webhook sender. Each is a coroutine the run spawns into its task scope
// and never joins; each ends when the shutdown token is cancelled or its
// inputs close. Most live in their own units (tasks/pool_state.hpp,
// runtime_health.hpp, schedule.hpp, webhook_sender.hpp and the tuning ones
// below); this header gathers them for the run.

#include <brovand/config/config.hpp>
#include <brovand/modes/default/alerts.hpp>
#include <brovand/modes/default/dispatcher_wiring.hpp>
#include <brovand/modes/default/power_reading.hpp>
#include <brovand/modes/default/hashboard_sku.hpp>
#include <brovand/modes/default/tasks/autotuner_publishers.hpp>
#include <brovand/modes/default/tasks/autotuner_task.hpp>
#include <brovand/modes/default/tasks/bad_chip_supervisor.hpp>
#include <brovand/modes/default/tasks/dps_governor.hpp>
#include <brovand/modes/default/tasks/hashrate_target.hpp>
#include <brovand/modes/default/tasks/pool_state.hpp>
#include <brovand/modes/default/tasks/runtime_health.hpp>
#include <brovand/modes/default/tasks/schedule.hpp>
#include <brovand/modes/default/tasks/thermal_tasks.hpp>
#include <brovand/modes/default/tasks/tuner_driver.hpp>
#include <brovand/modes/default/tasks/webhook_sender.hpp>
#include <brovand/history/history.hpp>
#include <brovand/work_dispatcher/autotuner_stats.hpp>
#include <brovand_api/boot_phase_tracker.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_asic/drivers/chip_spec.hpp>
#include <brovand_autotuner/config/autotune_mode.hpp>
#include <brovand_autotuner/config/presets.hpp>
#include <brovand_autotuner/live_command.hpp>
#include <brovand_autotuner/power_budget.hpp>
#include <brovand_autotuner/telemetry/records.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/broadcast.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/sync/mpsc.hpp>
#include <brovand_common/sync/watch.hpp>
#include <brovand_stratum/events.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovand::daemon {

using brovand_common::runtime::Task;
using brovand_common::sync::CancellationToken;

// ---- telemetry publishers and tuning loops ----------------------------------
// (brovand/modes/default/tasks/autotuner_publishers.hpp, autotuner_task.hpp,
// bad_chip_supervisor.hpp, hashrate_target.hpp, dps_governor.hpp,
// tuner_driver.hpp)

// The live tuner command queue (brovand_autotuner::LiveTunerCommand).
inline constexpr std::size_t LIVE_TUNER_QUEUE_CAPACITY = 8;
// The autotuner's own control queue (the run keeps the sender).
inline constexpr std::size_t AUTOTUNER_CONTROL_QUEUE_CAPACITY = 16;
struct AutotunerControl {
    std::string action;
    friend bool operator==(const AutotunerControl&, const AutotunerControl&) = default;
};

// ---- history, pool state, runtime health, schedule --------------------------

// Every 5 minutes (first at once, missed ticks made up back to back): one
// sample from the runtime state and the power reading into `store`, then
// `rows` rebuilt from the whole store. Ends only on the token; never writes
// the file. `clock` outlives the task.
inline constexpr std::chrono::seconds HISTORY_RECORD_PERIOD{300};
[[nodiscard]] Task<void> history_recorder_task(brovand_common::sync::watch::Receiver<brovand_api::MinerState> runtime,
                                               PowerReadingReceiver power,
                                               CancellationToken shutdown,
                                               std::shared_ptr<history::HistoryStore> store,
                                               std::shared_ptr<history::HistoryRows> rows,
                                               brovand_common::clock::Clock& clock);


}  // namespace brovand::daemon
