#include <brovand_autotuner/config/presets.hpp>

#include <brovand_common/text.hpp>

#include <algorithm>
#include <array>

namespace brovand_autotuner::config {
namespace {

constexpr std::array<TunerPreset, 6> PRESETS = {{
    {"quiet_home", "Quiet Home"},
    {"balanced_home", "Balanced Home"},
    {"efficiency_max", "Efficiency Max"},
    {"hashrate_max", "Hashrate Max"},
    {"watt_cap", "Watt Cap"},
    {"advanced_manual", "Advanced Manual"},
}};

}  // namespace

std::optional<TunerPreset> tuner_preset_by_slug(std::string_view slug) {
    for (const TunerPreset& preset : PRESETS) {
        if (preset.slug == slug) return preset;
    }
    return std::nullopt;
}

CapabilityProfile capability_profile_for(std::uint16_t /*chip_id*/, std::string_view /*voltage_control*/) {
    CapabilityProfile profile;
    profile.profile_key = "unknown-or-planned";
    profile.family_key = "unknown";
    profile.voltage_control = "unknown";
    return profile;
}

PresetResolution resolve_autotuner_settings(const AutoTunerConfig& config, const CapabilityProfile& profile) {
    PresetResolution resolution;
    resolution.settings = config;
    resolution.capability_profile = profile;
    if (!config.preset) return resolution;
    const std::string_view requested = brovand_common::text::trim(*config.preset);
    if (requested.empty()) return resolution;
    resolution.requested_preset = std::string(requested);
    resolution.effective_preset = std::string(requested);
    const auto& listed = profile.supported_preset_slugs;
    resolution.requested_preset_supported = std::find(listed.begin(), listed.end(), requested) != listed.end();
    return resolution;
}

}  // namespace brovand_autotuner::config
