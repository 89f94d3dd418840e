#include <brovand_autotuner/config/presets.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace cfg = brovand_autotuner::config;
using Slugs = std::vector<std::string>;
using cfg::TargetMode;

const Slugs ALL_SIX = {"quiet_home", "balanced_home", "efficiency_max", "hashrate_max", "watt_cap", "advanced_manual"};
const Slugs POWER_THREE = {"hashrate_max", "watt_cap", "advanced_manual"};

TEST(TunerPresets, LookupBySlugIsExact) {
    struct Case {
        const char* slug;
        std::optional<std::string_view> label;
    };
    const Case cases[] = {
        {"quiet_home", "Quiet Home"},
        {"balanced_home", "Balanced Home"},
        {"efficiency_max", "Efficiency Max"},
        {"hashrate_max", "Hashrate Max"},
        {"watt_cap", "Watt Cap"},
        {"advanced_manual", "Advanced Manual"},
        {"Watt_Cap", std::nullopt},
        {" watt_cap", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slug);
        const auto preset = cfg::TunerPreset::from_slug(c.slug);
        ASSERT_EQ(preset.has_value(), c.label.has_value());
        if (preset) {
            EXPECT_EQ(preset->slug, c.slug);
            EXPECT_EQ(preset->label, *c.label);
        }
    }
}

TEST(TunerPresets, CapabilityProfilesByFamilyAndController) {
    struct Case {
        std::uint16_t chip_id;
        const char* controller;
        const char* key;
        const char* family;
        const char* voltage_control;
        Slugs presets;
        bool home;
    };
    const Case cases[] = {
        {0x1397, "pic16", "bm1397-x17-pic16", "bm1397", "pic16", POWER_THREE, false},
        {0x1397, "dspic", "bm1397-x17-dspic", "bm1397", "dspic", POWER_THREE, false},
        {0x1397, "nopic", "unknown-or-planned", "bm1397", "nopic", {}, false},
        {0x1387, "pic16", "bm1387-home-pic16", "bm1387", "pic16", ALL_SIX, true},
        {0x1387, " PIC16\n", "bm1387-home-pic16", "bm1387", "pic16", ALL_SIX, true},
        {0x1387, "dspic", "unknown-or-planned", "bm1387", "dspic", {}, false},
        {0x1398, "pic16", "bm1398-voltage-controlled", "bm1398", "pic16", POWER_THREE, false},
        {0x1398, "DsPic", "bm1398-voltage-controlled", "bm1398", "dspic", POWER_THREE, false},
        {0x1362, "dspic", "bm1362-voltage-controlled", "bm1362", "dspic", POWER_THREE, false},
        {0x1362, "pic16", "bm1362-voltage-controlled", "bm1362", "pic16", POWER_THREE, false},
        {0x1366, "dspic", "bm1366-voltage-controlled", "bm1366", "dspic", POWER_THREE, false},
        {0x1366, "nopic", "bm1366-nopic", "bm1366", "nopic", POWER_THREE, false},
        {0x1368, "nopic", "bm1368-nopic", "bm1368", "nopic", POWER_THREE, false},
        {0x1368, "pic16", "unknown-or-planned", "bm1368", "pic16", {}, false},
        {0x1370, "nopic", "bm1370-nopic", "bm1370", "nopic", POWER_THREE, false},
        {0x1370, "", "unknown-or-planned", "bm1370", "unknown", {}, false},
        {0x1373, "nopic", "unknown-or-planned", "unknown", "nopic", {}, false},
        {0x1489, "nopic", "unknown-or-planned", "unknown", "nopic", {}, false},
        {0x1362, "pic 16", "unknown-or-planned", "bm1362", "unknown", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.chip_id) + "/" + c.controller);
        const cfg::CapabilityProfile p = cfg::capability_profile_for(c.chip_id, c.controller);
        EXPECT_EQ(p.profile_key, c.key);
        EXPECT_EQ(p.family_key, c.family);
        EXPECT_EQ(p.voltage_control, c.voltage_control);
        EXPECT_EQ(p.supported_preset_slugs, c.presets);
        EXPECT_EQ(p.quiet_home_presets, c.home);
        EXPECT_EQ(p.voltage_optimization_supported, c.home);
        EXPECT_FALSE(p.dvfs_runtime_supported);
        EXPECT_FALSE(p.mixed_family_ready);
    }
}

