#pragma once
// Thermal supervision, curtailment, off-grid and solar: the shared records
// through which these tasks coordinate and the task bodies the default run
// starts.
//
// The curtailment control cell is shared by the curtailment schedule, the
// off-grid and solar tasks, the thermal supervisor and the API; a set
// sleep-requested flag keeps the miner in curtailment sleep until it clears.
//
// For now the task bodies wait for the stop and drain their inputs; the
// thermal supervisor also advances the watchdog's liveness counter once per
// PID interval and mirrors the sleep-requested flag onto the dispatcher's
// curtailment flag.

#include <brovand/config/offgrid.hpp>
#include <brovand/config/solar.hpp>
#include <brovand/config/thermal.hpp>
#include <brovand/daemon/alerts.hpp>
#include <brovand/daemon/power_reading.hpp>
#include <brovand/work_dispatcher/runtime_voltage.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_api_types/dispatcher.hpp>
#include <brovand_asic/pic_type.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/sync/mpsc.hpp>
#include <brovand_common/sync/watch.hpp>
#include <brovand_hal/fan.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brovand::daemon {

// ---- curtailment control cell ----------------------------------------------

struct CurtailmentControl {
    // While set the miner stays in curtailment sleep (hashing cut, fans low).
    bool sleep_requested = false;
    // The controller's three start-up settings, in their record order.
    std::array<std::uint32_t, 3> settings{2, 60, 25};
    friend bool operator==(const CurtailmentControl&, const CurtailmentControl&) = default;
};

class CurtailmentCell {
public:
    [[nodiscard]] CurtailmentControl get() const {
        std::lock_guard lock(m_mutex);
        return m_value;
    }
    // Sets the sleep-requested flag (left set when it already is).
    void request_sleep() {
        std::lock_guard lock(m_mutex);
        m_value.sleep_requested = true;
    }
    void set(CurtailmentControl value) {
        std::lock_guard lock(m_mutex);
        m_value = value;
    }

private:
    mutable std::mutex m_mutex;
    CurtailmentControl m_value;
};
using SharedCurtailment = std::shared_ptr<CurtailmentCell>;
using SharedBool = std::shared_ptr<std::atomic<bool>>;

// ---- energy queue -------------------------------------------------------------

// A frequency or power decision of the off-grid and solar tasks.
struct EnergyEvent {
    // "offgrid" or "solar".
    std::string source;
    std::optional<std::uint16_t> frequency_mhz;
    std::string reason;
    friend bool operator==(const EnergyEvent&, const EnergyEvent&) = default;
};
inline constexpr std::size_t ENERGY_QUEUE_CAPACITY = 64;
using EnergySender = brovand_common::sync::mpsc::Sender<EnergyEvent>;
using EnergyReceiver = brovand_common::sync::mpsc::Receiver<EnergyEvent>;

// ---- off-grid ---------------------------------------------------------------------

// The battery controller: the thresholds (volts) and the frequency range it
// moves within.
class OffGridController {
public:
    OffGridController(float critical_v, float low_v, float reference_v, float high_v, float full_v,
                      float recovery_v, std::uint16_t current_mhz, std::uint16_t min_mhz, std::uint16_t step_mhz);

    [[nodiscard]] const config::BatteryThresholds& thresholds() const { return m_thresholds; }
    [[nodiscard]] std::uint16_t current_mhz() const { return m_current_mhz; }
    [[nodiscard]] std::uint16_t min_mhz() const { return m_min_mhz; }
    [[nodiscard]] std::uint16_t step_mhz() const { return m_step_mhz; }

private:
    config::BatteryThresholds m_thresholds;
    std::uint16_t m_current_mhz;
    std::uint16_t m_min_mhz;
    std::uint16_t m_step_mhz;
};

// A published status of the thermal supervisor or of the off-grid
// controller.
struct SupervisorSnapshot {
    // "sensor_fault", "running", ...
    std::string code;
    std::string label;
    std::optional<std::string> sensor_label;
    bool has_current = false;
    std::optional<std::string> reason;
    std::optional<config::BatteryThresholds> thresholds;
    // Supervisor passes so far.
    std::uint64_t passes = 0;

    // The off-grid status while the controller cannot read its sensor.
    [[nodiscard]] static SupervisorSnapshot sensor_fault(const OffGridController& controller,
                                                         std::string sensor_label, bool has_current,
                                                         std::string reason);

    friend bool operator==(const SupervisorSnapshot&, const SupervisorSnapshot&) = default;
};
// Created empty; the latest status once one is published.
using SupervisorStatusSender = brovand_common::sync::watch::Sender<std::optional<SupervisorSnapshot>>;
using SupervisorStatusReceiver = brovand_common::sync::watch::Receiver<std::optional<SupervisorSnapshot>>;

