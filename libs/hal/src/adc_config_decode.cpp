#include <brovand_hal/adc_config_decode.hpp>

namespace brovand_hal::adc {

namespace decode = brovand_common::decode;
using decode::field;
using decode::Need;

// The key names come from the record itself, shared with the off-grid
// routes' matchers. Variant tables skip keys they do not declare, another
// variant's keys included.
const decode::RecordSpec<AdcBackendConfig::Ina226>& decode_spec(std::type_identity<AdcBackendConfig::Ina226>) {
    using R = AdcBackendConfig::Ina226;
    constexpr auto& k = AdcBackendConfig::INA226_KEYS;
    static const decode::RecordSpec<R> spec = decode::variant_record<R>(
        "AdcBackendConfig::Ina226", {field<&R::i2c_bus>(k[0]), field<&R::i2c_addr>(k[1]),
                                     field<&R::shunt_mohm>(k[2]), field<&R::voltage_divider>(k[3])});
    return spec;
}

const decode::RecordSpec<AdcBackendConfig::Sysfs>& decode_spec(std::type_identity<AdcBackendConfig::Sysfs>) {
    using R = AdcBackendConfig::Sysfs;
    constexpr auto& k = AdcBackendConfig::SYSFS_KEYS;
    static const decode::RecordSpec<R> spec = decode::variant_record<R>(
        "AdcBackendConfig::Sysfs", {field<&R::voltage_path>(k[0], Need::Required), field<&R::vref>(k[1]),
                                    field<&R::bits>(k[2]), field<&R::voltage_divider>(k[3])});
    return spec;
}

const decode::RecordSpec<AdcBackendConfig::Simulated>& decode_spec(std::type_identity<AdcBackendConfig::Simulated>) {
    using R = AdcBackendConfig::Simulated;
    constexpr auto& k = AdcBackendConfig::SIMULATED_KEYS;
    static const decode::RecordSpec<R> spec = decode::variant_record<R>(
        "AdcBackendConfig::Simulated", {field<&R::voltage_v>(k[0], Need::Required), field<&R::current_a>(k[1])});
    return spec;
}

const decode::TaggedEnumSpec<AdcBackendConfig>& decode_spec(std::type_identity<AdcBackendConfig>) {
    using E = AdcBackendConfig;
    constexpr auto& t = E::TAG_NAMES;
    static const decode::TaggedEnumSpec<E> spec(
        "AdcBackendConfig", E::TAG_KEY,
        {decode::variant<E, E::Ina226>(t[0]), decode::variant<E, E::Sysfs>(t[1]),
         decode::variant<E, E::Simulated>(t[2])});
    return spec;
}

}  // namespace brovand_hal::adc
