#include <brovand_autotuner/power_budget.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>

namespace brovand_autotuner::power_budget {
namespace {

using brovand_common::sim::CaptureSubscriber;
using profile::ChipGrade;
using profile::ChipProfile;

constexpr std::string_view DERATE_PREFIX = "Uncalibrated power model: derating budget by family safety factor";

FamilyPowerModel model_for(std::uint16_t chip_id, PowerCalibration calibration = {}) {
    const SharedPowerCalibration shared(std::move(calibration));
    return power_model_for_family(shared, chip_id);
}

ChipProfile chip(ChipGrade grade, std::uint16_t max_stable_mhz) {
    ChipProfile c;
    c.grade = grade;
    c.max_stable_mhz = max_stable_mhz;
    return c;
}

struct CapturedDerate {
    std::string message;
    std::string raw;
    std::string derated;
};

std::vector<CapturedDerate> derates(const CaptureSubscriber& capture) {
    std::vector<CapturedDerate> out;
    for (const auto& e : capture.events()) {
        if (e.target != "brovand_autotuner::power_budget" || !e.message.starts_with(DERATE_PREFIX)) continue;
        EXPECT_EQ(e.level, brovand_common::log::Level::Debug);
        out.push_back({e.message, e.field("raw_budget").value_or(""), e.field("derated_budget").value_or("")});
    }
    return out;
}

TEST(PowerModelTest, FamilyCoefficientsStepTablesAndSafetyFactors) {
    struct Case {
        std::uint16_t requested;
        double c_eff;
        std::uint16_t model_id;
        std::uint16_t grid_of;  // family whose search grid the steps are
        const char* derated;    // 1000 W after derating
    };
    const Case cases[] = {
        {0x1387, 0.000116, 0x1387, 0x1387, "850"},
        {0x1397, 0.000423, 0x1397, 0x1397, "800"},
        {0x1398, 0.0000699, 0x1398, 0x1398, "800"},
        {0x1362, 0.0000817, 0x1362, 0x1362, "800"},
        {0x1366, 0.000105, 0x1366, 0x1366, "800"},
        {0x1368, 0.000143, 0x1368, 0x1368, "750"},
        {0x1370, 0.000227, 0x1370, 0x1370, "750"},
        {0x1373, 0.000156, 0x1373, 0x1373, "750"},
        {0x1372, 0.000156, 0x1372, 0x1373, "750"},
        {0x1489, 0.000093, 0x1489, 0x1489, "750"},
        // Families without coefficients are modelled as BM1387 with the defaults.
        {0x1396, 0.00011599093835538712, 0x1387, 0x1387, "850"},
        {0x0000, 0.00011599093835538712, 0x1387, 0x1387, "850"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("0x{:04x}", c.requested));
        const FamilyPowerModel model = model_for(c.requested);
        EXPECT_EQ(model.c_eff, c.c_eff);
        EXPECT_EQ(model.chain_overhead_w, 50.0);
        EXPECT_EQ(model.static_overhead_w, 20.0);
        EXPECT_EQ(model.calibration_multiplier, 1.0);
        EXPECT_EQ(model.chip_id, c.model_id);
        const auto steps = frequency_step_table(model.chip_id);
        const auto expected_steps = frequency_step_table(c.grid_of);
        EXPECT_TRUE(std::equal(steps.begin(), steps.end(), expected_steps.begin(), expected_steps.end()));

        CaptureSubscriber capture;
        const std::vector<ChipProfile> one = {chip(ChipGrade::B, 600)};
        (void)allocate_chip_frequencies(model, one, 1000.0, 12.0, 400, 1, std::nullopt);
        const auto events = derates(capture);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].raw, "1000");
        EXPECT_EQ(events[0].derated, c.derated);
    }
    // The default grid: 33 steps from 100 to 900 MHz.
    const auto fallback = frequency_step_table(0x1387);
    ASSERT_EQ(fallback.size(), 33u);
    EXPECT_EQ(fallback.front(), 100);
    EXPECT_EQ(fallback.back(), 900);
    EXPECT_DOUBLE_EQ(family_ghs_per_mhz(0x1372), 2.14);
    EXPECT_DOUBLE_EQ(family_ghs_per_mhz(0x1366), 0.848);
    EXPECT_DOUBLE_EQ(family_ghs_per_mhz(0x1396), 0.114);
}

