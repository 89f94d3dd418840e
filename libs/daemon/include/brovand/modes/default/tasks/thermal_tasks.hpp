#pragma once
// Thermal supervision, curtailment, off-grid and solar: the shared records
// through which these tasks coordinate and the task bodies the default run
// starts.
//
// The curtailment cell is the sleep state shared by every requester (API,
// cgminer `curtail`, schedule, off-grid, solar) and the thermal supervisor,
// which alone carries a sleep or wake out.

#include <brovand_thermal/pid_channel.hpp>
#include <brovand/config/offgrid.hpp>
#include <brovand/config/solar.hpp>
#include <brovand/config/thermal.hpp>
#include <brovand/modes/default/alerts.hpp>
#include <brovand/modes/default/power_reading.hpp>
#include <brovand/modes/default/thermal/power_sequences.hpp>
#include <brovand/work_dispatcher/runtime_voltage.hpp>
#include <brovand/work_dispatcher/wall_meter.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_api/routes/energy/solar_provider.hpp>
#include <brovand/solar/providers.hpp>
#include <brovand_api_types/audit_log.hpp>
#include <brovand_api_types/dispatcher.hpp>
#include <brovand_asic/pic_type.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/sync/mpsc.hpp>
#include <brovand_common/sync/watch.hpp>
#include <brovand_hal/adc.hpp>
#include <brovand_hal/fan.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/i2c/service.hpp>
#include <brovand_hal/led.hpp>
#include <brovand_thermal/curtailment.hpp>
#include <brovand_thermal/offgrid.hpp>
#include <brovand_thermal/supervisor.hpp>
#include <brovand_thermal/supervisor_slot.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace brovand::daemon {

// ---- curtailment cell ---------------------------------------------------------

// The sleep state every requester moves forward and the thermal task
// completes. A null pointer means the run has no curtailment path.
using CurtailmentCell = brovand_thermal::SleepStateCell;
using SharedCurtailment = std::shared_ptr<CurtailmentCell>;
using SharedBool = std::shared_ptr<std::atomic<bool>>;

using DispatcherCommandSender = brovand_common::sync::mpsc::Sender<brovand_api_types::dispatcher::DispatcherCommand>;

// ---- energy queue -------------------------------------------------------------

// A frequency ceiling for every chain from the off-grid or solar task, on
// its way to the dispatcher (the tasks start before the dispatcher's command
// queue exists; energy_forwarder_task relays).
struct EnergyEvent {
    brovand_api_types::dispatcher::FrequencyLimitSource source =
        brovand_api_types::dispatcher::FrequencyLimitSource::OffGrid;
    // Absent: remove the ceiling.
    std::optional<std::uint16_t> max_freq_mhz;
    friend bool operator==(const EnergyEvent&, const EnergyEvent&) = default;
};
inline constexpr std::size_t ENERGY_QUEUE_CAPACITY = 64;
using EnergySender = brovand_common::sync::mpsc::Sender<EnergyEvent>;
using EnergyReceiver = brovand_common::sync::mpsc::Receiver<EnergyEvent>;

// Relays every energy ceiling as SetFrequencyLimit for chain 255 without an
// acknowledgement, with a send that never waits (a full or closed dispatcher
// queue drops it). Ends on `shutdown` or when every energy sender is gone.
[[nodiscard]] brovand_common::runtime::Task<void> energy_forwarder_task(EnergyReceiver energy,
                                                                        DispatcherCommandSender commands,
                                                                        brovand_common::sync::CancellationToken shutdown);

// ---- status channels -------------------------------------------------------------

// The thermal supervisor's snapshot store and the API's way to it.
using SupervisorStatusSender = brovand_thermal::SupervisorStatusSender;
using SupervisorStatusReceiver = brovand_thermal::SupervisorStatusReceiver;