TEST(TunerPresets, VoltageAutotuneOptInOpensHomePresetsOnDspicFamilies) {
    struct Case {
        std::uint16_t chip_id;
        const char* controller;
        std::optional<std::string_view> opt_in;
        bool opened;
    };
    const Case cases[] = {
        {0x1397, "dspic", " YES", true},   {0x1398, "dspic", "1", true},   {0x1362, " DSPIC ", "true\n", true},
        {0x1362, "dspic", std::nullopt, false}, {0x1362, "dspic", "0", false}, {0x1362, "dspic", "yes please", false},
        {0x1362, "pic16", "1", false},     {0x1366, "dspic", "1", false},  {0x1397, "pic16", "on", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.chip_id) + "/" + c.controller + "/" + std::string(c.opt_in.value_or("-")));
        const auto base = cfg::capability_profile_for(c.chip_id, c.controller);
        const auto p = cfg::capability_profile_with_voltage_autotune(c.chip_id, c.controller, c.opt_in);
        if (!c.opened) {
            EXPECT_EQ(p, base);
            continue;
        }
        EXPECT_EQ(p.profile_key, base.profile_key);
        EXPECT_TRUE(p.quiet_home_presets);
        EXPECT_TRUE(p.voltage_optimization_supported);
        EXPECT_EQ(p.supported_preset_slugs,
                  (Slugs{"hashrate_max", "watt_cap", "advanced_manual", "quiet_home", "balanced_home",
                         "efficiency_max"}));
    }
    // A profile that already lists every preset gains no duplicates.
    const auto home = cfg::capability_profile_with_voltage_autotune(0x1387, "pic16", "1");
    EXPECT_EQ(home.supported_preset_slugs, ALL_SIX);
}

