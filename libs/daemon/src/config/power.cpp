#include <brovand/config/power.hpp>

#include <brovand_common/decode.hpp>
#include <brovand_common/text.hpp>

#include "debug_forms.hpp"

#include <ostream>

namespace brovand::config {

namespace decode = brovand_common::decode;
using decode::field;
using decode::UnknownKeys;
namespace text = brovand_common::text;

using detail::debug_record;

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

std::ostream& operator<<(std::ostream& os, const PsuOverride& c) {
    return os << text::debug_struct("PsuOverride")
                     .field("enabled", text::debug(c.enabled))
                     .field("model", text::debug(c.model))
                     .field("voltage_v", text::debug(c.voltage_v))
                     .field("no_smbus_peer", text::debug(c.no_smbus_peer))
                     .field("psu_hardware_variant", text::debug(c.psu_hardware_variant))
                     .finish();
}

std::ostream& operator<<(std::ostream& os, const CurtailmentScheduleConfig& c) {
    return os << text::debug_struct("CurtailmentScheduleConfig")
                     .field("enabled", text::debug(c.enabled))
                     .field("start_hour", text::debug(c.start_hour))
                     .field("end_hour", text::debug(c.end_hour))
                     .field("poll_interval_s", text::debug(c.poll_interval_s))
                     .field("timezone_offset_hours", text::debug(c.timezone_offset_hours))
                     .finish();
}

std::ostream& operator<<(std::ostream& os, const PowerConfig& c) {
    return os << text::debug_struct("PowerConfig")
                     .field("target_watts", text::debug(c.target_watts))
                     .field("psu_bypass", text::debug(c.psu_bypass))
                     .field("mode", text::debug(c.mode))
                     .field("max_watts", text::debug(c.max_watts))
                     .field("circuit_capacity_watts", text::debug(c.circuit_capacity_watts))
                     .field("circuit_voltage_v", text::debug(c.circuit_voltage_v))
                     .field("circuit_amperage_a", text::debug(c.circuit_amperage_a))
                     .field("source_profile", text::debug(c.source_profile))
                     .field("psu_override", debug_record(c.psu_override))
                     .field("offgrid", debug_record(c.offgrid))
                     .field("solar", debug_record(c.solar))
                     .field("curtailment", debug_record(c.curtailment))
                     .field("calibration", debug_record(c.calibration))
                     .finish();
}

}  // namespace brovand::config

namespace brovand_autotuner::power_budget {

namespace decode = brovand_common::decode;
using decode::field;
using decode::UnknownKeys;
namespace text = brovand_common::text;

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

std::ostream& operator<<(std::ostream& os, const PowerCalibration& c) {
    return os << text::debug_struct("PowerCalibration")
                     .field("enabled", text::debug(c.enabled))
                     .field("multiplier", text::debug(c.multiplier))
                     .field("reference_wall_watts", text::debug(c.reference_wall_watts))
                     .field("estimated_wall_watts", text::debug(c.estimated_wall_watts))
                     .field("estimated_board_watts", text::debug(c.estimated_board_watts))
                     .field("updated_at_ms", text::debug(c.updated_at_ms))
                     .field("operator_confirmed", text::debug(c.operator_confirmed))
                     .field("confirmed_hashrate_ths", text::debug(c.confirmed_hashrate_ths))
                     .finish();
}

}  // namespace brovand_autotuner::power_budget
