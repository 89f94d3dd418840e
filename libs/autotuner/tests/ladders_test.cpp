/*
 * Pins the tuner's constant tables and the small functions over them: frequency ladders by chip
 * id, snapping and capping on a ladder, voltage and frequency envelopes by class, and the factor a
 * fan setting allows. Each test walks a table of inputs with the expected result. The functions
 * keep no state, so cases can be added or reordered freely.
 */
#include <brovand_autotuner/tuner/ladders.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace tuner = brovand_autotuner::tuner;

TEST(Ladders, FamilyLaddersHaveTheirStepsAndIrregularities) {
    struct Case {
        std::uint16_t chip_id;
        std::size_t steps;
        std::uint16_t first;
        std::uint16_t last;
    };
    // 0xBEEF stands for an id without a ladder of its own: it gets the same 33 steps from 100 to
    // 900 as 0x1387.
    const Case cases[] = {
        {0x1362, 20, 400, 597}, {0x1366, 17, 350, 750}, {0x1368, 9, 400, 600},  {0x1370, 17, 200, 600},
        {0x1372, 92, 56, 625},  {0x1373, 92, 56, 625},  {0x1397, 21, 50, 800},  {0x1398, 22, 50, 800},
        {0x1489, 14, 280, 550}, {0x1387, 33, 100, 900}, {0xBEEF, 33, 100, 900},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chip_id);
        const auto ladder = tuner::family_ladder(c.chip_id);
        // Stops the test here on a wrong size, because front() and back() of an empty ladder are
        // undefined.
        ASSERT_EQ(ladder.size(), c.steps);
        EXPECT_EQ(ladder.front(), c.first);
        EXPECT_EQ(ladder.back(), c.last);
        // Strictly rising, so a repeated step fails as well.
        for (std::size_t i = 1; i < ladder.size(); ++i) EXPECT_LT(ladder[i - 1], ladder[i]);
    }
    // The steps are multiples of 6.25 rounded to whole MHz: 56.25 gives 56, 62.5 gives 63, 68.75
    // gives 69. That makes 92 steps up to 625 and explains the uneven gaps of 6 and 7.
    const auto bm1373 = tuner::family_ladder(0x1372);
    EXPECT_EQ(std::vector<std::uint16_t>(bm1373.begin(), bm1373.begin() + 8),
              (std::vector<std::uint16_t>{56, 63, 69, 75, 81, 88, 94, 100}));
    EXPECT_EQ(std::vector<std::uint16_t>(bm1373.end() - 3, bm1373.end()), (std::vector<std::uint16_t>{613, 619, 625}));
}

TEST(Ladders, SnapDownFindsTheLargestStepNotAbove) {
    struct Case {
        std::uint16_t chip_id;
        std::uint16_t value;
        std::optional<std::uint16_t> snapped;
    };
    // A value on a step stays there (462), one above it falls back (463 to 462), and one below the
    // bottom has no step (99 on a ladder from 100). The pair at 675 tells two similar ladders
    // apart: 0x1398 has that step, 0x1397 falls to 650.
    const Case cases[] = {
        {0x1387, 420, 400}, {0x1387, 462, 462}, {0x1387, 463, 462}, {0x1387, 690, 650},  {0x1387, 99, std::nullopt},
        {0x1398, 674, 650}, {0x1397, 674, 650}, {0x1398, 675, 675}, {0x1397, 675, 650},  {0x1368, 390, std::nullopt},
        {0x1362, 536, 531}, {0x1362, 600, 597}, {0x1362, 555, 550}, {0x1387, 65535, 900},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.chip_id << std::dec << " @ " << c.value);
        EXPECT_EQ(tuner::snap_down_on_ladder(tuner::family_ladder(c.chip_id), c.value), c.snapped);
    }
}

TEST(Ladders, FrequencyCapHoldsChoicesUnderTheLargestStepBelowTheConfiguredMaximum) {
    struct Case {
        std::uint16_t chip_id;
        std::uint16_t max_freq;
        std::uint16_t asked;
        std::uint16_t capped;
    };
    // The maximum is snapped down first and the smaller of that step and the asked frequency wins:
    // 740 becomes 725, so 800 is cut to 725 while 600 passes. A maximum of 0 also ends at the
    // ladder's bottom, not at 0.
    const Case cases[] = {
        {0x1387, 750, 900, 750}, {0x1387, 740, 800, 725}, {0x1387, 740, 600, 600},
        {0x1362, 750, 650, 597}, {0x1368, 390, 600, 400},  // no step that low: the ladder's bottom
        {0x1362, 0, 500, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.chip_id << std::dec << " max " << c.max_freq);
        EXPECT_EQ(tuner::cap_frequency(tuner::family_ladder(c.chip_id), c.max_freq, c.asked), c.capped);
    }
}

TEST(Ladders, PvtEnvelopesByClass) {
    struct Case {
        std::uint8_t sku_class;
        std::size_t points;
        std::uint16_t max_f, min_f, min_mv, max_mv;
    };
    const Case cases[] = {
        {0, 5, 545, 465, 1320, 1380},  {3, 5, 545, 465, 1320, 1380},  {4, 6, 545, 440, 1320, 1380},
        {7, 4, 675, 585, 1530, 1600},  {9, 3, 675, 615, 1530, 1600},  {10, 4, 675, 585, 1530, 1540},
        {11, 4, 675, 585, 1530, 1530}, {12, 4, 670, 610, 1320, 1380}, {13, 4, 575, 500, 1220, 1240},
        {14, 4, 475, 410, 1360, 1360},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int{c.sku_class});
        const auto env = tuner::pvt_envelope(c.sku_class);
        ASSERT_TRUE(env.has_value());
        EXPECT_EQ(env->points.size(), c.points);
        // The points start with the highest frequency, so the first one has to agree with the
        // envelope's maximum.
        EXPECT_EQ(env->points.front().freq_mhz, c.max_f);
        EXPECT_EQ(env->max_freq_mhz, c.max_f);
        EXPECT_EQ(env->min_freq_mhz, c.min_f);
        EXPECT_EQ(env->min_voltage_mv, c.min_mv);
        EXPECT_EQ(env->max_voltage_mv, c.max_mv);
    }
    EXPECT_FALSE(tuner::pvt_envelope(15).has_value());
    EXPECT_FALSE(tuner::pvt_envelope(200).has_value());
}

TEST(Ladders, FanFactorCurve) {
    struct Case {
        std::uint8_t pwm;
        double factor;
        bool clamps;
    };
    // Straight lines join 0.65 at 10, 0.70 at 30, 0.85 at 64 and 1.0 at 100. For 50 that is 0.70 +
    // 20 x 0.15 / 34 = 0.788. A setting of 0 is no reading on this curve and gives 1.0.
    const Case cases[] = {
        {0, 1.0, false},      {1, 0.65, true},    {5, 0.65, true},   {10, 0.65, true},      {20, 0.675, true},
        {30, 0.70, true},     {31, 0.7044, true}, {50, 0.788, true}, {64, 0.85, true},      {65, 0.8542, true},
        {97, 0.9875, true},   {98, 0.9917, false}, {100, 1.0, false}, {150, 1.0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int{c.pwm});
        const double f = tuner::fan_factor(c.pwm);
        // The table is rounded to four digits, hence the tolerance.
        EXPECT_NEAR(f, c.factor, 5e-4);
        EXPECT_EQ(f < tuner::FAN_CLAMP_THRESHOLD, c.clamps);
    }
}