TEST(TunerPresets, MixedProfileAndPerProfileConstants) {
    const auto mixed = cfg::mixed_family_profile();
    EXPECT_EQ(mixed.profile_key, "mixed-family-conservative");
    EXPECT_EQ(mixed.family_key, "mixed");
    EXPECT_EQ(mixed.voltage_control, "mixed");
    EXPECT_EQ(mixed.supported_preset_slugs, Slugs{"advanced_manual"});
    EXPECT_FALSE(mixed.quiet_home_presets || mixed.voltage_optimization_supported || mixed.dvfs_runtime_supported ||
                 mixed.mixed_family_ready);

    struct Case {
        const char* key;
        std::uint32_t power_w;
        std::optional<std::uint16_t> floor_mv;
    };
    const Case cases[] = {
        {"bm1368-nopic", 1500, std::nullopt},
        {"bm1370-nopic", 1500, std::nullopt},
        {"bm1387-home-pic16", 1000, 8400},
        {"bm1397-x17-pic16", 1400, 11940},
        {"bm1397-x17-dspic", 1400, 11940},
        {"bm1398-voltage-controlled", 1400, 11940},
        {"bm1362-voltage-controlled", 1400, 11940},
        {"bm1366-voltage-controlled", 1400, 11940},
        {"bm1366-nopic", 1400, std::nullopt},
        {"unknown-or-planned", 0, std::nullopt},
        {"mixed-family-conservative", 0, std::nullopt},
        {"something-else", 1400, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(cfg::profile_power_ceiling_w(c.key), c.power_w);
        EXPECT_EQ(cfg::profile_min_voltage_floor_mv(c.key), c.floor_mv);
    }
}

TEST(TunerPresets, ResolutionOfRequests) {
    cfg::CapabilityProfile efficiency_without_voltage = cfg::capability_profile_for(0x1362, "dspic");
    efficiency_without_voltage.supported_preset_slugs.push_back("efficiency_max");
    cfg::CapabilityProfile efficiency_with_voltage = efficiency_without_voltage;
    efficiency_with_voltage.voltage_optimization_supported = true;

    struct Case {
        const char* name;
        cfg::CapabilityProfile profile;
        std::optional<std::string> preset;
        std::optional<std::string> requested;
        std::optional<bool> supported;
        std::optional<std::string> effective;
        bool degraded;
        std::optional<std::string> reason;
    };
    const Case cases[] = {
        {"no preset", cfg::capability_profile_for(0x1362, "dspic"), std::nullopt, std::nullopt, std::nullopt,
         std::nullopt, false, std::nullopt},
        {"blank preset", cfg::capability_profile_for(0x1362, "dspic"), " \t", std::nullopt, std::nullopt,
         std::nullopt, false, std::nullopt},
        {"trimmed request", cfg::capability_profile_for(0x1362, "dspic"), " watt_cap ", "watt_cap", true, "watt_cap",
         false, std::nullopt},
        {"capitals are unknown", cfg::capability_profile_for(0x1362, "dspic"), "Watt_Cap", "Watt_Cap", false,
         std::nullopt, false, "unknown_preset"},
        {"home preset on BM1397 dspic", cfg::capability_profile_for(0x1397, "dspic"), "quiet_home", "quiet_home", false,
         "watt_cap", true, "home_presets_not_supported_for_this_family"},
        {"home preset with the opt-in", cfg::capability_profile_with_voltage_autotune(0x1397, "dspic", " YES"),
         "quiet_home", "quiet_home", true, "quiet_home", false, std::nullopt},
        {"efficiency on BM1366 nopic", cfg::capability_profile_for(0x1366, "nopic"), "efficiency_max",
         "efficiency_max", false, "watt_cap", true, "efficiency_preset_requires_voltage_control"},
        {"nothing to fall back to", cfg::capability_profile_for(0x1489, "nopic"), "hashrate_max", "hashrate_max",
         false, std::nullopt, true, "preset_not_supported_for_capability_profile:unknown-or-planned"},
        {"mixed families", cfg::mixed_family_profile(), "watt_cap", "watt_cap", false, "advanced_manual", true,
         "mixed_family_runtime_not_ready"},
        {"home falls to efficiency with voltage control", efficiency_with_voltage, "balanced_home", "balanced_home",
         false, "efficiency_max", true, "home_presets_not_supported_for_this_family"},
        {"home skips efficiency without voltage control", efficiency_without_voltage, "balanced_home",
         "balanced_home", false, "watt_cap", true, "home_presets_not_supported_for_this_family"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cfg::AutoTunerConfig config;
        config.preset = c.preset;
        config.voltage_optimization = true;
        const cfg::PresetResolution r = cfg::resolve_autotuner_settings(config, c.profile);
        EXPECT_EQ(r.capability_profile, c.profile);
        EXPECT_EQ(r.requested_preset, c.requested);
        EXPECT_EQ(r.requested_preset_supported, c.supported);
        EXPECT_EQ(r.effective_preset, c.effective);
        EXPECT_EQ(r.degraded, c.degraded);
        EXPECT_EQ(r.reason, c.reason);
        if (!c.effective) {
            EXPECT_EQ(r.settings, config);
        }
    }
    // With the opt-in the home preset keeps the configured voltage optimisation.
    cfg::AutoTunerConfig config;
    config.preset = "quiet_home";
    config.voltage_optimization = true;
    EXPECT_TRUE(cfg::resolve_autotuner_settings(
                    config, cfg::capability_profile_with_voltage_autotune(0x1397, "dspic", " YES"))
                    .settings.voltage_optimization);
}

// The fields the presets touch, for one table row.
struct Adjusted {
    TargetMode target_mode;
    std::uint64_t measurement_window_s;
    std::uint64_t verification_window_s;
    double error_threshold_pct;
    double safety_margin_pct;
    double min_hashrate_ratio;
    float thermal_derating_per_c;
    float thermal_hysteresis_c;
    std::uint16_t max_freq_mhz;
    bool thermal_refinement_enabled;
    std::uint64_t thermal_refinement_min_s;
    std::uint64_t thermal_refinement_max_s;
    std::uint64_t thermal_refinement_window_s;
    std::uint64_t warm_start_thermal_check_s;
    std::uint16_t backoff_step_mhz;
    bool weak_chip_compensation;
    bool auto_rollback_post_tune;
    std::uint32_t boost_back_threshold;
    std::uint32_t max_boost_attempts;
    bool voltage_optimization;
    std::uint16_t min_voltage_mv;
    std::uint16_t voltage_margin_mv;
    std::uint32_t target_watts;
    std::uint32_t total_power_limit_w;
};

Adjusted adjusted_of(const cfg::AutoTunerConfig& s) {
    return {s.target_mode,
            s.measurement_window_s,
            s.verification_window_s,
            s.error_threshold_pct,
            s.safety_margin_pct,
            s.min_hashrate_ratio,
            s.thermal_derating_per_c,
            s.thermal_hysteresis_c,
            s.max_freq_mhz,
            s.thermal_refinement_enabled,
            s.thermal_refinement_min_s,
            s.thermal_refinement_max_s,
            s.thermal_refinement_window_s,
            s.warm_start_thermal_check_s,
            s.backoff_step_mhz,
            s.weak_chip_compensation,
            s.auto_rollback_post_tune,
            s.boost_back_threshold,
            s.max_boost_attempts,
            s.voltage_optimization,
            s.min_voltage_mv,
            s.voltage_margin_mv,
            s.target_watts,
            s.total_power_limit_w};
}

void expect_adjusted(const Adjusted& got, const Adjusted& want) {
    EXPECT_EQ(got.target_mode, want.target_mode);
    EXPECT_EQ(got.measurement_window_s, want.measurement_window_s);
    EXPECT_EQ(got.verification_window_s, want.verification_window_s);
    EXPECT_DOUBLE_EQ(got.error_threshold_pct, want.error_threshold_pct);
    EXPECT_DOUBLE_EQ(got.safety_margin_pct, want.safety_margin_pct);
    EXPECT_DOUBLE_EQ(got.min_hashrate_ratio, want.min_hashrate_ratio);
    EXPECT_FLOAT_EQ(got.thermal_derating_per_c, want.thermal_derating_per_c);
    EXPECT_FLOAT_EQ(got.thermal_hysteresis_c, want.thermal_hysteresis_c);
    EXPECT_EQ(got.max_freq_mhz, want.max_freq_mhz);
    EXPECT_EQ(got.thermal_refinement_enabled, want.thermal_refinement_enabled);
    EXPECT_EQ(got.thermal_refinement_min_s, want.thermal_refinement_min_s);
    EXPECT_EQ(got.thermal_refinement_max_s, want.thermal_refinement_max_s);
    EXPECT_EQ(got.thermal_refinement_window_s, want.thermal_refinement_window_s);
    EXPECT_EQ(got.warm_start_thermal_check_s, want.warm_start_thermal_check_s);
    EXPECT_EQ(got.backoff_step_mhz, want.backoff_step_mhz);
    EXPECT_EQ(got.weak_chip_compensation, want.weak_chip_compensation);
    EXPECT_EQ(got.auto_rollback_post_tune, want.auto_rollback_post_tune);
    EXPECT_EQ(got.boost_back_threshold, want.boost_back_threshold);
    EXPECT_EQ(got.max_boost_attempts, want.max_boost_attempts);
    EXPECT_EQ(got.voltage_optimization, want.voltage_optimization);
    EXPECT_EQ(got.min_voltage_mv, want.min_voltage_mv);
    EXPECT_EQ(got.voltage_margin_mv, want.voltage_margin_mv);
    EXPECT_EQ(got.target_watts, want.target_watts);
    EXPECT_EQ(got.total_power_limit_w, want.total_power_limit_w);
}

TEST(TunerPresets, AdjustmentsRaiseLowSettings) {
    // Every touched field at its low end; no power limits declared.
    cfg::AutoTunerConfig low;
    low.target_mode = TargetMode::HashrateTarget;
    low.measurement_window_s = 0;
    low.verification_window_s = 0;
    low.error_threshold_pct = 0.0;
    low.safety_margin_pct = 0.0;
    low.min_hashrate_ratio = 0.0;
    low.thermal_derating_per_c = 0.0F;
    low.thermal_hysteresis_c = 0.0F;
    low.max_freq_mhz = 100;
    low.thermal_refinement_enabled = false;
    low.thermal_refinement_min_s = 0;
    low.thermal_refinement_max_s = 0;
    low.thermal_refinement_window_s = 0;
    low.warm_start_thermal_check_s = 0;
    low.backoff_step_mhz = 0;
    low.weak_chip_compensation = false;
    low.auto_rollback_post_tune = false;
    low.boost_back_threshold = 0;
    low.max_boost_attempts = 0;
    low.voltage_optimization = true;
    low.min_voltage_mv = 0;
    low.voltage_margin_mv = 0;
    low.target_watts = 0;
    low.total_power_limit_w = 0;

    struct Case {
        const char* preset;
        Adjusted want;
    };
    const auto P = TargetMode::Power;
    const Case cases[] = {
        {"watt_cap", {P, 8, 20, 0, 0, 0.75, 0.0035F, 3.5F, 100, true, 120, 600, 15, 180, 25, true, true, 0, 0, true,
                      8400, 20, 1000, 1000}},
        {"quiet_home", {P, 8, 20, 0, 8.0, 0, 0.004F, 4.0F, 100, true, 120, 600, 20, 180, 25, true, true, 45, 0, true,
                        8400, 30, 500, 900}},
        {"balanced_home", {P, 6, 18, 0, 6.0, 0, 0.0035F, 3.5F, 100, true, 120, 600, 15, 150, 25, true, true, 35, 0,
                           true, 8400, 25, 800, 1100}},
        {"efficiency_max", {TargetMode::Efficiency, 8, 20, 0, 6.0, 0.75, 0.0035F, 3.5F, 100, true, 120, 600, 15, 180,
                            25, true, true, 0, 0, true, 8400, 20, 0, 1000}},
        {"hashrate_max", {TargetMode::Hashrate, 3, 10, 2.5, 0, 0.65, 0, 0, 100, true, 60, 300, 10, 0, 25, false, true,
                          0, 4, false, 0, 0, 0, 0}},
        {"advanced_manual", adjusted_of(low)},
    };
    const auto home = cfg::capability_profile_for(0x1387, "pic16");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.preset);
        cfg::AutoTunerConfig config = low;
        config.preset = c.preset;
        const auto r = cfg::resolve_autotuner_settings(config, home);
        ASSERT_EQ(r.effective_preset, c.preset);
        expect_adjusted(adjusted_of(r.settings), c.want);
        // Fields no preset touches stay as configured.
        EXPECT_EQ(r.settings.preset, config.preset);
        EXPECT_EQ(r.settings.min_freq_mhz, config.min_freq_mhz);
        EXPECT_EQ(r.settings.profile_path, config.profile_path);
    }
}

