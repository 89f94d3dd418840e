#pragma once
// power.offgrid: running from a battery bank or DC bus whose voltage, read
// through an ADC backend, steers the chip frequency; and the battery
// threshold sets its `battery_preset` selects.

#include <brovand_common/decode_fwd.hpp>
#include <brovand_hal/adc_config.hpp>
#include <brovand_hal/adc_config_decode.hpp>

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace brovand::config {

using brovand_hal::adc::AdcBackendConfig;

// power.offgrid
struct OffGridConfig {
    bool enabled = false;
    // Any text; names other than the known presets select the fallback set.
    std::string battery_preset = "lifepo4_48v";
    // None: no sensor configured.
    std::optional<AdcBackendConfig> adc;
    std::uint16_t freq_step_mhz = 25;
    std::uint16_t min_frequency_mhz = 200;
    std::uint64_t loop_interval_ms = 2000;
    // Each one present replaces the preset's voltage of the same name.
    std::optional<float> custom_critical_v;
    std::optional<float> custom_low_v;
    std::optional<float> custom_high_v;
    std::optional<float> custom_full_v;
    std::optional<float> custom_recovery_v;

    friend bool operator==(const OffGridConfig&, const OffGridConfig&) = default;
};

// The battery voltages off-grid control and validation work from, in volts.
struct BatteryThresholds {
    float critical_v = 0.0F;
    float low_v = 0.0F;
    float nominal_v = 0.0F;
    float high_v = 0.0F;
    float full_v = 0.0F;
    float recovery_v = 0.0F;

    friend bool operator==(const BatteryThresholds&, const BatteryThresholds&) = default;
};

// The set of a preset name, compared exactly (either spelling of the
// lead-acid names); "custom" and every unknown name give the generic 12 V set.
[[nodiscard]] BatteryThresholds battery_preset_thresholds(std::string_view preset);
// The set of `cfg.battery_preset` with each present custom voltage applied
// (the nominal voltage has none).
[[nodiscard]] BatteryThresholds battery_thresholds(const OffGridConfig& cfg);

[[nodiscard]] const brovand_common::decode::RecordSpec<OffGridConfig>& decode_spec(std::type_identity<OffGridConfig>);

// Debug form, part of the printed [power] record.
std::ostream& operator<<(std::ostream& os, const OffGridConfig& c);

}  // namespace brovand::config