TEST(PowerModelTest, CalibrationMultiplier) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        bool enabled;
        double multiplier;
        double expected;
    };
    const Case cases[] = {
        {true, 2.0, 1.5}, {true, 0.1, 0.5}, {true, nan, 1.0}, {false, 2.0, 1.0},
        {false, 0.1, 1.0}, {true, 1.2, 1.2}, {true, 1.5, 1.5}, {true, 0.5, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("enabled={} multiplier={}", c.enabled, c.multiplier));
        PowerCalibration cal;
        cal.enabled = c.enabled;
        cal.multiplier = c.multiplier;
        EXPECT_EQ(model_for(0x1362, cal).calibration_multiplier, c.expected);
    }

    // A new calibration counts from the next model on.
    SharedPowerCalibration shared;
    EXPECT_EQ(power_model_for_family(shared, 0x1362).calibration_multiplier, 1.0);
    PowerCalibration cal;
    cal.enabled = true;
    cal.multiplier = 1.1;
    shared.set(cal);
    EXPECT_EQ(power_model_for_family(shared, 0x1362).calibration_multiplier, 1.1);
    EXPECT_EQ(shared.get(), cal);
}

TEST(PowerModelTest, ModelPowerForHashrateTarget) {
    const FamilyPowerModel bm1362 = model_for(0x1362);
    // 100 TH/s on 378 chips at 0.55 GH/s per MHz: 481 MHz per chip.
    EXPECT_NEAR(model_power_w(bm1362, 378, 3, 100.0, 13.2), 2758.256, 1e-6);
    FamilyPowerModel scaled = bm1362;
    scaled.calibration_multiplier = 1.5;
    EXPECT_NEAR(model_power_w(scaled, 378, 3, 100.0, 13.2), 1.5 * 2758.256, 1e-6);
    EXPECT_EQ(model_power_w(bm1362, 378, 3, 0.0, 13.2), 0.0);
    EXPECT_EQ(model_power_w(bm1362, 378, 3, -5.0, 13.2), 0.0);
    EXPECT_EQ(model_power_w(bm1362, 0, 3, 100.0, 13.2), 0.0);
}

TEST(PowerModelTest, GradeWeights) {
    EXPECT_EQ(grade_weight(ChipGrade::A), 1.2);
    EXPECT_EQ(grade_weight(ChipGrade::B), 1.0);
    EXPECT_EQ(grade_weight(ChipGrade::C), 0.8);
    EXPECT_EQ(grade_weight(ChipGrade::D), 0.5);
}

// BM1366 at 10 V: 0.0105 W per MHz per chip; one chain: 70 W of overheads.
constexpr double BM1366_W_PER_MHZ = 0.000105 * 100.0;
constexpr double ONE_CHAIN_OVERHEAD_W = 70.0;

double bm1366_budget(double chip_mhz) { return ONE_CHAIN_OVERHEAD_W + BM1366_W_PER_MHZ * chip_mhz; }

