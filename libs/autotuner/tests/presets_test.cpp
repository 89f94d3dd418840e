#include <brovand_autotuner/config/presets.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

namespace cfg = brovand_autotuner::config;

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
        const auto preset = cfg::tuner_preset_by_slug(c.slug);
        ASSERT_EQ(preset.has_value(), c.label.has_value());
        if (preset) {
            EXPECT_EQ(preset->slug, c.slug);
            EXPECT_EQ(preset->label, *c.label);
        }
    }
}

TEST(TunerPresets, ResolutionEchoesTheTrimmedRequest) {
    const auto profile = cfg::capability_profile_for(0x1362, "dspic");
    EXPECT_EQ(profile.profile_key, "unknown-or-planned");
    EXPECT_TRUE(profile.supported_preset_slugs.empty());

    cfg::AutoTunerConfig config;
    config.min_freq_mhz = 300;
    auto none = cfg::resolve_autotuner_settings(config, profile);
    EXPECT_EQ(none.requested_preset, std::nullopt);
    EXPECT_EQ(none.requested_preset_supported, std::nullopt);
    EXPECT_EQ(none.settings, config);

    config.preset = "   ";
    EXPECT_EQ(cfg::resolve_autotuner_settings(config, profile).requested_preset, std::nullopt);

    config.preset = " watt_cap ";
    const auto echoed = cfg::resolve_autotuner_settings(config, profile);
    EXPECT_EQ(echoed.requested_preset, "watt_cap");
    EXPECT_EQ(echoed.effective_preset, "watt_cap");
    EXPECT_EQ(echoed.requested_preset_supported, false);
    EXPECT_FALSE(echoed.degraded);
    EXPECT_EQ(echoed.capability_profile, profile);
    EXPECT_EQ(echoed.settings, config);
}

}  // namespace
