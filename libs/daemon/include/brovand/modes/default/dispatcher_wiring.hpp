#pragma once
// Wiring the work dispatcher once the chains are up: one heartbeat to every
// hash-board voltage controller before any work goes out, the per-chain
// flags that the dispatcher, the voltage worker and the tuning tasks share,
// the wall-power factor and cap, and the dispatcher task itself.

#include <brovand/config/power.hpp>
#include <brovand/modes/default/context.hpp>
#include <brovand/work_dispatcher/run.hpp>

#include <brovand_asic/pic_type.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/runtime.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace brovand::daemon {

// Shared between the dispatcher, the voltage worker, the DPS governor and
// the autotuner; copies share the same cells.
struct ChainRunFlags {
    // The global paused flag (the dispatcher's hardware pause).
    work_dispatcher::SharedFlag paused;
    // One flag per chain, in chain order.
    std::vector<work_dispatcher::SharedFlag> chain_flags;
    // When the flags were created.
    std::shared_ptr<const brovand_common::clock::Instant> created_at;
};

// Every flag cleared, one per chain.
[[nodiscard]] ChainRunFlags make_chain_run_flags(std::size_t chains, brovand_common::clock::Instant now);

// The fraction of wall power that reaches the boards, first rule that
// matches: "direct_dc" 1.0 (or the overridden PSU's efficiency); an
// overridden PSU with a model its efficiency (0.88 unknown); "solar_battery"
// 1.0; mains below 121 V 0.88, 200 V or more 0.93; a power limit below
// 1801 W 0.88, else 0.93. The power limit is power.max_watts, the mains
// voltage power.circuit_voltage_v.
[[nodiscard]] double wall_power_efficiency(const config::PowerConfig& power);

// The wall-power cap: power.max_watts, except on a "solar_battery" or
// "direct_dc" source, which have none.
[[nodiscard]] std::optional<std::uint32_t> wall_power_cap(const config::PowerConfig& power);

// Texts of the missing-service errors.
inline constexpr std::string_view PRE_DISPATCH_NO_I2C_DSPIC =
    "pre-dispatch dsPIC heartbeat: I2C service not initialized before start_mining()";
inline constexpr std::string_view PRE_DISPATCH_NO_I2C_PIC16 =
    "pre-dispatch heartbeat: I2C service not initialized before start_mining()";

// One heartbeat to each controller address in order: a dsPIC heartbeat on
// DsPic33EP and NoPic boards, a PIC16 heartbeat through the service on
// Pic16F1704 boards. Failures are logged and skipped; only a missing I2C
// service fails. Blocks on the service.
[[nodiscard]] brovand_common::Status pre_dispatch_heartbeat(
    const std::optional<brovand_hal::i2c::I2cServiceHandle>& service,
    const std::shared_ptr<brovand_hal::HwClock>& clock, brovand_asic::PicType kind,
    std::span<const std::uint8_t> addresses);

// The voltage controllers the run talks to: the address of every chain slot
// that has one, in slot order, each once.
[[nodiscard]] std::vector<std::uint8_t> controller_addresses(std::span<const FpgaChainSlot> chains);
// Per controller address of a mined chain, the cell through which a voltage
// applied outside the dispatcher reaches its record of the chain.
[[nodiscard]] std::vector<std::pair<std::uint8_t, work_dispatcher::SharedCell>> applied_voltage_cells(
    std::span<const FpgaChainSlot> chains);

// The channel ends and shared handles the run created for the dispatcher.
struct DispatcherLinks {
    std::optional<brovand_common::sync::mpsc::Receiver<brovand_stratum::work::StratumJob>> jobs;
    std::optional<brovand_common::sync::mpsc::Sender<brovand_stratum::ShareSubmission>> shares;
    std::optional<brovand_common::sync::mpsc::Receiver<brovand_api_types::dispatcher::DispatcherCommand>> commands;
    std::optional<work_dispatcher::RuntimeVoltageSender> voltage_requests;
    std::optional<work_dispatcher::ChainStatsSender> autotuner_stats;
    std::optional<brovand_common::sync::watch::Sender<brovand_api::MinerState>> runtime_state;
    std::optional<brovand_common::sync::broadcast::Sender<std::string>> mining_sync;
    std::optional<brovand_common::sync::watch::Sender<brovand_api_types::dispatcher::DispatcherSnapshot>> snapshots;
    std::optional<brovand_api::LivePowerSender> wall_power;
    // The unit's power meter, when one is read.
    std::optional<work_dispatcher::WallMeterReceiver> wall_meter;
    std::optional<brovand_hal::led::LedCommandSender> led_commands;
    // The curtailment flag the thermal supervisor keeps in step with the
    // curtailment control cell.
    work_dispatcher::SharedFlag curtailment = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<brovand_autotuner::power_budget::SharedPowerCalibration> power_calibration;
    // The power target the follower keeps (wall watts, 0 = none).
    std::shared_ptr<std::atomic<std::uint32_t>> power_target;
};

// The dispatcher's record: the alive chains that have an FPGA engine (in
// chain order, every one active), per-chip frequency tables at each chain's
// current frequency, the wall-power factor and cap, the stale-age divisor
// raised to 1, the shared paused flag and the links.
[[nodiscard]] work_dispatcher::WorkDispatcherParams build_dispatcher_params(
    const config::BrovandConfig& config, std::span<const FpgaChainSlot> chains, std::uint16_t chip_id,
    const ChainRunFlags& flags, DispatcherLinks links, brovand_common::sync::CancellationToken shutdown,
    brovand_common::clock::Clock& clock, brovand_common::clock::Instant daemon_start);

struct DispatcherStart {
    ChainRunFlags flags;
    brovand_common::runtime::JoinHandle<void> handle;
    // The dispatcher's per-chain board temperature cells (f32 bits) and
    // their stamps (whole seconds since the daemon's start), for readers.
    std::vector<std::shared_ptr<std::atomic<std::uint32_t>>> board_temperature_cells{};
    std::vector<std::shared_ptr<std::atomic<std::uint32_t>>> board_temperature_times{};
    // The SoC die temperature (f32 bits) the dispatcher falls back to; the
    // thermal supervisor writes it.
    std::shared_ptr<std::atomic<std::uint32_t>> die_temperature{};
};

// The whole wiring step: pre-dispatch heartbeats to the controllers of
// `chains` (failing without an I2C service in the context), the shared
// flags, the record, and the dispatcher spawned into the run's scope.
[[nodiscard]] brovand_common::Result<DispatcherStart> start_work_dispatcher(
    DaemonContext& ctx, const brovand_common::runtime::Executor& executor, std::span<const FpgaChainSlot> chains,
    brovand_asic::PicType kind, DispatcherLinks links, brovand_common::clock::Instant daemon_start);

}  // namespace brovand::daemon
