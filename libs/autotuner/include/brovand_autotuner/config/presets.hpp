#pragma once
// Operator presets, the capability profile of a machine and the effective
// autotuner settings resolved from both.
//
// What a machine can run depends on its chip family and on how its chain
// voltage is controlled. A requested preset the machine cannot run falls back
// to one it can, and the resolution says why; nothing here fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <brovand_api_types/hardware_info.hpp>
#include <brovand_autotuner/config/autotuner_config.hpp>

namespace brovand_autotuner::config {

// One of the six operator presets, in table order: quiet_home, balanced_home,
// efficiency_max, hashrate_max, watt_cap, advanced_manual. Carried as the
// slug everywhere; the label is for display.
struct TunerPreset {
    std::string_view slug;
    std::string_view label;

    // The preset whose slug equals `slug` exactly (case included), or none.
    [[nodiscard]] static std::optional<TunerPreset> from_slug(std::string_view slug) noexcept;

    friend bool operator==(const TunerPreset&, const TunerPreset&) = default;
};

// What a chip family under a voltage controller can run; the hardware
// record reports the same record as its capability summary.
using CapabilityProfile = brovand_api_types::hardware_info::CapabilitySummary;

// "pic16", "dspic" or "nopic" when the trimmed, ASCII lower-cased label is
// one of them; "unknown" otherwise.
[[nodiscard]] std::string_view normalize_voltage_controller(std::string_view label) noexcept;

// The profile of a chip family (0x1362, ...) under a voltage-controller
// label; "unknown-or-planned", with no presets, for any combination without
// a profile of its own.
[[nodiscard]] CapabilityProfile capability_profile_for(std::uint16_t chip_id, std::string_view voltage_control);

// capability_profile_for, plus the home and efficiency presets on a dsPIC
// BM1397, BM1398 or BM1362 machine when the voltage-autotune opt-in (the
// value of BROVA_AM2_VOLTAGE_AUTOTUNE, read by the caller) is truthy.
[[nodiscard]] CapabilityProfile capability_profile_with_voltage_autotune(std::uint16_t chip_id,
                                                                         std::string_view voltage_control,
                                                                         std::optional<std::string_view> opt_in);

// The conservative profile for chains of different families: advanced_manual only.
[[nodiscard]] CapabilityProfile mixed_family_profile();

// The profile's power figure in W (0 for profiles that run no power preset).
[[nodiscard]] std::uint32_t profile_power_ceiling_w(std::string_view profile_key) noexcept;
// The lowest chain voltage a preset may set on the profile, mV.
[[nodiscard]] std::optional<std::uint16_t> profile_min_voltage_floor_mv(std::string_view profile_key) noexcept;

// Why `requested` cannot run as asked on `profile`.
[[nodiscard]] std::string preset_degrade_reason(std::string_view requested, const CapabilityProfile& profile);

struct PresetResolution {
    // The effective settings.
    AutoTunerConfig settings;
    CapabilityProfile capability_profile;
    // The configured preset, trimmed; none when absent or blank.
    std::optional<std::string> requested_preset;
    // The preset whose adjustments were applied.
    std::optional<std::string> effective_preset;
    // Why the effective preset differs from the request.
    std::optional<std::string> reason;
    // The request was not honoured as asked.
    bool degraded = false;
    // Whether the profile lists the request; none when nothing was requested.
    std::optional<bool> requested_preset_supported;

    friend bool operator==(const PresetResolution&, const PresetResolution&) = default;
};

// Checks the configured preset against the profile, falls back to one it
// lists when needed, and applies the chosen preset's floors, ceilings,
// switches and power targets to a copy of the configuration.
[[nodiscard]] PresetResolution resolve_autotuner_settings(const AutoTunerConfig& config,
                                                          const CapabilityProfile& profile);

// True for "1", "on", "yes" or "true" once trimmed and ASCII lower-cased.
[[nodiscard]] bool is_truthy(std::string_view text) noexcept;

// Class of a hash-board SKU, trimmed and ASCII upper-cased: 1 for BHB42603
// and BHB42611, 2 for BHB42801 and BHB42803, 0 for anything else.
[[nodiscard]] std::uint8_t hashboard_sku_class(std::string_view sku) noexcept;

// The objective an operating mode implies: "hacker" tunes for hashrate,
// every other mode for efficiency.
[[nodiscard]] TargetMode profile_operating_mode(std::string_view mode_name) noexcept;

}  // namespace brovand_autotuner::config