TEST(PowerBudgetTest, ShareSnapAndTrim) {
    const FamilyPowerModel bm1366 = model_for(0x1366);
    const FamilyPowerModel unknown = model_for(0x1396);
    struct Case {
        const char* name;
        FamilyPowerModel model;
        std::vector<ChipProfile> chips;
        double budget_w;
        std::uint16_t min_mhz;
        std::vector<std::uint16_t> expected;
    };
    const std::vector<Case> cases = {
        {"share of 497 MHz snaps down to 475", bm1366, {chip(ChipGrade::B, 800)}, bm1366_budget(497.5), 400, {475}},
        {"share below the lowest step gives min_mhz", bm1366, {chip(ChipGrade::B, 800)}, bm1366_budget(340.5), 300,
         {300}},
        {"share above the largest step gives the largest step", unknown, {chip(ChipGrade::B, 1000)},
         ONE_CHAIN_OVERHEAD_W + 0.00011599093835538712 * 100.0 * 950.5, 400, {900}},
        {"no measured maximum caps at min_mhz, kept off the grid", bm1366, {chip(ChipGrade::A, 0)}, 5000.0, 410,
         {410}},
        {"a maximum below min_mhz still ends at min_mhz", bm1366, {chip(ChipGrade::A, 330)}, 5000.0, 410, {410}},
        {"shares above a chip's maximum go to the others", bm1366,
         {chip(ChipGrade::B, 400), chip(ChipGrade::B, 800)}, bm1366_budget(400 + 612.5), 350, {400, 600}},
        // Both chips end at 400 (D by its share, A after the second pass),
        // 20 MHz over: the D chip alone gives one step.
        {"grade D is trimmed first", bm1366, {chip(ChipGrade::A, 700), chip(ChipGrade::D, 700)}, bm1366_budget(780),
         400, {400, 375}},
        // The D chip sits on the lowest step and is skipped; the A chip gives
        // one step and the walk ends, still over.
        {"a chip on the lowest step is skipped", bm1366, {chip(ChipGrade::D, 300), chip(ChipGrade::A, 700)},
         bm1366_budget(740), 350, {350, 400}},
        // 512.5 MHz each snaps to 500; the 50 MHz given up go back as one
        // step on the first two chips.
        {"equal grades share equally (A)", bm1366,
         {chip(ChipGrade::A, 800), chip(ChipGrade::A, 800), chip(ChipGrade::A, 800), chip(ChipGrade::A, 800)},
         bm1366_budget(4 * 512.5), 350, {525, 525, 500, 500}},
        {"equal grades share equally (D)", bm1366,
         {chip(ChipGrade::D, 800), chip(ChipGrade::D, 800), chip(ChipGrade::D, 800), chip(ChipGrade::D, 800)},
         bm1366_budget(4 * 512.5), 350, {525, 525, 500, 500}},
        // Shares 412 (C) and 618 (A) snap to 400 and 600; the 30 MHz given
        // up buy the A chip one step and are too few for the C chip's.
        {"power given up by snapping goes to the strongest grade first", bm1366,
         {chip(ChipGrade::C, 800), chip(ChipGrade::A, 800)}, bm1366_budget(1030), 350, {400, 625}},
        // The A chip is held at its 610 MHz and snaps to 600; its next step
        // would pass its maximum, so the B chip (490, snapped to 475) gets it.
        {"a step back up never passes a chip's maximum", bm1366, {chip(ChipGrade::A, 610), chip(ChipGrade::B, 800)},
         bm1366_budget(1100), 350, {600, 500}},
        {"no chips", bm1366, {}, 1000.0, 400, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureSubscriber capture;
        // A persisted C_eff: the budget is used as given.
        EXPECT_EQ(allocate_chip_frequencies(c.model, c.chips, c.budget_w, 10.0, c.min_mhz, 1, 1.0e-4), c.expected);
        EXPECT_TRUE(derates(capture).empty());
    }
}

TEST(PowerBudgetTest, BudgetBelowOverheadsGivesMinimumWithoutSnapping) {
    const std::vector<ChipProfile> chips = {chip(ChipGrade::A, 800), chip(ChipGrade::B, 800), chip(ChipGrade::D, 0)};
    // Three chains and the machine: 3 × 50 + 20 = 170 W before any chip.
    EXPECT_EQ(allocate_chip_frequencies(model_for(0x1366), chips, 60.0, 12.0, 401, 3, 1.0e-4),
              (std::vector<std::uint16_t>{401, 401, 401}));
    EXPECT_EQ(allocate_chip_frequencies(model_for(0x1366), chips, 170.0, 12.0, 401, 3, 1.0e-4),
              (std::vector<std::uint16_t>{401, 401, 401}));
}

TEST(PowerBudgetTest, UncalibratedModelDeratesTheBudget) {
    // BM1387 at 9 V, 100 chips on one chain: 0.009396 W per MHz per chip.
    const std::vector<ChipProfile> chips(100, chip(ChipGrade::B, 900));
    PowerCalibration slightly_off;
    slightly_off.enabled = true;
    slightly_off.multiplier = 1.01;
    PowerCalibration within_tolerance;
    within_tolerance.enabled = true;
    within_tolerance.multiplier = 1.0005;
    struct Case {
        const char* name;
        PowerCalibration calibration;
        std::optional<double> persisted_c_eff;
        bool derated;
        std::uint16_t each_mhz;
    };
    const Case cases[] = {
        // 850 W: 7.8 W per chip, 830 MHz, snapped to 825, some of it handed
        // back as a step to 850.
        {"uncalibrated", {}, std::nullopt, true, 825},
        {"multiplier within 0.001 of 1", within_tolerance, std::nullopt, true, 825},
        // 1000 W: every chip reaches its 900 MHz maximum.
        {"persisted C_eff", {}, 1.16e-4, false, 900},
        {"calibrated multiplier", slightly_off, std::nullopt, false, 900},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureSubscriber capture;
        const FamilyPowerModel model = model_for(0x1387, c.calibration);
        const auto freqs = allocate_chip_frequencies(model, chips, 1000.0, 9.0, 200, 1, c.persisted_c_eff);
        const auto events = derates(capture);
        if (!c.derated) {
            EXPECT_EQ(freqs, std::vector<std::uint16_t>(100, c.each_mhz));
            EXPECT_TRUE(events.empty());
            continue;
        }
        // What the 850 W leave for the chips, in MHz of one chip.
        const double m = model.calibration_multiplier;
        const double available_mhz = (850.0 - m * ONE_CHAIN_OVERHEAD_W) / (m * model.c_eff * 81.0);
        double total_mhz = 0.0;
        for (const auto f : freqs) {
            EXPECT_TRUE(f == c.each_mhz || f == 850) << f;
            total_mhz += f;
        }
        EXPECT_LE(total_mhz, available_mhz * 1.001);
        EXPECT_GT(total_mhz, available_mhz - 25.0);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].raw, "1000");
        EXPECT_EQ(events[0].derated, "850");
        EXPECT_EQ(events[0].message, std::string(DERATE_PREFIX) + " (1000W -> 850W)");
    }
}

}  // namespace
}  // namespace brovand_autotuner::power_budget
