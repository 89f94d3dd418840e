#include <brovand/config/power.hpp>

#include <brovand_common/decode.hpp>

namespace brovand::config {

namespace decode = brovand_common::decode;
using decode::field;
using decode::UnknownKeys;

const decode::RecordSpec<PsuOverride>& decode_spec(std::type_identity<PsuOverride>) {
    using R = PsuOverride;
    static const decode::RecordSpec<R> spec = decode::record<R>(
        "PsuOverride", UnknownKeys::Refuse,
        {field<&R::enabled>("enabled"), field<&R::model>("model"), field<&R::voltage_v>("voltage_v"),
         field<&R::no_smbus_peer>("no_smbus_peer"), field<&R::psu_hardware_variant>("psu_hardware_variant")});
    return spec;
}

const decode::RecordSpec<CurtailmentScheduleConfig>& decode_spec(std::type_identity<CurtailmentScheduleConfig>) {
    using R = CurtailmentScheduleConfig;
    static const decode::RecordSpec<R> spec = decode::record<R>(
        "CurtailmentScheduleConfig", UnknownKeys::Refuse,
        {field<&R::enabled>("enabled"), field<&R::start_hour>("start_hour"), field<&R::end_hour>("end_hour"),
         field<&R::poll_interval_s>("poll_interval_s"), field<&R::timezone_offset_hours>("timezone_offset_hours")});
    return spec;
}

const decode::RecordSpec<PowerCalibration>& decode_spec(std::type_identity<PowerCalibration>) {
    using R = PowerCalibration;
    static const decode::RecordSpec<R> spec = decode::record<R>(
        "PowerCalibration", UnknownKeys::Skip,
        {field<&R::enabled>("enabled"), field<&R::multiplier>("multiplier"),
         field<&R::reference_wall_watts>("reference_wall_watts"),
         field<&R::estimated_wall_watts>("estimated_wall_watts"),
         field<&R::estimated_board_watts>("estimated_board_watts"), field<&R::updated_at_ms>("updated_at_ms"),
         field<&R::operator_confirmed>("operator_confirmed"),
         field<&R::confirmed_hashrate_ths>("confirmed_hashrate_ths")});
    return spec;
}

const decode::RecordSpec<PowerConfig>& decode_spec(std::type_identity<PowerConfig>) {
    using R = PowerConfig;
    static const decode::RecordSpec<R> spec = decode::record<R>(
        "PowerConfig", UnknownKeys::Refuse,
        {
            field<&R::target_watts>("target_watts"),
            field<&R::psu_bypass>("psu_bypass"),
            field<&R::mode>("mode"),
            field<&R::max_watts>("max_watts"),
            field<&R::circuit_capacity_watts>("circuit_capacity_watts"),
            field<&R::circuit_voltage_v>("circuit_voltage_v"),
            field<&R::circuit_amperage_a>("circuit_amperage_a"),
            field<&R::source_profile>("source_profile"),
            field<&R::psu_override>("psu_override"),
            field<&R::offgrid>("offgrid"),
            field<&R::solar>("solar"),
            field<&R::curtailment>("curtailment"),
            field<&R::calibration>("calibration"),
        });
    return spec;
}

}  // namespace brovand::config
