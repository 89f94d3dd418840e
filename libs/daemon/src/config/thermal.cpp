#include <brovand/config/thermal.hpp>

#include <brovand_common/decode.hpp>

namespace brovand::config {

namespace decode = brovand_common::decode;
using decode::field;
using decode::UnknownKeys;

const decode::RecordSpec<NightModeConfig>& decode_spec(std::type_identity<NightModeConfig>) {
    using C = NightModeConfig;
    static const decode::RecordSpec<C> spec = decode::record<C>(
        "NightModeConfig", UnknownKeys::Refuse,
        {field<&C::enabled>("enabled"), field<&C::start_hour>("start_hour"), field<&C::end_hour>("end_hour"),
         field<&C::max_fan_pwm>("max_fan_pwm"), field<&C::max_frequency_mhz>("max_frequency_mhz"),
         field<&C::timezone_offset_hours>("timezone_offset_hours")});
    return spec;
}

}  // namespace brovand::config

namespace brovand_thermal {

namespace decode = brovand_common::decode;
using decode::field;
using decode::UnknownKeys;

// The supervisor, immersion and calibration tables skip unknown keys: newer
// firmware adds settings there, and a downgrade must not refuse the file.
const decode::RecordSpec<ThermalSupervisorConfig>& decode_spec(std::type_identity<ThermalSupervisorConfig>) {
    using C = ThermalSupervisorConfig;
    static const decode::RecordSpec<C> spec = decode::record<C>(
        "ThermalSupervisorConfig", UnknownKeys::Skip,
        {field<&C::enabled>("enabled"),
         field<&C::board_target_c>("board_target_c"),
         field<&C::board_hot_c>("board_hot_c"),
         field<&C::board_panic_c>("board_panic_c"),
         field<&C::chip_hot_c>("chip_hot_c"),
         field<&C::chip_panic_c>("chip_panic_c"),
         field<&C::atm_temp_window_c>("atm_temp_window_c"),
         field<&C::atm_chip_temp_window_c>("atm_chip_temp_window_c"),
         field<&C::atm_startup_grace_secs>("atm_startup_grace_secs"),
         field<&C::atm_post_ramp_grace_secs>("atm_post_ramp_grace_secs"),
         field<&C::fan_max_pwm>("fan_max_pwm"),
         field<&C::fan_min_pwm>("fan_min_pwm"),
         field<&C::min_fans>("min_fans"),
         field<&C::min_per_board>("min_per_board"),
         field<&C::bad_average_threshold_c>("bad_average_threshold_c"),
         field<&C::max_bad_readings>("max_bad_readings"),
         field<&C::chip_imbalance_threshold_c>("chip_imbalance_threshold_c"),
         field<&C::hydro_configured>("hydro_configured"),
         field<&C::hydro_flow_loss_margin_c>("hydro_flow_loss_margin_c"),
         field<&C::hydro_inlet_startup_min_c>("hydro_inlet_startup_min_c"),
         field<&C::hydro_inlet_panic_c>("hydro_inlet_panic_c"),
         field<&C::max_reboot>("max_reboot"),
         field<&C::overtemp_auto_recovery>("overtemp_auto_recovery")});
    return spec;
}

}  // namespace brovand_thermal

namespace brovand::config {

const decode::RecordSpec<ImmersionConfig>& decode_spec(std::type_identity<ImmersionConfig>) {
    using C = ImmersionConfig;
    static const decode::RecordSpec<C> spec = decode::record<C>(
        "ImmersionConfig", UnknownKeys::Skip,
        {field<&C::enabled>("enabled"),
         field<&C::acknowledge_air_cooled_override>("acknowledge_air_cooled_override")});
    return spec;
}

const decode::RecordSpec<DieCalibrationConfig>& decode_spec(std::type_identity<DieCalibrationConfig>) {
    using C = DieCalibrationConfig;
    static const decode::RecordSpec<C> spec = decode::record<C>(
        "DieCalibrationConfig", UnknownKeys::Skip,
        {field<&C::enabled>("enabled"), field<&C::max_abs_offset_c>("max_abs_offset_c"),
         field<&C::max_chip_spread_c>("max_chip_spread_c"),
         field<&C::baseline_max_reference_c>("baseline_max_reference_c"),
         field<&C::apply_epsilon_c>("apply_epsilon_c")});
    return spec;
}

const decode::RecordSpec<ThermalConfig>& decode_spec(std::type_identity<ThermalConfig>) {
    using C = ThermalConfig;
    static const decode::RecordSpec<C> spec = decode::record<C>(
        "ThermalConfig", UnknownKeys::Refuse,
        {field<&C::target_temp_c>("target_temp_c"), field<&C::hot_temp_c>("hot_temp_c"),
         field<&C::dangerous_temp_c>("dangerous_temp_c"), field<&C::fan_min_pwm>("fan_min_pwm"),
         field<&C::fan_max_pwm>("fan_max_pwm"), field<&C::fan_idle_pwm>("fan_idle_pwm"),
         field<&C::pid_interval_s>("pid_interval_s"), field<&C::hysteresis_c>("hysteresis_c"),
         field<&C::night_mode>("night_mode"), field<&C::supervisor>("supervisor"),
         field<&C::immersion>("immersion"), field<&C::die_temp_calibration>("die_temp_calibration")});
    return spec;
}

}  // namespace brovand::config
