/*
 * Checks a numeric chip model against closed formulas: stable clock limit, error share, nonce
 * rate, power and board temperature. Where exact numbers are wanted, a test starts from one flat
 * chain, so what a setter changes is the only thing that moves the result. Voltage, temperature
 * and fan settings stay in the model between calls, so the order of steps inside a test matters.
 */
#include <brovand_asic/sim/silicon_model.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using brovand_asic::sim::SiliconModel;
using brovand_asic::sim::SiliconModelConfig;

namespace {

// One chain of identical chips: the formulas show without the spread.
SiliconModelConfig flat(std::uint8_t chips = 4) {
    auto c = SiliconModelConfig::s9(7);
    c.chains = 1;
    c.chips_per_chain = chips;
    c.f0_spread = 0.0;
    c.power_skew_spread = 0.0;
    c.weak_share = 0.0;
    // Starting at the reference temperature cancels the temperature term until a test moves it.
    c.initial_temp_c = c.t0_c;
    return c;
}

}  // namespace

TEST(SimSiliconModel, TheSeedFixesTheUnit) {
    const SiliconModel a(SiliconModelConfig::s9(11));
    const SiliconModel b(SiliconModelConfig::s9(11));
    const SiliconModel other(SiliconModelConfig::s9(12));
    ASSERT_EQ(a.chain_count(), 3);
    ASSERT_EQ(a.chip_count(), 63);
    int differ = 0;
    for (std::size_t c = 0; c < 3; ++c) {
        for (std::size_t i = 0; i < 63; ++i) {
            EXPECT_EQ(a.stable_limit_mhz(c, i), b.stable_limit_mhz(c, i));
            if (a.stable_limit_mhz(c, i) != other.stable_limit_mhz(c, i)) ++differ;
        }
    }
    // Of 189 chips more than 150 must differ, so a seed that reached only two chains (126 chips)
    // would fail.
    EXPECT_GT(differ, 150);
}

TEST(SimSiliconModel, StableLimitFollowsVoltageAndTemperature) {
    SiliconModel m(flat());
    EXPECT_DOUBLE_EQ(m.stable_limit_mhz(0, 0), 700.0);
    m.set_board_temp_c(0, 80.0);
    // 20 degrees above the reference cost 20 MHz here.
    EXPECT_DOUBLE_EQ(m.stable_limit_mhz(0, 0), 680.0);
    // Back to the reference, so only the voltage factor remains: 700 x 0.9^1.5 is about 597.7 MHz.
    m.set_board_temp_c(0, 60.0);
    m.set_voltage_mv(0, 8800.0 * 0.9);
    EXPECT_NEAR(m.stable_limit_mhz(0, 0), 700.0 * std::pow(0.9, 1.5), 1e-9);
}

TEST(SimSiliconModel, ErrorCurveIsTwoPercentAtTheLimitAndRisesPastIt) {
    const SiliconModel m(SiliconModelConfig::s19jpro(3));
    for (std::size_t chip : {0U, 17U, 125U}) {
        SCOPED_TRACE(chip);
        const double fstar = m.stable_limit_mhz(2, chip);
        EXPECT_NEAR(m.error_fraction(2, chip, fstar), 0.02, 1e-12);
        // The inverse must lead back to the same limit.
        EXPECT_NEAR(m.frequency_at_error(2, chip, 0.02), fstar, 1e-9);
        EXPECT_LT(m.error_fraction(2, chip, fstar - 25.0), 0.002);
        EXPECT_GT(m.error_fraction(2, chip, fstar + 25.0), 0.4);
        EXPECT_GT(m.frequency_at_error(2, chip, 0.10), fstar);
    }
}

TEST(SimSiliconModel, WeakChipsSitFifteenToTwentyFivePercentLowerAndDeadChipsAreSilent) {
    auto cfg = flat(20);
    cfg.weak_share = 0.5;
    cfg.dead_chips = {{0, 3}};
    SiliconModel m(cfg);
    int weak = 0;
    for (std::size_t i = 0; i < 20; ++i) {
        // A dead chip reports a limit of 0, and that ratio would fail either branch.
        if (m.is_dead(0, i)) continue;
        const double ratio = m.stable_limit_mhz(0, i) / 700.0;
        if (m.is_weak(0, i)) {
            ++weak;
            EXPECT_GE(ratio, 0.75);
            EXPECT_LE(ratio, 0.85);
        } else {
            EXPECT_DOUBLE_EQ(ratio, 1.0);
        }
    }
    // About half of the live chips should be weak; the bound proves that the weak branch ran.
    EXPECT_GT(weak, 3);
    EXPECT_TRUE(m.is_dead(0, 3));
    EXPECT_EQ(m.stable_limit_mhz(0, 3), 0.0);
    EXPECT_EQ(m.nonce_rate(0, 3, 650.0), 0.0);
    const auto counts = m.sample(0, 3, 650.0, 60.0, 1);
    EXPECT_EQ(counts.nonces + counts.errors, 0U);
}

