#pragma once
// The task through which the mining run runs the autotuner: it builds the
// tuner context from the settings and the board identity, wires it to the
// channels the rest of the daemon listens on, waits until the miner hashes
// and temperature data flows, then runs the full tuning run to its end.

#include <brovand/modes/default/hashboard_sku.hpp>
#include <brovand/modes/default/thermal/power_sequences.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_api_types/dispatcher.hpp>
#include <brovand_asic/pic_type.hpp>
#include <brovand_autotuner/chip_stats.hpp>
#include <brovand_autotuner/config/autotuner_config.hpp>
#include <brovand_autotuner/live_command.hpp>
#include <brovand_autotuner/power_budget.hpp>
#include <brovand_autotuner/telemetry/records.hpp>
#include <brovand_autotuner/tuner/run.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/sync/mpsc.hpp>
#include <brovand_common/sync/watch.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brovand::daemon {

using ChipStatsReceiver = brovand_common::sync::mpsc::Receiver<brovand_autotuner::chip_stats::ChipStatsSnapshot>;
using ChipStatsSender = brovand_common::sync::mpsc::Sender<brovand_autotuner::chip_stats::ChipStatsSnapshot>;
inline constexpr std::size_t CHIP_STATS_QUEUE_CAPACITY = 256;

// The full tuning run as the task calls it; tests put their own in its place.
using FullTuningRun = std::function<brovand_common::runtime::Task<void>(
    brovand_autotuner::tuner::AutoTuner&, std::vector<brovand_autotuner::tuner::TuningChainInfo>,
    brovand_autotuner::tuner::StatsReceiver, brovand_autotuner::tuner::CommandSender,
    brovand_common::sync::CancellationToken)>;
// The autotuner engine's own run.
[[nodiscard]] FullTuningRun default_full_tuning_run();

// The start gate's period.
inline constexpr std::chrono::seconds AUTOTUNER_GATE_PERIOD{5};
// A board temperature this old (seconds) or older no longer counts.
inline constexpr std::uint64_t BOARD_TEMPERATURE_MAX_AGE_S = 31;

// The chain's board temperature when it is fresh at `now_s` (seconds of the
// daemon's uptime): both cells written, strictly between 0 and 150 °C, and
// stamped less than 31 s ago (a stamp ahead of now counts as now).
[[nodiscard]] std::optional<float> fresh_board_temperature(std::uint32_t temperature_bits, std::uint32_t stamp_s,
                                                           std::uint64_t now_s);
// The die temperature cell's value when strictly between 0 and 125 °C.
[[nodiscard]] std::optional<float> usable_die_temperature(std::uint32_t bits);

// "nopic", "dspic", "pic16".
[[nodiscard]] std::string_view voltage_control_text(brovand_asic::PicType kind);

struct AutotunerTaskInputs {
    brovand_autotuner::config::AutoTunerConfig config;
    // The seed frequency the context starts from.
    std::uint16_t seed_freq_mhz = 0;
    // "BM1362".
    std::string chip_name;
    brovand_asic::PicType pic_type = brovand_asic::PicType::Pic16F1704;
    ChainSkuMap skus;
    // The live wall-meter calibration the context keeps.
    std::shared_ptr<brovand_autotuner::power_budget::SharedPowerCalibration> calibration;
    // Installed in the context.
    std::optional<brovand_common::sync::watch::Sender<brovand_autotuner::telemetry::AutotunerStatus>> status;
    std::optional<brovand_common::sync::watch::Sender<std::optional<brovand_autotuner::power_budget::EfficiencySnapshot>>>
        efficiency;
    std::optional<brovand_common::sync::watch::Sender<brovand_autotuner::telemetry::ChipHealthSnapshot>> chip_health;
    std::optional<brovand_common::sync::watch::Sender<brovand_autotuner::telemetry::CharacterizationTelemetry>>
        characterization;
    // The pool-state task's shares-per-energy record.
    std::optional<brovand_common::sync::watch::Receiver<std::optional<brovand_api::ShareEfficiency>>> share_efficiency{};
    // Mode changes from the API and gRPC, handed on to the engine's
    // monitor and answered with its ack.
    std::optional<brovand_autotuner::LiveTunerCommandReceiver> live_commands;
    // Handed to the run.
    brovand_common::sync::mpsc::Sender<brovand_api_types::dispatcher::DispatcherCommand> commands;
    ChipStatsReceiver chip_stats;
    std::vector<brovand_autotuner::tuner::TuningChainInfo> chains;
    // The start gate's inputs: per chain the board temperature (f32 bits)
    // and its stamp (whole seconds since `daemon_start`), the die
    // temperature (f32 bits), and the runtime state's 5-second hashrate.
    std::vector<SharedCell32> board_temperature_cells;
    std::vector<SharedCell32> board_temperature_times;
    SharedCell32 die_temperature;
    brovand_common::clock::Instant daemon_start{};
    brovand_common::sync::watch::Receiver<brovand_api::MinerState> runtime;
    // Required; the context keeps it for its saves.
    std::shared_ptr<brovand_common::clock::Clock> clock;
    // Where the context resolves the profile directory.
    brovand_common::fs::Root root;
    // The run; the engine's when empty.
    FullTuningRun run_full_tuning;
};

[[nodiscard]] brovand_common::runtime::Task<void> autotuner_task(brovand_common::sync::CancellationToken shutdown,
                                                                 AutotunerTaskInputs inputs);

}  // namespace brovand::daemon