// The off-grid controller's status; empty until the first publication.
using OffGridStatusSender = brovand_common::sync::watch::Sender<std::optional<brovand_thermal::OffGridStatus>>;
using OffGridStatusReceiver = brovand_common::sync::watch::Receiver<std::optional<brovand_thermal::OffGridStatus>>;

using SupervisorSnapshotSlot = brovand_thermal::SupervisorSnapshotSlot;

// ---- off-grid ---------------------------------------------------------------------

// Opens the configured voltage sensor. An INA226 on bus 0 is reached
// through the I2C service when the run has one, never through a second
// handle on the bus the service owns.
using AdcOpener = std::function<brovand_hal::HalResult<std::unique_ptr<brovand_hal::adc::AdcBackend>>()>;
[[nodiscard]] AdcOpener adc_opener(brovand_hal::HwEnv env, config::AdcBackendConfig config,
                                   std::optional<brovand_hal::i2c::I2cServiceHandle> service = std::nullopt);

struct OffGridTaskInputs {
    brovand_thermal::BatteryThresholds thresholds;
    // The configured mining frequency.
    std::uint16_t ceiling_mhz = 0;
    std::uint16_t min_frequency_mhz = 0;
    std::uint16_t freq_step_mhz = 0;
    std::uint64_t loop_interval_ms = 0;
    AdcOpener open_sensor;
    // The configured kind: "INA226", "Sysfs ADC" or "Simulated".
    std::string sensor_label;
    bool has_current = false;
    std::optional<OffGridStatusSender> status;
    SharedCurtailment curtailment;
    std::optional<EnergySender> energy;
    // Time of the loop; outlives the task. Required.
    brovand_common::clock::Clock* clock = nullptr;
    // Each reading of a sensor that measures the unit's input power (an
    // INA226), emptied when a read fails.
    std::optional<work_dispatcher::WallMeterSender> meter;
};
[[nodiscard]] brovand_common::runtime::Task<void> offgrid_controller_task(OffGridTaskInputs inputs,
                                                                          brovand_common::sync::CancellationToken shutdown);

// ---- solar ------------------------------------------------------------------------

using SolarRuntimeStatus = brovand_api::rest::SolarRuntimeStatus;
using SolarVerificationEntry = brovand_api::rest::SolarVerificationRecord;
using SolarStatusSender = brovand_common::sync::watch::Sender<SolarRuntimeStatus>;
using SolarStatusReceiver = brovand_common::sync::watch::Receiver<SolarRuntimeStatus>;

// The verification history the API serves (it owns the ring's type).
using brovand_api::rest::SOLAR_VERIFICATION_CAPACITY;
using SolarVerificationRing = brovand_api::rest::SolarVerificationRing;
using SharedSolarVerification = std::shared_ptr<SolarVerificationRing>;

struct SolarTaskInputs {
    config::SolarConfig settings;
    // power.source_profile, "grid" when unset.
    std::string source_profile = "grid";
    bool battery_backed = false;
    std::uint16_t ceiling_mhz = 0;
    std::uint16_t floor_mhz = 0;
    std::uint32_t nominal_watts = 1500;
    std::optional<EnergySender> energy;
    SharedCurtailment curtailment;
    // The curtailed flag of the thermal task; read only.
    SharedBool curtailed;
    std::optional<SolarStatusSender> status;
    SharedSolarVerification verification;
    // The live power reading the miner load comes from.
    std::optional<PowerReadingReceiver> power;
    // The runtime state: the frequency the chains run, which the draw at the
    // mining ceiling is scaled from.
    std::optional<brovand_common::sync::watch::Receiver<brovand_api::MinerState>> miner;
    // Poll options (timeouts shortened by tests).
    brovand::solar::PollOptions poll;
    // Time of the loop and of the entries; outlives the task. Required.
    brovand_common::clock::Clock* clock = nullptr;
};
[[nodiscard]] brovand_common::runtime::Task<void> solar_policy_task(SolarTaskInputs inputs,
                                                                    brovand_common::sync::CancellationToken shutdown);