TEST(SimSiliconModel, RatePowerAndSampledWindows) {
    SiliconModel m(flat());
    // 650 MHz, 114 cores, difficulty 256: each result d x 2^32 hashes.
    EXPECT_NEAR(m.nonce_rate(0, 0, 650.0), 650e6 * 114.0 / (256.0 * 4294967296.0), 1e-12);
    // Difficulty 4 instead of 256 gives 64 times the results, about 4.31 per second.
    EXPECT_NEAR(m.nonce_rate(0, 0, 650.0, 4), 650e6 * 114.0 / (4.0 * 4294967296.0), 1e-9);
    // The family's GH/s per MHz, where given, over the cores: an S19 Pro chip
    // at 650 MHz is 0.476 x 650 GH/s.
    const SiliconModel pro(SiliconModelConfig::s19pro(1));
    EXPECT_NEAR(pro.hashrate_ghs(0, 0, 650.0), 0.476 * 650.0, 1e-9);
    EXPECT_NEAR(pro.nonce_rate(0, 0, 650.0), 0.476 * 650.0e9 / (256.0 * 4294967296.0), 1e-12);
    // 1.16e-4 W per MHz V^2 at 8.8 V.
    EXPECT_NEAR(m.chip_power_w(0, 0, 650.0), 1.16e-4 * 8.8 * 8.8 * 650.0, 1e-9);
    const std::vector<std::uint16_t> freqs(4, 650);
    // A fixed 50 W plus four chips at about 5.84 W each, so about 73.4 W; the wall adds 20 W.
    EXPECT_NEAR(m.chain_power_w(0, freqs), 50.0 + 4 * 1.16e-4 * 8.8 * 8.8 * 650.0, 1e-9);
    EXPECT_NEAR(m.wall_power_w({freqs}), 20.0 + m.chain_power_w(0, freqs), 1e-9);

    // Windows average out to the rate and the error fraction.
    const double f = m.frequency_at_error(0, 0, 0.10);
    std::uint64_t n = 0;
    std::uint64_t e = 0;
    constexpr int WINDOWS = 400;
    for (int i = 0; i < WINDOWS; ++i) {
        const auto w = m.sample(0, 0, f, 10.0, 4);
        n += w.nonces;
        e += w.errors;
    }
    // The rate counts good and wrong results together, so it is compared with n + e. Over 4000
    // simulated seconds that is above 18000 results, enough for the 3 percent tolerance.
    const double expected = m.nonce_rate(0, 0, f, 4) * 10.0 * WINDOWS;
    EXPECT_NEAR(static_cast<double>(n + e), expected, 0.03 * expected);
    EXPECT_NEAR(static_cast<double>(e) / static_cast<double>(n + e), 0.10, 0.01);
}

TEST(SimSiliconModel, BoardTemperatureSettlesTowardsAmbientPlusResistanceTimesPower) {
    auto cfg = flat();
    cfg.initial_temp_c = 25.0;
    SiliconModel m(cfg);
    const std::vector<std::vector<std::uint16_t>> freqs{std::vector<std::uint16_t>(4, 650)};
    const double settled = 25.0 + 0.04 * m.chain_power_w(0, freqs[0]);
    // One time constant closes 1 - 1/e, about 63 percent, of the gap: from 25 to about 26.85 on
    // the way to 27.93.
    m.advance_thermal(cfg.thermal_tau_s, freqs);
    EXPECT_NEAR(m.board_temp_c(0), 25.0 + (settled - 25.0) * (1.0 - std::exp(-1.0)), 1e-9);
    for (int i = 0; i < 20; ++i) m.advance_thermal(cfg.thermal_tau_s, freqs);
    EXPECT_NEAR(m.board_temp_c(0), settled, 1e-3);
    // The slower fan adds 0.08 x 0.8 to the resistance: 0.104 x 73.4 W settles near 32.6 degrees.
    m.set_fan_pwm(20);
    for (int i = 0; i < 20; ++i) m.advance_thermal(cfg.thermal_tau_s, freqs);
    EXPECT_NEAR(m.board_temp_c(0), 25.0 + (0.04 + 0.08 * 0.8) * m.chain_power_w(0, freqs[0]), 1e-3);
}
