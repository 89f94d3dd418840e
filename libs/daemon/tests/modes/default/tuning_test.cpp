// Tuning and power-target start-up.

#include <brovand/modes/default/startup_inventory.hpp>
#include <brovand/modes/default/tuning_start.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brovand::daemon {
namespace {

using brovand_asic::PicType;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
namespace atc = brovand_autotuner::config;

TEST(TuningStart, SwitchesAreTrimmedCaseInsensitiveTruthy) {
    struct Case {
        std::optional<std::string> value;
        bool on;
    };
    const Case cases[] = {{std::nullopt, false}, {"YES", true}, {" on ", true}, {"1", true},
                          {"True", true},        {"2", false},  {"enabled", false}, {"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        EnvOverride env = c.value ? EnvOverride(std::string(DPS_GOVERNOR_SHADOW_ENV), *c.value)
                                  : EnvOverride::unset(std::string(DPS_GOVERNOR_SHADOW_ENV));
        EXPECT_EQ(tuning_switch(DPS_GOVERNOR_SHADOW_ENV), c.on);
    }
}

TEST(TuningStart, ThermalProfilesAndSkuCeilings) {
    EXPECT_EQ(thermal_profile_for_chip(0x1387), ThermalProfile::S9);
    EXPECT_EQ(thermal_profile_for_chip(0x1396), ThermalProfile::S17Family);
    EXPECT_EQ(thermal_profile_for_chip(0x1397), ThermalProfile::S17Family);
    EXPECT_EQ(thermal_profile_for_chip(0x1398), ThermalProfile::S19Family);
    EXPECT_EQ(thermal_profile_for_chip(0x1362), ThermalProfile::S19Family);
    EXPECT_EQ(thermal_profile_for_chip(0x1368), ThermalProfile::S21Family);
    EXPECT_EQ(thermal_profile_for_chip(0x1370), ThermalProfile::S21Family);
    EXPECT_EQ(debug_name(ThermalProfile::S21Family), "S21Family");

    EXPECT_EQ(sku_class_of("bhb42603"), SkuClass::MidBand);
    EXPECT_EQ(sku_class_of("BHB42801"), SkuClass::HighBin);
    EXPECT_EQ(sku_class_of("BHB42601"), SkuClass::Standard);
    EXPECT_EQ(sku_ceiling_mhz(SkuClass::Standard), 545);
    EXPECT_EQ(sku_ceiling_mhz(SkuClass::MidBand), 597);
    EXPECT_EQ(sku_ceiling_mhz(SkuClass::HighBin), 597);
}

TEST(TuningStart, Am2BandClamp) {
    EXPECT_EQ(clamp_am2_band({200, 700}, 545), (FrequencyBand{245, 545}));
    EXPECT_EQ(clamp_am2_band({600, 650}, 545), (FrequencyBand{245, 545}));
    EXPECT_EQ(clamp_am2_band({300, 500}, 545), (FrequencyBand{300, 500}));
    EXPECT_EQ(clamp_am2_band({200, 700}, 597), (FrequencyBand{245, 597}));
}

TEST(TuningStart, TunerDriverSeeds) {
    // The unset manual mode becomes manual at the seeds with 400..800 MHz.
    const TunerDriverInputs seeded = tuner_driver_inputs(atc::AutotuneMode(atc::autotune_mode::Manual{}), 650, 0);
    EXPECT_EQ(seeded.seed_freq_mhz, 650);
    EXPECT_EQ(seeded.seed_voltage_mv, 13700);
    EXPECT_EQ(seeded.freq_min_mhz, 400);
    EXPECT_EQ(seeded.freq_max_mhz, 800);
    const auto* manual = std::get_if<atc::autotune_mode::Manual>(&seeded.mode);
    ASSERT_NE(manual, nullptr);
    EXPECT_EQ(manual->freq_mhz, 650);
    EXPECT_EQ(manual->voltage_mv, 13700);

    // A written manual mode and other modes are kept.
    atc::autotune_mode::Manual set;
    set.freq_mhz = 500;
    const TunerDriverInputs kept = tuner_driver_inputs(atc::AutotuneMode(set), 650, 12800);
    EXPECT_EQ(kept.mode, atc::AutotuneMode(set));
    EXPECT_EQ(kept.seed_voltage_mv, 12800);
    const atc::AutotuneMode efficiency{atc::autotune_mode::Efficiency{}};
    EXPECT_EQ(tuner_driver_inputs(efficiency, 650, 0).mode, efficiency);

    EXPECT_EQ(configured_hashrate_target(0.0), std::nullopt);
    EXPECT_EQ(configured_hashrate_target(-1.0), std::nullopt);
    EXPECT_EQ(configured_hashrate_target(95.5), std::optional<double>(95.5));
}

TEST(TuningStart, Am2OptInFromKeyOrSwitch) {
    atc::AutoTunerConfig section;
    {
        EnvOverride off = EnvOverride::unset(std::string(AM2_FREQUENCY_AUTOTUNE_ENV));
        EXPECT_FALSE(am2_frequency_opt_in(section));
        section.am2_frequency_autotune = true;
        EXPECT_TRUE(am2_frequency_opt_in(section));
    }
    section.am2_frequency_autotune = false;
    EnvOverride on(std::string(AM2_FREQUENCY_AUTOTUNE_ENV), "1");
    EXPECT_TRUE(am2_frequency_opt_in(section));
}

TEST(TuningStart, ChipNames) {
    EXPECT_EQ(chip_name_for(0x1398), "BM1398");
    EXPECT_EQ(chip_name_for(0x1234), "0x1234");
}

TEST(TuningStart, DspicBoardsClampTheBandAndPinVoltageOff) {
    EnvOverride ceiling = EnvOverride::unset("BROVA_AM2_SKU_AWARE_CEILING");
    EnvOverride autotune = EnvOverride::unset(std::string(VOLTAGE_AUTOTUNE_ENV));
    CaptureSubscriber capture;
    atc::AutoTunerConfig section;
    section.min_freq_mhz = 200;
    section.max_freq_mhz = 700;
    section.voltage_optimization = true;
    section.dvfs_enabled = true;
    const AutotunerStartConfig out = adjust_autotuner_config(section, 0x1362, PicType::DsPic33EP, "standard",
                                                             std::string("BHB42801"));
    EXPECT_EQ(out.config.min_freq_mhz, 245);
    EXPECT_EQ(out.config.max_freq_mhz, 545);  // the label counts only with the switch
    EXPECT_FALSE(out.config.voltage_optimization);
    EXPECT_FALSE(out.config.dvfs_enabled);
    const auto lines = capture.with_message(
        "am2/BM1362 FREQUENCY-ONLY autotuner opted in: voltage/DVFS HARD-pinned off, frequency search clamped to the "
        "SKU-class band (Standard=545). Voltage co-opt is a separate later wave.");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].field("freq_band"), std::optional<std::string>("245-545 MHz"));
    EXPECT_EQ(lines[0].field("sku_class"), std::optional<std::string>("Standard"));
    EXPECT_EQ(lines[0].field("chip_id"), std::optional<std::string>("0x1362"));
    // Neither refusal warns: both were pinned off before.
    EXPECT_FALSE(capture.contains(
        "Autotuner runtime voltage optimization is currently limited to BM1387/PIC16 until other controller paths "
        "have a proven live-safe implementation"));
    EXPECT_FALSE(capture.contains("PERF-004: SKU-aware ceiling opted in (BROVA_AM2_SKU_AWARE_CEILING=1) — classified "
                                  "live hashboard SKU"));
}