// ---- thermal supervisor -------------------------------------------------------

using brovand_thermal::PID_GAIN_QUEUE_CAPACITY;
using brovand_thermal::PidGainReceiver;
using brovand_thermal::PidGains;
using brovand_thermal::PidGainSender;
using brovand_thermal::PidState;
using brovand_thermal::PidStateSender;

struct ThermalSupervisorInputs {
    // The [thermal] section with the effective fan range and the held PID
    // interval written in.
    config::ThermalConfig thermal;
    brovand_asic::PicType pic_type = brovand_asic::PicType::Pic16F1704;
    std::uint16_t safe_restart_voltage_mv = 0;
    std::string platform_marker;
    // Die-temperature reading enabled (false on Amlogic control boards).
    bool not_amlogic = true;
    // BROVA_THERMAL_INCLUDE_DIE_ON_AM2.
    bool include_die_temperature = false;
    // The configured mining frequency.
    std::uint16_t nominal_frequency_mhz = 0;
    bool skip_board_temp = false;
    std::optional<SupervisorStatusSender> status;
    // Advanced once per tick; the watchdog kicker watches it.
    std::shared_ptr<std::atomic<std::uint64_t>> safety_liveness;
    SharedCurtailment curtailment;
    // The curtailed flag the dispatcher reads.
    std::shared_ptr<std::atomic<bool>> dispatcher_curtailment;
    std::optional<brovand_common::sync::watch::Sender<brovand_api::MinerState>> runtime;
    std::shared_ptr<brovand_hal::fan::FanController> fans;
    std::optional<work_dispatcher::RuntimeVoltageSender> voltage_requests;
    std::optional<DispatcherCommandSender> dispatcher_commands;
    std::optional<AlertSender> alerts;
    std::optional<brovand_hal::led::LedCommandSender> leds;
    // Chain ids in chain order, and per chain position the board
    // temperature cell and its stamp (whole seconds since daemon_start).
    std::vector<std::uint8_t> chain_ids;
    std::vector<SharedCell32> board_temperature_cells;
    std::vector<SharedCell32> board_temperature_times;
    brovand_common::clock::Instant daemon_start{};
    // The die temperature used on each tick (f32 bits).
    SharedCell32 die_temperature = std::make_shared<std::atomic<std::uint32_t>>(0);
    // Voltage controllers, in order, and the chip family copied into every
    // command.
    std::vector<std::uint8_t> controller_addresses;
    // Per controller address, where the voltage a restart or a wake applied
    // reaches the dispatcher's record of that chain.
    std::vector<std::pair<std::uint8_t, SharedCell32>> applied_voltage_cells;
    // Per chain id, the address of the controller that powers it; a chain
    // not listed is shown as every controller answered.
    std::vector<std::pair<std::uint8_t, std::uint8_t>> chain_controllers;
    std::uint16_t chip_id = 0;
    std::shared_ptr<std::atomic<bool>> thermal_emergency = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<SupplySwitch> supply;
    // Set once the supply's output is gone (the PSU watchdog thread's
    // checks); null: nothing watches it.
    std::shared_ptr<std::atomic<bool>> supply_output_lost;
    RestartRequest request_restart;
    std::optional<PidGainReceiver> pid_gains;
    std::optional<PidStateSender> pid_state;
    std::optional<brovand_api_types::audit_log::AuditHandle> audit;
    std::optional<LivePowerSender> live_power;
    // Where the die temperature is read.
    brovand_common::fs::Root root;
    // Time of the PID interval; outlives the task. Required.
    brovand_common::clock::Clock* clock = nullptr;
};
[[nodiscard]] brovand_common::runtime::Task<void> thermal_supervisor_task(
    brovand_common::sync::CancellationToken shutdown, ThermalSupervisorInputs inputs);

}  // namespace brovand::daemon
