#pragma once
// Readers of the ADC backend record, shared by the configuration file and
// the off-grid routes so both accept the same tag, keys and defaults.

#include <brovand_common/decode.hpp>
#include <brovand_hal/adc_config.hpp>

namespace brovand_hal::adc {

[[nodiscard]] const brovand_common::decode::TaggedEnumSpec<AdcBackendConfig>& decode_spec(
    std::type_identity<AdcBackendConfig>);
[[nodiscard]] const brovand_common::decode::RecordSpec<AdcBackendConfig::Ina226>& decode_spec(
    std::type_identity<AdcBackendConfig::Ina226>);
[[nodiscard]] const brovand_common::decode::RecordSpec<AdcBackendConfig::Sysfs>& decode_spec(
    std::type_identity<AdcBackendConfig::Sysfs>);
[[nodiscard]] const brovand_common::decode::RecordSpec<AdcBackendConfig::Simulated>& decode_spec(
    std::type_identity<AdcBackendConfig::Simulated>);

}  // namespace brovand_hal::adc
