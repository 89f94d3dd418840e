#pragma once
// Off-grid battery protection and the solar policy at the start of the
// mining run. A miner on a battery bank must never drain it below its safe
// voltage and never run its battery protection blind: with off-grid enabled
// and no voltage sensor configured the miner is put into curtailment sleep
// instead of starting the off-grid controller.

#include <brovand/config/config.hpp>
#include <brovand/modes/default/context.hpp>
#include <brovand/modes/default/runtime_seed.hpp>
#include <brovand/modes/default/startup_inventory.hpp>
#include <brovand/modes/default/tasks/thermal_tasks.hpp>

#include <brovand_common/runtime.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brovand::daemon {

inline constexpr std::string_view OFFGRID_NO_ADC_REASON =
    "Off-grid mode requires an explicit ADC backend. Configure INA226, Sysfs ADC, or an intentional simulated source "
    "before enabling battery protection.";

// The voltage sensor the off-grid controller reads.
struct SensorDescription {
    // "Unconfigured", "INA226", "Sysfs ADC" or "Simulated".
    std::string label;
    bool has_current = false;
    friend bool operator==(const SensorDescription&, const SensorDescription&) = default;
};
[[nodiscard]] SensorDescription sensor_description(const std::optional<config::AdcBackendConfig>& adc);

// The thresholds of the preset with the custom voltages applied.
[[nodiscard]] brovand_thermal::BatteryThresholds offgrid_thresholds(const config::OffGridConfig& offgrid);

// The controller built from the thresholds, the mining frequency, the
// minimum frequency and the step, at `now`.
[[nodiscard]] brovand_thermal::OffGridController offgrid_controller(const config::OffGridConfig& offgrid,
                                                                    std::uint16_t mining_frequency_mhz,
                                                                    brovand_common::clock::Instant now);

// The miner's nominal power: power.target_watts when not 0, else max_watts
// (at least 1).
[[nodiscard]] std::uint32_t solar_nominal_watts(std::uint32_t target_watts, std::uint32_t max_watts);

// True for power.source_profile exactly "direct_dc" or "solar_battery".
[[nodiscard]] bool solar_source_flag(const std::optional<std::string>& source_profile);

// The solar frequency floor: power.offgrid's min_frequency_mhz (200 without
// the section), at least 100 and at least the lowest frequency the chips are
// given (`chip_floor_mhz`; a lower ceiling is raised to it, so the budget
// must be that of the chips' own floor), and at most the mining frequency
// (`clamped_from` then holds the floor before that clamp).
struct SolarFloor {
    std::uint16_t floor_mhz = 0;
    std::optional<std::uint16_t> clamped_from;
    friend bool operator==(const SolarFloor&, const SolarFloor&) = default;
};
[[nodiscard]] SolarFloor solar_frequency_floor(const std::optional<config::OffGridConfig>& offgrid,
                                               std::uint16_t mining_frequency_mhz, std::uint16_t chip_floor_mhz);

struct OffGridStart {
    // Present when off-grid is enabled; the API reads it.
    std::optional<OffGridStatusReceiver> offgrid_status;
    // Kept by the run after the fail-safe published the sensor fault.
    std::optional<OffGridStatusSender> offgrid_status_tx;
    // Shared with the API whether or not solar is enabled.
    SharedSolarVerification solar_verification = std::make_shared<SolarVerificationRing>();
    // The solar policy's status; present with solar on, starting from the
    // "booting" record.
    std::optional<SolarStatusReceiver> solar_status;
    // The status the solar policy started from; none with solar off.
    std::optional<SolarRuntimeStatus> solar_seed;
};

// The whole step: the off-grid controller task (or, without an ADC backend,
// the curtailment-sleep fail-safe with the sensor-fault status), then the
// solar floor and the solar policy task, both spawned into the run's scope.
[[nodiscard]] brovand_common::runtime::Task<OffGridStart> start_offgrid_and_solar(
    std::shared_ptr<DaemonContext> context, std::shared_ptr<RunState> run, std::shared_ptr<StartupRecords> records);

}  // namespace brovand::daemon
