/*
 * Checks the report that turns saved tuning profiles into grades, a score, a tier, ranked chip
 * lists, JSON text and a status answer. A case writes its chips as short Chip rows, chain() makes
 * a TuningProfile of them, and build_silicon_report takes the profiles in a map keyed by chain id.
 * A row with zero nonces stands for a chip that was not characterized: it still counts in the
 * totals and the chain mean, but not in the score, the machine figures or the ranked lists.
 */
#include <brovand_autotuner/silicon_report.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

namespace sr = brovand_autotuner::silicon_report;
namespace profile = brovand_autotuner::profile;
using profile::ChipGrade;

// An aggregate, so a row may stop early: {500} is a grade-A chip at 500 MHz without errors and
// with 1000 nonces.
struct Chip {
    std::uint16_t mhz;
    ChipGrade grade = ChipGrade::A;
    double error_rate = 0.0;
    std::uint64_t nonces = 1000;
};

profile::TuningProfile chain(std::uint8_t chain_id, const std::vector<Chip>& chips) {
    profile::TuningProfile p;
    p.chain_id = chain_id;
    p.chip_type = "BM1362";
    for (std::size_t i = 0; i < chips.size(); ++i) {
        profile::ChipProfile c;
        // The index is the row's position, so expected pairs such as {6, 2} mean the third row of
        // chain 6.
        c.chip_index = static_cast<std::uint8_t>(i);
        c.max_stable_mhz = chips[i].mhz;
        c.operating_mhz = chips[i].mhz;
        c.grade = chips[i].grade;
        c.error_rate = chips[i].error_rate;
        c.nonces_counted = chips[i].nonces;
        p.chips.push_back(c);
    }
    p.chip_count = static_cast<std::uint8_t>(chips.size());
    return p;
}

TEST(SiliconReport, NothingCharacterized) {
    // No chip has any nonces, so the B, C and A grades and the error rate of 0.5 must leave the
    // score and every percentage at zero.
    const auto r = sr::build_silicon_report(
        {{6, chain(6, {{500, ChipGrade::B, 0.0, 0}, {600, ChipGrade::C, 0.5, 0}})}, {8, chain(8, {{700, ChipGrade::A, 0.0, 0}})}});
    EXPECT_FALSE(r.characterized);
    EXPECT_EQ(r.quality_tier, "Not Characterized");
    EXPECT_EQ(r.quality_score, 0.0);
    EXPECT_EQ(r.total_chips, 3U);
    EXPECT_EQ(r.not_characterized_chips, 3U);
    EXPECT_EQ(r.grade_a_pct + r.grade_b_pct + r.grade_c_pct + r.grade_d_pct, 0.0);
    EXPECT_EQ(r.best_chip_mhz, 0);
    EXPECT_EQ(r.worst_chip_mhz, 0);
    EXPECT_EQ(r.avg_max_stable_mhz, 0.0);
    EXPECT_TRUE(r.top_5_chips.empty());
    EXPECT_TRUE(r.bottom_5_chips.empty());
    ASSERT_EQ(r.chain_reports.size(), 2U);
    EXPECT_EQ(r.chain_reports[0].quality_score, 0.0);
    // (500 + 600) / 2: the chain mean includes uncharacterized chips, while the machine mean above
    // stays 0.
    EXPECT_EQ(r.chain_reports[0].avg_max_stable_mhz, 550.0);
    EXPECT_EQ(r.chain_reports[1].chain_id, 8);
}

TEST(SiliconReport, EffectiveGradeFollowsTheErrorRate) {
    struct Case {
        ChipGrade stored;
        double error_rate;
        ChipGrade effective;
    };
    // A rate of 0.02 keeps the grade, 0.05 and 0.1 cost an A one grade, and 0.1001 takes a B
    // straight to D. D is the lowest grade, so it stays.
    const Case cases[] = {
        {ChipGrade::A, 0.05, ChipGrade::B}, {ChipGrade::A, 0.1, ChipGrade::B},  {ChipGrade::A, 0.02, ChipGrade::A},
        {ChipGrade::B, 0.1001, ChipGrade::D}, {ChipGrade::C, 0.03, ChipGrade::D}, {ChipGrade::D, 0.03, ChipGrade::D},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error_rate);
        const auto r = sr::build_silicon_report({{6, chain(6, {{500, c.stored, c.error_rate}})}});
        ASSERT_EQ(r.top_5_chips.size(), 1U);
        EXPECT_EQ(r.top_5_chips[0].grade, c.stored);
        EXPECT_EQ(r.top_5_chips[0].effective_grade, c.effective);
    }
    // Not characterized: the stored grade stays whatever the error rate.
    const auto r = sr::build_silicon_report({{6, chain(6, {{500, ChipGrade::A, 0.5, 0}, {500}})}});
    // Two chips are stored as A but only one is counted: the chip without nonces is left out of
    // the grade counts.
    EXPECT_EQ(r.grade_a_count, 1);
    EXPECT_EQ(r.grade_d_count, 0);
}