// Where the API finds the thermal supervisor's status: installed once per
// process (a later install keeps the first receiver and releases the new
// one), with whether supervision is configured, so a reader can tell a
// disabled supervisor from one that has not published yet.
class SupervisorSnapshotSlot {
public:
    // False when a receiver was already installed.
    bool install(SupervisorStatusReceiver receiver, bool enabled);
    [[nodiscard]] std::optional<SupervisorStatusReceiver> receiver() const;
    [[nodiscard]] bool enabled() const;

private:
    mutable std::mutex m_mutex;
    std::optional<SupervisorStatusReceiver> m_receiver;
    bool m_enabled = false;
};

struct OffGridTaskInputs {
    config::BatteryThresholds thresholds;
    std::uint16_t freq_step_mhz = 0;
    std::uint16_t current_mhz = 0;
    std::uint16_t min_frequency_mhz = 0;
    std::uint64_t loop_interval_ms = 0;
    config::AdcBackendConfig adc;
    std::string sensor_label;
    bool has_current = false;
    SupervisorStatusSender status;
    SharedCurtailment curtailment;
    EnergySender energy;
};
[[nodiscard]] brovand_common::runtime::Task<void> offgrid_controller_task(OffGridTaskInputs inputs,
                                                                          brovand_common::sync::CancellationToken shutdown);

// ---- solar ------------------------------------------------------------------------

struct SolarStatus {
    // "booting", ...
    std::string state;
    std::string note;
    // Wall-clock milliseconds since the Unix epoch.
    std::uint64_t updated_at_ms = 0;
    std::string provider;
    bool manual_source = false;
    std::string miner_load_source;
    std::string power_input_mode;
    friend bool operator==(const SolarStatus&, const SolarStatus&) = default;
};

// Solar samples shared between the solar policy task and the API.
struct SolarSample {
    std::uint64_t at_ms = 0;
    double production_w = 0.0;
    double load_w = 0.0;
    friend bool operator==(const SolarSample&, const SolarSample&) = default;
};
struct SolarSamples {
    std::mutex mutex;
    std::vector<SolarSample> samples;
};
using SharedSolarSamples = std::shared_ptr<SolarSamples>;

struct SolarTaskInputs {
    config::SolarConfig settings;
    std::string provider;
    bool source_flag = false;
    std::uint16_t frequency_floor_mhz = 0;
    std::uint16_t mining_frequency_mhz = 0;
    SolarStatus status;
    SharedCurtailment curtailment;
    SharedBool flag;
    EnergySender energy;
    SharedSolarSamples samples;
    std::optional<AlertSender> alerts;
};
[[nodiscard]] brovand_common::runtime::Task<void> solar_policy_task(SolarTaskInputs inputs,
                                                                    brovand_common::sync::CancellationToken shutdown);

// ---- thermal supervisor -------------------------------------------------------

struct ThermalSupervisorInputs {
    // The [thermal] section with the effective fan range and the held PID
    // interval written in.
    config::ThermalConfig thermal;
    brovand_asic::PicType pic_type = brovand_asic::PicType::Pic16F1704;
    std::uint16_t safe_restart_voltage_mv = 0;
    std::string platform_marker;
    bool not_amlogic = true;
    bool include_die_temperature = false;
    std::optional<SupervisorStatusSender> status;
    // Advanced once per pass; the watchdog kicker watches it.
    std::shared_ptr<std::atomic<std::uint64_t>> safety_liveness;
    SharedCurtailment curtailment;
    // The dispatcher's curtailment flag, set while sleep is requested.
    std::shared_ptr<std::atomic<bool>> dispatcher_curtailment;
    std::optional<brovand_common::sync::watch::Sender<brovand_api::MinerState>> runtime;
    std::shared_ptr<brovand_hal::fan::FanController> fans;
    std::optional<work_dispatcher::RuntimeVoltageSender> voltage_requests;
    std::optional<brovand_common::sync::mpsc::Sender<brovand_api_types::dispatcher::DispatcherCommand>>
        dispatcher_commands;
    std::optional<AlertSender> alerts;
    // Time of the PID interval; outlives the task. Required.
    brovand_common::clock::Clock* clock = nullptr;
};
[[nodiscard]] brovand_common::runtime::Task<void> thermal_supervisor_task(
    brovand_common::sync::CancellationToken shutdown, ThermalSupervisorInputs inputs);

}  // namespace brovand::daemon
