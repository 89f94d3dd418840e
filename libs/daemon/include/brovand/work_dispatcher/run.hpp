#pragma once
// The work dispatcher task: one long-lived loop of the default mining mode
// that turns pool jobs into chip work, polls nonces into shares, applies
// frequency and voltage commands, caps wall power, supervises the chains and
// publishes statistics. The daemon builds one WorkDispatcherParams after
// chain bring-up, spawns run() once and cancels `shutdown` to stop it. The
// task touches no hardware when it stops: putting the boards into a safe
// state is the daemon's graceful shutdown.
//
// Every channel is optional so a record can be filled field by field; an
// absent input is one that never delivers, an absent output one that nobody
// reads.

#include <brovand/work_dispatcher/autotuner_stats.hpp>
#include <brovand/work_dispatcher/dispatch_chain.hpp>
#include <brovand/work_dispatcher/frequency.hpp>
#include <brovand/work_dispatcher/runtime_voltage.hpp>
#include <brovand/work_dispatcher/wall_meter.hpp>

#include <brovand_api/live_power.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_api_types/dispatcher.hpp>
#include <brovand_autotuner/power_budget.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/broadcast.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/sync/mpsc.hpp>
#include <brovand_common/sync/watch.hpp>
#include <brovand_hal/led.hpp>
#include <brovand_stratum/events.hpp>
#include <brovand_stratum/work.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brovand_api_types::share_validation {
struct SharedLocalRejectRing;
}

namespace brovand::work_dispatcher {

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

struct WorkDispatcherParams {
    // Every chain of the board, in chain order.
    std::vector<DispatchChain> chains;
    // Chip family of the board (0x1398, ...; 0 = none).
    std::uint16_t chip_id = 0;
    // Pool worker name; logged at start and copied into every share.
    std::string worker;

    // ---- inputs ----
    // Pool jobs; absent behaves as a closed channel.
    std::optional<brovand_common::sync::mpsc::Receiver<brovand_stratum::work::StratumJob>> jobs;
    // The unit's power meter, where it has one: a fresh reading is the wall
    // figure (labelled measured) and goes with the autotuner's windows.
    std::optional<WallMeterReceiver> wall_meter;
    // Control from the autotuner and the limiters; absent = never a command.
    std::optional<brovand_common::sync::mpsc::Receiver<brovand_api_types::dispatcher::DispatcherCommand>> commands;
    // Cancelled by the daemon to stop the task; the only way it ends.
    brovand_common::sync::CancellationToken shutdown;
    // Set while curtailment or sleep must stop mining; never written here.
    SharedFlag curtailment = std::make_shared<std::atomic<bool>>(false);
    // Set while nobody may touch chain registers or sensors; never written here.
    SharedFlag hardware_pause = std::make_shared<std::atomic<bool>>(false);

    // ---- outputs ----
    // Found shares to the pool client; the send waits while it is full.
    std::optional<brovand_common::sync::mpsc::Sender<brovand_stratum::ShareSubmission>> shares;
    // Mining-sync JSON texts for WebSocket clients and publishers.
    std::optional<brovand_common::sync::broadcast::Sender<std::string>> mining_sync;
    // New-block indication; offered without waiting.
    std::optional<brovand_hal::led::LedCommandSender> led_commands;
    // The runtime state the API serves: hashrates, per-chain figures.
    std::optional<brovand_common::sync::watch::Sender<brovand_api::MinerState>> runtime_state;
    // The power-and-limits snapshot.
    std::optional<brovand_common::sync::watch::Sender<brovand_api_types::dispatcher::DispatcherSnapshot>> snapshots;
    // The run's one wall-power figure, the meter's while it reads, else
    // modelled at the frequencies applied: what every interface reports as
    // the unit's power.
    std::optional<brovand_api::LivePowerSender> wall_power;
    // Closed measurement windows for the autotuner; its presence creates the
    // statistics block. Offered without waiting.
    std::optional<ChainStatsSender> autotuner_stats;
    // The voltage worker thread's queue; requests are offered without waiting.
    std::optional<RuntimeVoltageSender> voltage_requests;
    // Local share rejects for the API.
    std::shared_ptr<brovand_api_types::share_validation::SharedLocalRejectRing> local_rejects;

    // ---- shared cells ----
    // Per chain position: last good board temperature (f32 bits, °C) and its
    // time in whole seconds since daemon_start (0 = never). Both zeroed when
    // curtailment sleep begins.
    std::vector<SharedCell> board_temperature_cells;
    std::vector<SharedCell> board_temperature_times;
    // Die temperature (f32 bits) for chains without a recent board sample.
    std::shared_ptr<std::atomic<std::uint32_t>> die_temp_fallback;
    // The wall-power calibration multiplier, read by the power model.
    std::shared_ptr<brovand_autotuner::power_budget::SharedPowerCalibration> power_calibration =
        std::make_shared<brovand_autotuner::power_budget::SharedPowerCalibration>();

    // ---- settings ----
    // The daemon's start: time base of board_temperature_times.
    brovand_common::clock::Instant daemon_start{};
    // Wall-power cap in watts; absent = no cap.
    std::optional<std::uint32_t> power_cap_watts;
    // The power target in force (wall watts, 0 = none), kept by the
    // power-target follower; it lowers the cap while set.
    std::shared_ptr<std::atomic<std::uint32_t>> power_target_watts;
    // 0 or less selects the power model's default.
    double psu_efficiency = 0.0;
    // Each nonce stands for nonce_difficulty x 2^32 hashes: the ticket
    // difficulty the chips were set to. A nonce whose hash misses it is a
    // hardware error.
    std::uint64_t nonce_difficulty = 256;
    // 0 on a real unit. Simulated chips may do cheaper proof of work than
    // Bitcoin's: their nonces meet a target 2^pow_scale_bits times easier
    // than the ticket difficulty says, and the check follows suit. Only
    // simulators set it; the counting (and so every hashrate) is unchanged.
    unsigned pow_scale_bits = 0;
    // Autotuner-snapshot tick period in seconds (below 1 counts as 1) and,
    // unclamped, the statistics block's minimum window length.
    std::uint64_t autotuner_snapshot_secs = 0;
    // Divisor of the work-id space giving the staleness window; 0 counts as 1.
    std::uint32_t stale_age_divisor = 4;
    // When true, board temperatures are never polled.
    bool skip_board_temperature = false;
    // The frequencies last applied and requested per chip and the limiter
    // ceilings, by chain position; absent (or not matching the chains): empty
    // ceilings and zeroed frequencies.
    std::optional<FrequencyTables> frequencies;

    // Time for every tick, deadline and stamp; outlives the task. Required.
    brovand_common::clock::Clock* clock = nullptr;
};

// The dispatcher task. Returns only after `params.shutdown` is cancelled,
// having logged the session summary.
[[nodiscard]] brovand_common::runtime::Task<void> run(WorkDispatcherParams params);

}  // namespace brovand::work_dispatcher