TEST(TunerPresets, AdjustmentsLowerHighSettings) {
    cfg::AutoTunerConfig high;
    high.measurement_window_s = 100;
    high.verification_window_s = 100;
    high.error_threshold_pct = 50.0;
    high.safety_margin_pct = 50.0;
    high.min_hashrate_ratio = 0.9;
    high.thermal_derating_per_c = 0.01F;
    high.thermal_hysteresis_c = 10.0F;
    high.max_freq_mhz = 900;
    high.thermal_refinement_enabled = false;
    high.thermal_refinement_min_s = 1000;
    high.thermal_refinement_max_s = 5000;
    high.thermal_refinement_window_s = 100;
    high.warm_start_thermal_check_s = 1000;
    high.backoff_step_mhz = 50;
    high.weak_chip_compensation = false;
    high.auto_rollback_post_tune = false;
    high.boost_back_threshold = 100;
    high.max_boost_attempts = 10;
    high.voltage_optimization = true;
    high.min_voltage_mv = 15000;
    high.voltage_margin_mv = 100;
    high.target_watts = 2500;
    high.total_power_limit_w = 3000;
    high.circuit_capacity_watts = 2000;

    struct Case {
        const char* preset;
        Adjusted want;
    };
    const auto P = TargetMode::Power;
    const Case cases[] = {
        {"watt_cap", {P, 100, 100, 50, 50, 0.9, 0.01F, 10, 900, true, 1000, 5000, 100, 1000, 50, true, true, 100, 10,
                      true, 15000, 100, 1800, 1800}},
        {"quiet_home", {P, 100, 100, 50, 50, 0.9, 0.01F, 10, 600, true, 1000, 5000, 100, 1000, 50, true, true, 100, 2,
                        true, 15000, 100, 500, 900}},
        {"balanced_home", {P, 100, 100, 50, 50, 0.9, 0.01F, 10, 650, true, 1000, 5000, 100, 1000, 50, true, true, 100,
                           3, true, 15000, 100, 800, 1100}},
        {"efficiency_max", {TargetMode::Efficiency, 100, 100, 50, 50, 0.9, 0.01F, 10, 900, true, 1000, 5000, 100,
                            1000, 50, true, true, 100, 10, true, 15000, 100, 2500, 1000}},
        {"hashrate_max", {TargetMode::Hashrate, 4, 12, 50, 3.0, 0.9, 0.01F, 10, 900, true, 1000, 5000, 100, 1000, 50,
                          false, true, 20, 10, false, 15000, 100, 2500, 3000}},
        {"advanced_manual", adjusted_of(high)},
    };
    const auto home = cfg::capability_profile_for(0x1387, "pic16");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.preset);
        cfg::AutoTunerConfig config = high;
        config.preset = c.preset;
        expect_adjusted(adjusted_of(cfg::resolve_autotuner_settings(config, home).settings), c.want);
    }
}