TEST(SiliconReport, OneDemotedChip) {
    const auto r = sr::build_silicon_report({{7, chain(7, {{540, ChipGrade::A, 0.05}})}});
    // A grade-A chip with a 5 % error rate scores as B, 75 points, and a spread of zero adds 5.
    EXPECT_EQ(r.quality_score, 80.0);
    EXPECT_EQ(r.quality_tier, "Good");
    EXPECT_EQ(r.grade_b_count, 1);
    EXPECT_EQ(r.grade_b_pct, 100.0);
    ASSERT_EQ(r.chain_reports.size(), 1U);
    EXPECT_EQ(r.chain_reports[0].chain_id, 7);
    EXPECT_EQ(r.chain_reports[0].grade_distribution, (std::array<std::uint16_t, 4>{0, 1, 0, 0}));
    // With a single chip the best and the worst entries are the same one.
    EXPECT_EQ(r.top_5_chips, r.bottom_5_chips);
}

TEST(SiliconReport, SpreadOfFrequenciesNudgesTheScore) {
    struct Case {
        const char* name;
        std::uint16_t step;
        double score;
        const char* tier;
    };
    // Ten grade-A chips 0, step, 2 step ... apart: σ = step × 2.872.
    const Case cases[] = {{"tight", 5, 100.0, "Excellent"}, {"medium", 10, 100.0, "Excellent"}, {"wide", 20, 95.0, "Excellent"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Chip> chips;
        // Step 5 gives σ 14.4 and a bonus that is held at 100, step 10 gives σ 28.7 and no change,
        // and step 20 gives σ 57.4, which costs 5 points.
        for (std::uint16_t i = 0; i < 10; ++i) chips.push_back({static_cast<std::uint16_t>(500 + i * c.step)});
        const auto r = sr::build_silicon_report({{6, chain(6, chips)}});
        EXPECT_EQ(r.quality_score, c.score);
        EXPECT_EQ(r.quality_tier, c.tier);
    }
    // σ 20 < x ≤ 50 leaves the base: two chips 60 MHz apart (σ 30), A and C.
    const auto r = sr::build_silicon_report({{6, chain(6, {{500}, {560, ChipGrade::C}})}});
    EXPECT_EQ(r.frequency_std_dev_mhz, 30.0);
    // A counts 100 points and C 50; their mean stands without a bonus or a deduction.
    EXPECT_EQ(r.quality_score, 75.0);
}

// The grades A, B, C and D are worth 100, 75, 50 and 25 points, and the mean over the chips is the
// base. A, B, C, C in any order is 275 / 4 = 68.75.
TEST(SiliconReport, TierBoundaries) {
    struct Case {
        std::vector<Chip> chips;
        const char* tier;
    };
    // Equal frequencies add 5 to the grade points.
    const Case cases[] = {
        {{{500}, {500, ChipGrade::B}}, "Excellent"},                      // 87.5 + 5
        {{{500, ChipGrade::B}, {500, ChipGrade::C}, {500, ChipGrade::A}, {500, ChipGrade::C}}, "Good"},  // 68.75 + 5
        {{{500, ChipGrade::C}}, "Average"},                               // 55
        {{{500, ChipGrade::D}, {500, ChipGrade::C}}, "Below Average"},    // 37.5 + 5
        {{{500, ChipGrade::D}}, "Poor"},                                  // 30
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tier);
        EXPECT_EQ(sr::build_silicon_report({{6, chain(6, c.chips)}}).quality_tier, c.tier);
    }
}

