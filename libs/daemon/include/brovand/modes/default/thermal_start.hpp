#pragma once
// Temperature control at the start of the mining run: the effective fan
// range and PID interval from [thermal], the platform facts the thermal
// supervisor needs (platform marker, control-board family, controller kind,
// a safe restart voltage, the die-temperature switch), the status channel
// the API reads, and the supervisor task itself. The gRPC plane is set up
// between the preparation and the launch.

#include <brovand/config/config.hpp>
#include <brovand/modes/default/context.hpp>
#include <brovand/modes/default/runtime_seed.hpp>
#include <brovand/modes/default/startup_inventory.hpp>
#include <brovand/modes/default/tasks/thermal_tasks.hpp>

#include <brovand_asic/drivers/chip_spec.hpp>
#include <brovand_asic/pic_type.hpp>
#include <brovand_common/runtime.hpp>

#include <array>
#include <optional>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace brovand::daemon {

inline constexpr std::string_view THERMAL_INCLUDE_DIE_ON_AM2_ENV = "BROVA_THERMAL_INCLUDE_DIE_ON_AM2";
// The platform marker the supervisor reads, first non-empty wins.
inline constexpr std::array<std::string_view, 3> THERMAL_PLATFORM_MARKERS{
    "/etc/brovaos/platform",
    "/etc/rur_platform",
    "/etc/brovaos-platform",
};
// A PIC16 board restarts at this voltage whatever its chip family.
inline constexpr std::uint16_t PIC16_SAFE_RESTART_MV = 9400;

struct FanRange {
    std::uint8_t min_pwm = 0;
    std::uint8_t max_pwm = 0;
    friend bool operator==(const FanRange&, const FanRange&) = default;
};
// max = min(fan_max_pwm, 100); min = min(fan_min_pwm, max).
[[nodiscard]] FanRange effective_fan_range(std::uint8_t fan_min_pwm, std::uint8_t fan_max_pwm);

// Held to 0.5 ... 60 s; 5.0 when not finite.
[[nodiscard]] float held_pid_interval(float configured_s);

// 9400 mV on PIC16 boards; else the chip family's default voltage when a
// family was resolved; else mining.voltage_mv.
[[nodiscard]] std::uint16_t safe_restart_voltage_mv(brovand_asic::PicType kind,
                                                    const brovand_asic::drivers::ChipSpec* chip_spec,
                                                    std::uint16_t configured_mv);

// False only for a control-board name that begins with "AML".
[[nodiscard]] bool not_amlogic(std::string_view control_board);

// BROVA_THERMAL_INCLUDE_DIE_ON_AM2: trimmed and lower-cased "1", "on", "yes"
// or "true".
[[nodiscard]] bool include_die_temperature();

// The run's handles the supervisor acts through, besides the runtime state,
// the fans and the alert queue it takes from the run. Members added later
// default to "absent".
struct ThermalHandles {
    // The dispatcher's curtailment flag.
    std::shared_ptr<std::atomic<bool>> dispatcher_curtailment;
    std::optional<work_dispatcher::RuntimeVoltageSender> voltage_requests;
    std::optional<brovand_common::sync::mpsc::Sender<brovand_api_types::dispatcher::DispatcherCommand>>
        dispatcher_commands;
    // The dispatcher's per-chain board temperature cells and stamps, the
    // time base of the stamps and the die-temperature cell.
    std::vector<SharedCell32> board_temperature_cells{};
    std::vector<SharedCell32> board_temperature_times{};
    std::optional<brovand_common::clock::Instant> daemon_start{};
    SharedCell32 die_temperature{};
    // Shared with the voltage worker, which refuses SetVoltage while set.
    std::shared_ptr<std::atomic<bool>> thermal_emergency{};
    // Set by the PSU watchdog thread once the supply's output is gone.
    std::shared_ptr<std::atomic<bool>> supply_output_lost{};
    // The live power channel (the curtailment record goes there).
    std::optional<LivePowerSender> live_power{};
    // The energy queue of the off-grid and solar tasks; relayed to the
    // dispatcher by the launch when both ends are present.
    std::optional<EnergyReceiver> energy{};
    std::optional<PidGainReceiver> pid_gains{};
    std::optional<PidStateSender> pid_state{};
    std::optional<brovand_api_types::audit_log::AuditHandle> audit{};
    // Ids of the chains the cells belong to, in their order; empty: the
    // context's alive chains.
    std::vector<std::uint8_t> chain_ids{};
    // Per controller address, where a voltage a restart or a wake applied
    // reaches the dispatcher's record of that chain.
    std::vector<std::pair<std::uint8_t, SharedCell32>> applied_voltage_cells{};
};

// What the preparation hands to the launch.
struct ThermalPrep {
    ThermalSupervisorInputs inputs;
    FanRange fans;
    std::optional<EnergyReceiver> energy;
};

// Steps 1 to 5: the fan range and PID interval (logged with the "Thermal
// controller armed" line), the platform facts, and the empty status channel
// whose receiver is installed in `slot` with thermal.supervisor.enabled.
// `safety_liveness` is the counter the watchdog kicker watches.
[[nodiscard]] ThermalPrep prepare_thermal(const DaemonContext& ctx, const RunState& run,
                                          const StartupRecords& records, SupervisorSnapshotSlot& slot,
                                          std::shared_ptr<std::atomic<std::uint64_t>> safety_liveness,
                                          ThermalHandles handles);

// Step 7: starts the supervisor in the run's scope and lets it go.
void launch_thermal_supervisor(DaemonContext& ctx, const brovand_common::runtime::Executor& executor,
                               ThermalPrep prep);

}  // namespace brovand::daemon
