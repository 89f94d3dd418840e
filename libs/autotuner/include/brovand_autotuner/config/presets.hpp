#pragma once
// Operator presets, the capability profile of a machine and the effective
// autotuner settings resolved from both.
//
// The capability table and the preset adjustments are not in place yet:
// every machine gets the "unknown-or-planned" profile, and the resolution
// echoes the requested preset with the configured settings unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <brovand_autotuner/config/autotuner_config.hpp>

namespace brovand_autotuner::config {

struct TunerPreset {
    std::string_view slug;
    std::string_view label;

    friend bool operator==(const TunerPreset&, const TunerPreset&) = default;
};

// The preset whose slug equals `slug` exactly (case included), or none.
[[nodiscard]] std::optional<TunerPreset> tuner_preset_by_slug(std::string_view slug);

struct CapabilityProfile {
    std::string profile_key;
    // "bm1362", ..., "mixed" or "unknown".
    std::string family_key;
    // "pic16", "dspic", "nopic", "unknown" or "mixed".
    std::string voltage_control;
    std::vector<std::string> supported_preset_slugs;
    bool quiet_home_presets = false;
    bool voltage_optimization_supported = false;
    bool dvfs_runtime_supported = false;
    bool mixed_family_ready = false;

    friend bool operator==(const CapabilityProfile&, const CapabilityProfile&) = default;
};

// The capability profile of a chip family (0x1362, ...) under a
// voltage-controller label ("pic16", "dspic", "nopic").
[[nodiscard]] CapabilityProfile capability_profile_for(std::uint16_t chip_id, std::string_view voltage_control);

struct PresetResolution {
    AutoTunerConfig settings;
    CapabilityProfile capability_profile;
    // The configured preset, trimmed; none when absent or blank.
    std::optional<std::string> requested_preset;
    std::optional<std::string> effective_preset;
    // Why the effective preset differs from the request.
    std::optional<std::string> reason;
    bool degraded = false;
    // Whether the profile lists the request; none when nothing was requested.
    std::optional<bool> requested_preset_supported;
};

[[nodiscard]] PresetResolution resolve_autotuner_settings(const AutoTunerConfig& config,
                                                          const CapabilityProfile& profile);

}  // namespace brovand_autotuner::config
