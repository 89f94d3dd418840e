#pragma once
// [thermal]: targets and fan limits of the thermal control loop, with its
// night-mode, supervisor, immersion and die-temperature calibration tables.
// Every key has a default, so a default-constructed record is exactly what an
// absent or empty table yields.

#include <cstdint>
#include <type_traits>

#include <brovand_thermal/supervisor_config.hpp>

namespace brovand_common::decode {
template <class R>
class RecordSpec;
}

namespace brovand::config {

// thermal.night_mode: caps on fans and frequency during a daily window.
struct NightModeConfig {
    bool enabled = false;
    std::uint8_t start_hour = 22;
    std::uint8_t end_hour = 7;
    std::uint8_t max_fan_pwm = 30;
    std::uint16_t max_frequency_mhz = 400;
    std::int8_t timezone_offset_hours = 0;

    friend bool operator==(const NightModeConfig&, const NightModeConfig&) = default;
};

// thermal.supervisor: the supervisor's own limits record. Skips keys it does
// not know, so newer files still load.
using ThermalSupervisorConfig = brovand_thermal::ThermalSupervisorConfig;

// thermal.immersion. Skips keys it does not know.
struct ImmersionConfig {
    bool enabled = false;
    bool acknowledge_air_cooled_override = false;

    friend bool operator==(const ImmersionConfig&, const ImmersionConfig&) = default;
};

// thermal.die_temp_calibration. Skips keys it does not know.
struct DieCalibrationConfig {
    bool enabled = false;
    float max_abs_offset_c = 15.0F;
    float max_chip_spread_c = 10.0F;
    float baseline_max_reference_c = 60.0F;
    float apply_epsilon_c = 0.5F;

    friend bool operator==(const DieCalibrationConfig&, const DieCalibrationConfig&) = default;
};

// [thermal].
struct ThermalConfig {
    std::uint8_t target_temp_c = 55;
    std::uint8_t hot_temp_c = 65;
    std::uint8_t dangerous_temp_c = 75;
    std::uint8_t fan_min_pwm = 0;
    std::uint8_t fan_max_pwm = 30;
    std::uint8_t fan_idle_pwm = 10;
    float pid_interval_s = 5.0F;
    std::uint8_t hysteresis_c = 3;
    NightModeConfig night_mode{};
    ThermalSupervisorConfig supervisor{};
    ImmersionConfig immersion{};
    DieCalibrationConfig die_temp_calibration{};

    friend bool operator==(const ThermalConfig&, const ThermalConfig&) = default;
};

// Readers (found by the decoder through argument-dependent lookup).
const brovand_common::decode::RecordSpec<NightModeConfig>& decode_spec(std::type_identity<NightModeConfig>);
const brovand_common::decode::RecordSpec<ImmersionConfig>& decode_spec(std::type_identity<ImmersionConfig>);
const brovand_common::decode::RecordSpec<DieCalibrationConfig>& decode_spec(
    std::type_identity<DieCalibrationConfig>);
const brovand_common::decode::RecordSpec<ThermalConfig>& decode_spec(std::type_identity<ThermalConfig>);

}  // namespace brovand::config

// The supervisor record's reader sits in its type's namespace so that the
// decoder's argument-dependent lookup finds it; it is defined with the other
// [thermal] readers.
namespace brovand_thermal {
const brovand_common::decode::RecordSpec<ThermalSupervisorConfig>& decode_spec(
    std::type_identity<ThermalSupervisorConfig>);
}  // namespace brovand_thermal
