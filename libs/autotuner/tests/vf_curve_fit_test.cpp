#include <brovand_autotuner/power_budget.hpp>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace brovand_autotuner::power_budget {
namespace {

TEST(VfCurveFitTest, Cases) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(fit_vf_curve(std::vector<VfSample>{{0, 12000}, {-1, 12000}, {nan, 12000}, {inf, 12000}, {600, 0}}));

    auto one = fit_vf_curve(std::vector<VfSample>{{600, 13000}, {0, 12000}});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->a, 0.0);
    EXPECT_EQ(one->b, 0.0);
    EXPECT_EQ(one->c, 600.0);
    EXPECT_EQ(one->rms_error_mhz, 0.0);
    EXPECT_EQ(one->points, 1u);
    EXPECT_EQ(one->min_voltage_mv, 13000);
    EXPECT_EQ(one->max_voltage_mv, 13000);

    auto line = fit_vf_curve(std::vector<VfSample>{{500, 12000}, {600, 13000}});
    ASSERT_TRUE(line);
    EXPECT_EQ(line->a, 0.0);
    EXPECT_NEAR(line->b, 100.0, 1e-9);
    EXPECT_NEAR(line->c, -700.0, 1e-9);
    EXPECT_NEAR(line->rms_error_mhz, 0.0, 1e-9);

    // One voltage: singular quadratic and line, so the mean with its spread.
    auto flat = fit_vf_curve(std::vector<VfSample>{{500, 13000}, {600, 13000}, {700, 13000}});
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->a, 0.0);
    EXPECT_EQ(flat->b, 0.0);
    EXPECT_NEAR(flat->c, 600.0, 1e-9);
    EXPECT_NEAR(flat->rms_error_mhz, std::sqrt(20000.0 / 3.0), 1e-9);

    // Exactly on f = 50 V² - 1200 V + 7700.
    auto parabola = fit_vf_curve(std::vector<VfSample>{{500, 12000}, {550, 13000}, {700, 14000}});
    ASSERT_TRUE(parabola);
    EXPECT_NEAR(parabola->a, 50.0, 1e-6);
    EXPECT_NEAR(parabola->b, -1200.0, 1e-5);
    EXPECT_NEAR(parabola->c, 7700.0, 1e-4);
    EXPECT_NEAR(parabola->rms_error_mhz, 0.0, 1e-6);
    EXPECT_EQ(parabola->points, 3u);
    EXPECT_EQ(parabola->min_voltage_mv, 12000);
    EXPECT_EQ(parabola->max_voltage_mv, 14000);
}

TEST(VfCurveLookupTest, HighestStableAtOrBelowVoltage) {
    profile::ChipProfile chip;
    EXPECT_EQ(max_stable_mhz_at_voltage(chip, 14000), std::nullopt);  // no curve
    chip.vf_curve.emplace();
    EXPECT_EQ(max_stable_mhz_at_voltage(chip, 14000), std::nullopt);  // an empty one
    // Unsorted, and the lowest voltage holds the highest frequency.
    chip.vf_curve = std::vector<profile::VfPoint>{{13000, 560, 0, 0, 0}, {12500, 640, 0, 0, 0}, {13500, 600, 0, 0, 0}};
    struct Case {
        std::uint16_t voltage_mv;
        std::optional<std::uint16_t> expected;
    };
    for (const Case c : {Case{12999, 640}, Case{12500, 640}, Case{12000, std::nullopt}, Case{14000, 640},
                         Case{13500, 640}, Case{0, std::nullopt}}) {
        SCOPED_TRACE(c.voltage_mv);
        EXPECT_EQ(max_stable_mhz_at_voltage(chip, c.voltage_mv), c.expected);
    }
    chip.vf_curve = std::vector<profile::VfPoint>{{12500, 500, 0, 0, 0}, {13000, 550, 0, 0, 0}, {13500, 600, 0, 0, 0}};
    EXPECT_EQ(max_stable_mhz_at_voltage(chip, 12999), 500);
    EXPECT_EQ(max_stable_mhz_at_voltage(chip, 13000), 550);
    EXPECT_EQ(max_stable_mhz_at_voltage(chip, 65535), 600);
}

}  // namespace
}  // namespace brovand_autotuner::power_budget