TEST(TunerPresets, PowerTargetsAndLimits) {
    struct Case {
        const char* name;
        std::uint16_t chip_id;
        const char* controller;
        const char* preset;
        std::uint32_t target_watts;
        std::uint32_t total_limit;
        std::optional<std::uint32_t> capacity;
        std::uint32_t want_target;
        std::uint32_t want_limit;
    };
    const Case cases[] = {
        {"watt cap from the profile figure", 0x1387, "pic16", "watt_cap", 0, 1400, std::nullopt, 1000, 1000},
        {"small watt cap keeps the target, limit at 400", 0x1387, "pic16", "watt_cap", 300, 1400, std::nullopt, 300,
         400},
        {"watt cap under the configured limit", 0x1362, "dspic", "watt_cap", 1600, 1500, std::nullopt, 1500, 1500},
        {"watt cap above the preset cap", 0x1368, "nopic", "watt_cap", 2000, 0, std::nullopt, 1800, 1800},
        {"watt cap under the circuit", 0x1370, "nopic", "watt_cap", 0, 0, 1200, 1200, 1200},
        {"quiet home under the circuit", 0x1387, "pic16", "quiet_home", 1200, 1400, 450, 450, 450},
        {"balanced home under the limit", 0x1387, "pic16", "balanced_home", 0, 1000, std::nullopt, 800, 1000},
        {"efficiency keeps the target", 0x1387, "pic16", "efficiency_max", 700, 1400, std::nullopt, 700, 1000},
        {"hashrate leaves both", 0x1362, "dspic", "hashrate_max", 700, 1400, 300, 700, 1400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cfg::AutoTunerConfig config;
        config.preset = c.preset;
        config.target_watts = c.target_watts;
        config.total_power_limit_w = c.total_limit;
        config.circuit_capacity_watts = c.capacity;
        const auto r = cfg::resolve_autotuner_settings(config, cfg::capability_profile_for(c.chip_id, c.controller));
        ASSERT_EQ(r.effective_preset, c.preset);
        EXPECT_EQ(r.settings.target_watts, c.want_target);
        EXPECT_EQ(r.settings.total_power_limit_w, c.want_limit);
    }
}

TEST(TunerPresets, VoltageRulesAndNonFiniteBounds) {
    cfg::AutoTunerConfig config;
    config.preset = "watt_cap";
    config.voltage_optimization = true;
    config.min_voltage_mv = 9000;
    // No voltage optimisation on this profile; its floor is 11940 mV.
    auto r = cfg::resolve_autotuner_settings(config, cfg::capability_profile_for(0x1362, "dspic"));
    EXPECT_FALSE(r.settings.voltage_optimization);
    EXPECT_EQ(r.settings.min_voltage_mv, 11940);
    // No floor on this one.
    r = cfg::resolve_autotuner_settings(config, cfg::capability_profile_for(0x1366, "nopic"));
    EXPECT_EQ(r.settings.min_voltage_mv, 9000);

    // A NaN takes the bound, in either direction.
    config.preset = "quiet_home";
    config.safety_margin_pct = std::numeric_limits<double>::quiet_NaN();
    config.thermal_derating_per_c = std::numeric_limits<float>::quiet_NaN();
    r = cfg::resolve_autotuner_settings(config, cfg::capability_profile_for(0x1387, "pic16"));
    EXPECT_DOUBLE_EQ(r.settings.safety_margin_pct, 8.0);
    EXPECT_FLOAT_EQ(r.settings.thermal_derating_per_c, 0.004F);
    config.preset = "hashrate_max";
    r = cfg::resolve_autotuner_settings(config, cfg::capability_profile_for(0x1387, "pic16"));
    EXPECT_DOUBLE_EQ(r.settings.safety_margin_pct, 3.0);
    EXPECT_TRUE(std::isnan(r.settings.thermal_derating_per_c));
}

TEST(TunerPresets, HashrateMaxWindows) {
    struct Case {
        std::uint64_t measurement;
        std::uint64_t want_measurement;
        std::uint64_t verification;
        std::uint64_t want_verification;
    };
    const Case cases[] = {{10, 4, 30, 12}, {2, 3, 5, 10}, {3, 3, 11, 11}, {4, 4, 12, 12}, {0, 3, 0, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.measurement);
        cfg::AutoTunerConfig config;
        config.preset = "hashrate_max";
        config.measurement_window_s = c.measurement;
        config.verification_window_s = c.verification;
        const auto r = cfg::resolve_autotuner_settings(config, cfg::capability_profile_for(0x1362, "dspic"));
        EXPECT_EQ(r.settings.measurement_window_s, c.want_measurement);
        EXPECT_EQ(r.settings.verification_window_s, c.want_verification);
    }
}

TEST(TunerPresets, SmallTextHelpers) {
    struct Truthy {
        const char* text;
        bool value;
    };
    const Truthy truthy[] = {{"TRUE", true},  {" on", true},       {"1", true},  {"Yes\n", true}, {"2", false},
                             {"yes please", false}, {"", false}, {"0", false}, {"onn", false}};
    for (const Truthy& c : truthy) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cfg::is_truthy(c.text), c.value);
    }

    struct Sku {
        const char* text;
        std::uint8_t cls;
    };
    const Sku skus[] = {{"BHB42603", 1}, {"bhb42611", 1}, {" BHB42801 ", 2}, {"bhb42803", 2},
                        {"BHB4261", 0},  {"BHB426110", 0}, {"BHB42601", 0},  {"", 0}};
    for (const Sku& c : skus) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cfg::hashboard_sku_class(c.text), c.cls);
    }

    EXPECT_EQ(cfg::profile_operating_mode("hacker"), TargetMode::Hashrate);
    EXPECT_EQ(cfg::profile_operating_mode("heater"), TargetMode::Efficiency);
    EXPECT_EQ(cfg::profile_operating_mode("mining"), TargetMode::Efficiency);
    EXPECT_EQ(cfg::profile_operating_mode("Hacker"), TargetMode::Efficiency);

    EXPECT_EQ(cfg::normalize_voltage_controller(" NoPic "), "nopic");
    EXPECT_EQ(cfg::normalize_voltage_controller(""), "unknown");
    EXPECT_EQ(cfg::normalize_voltage_controller("pic"), "unknown");
}

}  // namespace