TEST(SiliconReport, MachineFiguresAndChipLists) {
    const auto r = sr::build_silicon_report({
        {7, chain(7, {{600}, {450, ChipGrade::C}, {520}, {0, ChipGrade::D, 0.0, 0}})},
        {6, chain(6, {{600, ChipGrade::B}, {480}, {700}, {450}})},
    });
    EXPECT_EQ(r.total_chips, 8U);
    EXPECT_EQ(r.not_characterized_chips, 1U);
    EXPECT_EQ(r.best_chip_mhz, 700);
    // The uncharacterized chip of chain 7 is at 0 MHz; if it were ranked, the worst frequency
    // would be 0.
    EXPECT_EQ(r.worst_chip_mhz, 450);
    // Eight chips in total, but the divisor is 7.
    EXPECT_NEAR(r.avg_max_stable_mhz, (600 + 450 + 520 + 600 + 480 + 700 + 450) / 7.0, 1e-9);
    // Chain 7's mean counts its uncharacterized chip too.
    EXPECT_EQ(r.chain_reports[1].avg_max_stable_mhz, (600 + 450 + 520 + 0) / 4.0);
    // Chain 7 is listed first above yet reported second, because the map orders its profiles by
    // chain id.
    EXPECT_EQ(r.chain_reports[1].chip_count, 4);

    const auto ids = [](const std::vector<sr::ChipSiliconEntry>& list) {
        std::vector<std::pair<int, int>> out;
        for (const auto& e : list) out.emplace_back(e.chain_id, e.chip_index);
        return out;
    };
    // Equal frequencies: chain 6 first in both lists.
    EXPECT_EQ(ids(r.top_5_chips), (std::vector<std::pair<int, int>>{{6, 2}, {6, 0}, {7, 0}, {7, 2}, {6, 1}}));
    // Seven chips are ranked into two lists of five, so chips 0 and 1 of chain 6 and chip 2 of
    // chain 7 stand in both.
    EXPECT_EQ(ids(r.bottom_5_chips), (std::vector<std::pair<int, int>>{{6, 3}, {7, 1}, {6, 1}, {7, 2}, {6, 0}}));
}

TEST(SiliconReport, JsonInFieldOrder) {
    const auto r = sr::build_silicon_report({{6, chain(6, {{540, ChipGrade::A, 0.05}})}});
    // The text is compared byte for byte, so the field order, the missing blanks and the decimal
    // in 80.0 all matter to this test. The entry carries both the stored grade A and the effective
    // grade B.
    EXPECT_EQ(sr::report_to_json(r),
              R"({"characterized":true,"not_characterized_chips":0,"quality_score":80.0,"quality_tier":"Good",)"
              R"("total_chips":1,"grade_a_count":0,"grade_b_count":1,"grade_c_count":0,"grade_d_count":0,)"
              R"("grade_a_pct":0.0,"grade_b_pct":100.0,"grade_c_pct":0.0,"grade_d_pct":0.0,)"
              R"("avg_max_stable_mhz":540.0,"best_chip_mhz":540,"worst_chip_mhz":540,"frequency_std_dev_mhz":0.0,)"
              R"("chain_reports":[{"chain_id":6,"chip_count":1,"quality_score":80.0,"avg_max_stable_mhz":540.0,)"
              R"("grade_distribution":[0,1,0,0]}],)"
              R"("top_5_chips":[{"chain_id":6,"chip_index":0,"max_stable_mhz":540,"grade":"A","effective_grade":"B",)"
              R"("error_rate":0.05,"nonces_counted":1000,"characterized":true}],)"
              R"("bottom_5_chips":[{"chain_id":6,"chip_index":0,"max_stable_mhz":540,"grade":"A",)"
              R"("effective_grade":"B","error_rate":0.05,"nonces_counted":1000,"characterized":true}]})");
}

TEST(SiliconReportAnswer, NoProfilesAndAReport) {
    const sr::ReportAnswer none = sr::silicon_report_answer({});
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.content_type, "application/json");
    // The three hex escapes are the UTF-8 bytes of the dash in the message.
    EXPECT_EQ(none.body, "{\"error\":\"no_profiles\",\"message\":\"No autotuner profiles found \xE2\x80\x94 run tuning first\"}");

    const std::map<std::uint8_t, profile::TuningProfile> saved{{7, chain(7, {{500}})}};
    const sr::ReportAnswer ok = sr::silicon_report_answer(saved);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.content_type, "application/json");
    // The body must be the plain report text, with nothing wrapped around it.
    EXPECT_EQ(ok.body, sr::report_to_json(sr::build_silicon_report(saved)));
}

}  // namespace
