#include <brovand/entry/am2_recipe_guard.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace guard = brovand::wave55a_recipe_guard;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using brovand_common::sim::TempRoot;
using guard::GuardOutcome;

// Every switch the guard reads, so the host environment cannot leak in.
constexpr std::array<const char*, 9> ALL_SWITCHES = {
    "BROVA_AM2_PIC_RESET_AND_START_APP",   "BROVA_AM2_PIC_RESET_STRACE_DERIVED",
    "BROVA_AM2_PSU_KOVU_REGISTER_POINTER", "BROVA_AM2_PSU_CALIBRATION_PROBE_WAKE",
    "BROVA_AM2_ALLOW_LAB_OVERVOLT",        "BROVA_AM2_TRUST_DEGRADED_FW",
    "BROVA_AM2_STANDALONE_RE_FIX",         "BROVA_AM2_XIL25_FINGERPRINT_OVERRIDE",
    "BROVA_BYPASS_WAVE54_GUARD",
};

struct Switches {
    std::vector<EnvOverride> overrides;
    explicit Switches(const std::vector<std::pair<const char*, const char*>>& set) {
        for (const char* name : ALL_SWITCHES) overrides.push_back(EnvOverride::unset(name));
        for (const auto& [name, value] : set) overrides.emplace_back(name, value);
    }
};

