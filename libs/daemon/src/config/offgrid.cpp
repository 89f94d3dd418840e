#include <brovand/config/offgrid.hpp>

#include <brovand_common/decode.hpp>
#include <brovand_common/text.hpp>
#include <brovand_thermal/offgrid.hpp>

#include <ostream>
#include <variant>

namespace brovand::config {

namespace decode = brovand_common::decode;
using decode::field;
using decode::UnknownKeys;

namespace {

namespace text = brovand_common::text;

std::string debug_adc(const AdcBackendConfig& adc) {
    struct Visitor {
        std::string operator()(const AdcBackendConfig::Ina226& v) const {
            return text::debug_struct("Ina226")
                .field("i2c_bus", text::debug(v.i2c_bus))
                .field("i2c_addr", text::debug(v.i2c_addr))
                .field("shunt_mohm", text::debug(v.shunt_mohm))
                .field("voltage_divider", text::debug(v.voltage_divider))
                .finish();
        }
        std::string operator()(const AdcBackendConfig::Sysfs& v) const {
            return text::debug_struct("Sysfs")
                .field("voltage_path", text::debug(v.voltage_path))
                .field("vref", text::debug(v.vref))
                .field("bits", text::debug(v.bits))
                .field("voltage_divider", text::debug(v.voltage_divider))
                .finish();
        }
        std::string operator()(const AdcBackendConfig::Simulated& v) const {
            return text::debug_struct("Simulated")
                .field("voltage_v", text::debug(v.voltage_v))
                .field("current_a", text::debug(v.current_a))
                .finish();
        }
    };
    return std::visit(Visitor{}, adc.backend);
}

}  // namespace

BatteryThresholds battery_preset_thresholds(std::string_view preset) {
    // One table for the configuration, the controller and the routes.
    const brovand_thermal::BatteryThresholds t = brovand_thermal::preset_thresholds(preset);
    return {t.critical_v, t.low_v, t.nominal_v, t.high_v, t.full_v, t.recovery_v};
}

BatteryThresholds battery_thresholds(const OffGridConfig& cfg) {
    BatteryThresholds t = battery_preset_thresholds(cfg.battery_preset);
    if (cfg.custom_critical_v) t.critical_v = *cfg.custom_critical_v;
    if (cfg.custom_low_v) t.low_v = *cfg.custom_low_v;
    if (cfg.custom_high_v) t.high_v = *cfg.custom_high_v;
    if (cfg.custom_full_v) t.full_v = *cfg.custom_full_v;
    if (cfg.custom_recovery_v) t.recovery_v = *cfg.custom_recovery_v;
    return t;
}

const decode::RecordSpec<OffGridConfig>& decode_spec(std::type_identity<OffGridConfig>) {
    using R = OffGridConfig;
    static const decode::RecordSpec<R> spec = decode::record<R>(
        "OffGridConfig", UnknownKeys::Refuse,
        {
            field<&R::enabled>("enabled"),
            field<&R::battery_preset>("battery_preset"),
            field<&R::adc>("adc"),
            field<&R::freq_step_mhz>("freq_step_mhz"),
            field<&R::min_frequency_mhz>("min_frequency_mhz"),
            field<&R::loop_interval_ms>("loop_interval_ms"),
            field<&R::custom_critical_v>("custom_critical_v"),
            field<&R::custom_low_v>("custom_low_v"),
            field<&R::custom_high_v>("custom_high_v"),
            field<&R::custom_full_v>("custom_full_v"),
            field<&R::custom_recovery_v>("custom_recovery_v"),
        });
    return spec;
}

std::ostream& operator<<(std::ostream& os, const OffGridConfig& c) {
    return os << text::debug_struct("OffGridConfig")
                     .field("enabled", text::debug(c.enabled))
                     .field("battery_preset", text::debug(c.battery_preset))
                     .field("adc", c.adc ? text::debug_some(debug_adc(*c.adc)) : std::string(text::DEBUG_NONE))
                     .field("freq_step_mhz", text::debug(c.freq_step_mhz))
                     .field("min_frequency_mhz", text::debug(c.min_frequency_mhz))
                     .field("loop_interval_ms", text::debug(c.loop_interval_ms))
                     .field("custom_critical_v", text::debug(c.custom_critical_v))
                     .field("custom_low_v", text::debug(c.custom_low_v))
                     .field("custom_high_v", text::debug(c.custom_high_v))
                     .field("custom_full_v", text::debug(c.custom_full_v))
                     .field("custom_recovery_v", text::debug(c.custom_recovery_v))
                     .finish();
}

}  // namespace brovand::config