TEST(TuningStart, SkuAwareCeilingOnlyWithTheSwitch) {
    EnvOverride ceiling("BROVA_AM2_SKU_AWARE_CEILING", " Yes ");
    CaptureSubscriber capture;
    atc::AutoTunerConfig section;
    section.min_freq_mhz = 200;
    section.max_freq_mhz = 700;
    const AutotunerStartConfig mid =
        adjust_autotuner_config(section, 0x1362, PicType::DsPic33EP, "standard", std::string("BHB42603"));
    EXPECT_EQ(mid.config.max_freq_mhz, 597);
    const AutotunerStartConfig none = adjust_autotuner_config(section, 0x1362, PicType::DsPic33EP, "standard", std::nullopt);
    EXPECT_EQ(none.config.max_freq_mhz, 545);
    const auto lines = capture.with_message(
        "PERF-004: SKU-aware ceiling opted in (BROVA_AM2_SKU_AWARE_CEILING=1) — classified live hashboard SKU");
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].field("class"), std::optional<std::string>("MidBand"));
    EXPECT_EQ(lines[0].field("ceiling_mhz"), std::optional<std::string>("597"));
    EXPECT_EQ(lines[1].field("sku_label"), std::optional<std::string>("<none>"));
    EXPECT_EQ(lines[1].field("class"), std::optional<std::string>("Standard"));
}

