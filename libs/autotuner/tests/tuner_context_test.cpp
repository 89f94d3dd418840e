/*
 * Checks how a tuner record is built from settings, a chip type and a voltage-control label, and
 * how helper functions later read or change that record. Building parses the chip id, looks up a
 * capability profile and resolves the preset against it, so tests that depend on the voltage
 * opt-in set or clear its environment variable first. The other tests mostly fill a record by hand
 * and call one helper for clamping, calibration, snapshots, fingerprints or caching. Where a
 * warning or debug event matters, a log capture is installed before the call.
 */
#include <brovand_autotuner/telemetry.hpp>
#include <brovand_autotuner/tuner.hpp>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>

namespace brovand_autotuner::tuner {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using config::AutoTunerConfig;
using config::TargetMode;
using config::TunerMode;
using profile::TuningProfile;

// Tests that compare chip ids, presets or snapshot sync hold this variable unset, so that a value
// in the host's environment cannot change the capability profile they get.
constexpr const char* OPT_IN = "BROVA_AM2_VOLTAGE_AUTOTUNE";

// Fixes the frequency at 525 MHz and passes no shared calibration, for tests that look at neither.
AutoTuner build(const AutoTunerConfig& config, std::string_view chip_type, std::string_view label) {
    return build_tuner_context(config, 525, chip_type, label, nullptr);
}

// Leaving out c_eff gives a profile without a stored calibration, which is different from one
// holding an unusable number.
TuningProfile profile_of(std::string chip_type, std::uint8_t chip_count, std::optional<double> c_eff = std::nullopt) {
    TuningProfile p;
    p.chip_type = std::move(chip_type);
    p.chip_count = chip_count;
    p.calibrated_c_eff = c_eff;
    return p;
}

TEST(TunerContextTest, ChipIdFromChipType) {
    const EnvOverride opt_in = EnvOverride::unset(OPT_IN);
    struct Case {
        const char* chip_type;
        std::uint16_t expected;
    };
    // The part after an exact, upper-case "BM" is read as hexadecimal and must fit 16 bits;
    // anything else falls back to 0x1387. So "BM1AB" gives 0x1ab, and "BM12345" falls back because
    // 0x12345 is above 0xffff. "BM00001362" still parses, as leading zeros don't add to the value.
    // One plus sign is accepted, but a minus, a blank or a missing number is not.
    const Case cases[] = {
        {"BM1362", 0x1362}, {"bm1362", 0x1387}, {"BM", 0x1387},       {"BM1AB", 0x1ab},   {"BM1ab", 0x1ab},
        {"BM+1398", 0x1398}, {"BM12345", 0x1387}, {"BM+", 0x1387},    {"BM-1", 0x1387},   {"", 0x1387},
        {"XM1362", 0x1387}, {"BM 1362", 0x1387}, {"BM00001362", 0x1362},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chip_type);
        EXPECT_EQ(build(AutoTunerConfig{}, c.chip_type, "dspic").chip_id, c.expected);
    }
}

TEST(TunerContextTest, BuildFillsTheRecordFromTheResolvedPreset) {
    const EnvOverride opt_in = EnvOverride::unset(OPT_IN);
    AutoTunerConfig config;
    // The blanks are deliberate: resolution must trim them to find "watt_cap", while
    // configured_settings must keep the text exactly as it was given.
    config.preset = " watt_cap ";
    config.target_watts = 1100;
    config.profile_path = "/data/tuning";
    auto calibration = std::make_shared<power_budget::SharedPowerCalibration>();

    const AutoTuner tuner = build_tuner_context(config, 512, "BM1362", "dspic", calibration);

    // The expected profile and resolution come from the same functions the builder is meant to
    // use, so these comparisons pin the wiring. The literal checks below pin the outcome itself,
    // such as the platform name and the power target mode.
    const config::CapabilityProfile expected_profile = config::capability_profile_for(0x1362, "dspic");
    const config::PresetResolution expected = config::resolve_autotuner_settings(config, expected_profile);
    EXPECT_EQ(tuner.configured_settings, config);
    EXPECT_EQ(tuner.settings, expected.settings);
    EXPECT_EQ(tuner.preset_resolution, expected);
    EXPECT_EQ(tuner.preset_resolution.effective_preset, "watt_cap");
    EXPECT_EQ(tuner.capability_profile, expected_profile);
    EXPECT_EQ(tuner.platform, "bm1362-voltage-controlled");
    EXPECT_EQ(tuner.settings.target_mode, TargetMode::Power);
    EXPECT_EQ(tuner.target_mode_name, "power_cap");
    EXPECT_EQ(tuner.chip_type, "BM1362");
    EXPECT_EQ(tuner.chip_id, 0x1362);
    EXPECT_EQ(tuner.voltage_control, "dspic");
    EXPECT_EQ(tuner.current_mhz, 512);
    // Pointer equality: the tuner must share the caller's calibration object, not hold a copy of
    // it.
    EXPECT_EQ(tuner.calibration, calibration);
    EXPECT_EQ(tuner.profile_path, "/data/tuning");
    EXPECT_TRUE(tuner.profiles.empty());
    EXPECT_TRUE(tuner.chain_pvt_sku.empty());
    EXPECT_TRUE(tuner.chain_chip_ids.empty());
    EXPECT_TRUE(tuner.profile_cache.empty());
    EXPECT_EQ(tuner.shared_snapshot, nullptr);
    EXPECT_EQ(tuner.snapshot_cache, std::nullopt);
}