TEST(RecipeGuard, DecisionTable) {
    const guard::GuardIdentity xil25{"zynq-bm3-am2", "am2-s19jpro-xil-25", std::nullopt};
    struct Case {
        const char* name;
        guard::GuardIdentity identity;
        std::vector<std::pair<const char*, const char*>> env;
        GuardOutcome outcome;
        std::vector<std::string> offenders;
    };
    const std::vector<Case> cases = {
        {"one forbidden switch refuses",
         xil25,
         {{"BROVA_AM2_PSU_CALIBRATION_PROBE_WAKE", "1"}},
         GuardOutcome::Refused,
         {"BROVA_AM2_PSU_CALIBRATION_PROBE_WAKE"}},
        {"offenders listed in switch order, not env order",
         xil25,
         {{"BROVA_AM2_TRUST_DEGRADED_FW", "on"}, {"BROVA_AM2_PIC_RESET_AND_START_APP", "TRUE"}},
         GuardOutcome::Refused,
         {"BROVA_AM2_PIC_RESET_AND_START_APP", "BROVA_AM2_TRUST_DEGRADED_FW"}},
        {"bypass lets it continue",
         xil25,
         {{"BROVA_AM2_PSU_CALIBRATION_PROBE_WAKE", "1"}, {"BROVA_BYPASS_WAVE54_GUARD", "yes"}},
         GuardOutcome::Bypassed,
         {"BROVA_AM2_PSU_CALIBRATION_PROBE_WAKE"}},
        {"standalone fix exempts the PIC reset switches",
         xil25,
         {{"BROVA_AM2_PIC_RESET_AND_START_APP", "1"},
          {"BROVA_AM2_PIC_RESET_STRACE_DERIVED", "1"},
          {"BROVA_AM2_STANDALONE_RE_FIX", "1"}},
         GuardOutcome::Compatible,
         {}},
        {"standalone fix does not exempt the others",
         xil25,
         {{"BROVA_AM2_ALLOW_LAB_OVERVOLT", "1"}, {"BROVA_AM2_STANDALONE_RE_FIX", "1"}},
         GuardOutcome::Refused,
         {"BROVA_AM2_ALLOW_LAB_OVERVOLT"}},
        {"capitalised True and 2 are not truthy",
         xil25,
         {{"BROVA_AM2_ALLOW_LAB_OVERVOLT", "True"}, {"BROVA_AM2_TRUST_DEGRADED_FW", "2"}},
         GuardOutcome::Compatible,
         {}},
        {"no switches on", xil25, {}, GuardOutcome::Compatible, {}},
        {"kovu variant in any case matches",
         {"zynq-bm3-am2", "am2-xil-25", std::string(" KoVu\n")},
         {{"BROVA_AM2_ALLOW_LAB_OVERVOLT", "1"}},
         GuardOutcome::Refused,
         {"BROVA_AM2_ALLOW_LAB_OVERVOLT"}},
        {"another PSU variant never applies",
         {"zynq-bm3-am2", "am2-xil-25", std::string("apw12")},
         {{"BROVA_AM2_ALLOW_LAB_OVERVOLT", "1"}},
         GuardOutcome::NotApplicable,
         {}},
        {"am2-s19j without the override never applies",
         {"zynq-bm3-am2", "am2-s19j", std::nullopt},
         {{"BROVA_AM2_ALLOW_LAB_OVERVOLT", "1"}},
         GuardOutcome::NotApplicable,
         {}},
        {"am2-s19j with the override applies",
         {"zynq-bm3-am2", "am2-s19j", std::nullopt},
         {{"BROVA_AM2_ALLOW_LAB_OVERVOLT", "1"}, {"BROVA_AM2_XIL25_FINGERPRINT_OVERRIDE", "1"}},
         GuardOutcome::Refused,
         {"BROVA_AM2_ALLOW_LAB_OVERVOLT"}},
        {"the override does not reach other targets",
         {"zynq-bm3-am2", "am2-s19jpro", std::nullopt},
         {{"BROVA_AM2_ALLOW_LAB_OVERVOLT", "1"}, {"BROVA_AM2_XIL25_FINGERPRINT_OVERRIDE", "1"}},
         GuardOutcome::NotApplicable,
         {}},
        {"a longer platform text is not the AM2 platform",
         {"zynq-bm3-am2x", "am2-xil-25", std::nullopt},
         {{"BROVA_AM2_ALLOW_LAB_OVERVOLT", "1"}},
         GuardOutcome::NotApplicable,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Switches env(c.env);
        CaptureSubscriber capture;
        const guard::GuardDecision decision = guard::evaluate(c.identity);
        EXPECT_EQ(decision.outcome, c.outcome);
        EXPECT_EQ(decision.offenders, c.offenders);
        const auto events = capture.events();
        if (c.outcome == GuardOutcome::Refused || c.outcome == GuardOutcome::Bypassed) {
            ASSERT_EQ(events.size(), 1U);
            EXPECT_EQ(events[0].target, "brovand::wave55a_recipe_guard");
            EXPECT_EQ(events[0].level, c.outcome == GuardOutcome::Refused ? brovand_common::log::Level::Error
                                                                          : brovand_common::log::Level::Warn);
        } else {
            EXPECT_TRUE(events.empty());
        }
    }
}

TEST(RecipeGuard, RefusalAndBypassTexts) {
    TempRoot tmp;
    tmp.write("/etc/rur_platform", "zynq-bm3-am2\n");  // read only when the brovaos marker is missing
    tmp.write("/etc/brovaos/board_target", "am2-s19jpro-xil-25\n");
    {
        Switches env({{"BROVA_AM2_PSU_CALIBRATION_PROBE_WAKE", "1"}, {"BROVA_AM2_ALLOW_LAB_OVERVOLT", "yes"}});
        CaptureSubscriber capture;
        EXPECT_EQ(guard::run_guard(tmp.root()).outcome, GuardOutcome::Refused);
        const auto events = capture.events();
        ASSERT_EQ(events.size(), 1U);
        const std::string& m = events[0].message;
        EXPECT_TRUE(
            m.starts_with("Wave-55a guard REFUSING to start: 2 forbidden env var(s) set on `.25`-class XIL "
                          "hardware. Each of these env vars has been LIVE-FALSIFIED on `.25` — setting any "
                          "one re-breaks the Wave-54 PROVEN MINING RECIPE ("))
            << m;
        EXPECT_TRUE(m.ends_with(
            "). Forbidden vars set: BROVA_AM2_PSU_CALIBRATION_PROBE_WAKE, BROVA_AM2_ALLOW_LAB_OVERVOLT. Runbook: "
            "docs/dev/2026-05-24-25-proven-mining/RUNBOOK.md. Load-bearing rule: "
            "feedback_am2_25_proven_mining_recipe_2026_05_24.md. To override for lab/recovery only, set "
            "BROVA_BYPASS_WAVE54_GUARD=1 (loud warning + continue). Exiting with EX_CONFIG (78)."))
            << m;
        EXPECT_EQ(events[0].field("platform"), "zynq-bm3-am2");
        EXPECT_EQ(events[0].field("board_target"), "am2-s19jpro-xil-25");
        EXPECT_EQ(events[0].field("psu_hardware_variant"), "None");
        EXPECT_EQ(events[0].field("offenders"),
                  R"(["BROVA_AM2_PSU_CALIBRATION_PROBE_WAKE", "BROVA_AM2_ALLOW_LAB_OVERVOLT"])");
    }
    {
        Switches env({{"BROVA_AM2_PSU_CALIBRATION_PROBE_WAKE", "1"}, {"BROVA_BYPASS_WAVE54_GUARD", "1"}});
        CaptureSubscriber capture;
        EXPECT_EQ(guard::run_guard(tmp.root()).outcome, GuardOutcome::Bypassed);
        const auto events = capture.events();
        ASSERT_EQ(events.size(), 1U);
        EXPECT_EQ(events[0].message,
                  "Wave-55a guard BYPASSED via BROVA_BYPASS_WAVE54_GUARD — proceeding despite recipe-broken env. "
                  "This is a LAB-ONLY override; production launchers MUST NOT set this. See "
                  "feedback_am2_25_proven_mining_recipe_2026_05_24.md.");
        EXPECT_EQ(events[0].field("bypass_env"), "BROVA_BYPASS_WAVE54_GUARD");
    }
}

TEST(RecipeGuard, IdentityPrefersTheBrovaosPlatformMarker) {
    TempRoot tmp;
    tmp.write("/etc/brovaos/platform", " zynq-bm3-am2 \n");
    tmp.write("/etc/rur_platform", "amlogic\n");
    tmp.write("/etc/brovaos/psu_hardware_variant", "kovu\n");
    const guard::GuardIdentity id = guard::read_identity(tmp.root());
    EXPECT_EQ(id.platform, "zynq-bm3-am2");
    EXPECT_EQ(id.board_target, "");
    EXPECT_EQ(id.psu_hardware_variant, "kovu");

    TempRoot empty;
    const guard::GuardIdentity none = guard::read_identity(empty.root());
    EXPECT_EQ(none.platform, "");
    EXPECT_EQ(none.psu_hardware_variant, std::nullopt);
}

TEST(RecipeGuard, Bm1362RecipeMatch) {
    struct Case {
        const char* platform;
        const char* recipe;
        std::optional<std::string> chip;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"zynq-bm3-am2", "anything", std::string("BM1362"), true},
        {"zynq-bm3-am2", "", std::string(" 0X1362 "), true},
        {"zynq-bm3-am2", "am2-s19jpro", std::string("BM1366"), false},  // a present chip decides alone
        {"zynq-bm3-am2", "AM2-S19JPRO", std::nullopt, true},
        {"zynq-bm3-am2", "am2-s19j", std::string("  "), true},  // a blank chip defers to the recipe
        {"zynq-bm3-am2", "lab-xil-25", std::nullopt, true},
        {"zynq-bm3-am2", "am2-s19jpro-2", std::nullopt, false},
        {"zynq-bm3-am2:am2-s19jpro", "am2-s19jpro", std::nullopt, false},  // exact platform only
        {"amlogic", "am2-s19jpro", std::string("bm1362"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.platform) + " / " + c.recipe);
        EXPECT_EQ(guard::am2_bm1362_recipe_matches(c.platform, c.recipe, c.chip), c.matches);
    }
}