TEST(TuningStart, TargetModeFromOperatingMode) {
    CaptureSubscriber capture;
    atc::AutoTunerConfig section;
    section.target_mode = atc::TargetMode::Efficiency;
    EXPECT_EQ(adjust_autotuner_config(section, 0x1387, PicType::Pic16F1704, "hacker", std::nullopt).config.target_mode,
              atc::TargetMode::Hashrate);
    const auto lines = capture.with_message(
        "Autotuner target_mode adjusted by operating-mode default (W1.3 — Heater/Mining → Efficiency, Hacker → "
        "Hashrate)");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].field("old"), std::optional<std::string>("Efficiency"));
    EXPECT_EQ(lines[0].field("new"), std::optional<std::string>("Hashrate"));

    EXPECT_EQ(adjust_autotuner_config(section, 0x1387, PicType::Pic16F1704, "home", std::nullopt).config.target_mode,
              atc::TargetMode::Efficiency);
    section.target_mode = atc::TargetMode::Power;
    EXPECT_EQ(adjust_autotuner_config(section, 0x1387, PicType::Pic16F1704, "hacker", std::nullopt).config.target_mode,
              atc::TargetMode::Power);
    EXPECT_EQ(capture.with_message(lines[0].message).size(), 1U);
}

TEST(TuningStart, VoltageOptimisationOnlyOnBm1387Pic16) {
    CaptureSubscriber capture;
    atc::AutoTunerConfig section;
    section.voltage_optimization = true;
    EXPECT_TRUE(
        adjust_autotuner_config(section, 0x1387, PicType::Pic16F1704, "standard", std::nullopt).config.voltage_optimization);
    EXPECT_FALSE(
        adjust_autotuner_config(section, 0x1398, PicType::Pic16F1704, "standard", std::nullopt).config.voltage_optimization);
    EXPECT_FALSE(adjust_autotuner_config(section, 0x1387, PicType::NoPic, "standard", std::nullopt).config.voltage_optimization);
    const auto warns = capture.with_message(
        "Autotuner runtime voltage optimization is currently limited to BM1387/PIC16 until other controller paths "
        "have a proven live-safe implementation");
    ASSERT_EQ(warns.size(), 2U);
    EXPECT_EQ(warns[0].field("chip_id"), std::optional<std::string>("0x1398"));
    EXPECT_EQ(warns[1].field("pic_type"), std::optional<std::string>("NoPic"));
}

TEST(TuningStart, DvfsOffWhereTheProfileHasNoLiveDvfs) {
    EnvOverride autotune = EnvOverride::unset(std::string(VOLTAGE_AUTOTUNE_ENV));
    CaptureSubscriber capture;
    atc::AutoTunerConfig section;
    section.dvfs_enabled = true;
    const AutotunerStartConfig out = adjust_autotuner_config(section, 0x1234, PicType::Pic16F1704, "standard", std::nullopt);
    EXPECT_FALSE(out.capability_profile.dvfs_runtime_supported);
    EXPECT_FALSE(out.config.dvfs_enabled);
    EXPECT_TRUE(capture.contains("Autotuner DVFS requested but this family/controller path does not support live DVFS "
                                 "yet — disabling it for truthful behavior"));
}

}  // namespace
}  // namespace brovand::daemon
