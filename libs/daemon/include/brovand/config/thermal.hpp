#pragma once
// [thermal]: targets and fan limits of the thermal control loop, with its
// night-mode, supervisor, immersion and die-temperature calibration tables.
// Every key has a default, so a default-constructed record is exactly what an
// absent or empty table yields.

#include <cstdint>
#include <type_traits>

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

// thermal.supervisor. Skips keys it does not know, so newer files still load.
struct ThermalSupervisorConfig {
    bool enabled = false;
    float board_target_c = 55.0F;
    float board_hot_c = 65.0F;
    float board_panic_c = 70.0F;
    float chip_hot_c = 93.0F;
    float chip_panic_c = 100.0F;
    float atm_temp_window_c = 5.0F;
    float atm_chip_temp_window_c = 8.0F;
    std::uint32_t atm_startup_grace_secs = 900;
    std::uint32_t atm_post_ramp_grace_secs = 900;
    std::uint8_t fan_max_pwm = 30;
    std::uint8_t fan_min_pwm = 10;
    std::uint8_t min_fans = 1;
    std::uint8_t min_per_board = 1;
    float bad_average_threshold_c = 2.0F;
    std::uint32_t max_bad_readings = 10;
    float chip_imbalance_threshold_c = 15.0F;
    bool hydro_configured = false;
    float hydro_flow_loss_margin_c = 1.0F;
    float hydro_inlet_startup_min_c = 15.0F;
    float hydro_inlet_panic_c = 50.0F;
    std::uint32_t max_reboot = 5;
    bool overtemp_auto_recovery = true;

    friend bool operator==(const ThermalSupervisorConfig&, const ThermalSupervisorConfig&) = default;
};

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
const brovand_common::decode::RecordSpec<ThermalSupervisorConfig>& decode_spec(
    std::type_identity<ThermalSupervisorConfig>);
const brovand_common::decode::RecordSpec<ImmersionConfig>& decode_spec(std::type_identity<ImmersionConfig>);
const brovand_common::decode::RecordSpec<DieCalibrationConfig>& decode_spec(
    std::type_identity<DieCalibrationConfig>);
const brovand_common::decode::RecordSpec<ThermalConfig>& decode_spec(std::type_identity<ThermalConfig>);

}  // namespace brovand::config