TEST(RecipeGuard, Am2PredicatesForTheSerialGate) {
    EXPECT_TRUE(brovand::main::is_am2_platform("zynq-bm3-am2"));
    EXPECT_TRUE(brovand::main::is_am2_platform("zynq-bm3-am2:am2-s19jpro"));
    EXPECT_FALSE(brovand::main::is_am2_platform("zynq-bm3-am"));
    EXPECT_FALSE(brovand::main::is_am2_platform(""));

    brovand::config::BrovandConfig config;
    EXPECT_FALSE(brovand::main::configured_model_for_cli(config));
    config.mining.serial_chip_type = "BM1362";
    EXPECT_TRUE(brovand::main::configured_model_for_cli(config));
    config.mining.serial_chip_type = "bm1362 ";
    EXPECT_FALSE(brovand::main::configured_model_for_cli(config));

    for (const auto& [value, allowed] : std::vector<std::pair<const char*, bool>>{{"yes", true}, {"Yes", false}}) {
        EnvOverride env("BROVA_ALLOW_AM2_BM1362_SERIAL_WORK", value);
        EXPECT_EQ(brovand::main::am2_bm1362_serial_work_allowed(), allowed) << value;
    }
    EnvOverride unset = EnvOverride::unset("BROVA_ALLOW_AM2_BM1362_SERIAL_WORK");
    EXPECT_FALSE(brovand::main::am2_bm1362_serial_work_allowed());
}

}  // namespace
