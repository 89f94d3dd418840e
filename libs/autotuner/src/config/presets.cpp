#include <brovand_autotuner/config/presets.hpp>

#include <brovand_common/ascii_case.hpp>
#include <brovand_common/text.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

namespace brovand_autotuner::config {
namespace {

namespace ascii_case = brovand_common::ascii_case;
namespace text = brovand_common::text;

constexpr std::string_view QUIET_HOME = "quiet_home";
constexpr std::string_view BALANCED_HOME = "balanced_home";
constexpr std::string_view EFFICIENCY_MAX = "efficiency_max";
constexpr std::string_view HASHRATE_MAX = "hashrate_max";
constexpr std::string_view WATT_CAP = "watt_cap";
constexpr std::string_view ADVANCED_MANUAL = "advanced_manual";

constexpr std::array<TunerPreset, 6> PRESETS = {{
    {QUIET_HOME, "Quiet Home"},
    {BALANCED_HOME, "Balanced Home"},
    {EFFICIENCY_MAX, "Efficiency Max"},
    {HASHRATE_MAX, "Hashrate Max"},
    {WATT_CAP, "Watt Cap"},
    {ADVANCED_MANUAL, "Advanced Manual"},
}};

constexpr std::string_view UNKNOWN_PROFILE = "unknown-or-planned";
constexpr std::string_view MIXED_PROFILE = "mixed-family-conservative";

// Cap of any preset's power target, W.
constexpr std::uint32_t PRESET_POWER_CAP_W = 1800;
constexpr std::uint32_t WATT_CAP_MIN_LIMIT_W = 400;

enum class Controllers : std::uint8_t { Pic16, Dspic, Pic16OrDspic, NoPic };

struct ProfileRow {
    std::uint16_t chip_id;
    Controllers controllers;
    std::string_view profile_key;
    bool home;
};

constexpr std::array<ProfileRow, 9> PROFILES = {{
    {0x1397, Controllers::Pic16, "bm1397-x17-pic16", false},
    {0x1397, Controllers::Dspic, "bm1397-x17-dspic", false},
    {0x1387, Controllers::Pic16, "bm1387-home-pic16", true},
    {0x1398, Controllers::Pic16OrDspic, "bm1398-voltage-controlled", false},
    {0x1362, Controllers::Pic16OrDspic, "bm1362-voltage-controlled", false},
    {0x1366, Controllers::Pic16OrDspic, "bm1366-voltage-controlled", false},
    {0x1366, Controllers::NoPic, "bm1366-nopic", false},
    {0x1368, Controllers::NoPic, "bm1368-nopic", false},
    {0x1370, Controllers::NoPic, "bm1370-nopic", false},
}};

bool controller_matches(Controllers controllers, std::string_view normalized) {
    switch (controllers) {
        case Controllers::Pic16: return normalized == "pic16";
        case Controllers::Dspic: return normalized == "dspic";
        case Controllers::Pic16OrDspic: return normalized == "pic16" || normalized == "dspic";
        case Controllers::NoPic: return normalized == "nopic";
    }
    return false;
}

std::string_view family_key_for(std::uint16_t chip_id) {
    switch (chip_id) {
        case 0x1362: return "bm1362";
        case 0x1366: return "bm1366";
        case 0x1368: return "bm1368";
        case 0x1370: return "bm1370";
        case 0x1387: return "bm1387";
        case 0x1397: return "bm1397";
        case 0x1398: return "bm1398";
        default: return "unknown";
    }
}

bool lists(const CapabilityProfile& profile, std::string_view slug) {
    const auto& listed = profile.supported_preset_slugs;
    return std::find(listed.begin(), listed.end(), slug) != listed.end();
}

// The preset a request falls back to, among those the profile lists.
std::optional<std::string_view> fallback_preset(std::string_view requested, const CapabilityProfile& profile) {
    const auto first_listed = [&](std::initializer_list<std::string_view> candidates) -> std::optional<std::string_view> {
        for (const std::string_view slug : candidates) {
            if (lists(profile, slug)) return slug;
        }
        return std::nullopt;
    };
    if (profile.family_key == "mixed") return first_listed({ADVANCED_MANUAL});
    if (requested == EFFICIENCY_MAX) return first_listed({WATT_CAP, ADVANCED_MANUAL});
    if (requested == QUIET_HOME || requested == BALANCED_HOME) {
        if (lists(profile, EFFICIENCY_MAX) && profile.voltage_optimization_supported) return EFFICIENCY_MAX;
        return first_listed({WATT_CAP, ADVANCED_MANUAL});
    }
    return first_listed({ADVANCED_MANUAL});
}

// ---- preset adjustments ----------------------------------------------------------

template <class T>
void at_least(T& value, T bound) {
    if constexpr (std::is_floating_point_v<T>) {
        value = std::fmax(value, bound);
    } else {
        value = std::max(value, bound);
    }
}

template <class T>
void at_most(T& value, T bound) {
    if constexpr (std::is_floating_point_v<T>) {
        value = std::fmin(value, bound);
    } else {
        value = std::min(value, bound);
    }
}

// min(value, C, T), leaving out the limits that are not set.
std::uint32_t within_limits(std::uint32_t value, const AutoTunerConfig& config) {
    if (config.circuit_capacity_watts) value = std::min(value, *config.circuit_capacity_watts);
    if (config.total_power_limit_w != 0) value = std::min(value, config.total_power_limit_w);
    return value;
}

// The switches every preset but hashrate_max shares: voltage optimisation
// only where the profile supports it, and the profile's voltage floor.
void voltage_rules(AutoTunerConfig& s, const CapabilityProfile& profile, std::uint16_t margin_mv) {
    s.voltage_optimization = s.voltage_optimization && profile.voltage_optimization_supported;
    if (const auto floor = profile_min_voltage_floor_mv(profile.profile_key)) at_least(s.min_voltage_mv, *floor);
    at_least(s.voltage_margin_mv, margin_mv);
}

// The refinement, back-off and rollback rules shared by every preset but advanced_manual.
void common_rules(AutoTunerConfig& s, std::uint64_t refinement_min_s, std::uint64_t refinement_max_s,
                  std::uint64_t refinement_window_s) {
    s.thermal_refinement_enabled = true;
    at_least(s.thermal_refinement_min_s, refinement_min_s);
    at_least(s.thermal_refinement_max_s, refinement_max_s);
    at_least(s.thermal_refinement_window_s, refinement_window_s);
    at_least<std::uint16_t>(s.backoff_step_mhz, 25);
    s.auto_rollback_post_tune = true;
}

// The rules of the presets that tune toward a power or efficiency target;
// an unset bound leaves its setting as it is.
struct TargetedRules {
    TargetMode mode;
    std::uint64_t measurement_window_s;
    std::uint64_t verification_window_s;
    std::optional<double> safety_margin_pct;
    std::optional<double> min_hashrate_ratio;
    float thermal_derating_per_c;
    float thermal_hysteresis_c;
    std::optional<std::uint16_t> max_freq_mhz;
    std::uint64_t refinement_window_s;
    std::uint64_t warm_start_thermal_check_s;
    std::optional<std::uint32_t> boost_back_threshold;
    std::optional<std::uint32_t> max_boost_attempts;
    std::uint16_t voltage_margin_mv;
};

constexpr TargetedRules WATT_CAP_RULES{TargetMode::Power, 8, 20, std::nullopt, 0.75, 0.0035F, 3.5F, std::nullopt,
                                       15, 180, std::nullopt, std::nullopt, 20};
constexpr TargetedRules QUIET_HOME_RULES{TargetMode::Power, 8, 20, 8.0, std::nullopt, 0.004F, 4.0F, 600,
                                         20, 180, 45, 2, 30};
constexpr TargetedRules BALANCED_HOME_RULES{TargetMode::Power, 6, 18, 6.0, std::nullopt, 0.0035F, 3.5F, 650,
                                            15, 150, 35, 3, 25};
constexpr TargetedRules EFFICIENCY_MAX_RULES{TargetMode::Efficiency, 8, 20, 6.0, 0.75, 0.0035F, 3.5F, std::nullopt,
                                             15, 180, std::nullopt, std::nullopt, 20};

void targeted_rules(AutoTunerConfig& s, const CapabilityProfile& profile, const TargetedRules& r) {
    s.target_mode = r.mode;
    at_least(s.measurement_window_s, r.measurement_window_s);
    at_least(s.verification_window_s, r.verification_window_s);
    if (r.safety_margin_pct) at_least(s.safety_margin_pct, *r.safety_margin_pct);
    if (r.min_hashrate_ratio) at_least(s.min_hashrate_ratio, *r.min_hashrate_ratio);
    at_least(s.thermal_derating_per_c, r.thermal_derating_per_c);
    at_least(s.thermal_hysteresis_c, r.thermal_hysteresis_c);
    if (r.max_freq_mhz) at_most(s.max_freq_mhz, *r.max_freq_mhz);
    common_rules(s, 120, 600, r.refinement_window_s);
    at_least(s.warm_start_thermal_check_s, r.warm_start_thermal_check_s);
    s.weak_chip_compensation = true;
    if (r.boost_back_threshold) at_least(s.boost_back_threshold, *r.boost_back_threshold);
    if (r.max_boost_attempts) at_most(s.max_boost_attempts, *r.max_boost_attempts);
    voltage_rules(s, profile, r.voltage_margin_mv);
}

void apply_preset(std::string_view preset, AutoTunerConfig& s, const CapabilityProfile& profile,
                  const AutoTunerConfig& config) {
    const std::uint32_t power_figure = profile_power_ceiling_w(profile.profile_key);
    if (preset == WATT_CAP) {
        targeted_rules(s, profile, WATT_CAP_RULES);
        const std::uint32_t w = config.target_watts != 0 ? config.target_watts : power_figure;
        s.target_watts = within_limits(std::min(w, PRESET_POWER_CAP_W), config);
        s.total_power_limit_w = within_limits(std::clamp(w, WATT_CAP_MIN_LIMIT_W, PRESET_POWER_CAP_W), config);
    } else if (preset == QUIET_HOME) {
        targeted_rules(s, profile, QUIET_HOME_RULES);
        s.target_watts = within_limits(500, config);
        s.total_power_limit_w = within_limits(900, config);
    } else if (preset == BALANCED_HOME) {
        targeted_rules(s, profile, BALANCED_HOME_RULES);
        s.target_watts = within_limits(800, config);
        s.total_power_limit_w = within_limits(1100, config);
    } else if (preset == EFFICIENCY_MAX) {
        targeted_rules(s, profile, EFFICIENCY_MAX_RULES);
        s.total_power_limit_w = within_limits(power_figure, config);
    } else if (preset == HASHRATE_MAX) {
        s.target_mode = TargetMode::Hashrate;
        s.measurement_window_s = s.measurement_window_s <= 3 ? 3 : 4;
        s.verification_window_s = std::clamp<std::uint64_t>(s.verification_window_s, 10, 12);
        at_least(s.error_threshold_pct, 2.5);
        at_most(s.safety_margin_pct, 3.0);
        at_least(s.min_hashrate_ratio, 0.65);
        common_rules(s, 60, 300, 10);
        at_most<std::uint32_t>(s.boost_back_threshold, 20);
        at_least<std::uint32_t>(s.max_boost_attempts, 4);
        s.voltage_optimization = false;
    }
    // advanced_manual changes nothing.
}

}  // namespace

std::optional<TunerPreset> TunerPreset::from_slug(std::string_view slug) noexcept {
    for (const TunerPreset& preset : PRESETS) {
        if (preset.slug == slug) return preset;
    }
    return std::nullopt;
}

std::string_view normalize_voltage_controller(std::string_view label) noexcept {
    const std::string_view trimmed = text::trim(label);
    for (const std::string_view known : {std::string_view("pic16"), std::string_view("dspic"),
                                          std::string_view("nopic")}) {
        if (ascii_case::equals_ignoring_case(trimmed, known)) return known;
    }
    return "unknown";
}

CapabilityProfile capability_profile_for(std::uint16_t chip_id, std::string_view voltage_control) {
    const std::string_view controller = normalize_voltage_controller(voltage_control);
    CapabilityProfile profile;
    profile.family_key = std::string(family_key_for(chip_id));
    profile.voltage_control = std::string(controller);
    profile.profile_key = std::string(UNKNOWN_PROFILE);
    for (const ProfileRow& row : PROFILES) {
        if (row.chip_id != chip_id || !controller_matches(row.controllers, controller)) continue;
        profile.profile_key = std::string(row.profile_key);
        if (row.home) {
            for (const TunerPreset& preset : PRESETS) profile.supported_preset_slugs.emplace_back(preset.slug);
        } else {
            profile.supported_preset_slugs = {std::string(HASHRATE_MAX), std::string(WATT_CAP),
                                              std::string(ADVANCED_MANUAL)};
        }
        profile.quiet_home_presets = row.home;
        profile.voltage_optimization_supported = row.home;
        break;
    }
    return profile;
}

CapabilityProfile capability_profile_with_voltage_autotune(std::uint16_t chip_id, std::string_view voltage_control,
                                                           std::optional<std::string_view> opt_in) {
    CapabilityProfile profile = capability_profile_for(chip_id, voltage_control);
    const bool family = chip_id == 0x1397 || chip_id == 0x1398 || chip_id == 0x1362;
    if (!family || normalize_voltage_controller(voltage_control) != "dspic" || !opt_in || !is_truthy(*opt_in)) {
        return profile;
    }
    profile.quiet_home_presets = true;
    profile.voltage_optimization_supported = true;
    for (const std::string_view slug : {QUIET_HOME, BALANCED_HOME, EFFICIENCY_MAX}) {
        if (!lists(profile, slug)) profile.supported_preset_slugs.emplace_back(slug);
    }
    return profile;
}

CapabilityProfile mixed_family_profile() {
    CapabilityProfile profile;
    profile.profile_key = std::string(MIXED_PROFILE);
    profile.family_key = "mixed";
    profile.voltage_control = "mixed";
    profile.supported_preset_slugs = {std::string(ADVANCED_MANUAL)};
    return profile;
}

std::uint32_t profile_power_ceiling_w(std::string_view key) noexcept {
    if (key == "bm1368-nopic" || key == "bm1370-nopic") return 1500;
    if (key == "bm1387-home-pic16") return 1000;
    if (key == UNKNOWN_PROFILE || key == MIXED_PROFILE) return 0;
    return 1400;
}

std::optional<std::uint16_t> profile_min_voltage_floor_mv(std::string_view key) noexcept {
    if (key == "bm1387-home-pic16") return 8400;
    if (key == "bm1397-x17-pic16" || key == "bm1397-x17-dspic" || key == "bm1398-voltage-controlled" ||
        key == "bm1362-voltage-controlled" || key == "bm1366-voltage-controlled") {
        return 11940;
    }
    return std::nullopt;
}

std::string preset_degrade_reason(std::string_view requested, const CapabilityProfile& profile) {
    if (profile.family_key == "mixed") return "mixed_family_runtime_not_ready";
    if (requested == EFFICIENCY_MAX && !profile.voltage_optimization_supported) {
        return "efficiency_preset_requires_voltage_control";
    }
    if ((requested == QUIET_HOME || requested == BALANCED_HOME) && !profile.quiet_home_presets) {
        return "home_presets_not_supported_for_this_family";
    }
    return "preset_not_supported_for_capability_profile:" + profile.profile_key;
}

PresetResolution resolve_autotuner_settings(const AutoTunerConfig& config, const CapabilityProfile& profile) {
    PresetResolution resolution;
    resolution.capability_profile = profile;
    resolution.settings = config;
    if (!config.preset) return resolution;
    const std::string_view requested = text::trim(*config.preset);
    if (requested.empty()) return resolution;
    resolution.requested_preset = std::string(requested);
    resolution.requested_preset_supported = lists(profile, requested);

    if (!TunerPreset::from_slug(requested)) {
        resolution.reason = "unknown_preset";
        return resolution;
    }
    std::string_view effective = requested;
    if (!*resolution.requested_preset_supported) {
        resolution.degraded = true;
        resolution.reason = preset_degrade_reason(requested, profile);
        const auto fallback = fallback_preset(requested, profile);
        if (!fallback) return resolution;
        effective = *fallback;
    }
    resolution.effective_preset = std::string(effective);
    apply_preset(effective, resolution.settings, profile, config);
    return resolution;
}

bool is_truthy(std::string_view value) noexcept {
    const std::string_view trimmed = text::trim(value);
    if (trimmed.size() > 4) return false;
    const std::string lower = ascii_case::to_lower(trimmed);
    return lower == "1" || lower == "on" || lower == "yes" || lower == "true";
}

std::uint8_t hashboard_sku_class(std::string_view sku) noexcept {
    const std::string_view trimmed = text::trim(sku);
    if (trimmed.size() != 8) return 0;
    const std::string upper = ascii_case::to_upper(trimmed);
    if (upper == "BHB42603" || upper == "BHB42611") return 1;
    if (upper == "BHB42801" || upper == "BHB42803") return 2;
    return 0;
}

TargetMode profile_operating_mode(std::string_view mode_name) noexcept {
    return mode_name == "hacker" ? TargetMode::Hashrate : TargetMode::Efficiency;
}

}  // namespace brovand_autotuner::config