TEST(TunerContextTest, StatusSaysWhetherTheSectionIsEnabled) {
    // Both values are tried, so a status that always reported the same flag would fail one of the
    // rounds.
    for (const bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        AutoTunerConfig config;
        config.enabled = enabled;
        AutoTuner tuner = build(config, "BM1398", "dspic");
        auto [tx, rx] = brovand_common::sync::watch::channel(telemetry::AutotunerStatus{});
        tuner.status_tx = std::move(tx);
        // Writes through status_tx, so the sender has to be attached before this call; build()
        // does not supply one.
        publish_status(tuner, "Autotuner initialized", std::nullopt);
        EXPECT_EQ(rx.borrow()->enabled, enabled);
        EXPECT_TRUE(rx.borrow()->live_runtime);
    }
}

TEST(TunerContextTest, VoltageAutotuneOptIn) {
    // The degraded flag drives three expectations: the resolution's own flag, whether the profile
    // supports voltage optimisation, and whether the requested setting survives.
    struct Case {
        const char* name;
        std::optional<std::string> env;  // none: unset
        const char* chip_type;
        const char* label;
        const char* preset;
        bool degraded;
    };
    // The opt-in takes effect only if the variable holds an accepted word and the chip and
    // controller pair qualifies. The word is trimmed and compared without regard to case, so "
    // YES" works. With "on", a BM1398 is accepted with dspic but not with pic16, and a BM1366 is
    // refused even with dspic.
    const Case cases[] = {
        {"no opt-in", std::nullopt, "BM1398", "dspic", "balanced_home", true},
        {"on, dsPIC BM1398", "on", "BM1398", "dspic", "balanced_home", false},
        {"on, PIC16 BM1398", "on", "BM1398", "pic16", "balanced_home", true},
        {"yes in capitals with a blank, dsPIC BM1397", " YES", "BM1397", "dspic", "quiet_home", false},
        {"on, dsPIC BM1362", "on", "BM1362", "dspic", "efficiency_max", false},
        {"on, BM1366 has no dsPIC opt-in", "on", "BM1366", "dspic", "balanced_home", true},
        {"off", "off", "BM1398", "dspic", "balanced_home", true},
        {"not UTF-8 counts as unset", std::string("\xff"), "BM1398", "dspic", "balanced_home", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const EnvOverride env = c.env ? EnvOverride(OPT_IN, *c.env) : EnvOverride::unset(OPT_IN);
        AutoTunerConfig config;
        config.preset = c.preset;
        // Requested in every case, so a false value after resolution can only come from missing
        // support, not from the input.
        config.voltage_optimization = true;
        const AutoTuner tuner = build(config, c.chip_type, c.label);
        EXPECT_EQ(tuner.preset_resolution.degraded, c.degraded);
        EXPECT_EQ(tuner.capability_profile.voltage_optimization_supported, !c.degraded);
        // Voltage optimisation stays as configured only where it is supported.
        EXPECT_EQ(tuner.settings.voltage_optimization, !c.degraded);
        // The preset name is compared only where support exists; for degraded cases this test
        // leaves the effective preset open.
        if (!c.degraded) {
            EXPECT_EQ(tuner.preset_resolution.effective_preset, c.preset);
        }
    }
}

TEST(TunerContextTest, TargetModeNames) {
    EXPECT_EQ(target_mode_name(TargetMode::Hashrate), "hashrate");
    // Power is the one mode whose text adds a word to the enumerator's name; the built record
    // carries the same string in target_mode_name.
    EXPECT_EQ(target_mode_name(TargetMode::Power), "power_cap");
    EXPECT_EQ(target_mode_name(TargetMode::Efficiency), "efficiency");
    EXPECT_EQ(target_mode_name(TargetMode::HashrateTarget), "hashrate_target");
    EXPECT_EQ(target_mode_name(TargetMode::EfficiencyJth), "efficiency_jth");
}

TEST(TunerContextTest, SetChainByteInsertsAndOverwrites) {
    AutoTuner tuner;
    EXPECT_EQ(set_chain_byte(tuner, 0, 3), 3);
    EXPECT_EQ(set_chain_byte(tuner, 2, 15), 15);
    // The returned reference is the map's own entry, as the address check shows, so writing
    // through it changes chain_pvt_sku. Later inserts don't invalidate it, since std::map keeps
    // its nodes in place.
    std::uint8_t& entry = set_chain_byte(tuner, 0, 7);
    EXPECT_EQ(entry, 7);
    EXPECT_EQ(&entry, &tuner.chain_pvt_sku.at(0));
    EXPECT_EQ(tuner.chain_pvt_sku, (std::map<std::uint8_t, std::uint8_t>{{0, 7}, {2, 15}}));
}

TEST(TunerContextTest, ReconcilePersistedCEff) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::string message =
        "Persisted calibrated C_eff disagrees across chains — ignoring saved power calibration";
    struct Case {
        const char* name;
        std::map<std::uint8_t, std::optional<double>> c_effs;
        std::optional<double> expected;
        bool warns;
    };
    // The first usable value in ascending chain order is the reference, and the others must lie
    // within an absolute 1e-9 of it. A gap of 5e-10 passes and returns the first value unchanged;
    // 1.16e-4 against 1.2e-4 differs by 4e-6, so nothing is returned and one warning is logged.
    // Unset, zero, negative, NaN and infinite values are passed over without a warning.
    const Case cases[] = {
        {"no profiles", {}, std::nullopt, false},
        {"none calibrated", {{6, std::nullopt}, {7, std::nullopt}}, std::nullopt, false},
        {"within 1e-9", {{6, 1.16e-4}, {7, 1.16e-4 + 5e-10}}, 1.16e-4, false},
        {"disagree", {{6, 1.16e-4}, {7, 1.2e-4}}, std::nullopt, true},
        {"unusable values skipped", {{1, 0.0}, {2, -1.0}, {3, nan}, {4, inf}, {5, 1.2e-4}, {6, std::nullopt}},
         1.2e-4, false},
        {"first in chain order is the reference", {{9, 1.3e-4}, {2, 1.3e-4}}, 1.3e-4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::uint8_t, TuningProfile> profiles;
        for (const auto& [chain, c_eff] : c.c_effs) profiles[chain] = profile_of("BM1387", 63, c_eff);
        // A new capture for each case, installed just before the call, so the count covers this
        // call alone.
        CaptureSubscriber capture;
        EXPECT_EQ(reconcile_persisted_c_eff(profiles), c.expected);
        const auto warnings = capture.with_message(message);
        ASSERT_EQ(warnings.size(), c.warns ? 1u : 0u);
        if (c.warns) {
            EXPECT_EQ(warnings[0].level, brovand_common::log::Level::Warn);
            EXPECT_EQ(warnings[0].target, "brovand_autotuner::tuner");
            // The warning names the reference first and then the value that clashed with it, both
            // in plain decimal form rather than with an exponent.
            EXPECT_EQ(warnings[0].field("first_c_eff"), "0.000116");
            EXPECT_EQ(warnings[0].field("conflicting_c_eff"), "0.00012");
        }
    }
}

TEST(TunerContextTest, CircuitCapClamp) {
    const std::string target_msg =
        "Clamping autotuner target_watts to declared circuit capacity (W8.2 circuit guard)";
    const std::string total_msg =
        "Clamping autotuner total_power_limit_w to declared circuit capacity (W8.2 circuit guard)";
    struct Case {
        const char* name;
        std::optional<std::uint32_t> cap;
        std::uint32_t target_watts;
        std::uint32_t total_w;
        std::uint32_t want_target;
        std::uint32_t want_total;
    };
    // A missing or zero capacity means no limit. A wattage of 0 means unset and must stay 0
    // instead of being raised to the cap. A value equal to the cap, like the 1200 in "both
    // within", is not a clamp and gives no warning.
    const Case cases[] = {
        {"both above", 1200, 1500, 1400, 1200, 1200},
        {"target unset", 1200, 0, 1400, 0, 1200},
        {"total unset", 1200, 1500, 0, 1200, 0},
        {"both within", 1200, 1200, 1000, 1200, 1000},
        {"no capacity", std::nullopt, 1500, 1400, 1500, 1400},
        {"capacity 0", 0, 1500, 1400, 1500, 1400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AutoTuner tuner;
        tuner.settings.circuit_capacity_watts = c.cap;
        tuner.settings.target_watts = c.target_watts;
        tuner.settings.total_power_limit_w = c.total_w;
        // The two copies get different modes on purpose: PowerTarget carries its own wattage and
        // has to follow the clamped target, whereas Efficiency has none and must come through
        // untouched.
        tuner.settings.tuner_mode = TunerMode{TunerMode::PowerTarget{c.target_watts}};
        tuner.configured_settings = tuner.settings;
        tuner.configured_settings.tuner_mode = TunerMode{TunerMode::Efficiency{}};

        CaptureSubscriber capture;
        // The function returns the very tuner it was given, so calls can be chained without a
        // copy.
        EXPECT_EQ(&clamp_to_circuit_cap(tuner), &tuner);
        for (const AutoTunerConfig* s : {&tuner.settings, &tuner.configured_settings}) {
            EXPECT_EQ(s->target_watts, c.want_target);
            EXPECT_EQ(s->total_power_limit_w, c.want_total);
        }
        EXPECT_EQ(tuner.settings.tuner_mode, (TunerMode{TunerMode::PowerTarget{c.want_target}}));
        EXPECT_EQ(tuner.configured_settings.tuner_mode, (TunerMode{TunerMode::Efficiency{}}));

        // The two limits are judged separately. With "target unset" the target stays 0 and only
        // the total goes from 1400 to 1200, so one warning is expected for the total and none for
        // the target.
        const bool target_clamped = c.want_target != c.target_watts;
        const bool total_clamped = c.want_total != c.total_w;
        const auto t = capture.with_message(target_msg);
        const auto p = capture.with_message(total_msg);
        // At most one warning per limit, although both the resolved and the configured settings
        // are changed.
        ASSERT_EQ(t.size(), target_clamped ? 1u : 0u);
        ASSERT_EQ(p.size(), total_clamped ? 1u : 0u);
        if (target_clamped) {
            EXPECT_EQ(t[0].level, brovand_common::log::Level::Warn);
            EXPECT_EQ(t[0].field("requested"), std::to_string(c.target_watts));
            EXPECT_EQ(t[0].field("circuit_cap"), "1200");
        }
        if (total_clamped) {
            EXPECT_EQ(p[0].field("requested"), std::to_string(c.total_w));
            EXPECT_EQ(p[0].field("circuit_cap"), "1200");
        }
    }
}

TEST(TunerContextTest, CircuitCapClampsPowerTargetOfConfiguredCopyToo) {
    AutoTuner tuner;
    tuner.settings.circuit_capacity_watts = 900;
    tuner.settings.target_watts = 1000;
    // 700 is already under the 900 W cap, yet it becomes 900: once the target is clamped, the
    // configured copy takes the clamped value instead of being clamped by itself.
    tuner.configured_settings.target_watts = 700;  // replaced as well
    tuner.configured_settings.tuner_mode = TunerMode{TunerMode::PowerTarget{1000}};
    clamp_to_circuit_cap(tuner);
    EXPECT_EQ(tuner.configured_settings.target_watts, 900u);
    EXPECT_EQ(tuner.configured_settings.tuner_mode, (TunerMode{TunerMode::PowerTarget{900}}));
    // An unset mode must stay unset; clamping does not create a power target.
    EXPECT_EQ(tuner.settings.tuner_mode, std::nullopt);
}

TEST(TunerContextTest, Bm1387Pic16SnapshotSync) {
    const EnvOverride opt_in = EnvOverride::unset(OPT_IN);
    AutoTuner tuner = build(AutoTunerConfig{}, "BM1387", "pic16");
    ASSERT_EQ(tuner.capability_profile.family_key, "bm1387");
    // The return value says whether this tuner is of the right kind, not whether a snapshot was
    // copied: it is true here and in the next step while the cache stays empty.
    EXPECT_TRUE(sync_bm1387_pic16_snapshot(tuner));  // no snapshot attached
    EXPECT_EQ(tuner.snapshot_cache, std::nullopt);

    tuner.shared_snapshot = std::make_shared<SharedEngineSnapshot>();
    EXPECT_TRUE(sync_bm1387_pic16_snapshot(tuner));  // nothing written yet
    EXPECT_EQ(tuner.snapshot_cache, std::nullopt);
    // Only once the shared object holds a value does the sync copy it into snapshot_cache.
    tuner.shared_snapshot->value = EngineSnapshot{};
    EXPECT_TRUE(sync_bm1387_pic16_snapshot(tuner));
    EXPECT_EQ(tuner.snapshot_cache, EngineSnapshot{});

    // One family across chains is not mixed; two are.
    tuner.chain_chip_ids = {{6, 0x1387}, {7, 0x1387}};
    EXPECT_FALSE(mixed_chip_families(tuner));
    EXPECT_TRUE(sync_bm1387_pic16_snapshot(tuner));
    tuner.chain_chip_ids[8] = 0x1397;
    EXPECT_TRUE(mixed_chip_families(tuner));
    // Cleared first, so the check after the refused sync proves that it copied nothing rather than
    // seeing the earlier snapshot.
    tuner.snapshot_cache.reset();
    EXPECT_FALSE(sync_bm1387_pic16_snapshot(tuner));
    EXPECT_EQ(tuner.snapshot_cache, std::nullopt);

    // Each of these two tuners misses one condition, the controller here and the chip family next,
    // so both conditions are shown to be needed.
    AutoTuner dspic = build(AutoTunerConfig{}, "BM1387", "dspic");
    EXPECT_FALSE(sync_bm1387_pic16_snapshot(dspic));
    AutoTuner bm1397 = build(AutoTunerConfig{}, "BM1397", "pic16");
    EXPECT_FALSE(sync_bm1387_pic16_snapshot(bm1397));
}

TEST(TunerContextTest, ChainFingerprints) {
    AutoTuner tuner;
    // Differs from every expected id below, so falling back to the tuner's own chip id instead of
    // the chain's would show up.
    tuner.chip_id = 0x1362;
    tuner.profiles[6] = profile_of("BM1387", 63);
    tuner.profiles[7] = profile_of("unknown", 60);  // unparsable: 0x1387
    tuner.profiles[8] = profile_of("BM1387", 62);
    tuner.chain_chip_ids[8] = 0x1397;  // the override wins
    tuner.board_identities[6] = BoardIdentity{"SN6", "FP6", 0x42};
    // Chain 9 has an identity but no profile, and must therefore be missing from the result.
    tuner.board_identities[9] = BoardIdentity{"SN9", std::nullopt, std::nullopt};

    // Requested out of numeric order: the result must follow the request, giving 8, 6, 7 once
    // chain 9 is skipped.
    const std::vector<std::uint8_t> ids = {8, 9, 6, 7};
    const std::vector<ChainHardwareFingerprint> got = chain_fingerprints(tuner, ids);
    // The chip id comes from the chain's override if there is one, otherwise from its profile's
    // chip type. Chain 8 thus reports 0x1397 although its profile says BM1387. Chains without a
    // board identity keep their three identity fields empty.
    const std::vector<ChainHardwareFingerprint> want = {
        {8, 0x1397, 62, std::nullopt, std::nullopt, std::nullopt},
        {6, 0x1387, 63, "SN6", "FP6", 0x42},
        {7, 0x1387, 60, std::nullopt, std::nullopt, std::nullopt},
    };
    EXPECT_EQ(got, want);
    EXPECT_TRUE(chain_fingerprints(tuner, {}).empty());
}

TEST(TunerContextTest, StoreChainResultCachesEveryChainPerTarget) {
    AutoTuner tuner;
    tuner.profiles[6] = profile_of("BM1387", 63);
    tuner.profiles[7] = profile_of("BM1387", 62);
    CaptureSubscriber capture;
    // Stored before the voltage is changed, so the entry for target 0 must keep the old voltage of
    // 0 while the one for 900 holds 8800. The cache holds copies, not views of the live profiles.
    store_chain_result(tuner, 0);
    tuner.profiles[6].voltage_mv = 8800;
    store_chain_result(tuner, 900);
    store_chain_result(tuner, 900);  // replaces

    // Two chains times two targets make four entries; the repeated store at 900 W adds none.
    ASSERT_EQ(tuner.profile_cache.size(), 4u);
    EXPECT_EQ(tuner.profile_cache.at({6, 0}).voltage_mv, 0);
    EXPECT_EQ(tuner.profile_cache.at({6, 900}).voltage_mv, 8800);
    EXPECT_EQ(tuner.profile_cache.at({7, 900}), tuner.profiles[7]);

    const auto events = capture.with_message("Cached profile for chain 6 at 900 W target");
    // Two events for one remaining entry: the message is logged on each store, including one that
    // replaces an entry.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, brovand_common::log::Level::Debug);
    EXPECT_EQ(events[0].target, "brovand_autotuner::tuner");
    EXPECT_EQ(events[0].field("chain_id"), "6");
    EXPECT_EQ(events[0].field("target_watts"), "900");
    EXPECT_EQ(capture.with_message("Cached profile for chain 7 at 0 W target").size(), 1u);
}

}  // namespace
}  // namespace brovand_autotuner::tuner
