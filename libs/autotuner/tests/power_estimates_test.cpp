/*
 * Checks the power figures derived from a family power model: for running chains, for stored
 * tuning profiles, and as written back into the tuner's profiles, along with the sorting of power
 * source labels. Expected watts are worked out by hand, mostly from multiplier × C_eff × V² × MHz
 * per chip plus the overheads. The chain tests pass in models built by bm1387 and bm1362, while
 * the profile and report tests start from profiles built by tuned. Time stamps come from a test
 * clock, so set_wall must run before the estimate whose stamp is checked. The report tests read
 * their results from two places, the changed profiles and the captured log events.
 */
#include <brovand_autotuner/power_budget.hpp>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <brovand_autotuner/tuner.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/test_clock.hpp>

namespace brovand_autotuner::power_budget {
namespace {

using brovand_common::sim::CaptureSubscriber;
using profile::ChipGrade;
using profile::ChipProfile;
using profile::TuningProfile;

constexpr double NAN_F64 = std::numeric_limits<double>::quiet_NaN();
constexpr double INF_F64 = std::numeric_limits<double>::infinity();

// Sets the multiplier directly, so the limits of 0.5 and 1.5 applied to a PowerCalibration play no
// part here. The chip id matters as much as the coefficients, since it selects the model with fan,
// control board and leakage terms.
FamilyPowerModel bm1387(double multiplier = 1.0) {
    FamilyPowerModel m;
    m.c_eff = 0.000116;
    m.chain_overhead_w = 50.0;
    m.static_overhead_w = 20.0;
    m.calibration_multiplier = multiplier;
    m.chip_id = 0x1387;
    return m;
}

// Starts from bm1387 and replaces only the coefficient and the chip id, so a change to the
// overheads there moves the generic expectations too.
FamilyPowerModel bm1362(double multiplier = 1.0) {
    FamilyPowerModel m = bm1387(multiplier);
    m.c_eff = 0.0000817;
    m.chip_id = 0x1362;
    return m;
}

// The clock is built from the io_context, and members are initialised in declaration order, so
// m_io has to stay above m_clock. A test gets a fresh fixture, so a wall time set in one does not
// reach the next.
class ClockFixture : public ::testing::Test {
protected:
    boost::asio::io_context m_io;
    brovand_common::sim::TestClock m_clock{m_io};
};

using PowerEstimateTest = ClockFixture;

TEST(PowerProvenanceTest, ClassifiesLabels) {
    using P = PowerProvenance;
    struct Case {
        std::string label;
        bool calibrated;
        std::optional<P> expected;
    };
    const Case cases[] = {
        {" PMBUS ", false, P::PsuReported},
        {"psu", false, P::PsuReported},
        {"apw", true, P::PsuReported},
        {"APW12", false, P::PsuReported},
        {"apw121215", false, P::PsuReported},
        {"INA226", false, P::SensorMeasured},
        {"ina", false, P::SensorMeasured},
        {"adc", false, P::SensorMeasured},
        {"Estimated", true, P::CalibratedEstimate},
        {"Estimated", false, P::Modelled},
        {"wall_calibrated_estimate", false, P::CalibratedEstimate},
        {"calibrated_estimate", false, P::CalibratedEstimate},
        {"runtime_bootstrap", true, P::Modelled},
        {"\u00a0Curtailment\t", false, P::Modelled},
        {"", false, std::nullopt},
        {"   ", true, std::nullopt},
        {"ina 226", false, std::nullopt},
        {"estimate", false, std::nullopt},
        {"apw1", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("'{}' calibrated={}", c.label, c.calibrated));
        EXPECT_EQ(classify_power_source(c.label, c.calibrated), c.expected);
    }
}

TEST_F(PowerEstimateTest, Bm1387FanModel) {
    struct Case {
        std::uint8_t pwm;
        std::uint32_t rpm;
        double base_w;  // fans and control board at multiplier 1
    };
    // The base is 56 × w³ + 8 + 25 W, with w held at 1 or below. The tachometer gives w = rpm /
    // 5940 when it is not zero, otherwise w = pwm / 100. For {30, 2970}, w = 0.5 gives 7 + 33 = 40
    // W; taking the PWM value instead would give about 34.5 W.
    const Case cases[] = {
        {0, 11880, 89.0},   // tachometer above full speed: w = 1
        {0, 5940, 89.0},    //
        {30, 2970, 40.0},   // tachometer wins over PWM: w = 0.5
        {150, 0, 89.0},     // PWM above 100 %: w = 1
        {50, 0, 40.0},      // w = 0.5: 56 / 8 + 8 + 25
        {0, 0, 33.0},       // no fan figures: w = 0
    };
    for (const double m : {1.0, 1.5}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("m={} pwm={} rpm={}", m, c.pwm, c.rpm));
            // With no chains passed, board_watts holds just the fan and control board share, so
            // the cubic term can be checked alone.
            const PowerEstimate e = estimate_chain_power(bm1387(m), {}, 10.0, 0.9, {}, c.pwm, c.rpm, m_clock);
            EXPECT_NEAR(e.board_watts, m * c.base_w, 1e-9);
            EXPECT_TRUE(e.chain_watts.empty());
        }
    }
}

TEST_F(PowerEstimateTest, Bm1387LeakageAndTemperature) {
    // One chip at 0 V: no dynamic power, leakage m × 0.25 W times the
    // temperature factor.
    struct Case {
        std::vector<float> temps;
        double factor;
    };
    // The factor is 1.0 at 55 °C and 1.2 at 65 °C, and is held between 0.75 and 2.5, as the 10 °C
    // and 200 °C rows show. Zero and negative readings count as missing; otherwise they would end
    // at the 0.75 limit.
    const Case cases[] = {
        {{55.0F}, 1.0},  {{65.0F}, 1.2}, {{200.0F}, 2.5}, {{10.0F}, 0.75},
        {{0.0F}, 1.0},   {{-5.0F}, 1.0}, {{}, 1.0},       // missing: 55 °C
    };
    for (const double m : {1.0, 1.5}) {
        for (const Case& c : cases) {
            // The -1 only labels the trace for the empty case, where temps[0] would read past the
            // end of the vector.
            SCOPED_TRACE(fmt::format("m={} temps={}", m, c.temps.empty() ? -1.0F : c.temps[0]));
            const std::vector<ChainPowerInput> chains = {{0.0, {600}}};
            const PowerEstimate e = estimate_chain_power(bm1387(m), chains, 10.0, 0.9, c.temps, 0, 0, m_clock);
            ASSERT_EQ(e.chain_watts.size(), 1u);
            // This model charges 45 W per chain, not the 50 W in chain_overhead_w. At 0 V the
            // leakage stays at its full 0.25 W instead of scaling down to nothing.
            EXPECT_NEAR(e.chain_watts[0], m * (45.0 + 0.25 * c.factor), 1e-9);
            EXPECT_NEAR(e.board_watts, m * 33.0 + e.chain_watts[0], 1e-9);
        }
    }

    // At 9.1 V the leakage is 0.25 W; a chip above it adds its dynamic power
    // minus the leakage plus the heated leakage, one below adds only the latter.
    const std::vector<ChainPowerInput> chains = {{9.1, {600}}, {1.0, {100}}, {9.1, {600}}};
    // Temperatures belong to chains by position, and a list shorter than the chains is allowed:
    // the third one falls back to 55 °C, factor 1.
    const std::vector<float> temps = {65.0F, 55.0F};  // the third chain has none
    const PowerEstimate e = estimate_chain_power(bm1387(), chains, 10.0, 0.9, temps, 0, 0, m_clock);
    ASSERT_EQ(e.chain_watts.size(), 3u);
    // Dynamic power is 0.000116 × 9.1² × 600 = 5.763576 W. It already contains the 0.25 W of
    // leakage, which is taken out before the heated 0.3 W goes in, giving 50.813576 W for the
    // chain.
    EXPECT_NEAR(e.chain_watts[0], 45.0 + 5.763576 - 0.25 + 0.25 * 1.2, 1e-9);
    // Leakage scales with voltage: 0.25 × 1.0 / 9.1 is about 0.027 W. Dynamic power is only
    // 0.000116 × 1² × 100 = 0.0116 W, so subtracting the leakage would go negative; the chip
    // counts as leakage alone.
    EXPECT_NEAR(e.chain_watts[1], 45.0 + 0.25 / 9.1, 1e-9);
    EXPECT_NEAR(e.chain_watts[2], 45.0 + 5.763576, 1e-9);
    EXPECT_NEAR(e.board_watts, 33.0 + e.chain_watts[0] + e.chain_watts[1] + e.chain_watts[2], 1e-9);
}

TEST_F(PowerEstimateTest, GenericModelWallEfficiencyAndStamp) {
    m_clock.set_wall(brovand_common::clock::SystemTime(std::chrono::milliseconds(1767225600123)));
    const std::vector<ChainPowerInput> empty_chain = {{13.0, {}}};
    for (const double m : {1.0, 1.2}) {
        // Full fan figures are passed on purpose: the generic model ignores them, and the board
        // stays at 50 W for the chain plus 20 W for the machine, times the multiplier.
        const PowerEstimate e = estimate_chain_power(bm1362(m), empty_chain, 10.0, 0.9, {}, 100, 6000, m_clock);
        EXPECT_EQ(e.chain_watts, std::vector<double>{m * 50.0});
        EXPECT_NEAR(e.board_watts, m * 70.0, 1e-12);
    }

    const std::vector<ChainPowerInput> chains = {{13.0, {500, 500}}, {0.0, {700}}};
    const PowerEstimate e = estimate_chain_power(bm1362(), chains, 100.0, 0.9, {}, 0, 0, m_clock);
    ASSERT_EQ(e.chain_watts.size(), 2u);
    // 0.0000817 × 13² × 1000 MHz = 13.8073 W for both chips, plus 50 W of chain overhead. The
    // second chain is at 0 V and keeps only its 50 W, because the generic model has no leakage
    // term.
    EXPECT_NEAR(e.chain_watts[0], 63.8073, 1e-9);
    EXPECT_NEAR(e.chain_watts[1], 50.0, 1e-12);
    EXPECT_NEAR(e.board_watts, 133.8073, 1e-9);
    // Wall power is board power divided by the PSU efficiency, here about 148.67 W. Both J/TH and
    // BTU/h are taken from the wall figure, not the board figure.
    EXPECT_NEAR(e.wall_watts, 133.8073 / 0.9, 1e-9);
    EXPECT_NEAR(e.efficiency_jth, e.wall_watts / 100.0, 1e-12);
    EXPECT_NEAR(e.btu_h, e.wall_watts * 3.412, 1e-9);
    EXPECT_EQ(e.updated_at_ms, 1767225600123u);
    EXPECT_EQ(e.source, "estimated");
    EXPECT_TRUE(e.modeled);
    EXPECT_FALSE(e.calibrated);
    EXPECT_EQ(e.calibration_multiplier, std::nullopt);
    EXPECT_EQ(e.power_cap, std::nullopt);
    EXPECT_TRUE(e.psu_entries.empty());

    // A hashrate that is not finite or not positive yields 0 J/TH, so no NaN, infinity or negative
    // efficiency comes out.
    for (const double h : {NAN_F64, INF_F64, 0.0, -3.0}) {
        SCOPED_TRACE(h);
        EXPECT_EQ(estimate_chain_power(bm1362(), chains, h, 0.9, {}, 0, 0, m_clock).efficiency_jth, 0.0);
    }
    // An efficiency of zero or less is replaced by 0.93, which avoids dividing by zero or
    // reporting negative wall power.
    for (const double eff : {0.0, -0.5}) {
        SCOPED_TRACE(eff);
        const PowerEstimate w = estimate_chain_power(bm1362(), chains, 100.0, eff, {}, 0, 0, m_clock);
        EXPECT_NEAR(w.wall_watts, w.board_watts / 0.93, 1e-9);
    }

    // The stamp is unsigned, so a wall time before the epoch is held at 0 instead of wrapping to a
    // huge value.
    m_clock.set_wall(brovand_common::clock::SystemTime(std::chrono::seconds(-5)));
    EXPECT_EQ(estimate_chain_power(bm1362(), chains, 100.0, 0.9, {}, 0, 0, m_clock).updated_at_ms, 0u);
}

// A board whose rail is off (the thermal protection holds it off) draws
// nothing, its chain overhead included; the others and the fixed overheads
// stay, and the chain keeps its place in the breakdown.
TEST_F(PowerEstimateTest, AnUnpoweredBoardDrawsNothing) {
    // Both models are run because their chain overheads differ, 45 W and 50 W, and the
    // switched-off chain must lose either one.
    for (const bool bm1387_model : {false, true}) {
        SCOPED_TRACE(bm1387_model ? "BM1387" : "generic");
        const FamilyPowerModel model = bm1387_model ? bm1387() : bm1362();
        std::vector<ChainPowerInput> chains = {{13.0, {500, 500}}, {13.0, {500, 500}}};
        const PowerEstimate both = estimate_chain_power(model, chains, 100.0, 0.9, {}, 0, 0, m_clock);
        // Only the flag changes; voltage and frequencies stay. In the generic model the board
        // falls from 147.6146 W to 83.8073 W, that is, by the chain's full 63.8073 W.
        chains[1].powered = false;
        const PowerEstimate one = estimate_chain_power(model, chains, 100.0, 0.9, {}, 0, 0, m_clock);
        ASSERT_EQ(one.chain_watts.size(), 2u);
        EXPECT_EQ(one.chain_watts[0], both.chain_watts[0]);
        EXPECT_EQ(one.chain_watts[1], 0.0);
        EXPECT_NEAR(one.board_watts, both.board_watts - both.chain_watts[1], 1e-9);
    }
}

TEST_F(PowerEstimateTest, CalibratedFlag) {
    struct Case {
        double m;
        bool calibrated;
    };
    // Multipliers 0.0005 away from 1 in either direction still count as uncalibrated, while 1.002
    // does not. The multiplier is reported only when the estimate is flagged calibrated, so the
    // two fields must change together.
    for (const Case c : {Case{1.0, false}, Case{1.0005, false}, Case{0.9995, false}, Case{1.002, true},
                         Case{0.5, true}}) {
        SCOPED_TRACE(c.m);
        const PowerEstimate e = estimate_chain_power(bm1362(c.m), {}, 1.0, 0.9, {}, 0, 0, m_clock);
        EXPECT_EQ(e.calibrated, c.calibrated);
        EXPECT_EQ(e.calibration_multiplier, c.calibrated ? std::optional<double>(c.m) : std::nullopt);
    }
}

// Grades alternate A, C, A by position, and the maximum equals the operating frequency. The index
// and the chip count are 8 bits wide, so keep the list to 255 chips at most. A frequency of 0
// makes a chip that the estimate reports as masked.
TuningProfile tuned(std::string chip_type, std::uint8_t chain_id, std::uint16_t voltage_mv,
                    std::vector<std::uint16_t> operating_mhz) {
    TuningProfile p;
    p.chip_type = std::move(chip_type);
    p.chain_id = chain_id;
    p.voltage_mv = voltage_mv;
    for (std::size_t i = 0; i < operating_mhz.size(); ++i) {
        ChipProfile c;
        c.chip_index = static_cast<std::uint8_t>(i);
        c.operating_mhz = operating_mhz[i];
        c.max_stable_mhz = operating_mhz[i];
        c.grade = i % 2 == 0 ? ChipGrade::A : ChipGrade::C;
        p.chips.push_back(c);
    }
    p.chip_count = static_cast<std::uint8_t>(p.chips.size());
    return p;
}

TEST_F(PowerEstimateTest, ProfileEstimateOfOneChain) {
    m_clock.set_wall(brovand_common::clock::SystemTime(std::chrono::milliseconds(1767225600999)));
    TuningProfile p = tuned("BM1366", 3, 13000, {500, 0});
    p.equilibrium_temp_c = 61.5F;
    // The map key 7 differs from the profile's chain id 3 so that the check below can tell which
    // of them is reported.
    const EfficiencySnapshot s = estimate_power({{7, p}}, 1.0, m_clock);

    // The snapshot stamp is in whole seconds and the 999 ms are cut off, not rounded up, unlike
    // the millisecond stamp of a chain estimate.
    EXPECT_EQ(s.timestamp, 1767225600u);
    EXPECT_EQ(s.power_basis, "estimated");
    EXPECT_TRUE(s.modeled);
    ASSERT_EQ(s.chains.size(), 1u);
    const ChainEfficiency& chain = s.chains[0];
    EXPECT_EQ(chain.chain_id, 3);  // the profile's own chain id
    EXPECT_EQ(chain.voltage_mv, 13000);
    EXPECT_EQ(chain.board_temp_c, 61.5F);
    ASSERT_EQ(chain.chips.size(), 2u);
    const ChipEfficiency& chip = chain.chips[0];
    EXPECT_EQ(chip.chip_index, 0);
    EXPECT_EQ(chip.freq_mhz, 500);
    // 0.000105 × 13² × 500 = 8.8725 W and 0.848 × 500 = 424 GH/s. Efficiency divides by TH/s,
    // hence the 0.424 below.
    EXPECT_NEAR(chip.power_w, 8.8725, 1e-12);
    EXPECT_NEAR(chip.hashrate_ghs, 424.0, 1e-12);
    EXPECT_NEAR(chip.efficiency_jth, 8.8725 / 0.424, 1e-9);
    EXPECT_EQ(chip.health_score, 1.0);
    EXPECT_EQ(chip.grade, ChipGrade::A);
    EXPECT_FALSE(chip.thermally_derated);
    EXPECT_FALSE(chip.masked);
    const ChipEfficiency& off = chain.chips[1];
    // A chip at 0 MHz stays in the list with its grade, and its efficiency is 0 instead of a
    // division by zero hashrate.
    EXPECT_TRUE(off.masked);
    EXPECT_EQ(off.power_w, 0.0);
    EXPECT_EQ(off.efficiency_jth, 0.0);
    EXPECT_EQ(off.grade, ChipGrade::C);
    EXPECT_NEAR(s.total_power_w, 8.8725 + 70.0, 1e-9);
    EXPECT_NEAR(s.total_hashrate_ghs, 424.0, 1e-12);
    // The total includes the 70 W of overheads, so it is about 186 J/TH against about 21 J/TH for
    // the chip by itself.
    EXPECT_NEAR(s.total_efficiency_jth, (8.8725 + 70.0) / 0.424, 1e-9);

    // The optimal voltage wins over the configured one.
    p.optimal_voltage_mv = 12000;
    const EfficiencySnapshot low = estimate_power({{3, p}}, 1.0, m_clock);
    EXPECT_EQ(low.chains[0].voltage_mv, 12000);
    EXPECT_NEAR(low.chains[0].chips[0].power_w, 0.000105 * 144.0 * 500, 1e-12);

    const EfficiencySnapshot none = estimate_power({}, 1.0, m_clock);
    EXPECT_TRUE(none.chains.empty());
    // Without chains even the machine's fixed 20 W is left out.
    EXPECT_EQ(none.total_power_w, 0.0);
    EXPECT_EQ(none.total_efficiency_jth, 0.0);
}

TEST_F(PowerEstimateTest, ProfileEstimateFamiliesMultipliersAndOverheadOnce) {
    // Per-chip watts at 10 V and 500 MHz, and GH/s, by the chip type's family.
    struct Case {
        const char* chip_type;
        double c_eff;
        double ghs_per_mhz;
    };
    // The prefix is case-sensitive and the rest is read as a hexadecimal chip id: 10000 is 65536,
    // one more than 16 bits hold. Types that cannot be read use the BM1387 row. BM1396 can be read
    // but has no row, so it gets the default coefficient, which the 1e-12 tolerance tells apart
    // from 0.000116.
    const Case cases[] = {
        {"BM1366", 0.000105, 0.848},
        {"BM+1366", 0.000105, 0.848},
        {"BM1372", 0.000156, 2.14},
        {"bm1366", 0.000116, 0.114},
        {"BM", 0.000116, 0.114},
        {"BM13G6", 0.000116, 0.114},
        {"BM10000", 0.000116, 0.114},
        {"BM1396", 0.00011599093835538712, 0.114},  // parsed, no row
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chip_type);
        const EfficiencySnapshot s = estimate_power({{1, tuned(c.chip_type, 1, 10000, {500})}}, 1.0, m_clock);
        EXPECT_NEAR(s.chains[0].chips[0].power_w, c.c_eff * 100.0 * 500, 1e-12);
        EXPECT_NEAR(s.chains[0].chips[0].hashrate_ghs, c.ghs_per_mhz * 500, 1e-12);
    }

    struct Multiplier {
        double given;
        double used;
    };
    // Finite multipliers are held between 0.5 and 1.5. Infinity is not treated as a large number:
    // like NaN it becomes 1.0, not 1.5.
    for (const Multiplier c : {Multiplier{2.0, 1.5}, Multiplier{0.1, 0.5}, Multiplier{NAN_F64, 1.0},
                               Multiplier{INF_F64, 1.0}, Multiplier{1.2, 1.2}}) {
        SCOPED_TRACE(c.given);
        const EfficiencySnapshot s = estimate_power({{1, tuned("BM1366", 1, 10000, {500})}}, c.given, m_clock);
        EXPECT_NEAR(s.total_power_w, c.used * (0.000105 * 100.0 * 500 + 70.0), 1e-9);
    }

    // Two chains: chain overheads twice, the machine's 20 W once.
    const EfficiencySnapshot two =
        estimate_power({{1, tuned("BM1366", 1, 10000, {500})}, {2, tuned("BM1366", 2, 10000, {500})}}, 1.5, m_clock);
    ASSERT_EQ(two.chains.size(), 2u);
    // The multiplier covers the overheads too: 1.5 × (10.5 + 100 + 20) = 195.75 W. Counting the
    // machine's share per chain would add another 30 W.
    EXPECT_NEAR(two.total_power_w, 1.5 * (2 * 0.000105 * 100.0 * 500 + 2 * 50.0 + 20.0), 1e-9);
    EXPECT_NEAR(two.total_hashrate_ghs, 2 * 0.848 * 500, 1e-9);
}

// m_capture is declared after m_tuner, so it exists only once the tuner has been constructed and
// is destroyed before it.
class ReportVoltageTest : public ::testing::Test {
protected:
    tuner::AutoTuner m_tuner;
    CaptureSubscriber m_capture;

    // Keeps only the per-chain estimate lines, so other events logged during a report do not upset
    // the counts in the tests.
    std::vector<brovand_common::sim::CapturedEvent> estimates() const {
        std::vector<brovand_common::sim::CapturedEvent> out;
        for (auto& e : m_capture.events()) {
            if (e.message.starts_with("Chain ")) out.push_back(e);
        }
        return out;
    }
};

TEST_F(ReportVoltageTest, SharesMachineOverheadAmongMatchedChains) {
    PowerCalibration cal;
    cal.enabled = true;
    cal.multiplier = 1.2;
    m_tuner.calibration = std::make_shared<SharedPowerCalibration>(cal);
    m_tuner.profiles[1] = tuned("BM1362", 1, 13500, {500, 500});
    m_tuner.profiles[2] = tuned("BM1362", 2, 13500, {400});
    m_tuner.profiles[3] = tuned("BM1362", 3, 13500, {450});
    m_tuner.profiles[3].optimal_voltage_mv = 12000;
    // Chain 2 has a profile but gets no result, so this copy shows later that the report leaves
    // such a profile alone.
    const TuningProfile untouched = m_tuner.profiles[2];

    // Chains 9 and 4 have results but no profile. They must not count towards the split of the
    // machine overhead, or the share would be a quarter instead of a half.
    const std::vector<ChainVoltageResult> results = {
        {1, 0x1362, 13000}, {9, 0x1362, 13000}, {3, 0x1362, 13000}, {4, 0x1362, 13000}};
    report_voltage_optimization(m_tuner, results);

    // Chains 1 and 3 matched: each carries half of the machine's 20 W.
    const double m = 1.2;
    // 16.56876 W for the chips, 60 W for the chain and 12 W as half of the machine make 88.56876
    // W. The result's 13000 mV is used here, not the 13500 mV configured in the profile.
    const double p1 = m * 0.0000817 * 169.0 * 1000 + m * 50.0 + m * 20.0 / 2.0;
    const double h1 = 0.55 * 1000;
    const TuningProfile& one = m_tuner.profiles[1];
    // The same figures go to the profile itself and to its stats, and both copies have to agree.
    EXPECT_NEAR(one.estimated_power_w, p1, 1e-9);
    EXPECT_NEAR(one.estimated_efficiency_jth, p1 / (h1 / 1000.0), 1e-9);
    EXPECT_NEAR(one.stats.estimated_power_w, p1, 1e-9);
    EXPECT_NEAR(one.stats.estimated_hashrate_ghs, h1, 1e-9);
    EXPECT_NEAR(one.stats.estimated_efficiency_jth, p1 / (h1 / 1000.0), 1e-9);
    // The chain's optimal voltage wins over the result's.
    const double p3 = m * 0.0000817 * 144.0 * 450 + m * 50.0 + m * 20.0 / 2.0;
    EXPECT_NEAR(m_tuner.profiles[3].estimated_power_w, p3, 1e-9);
    EXPECT_EQ(m_tuner.profiles[2], untouched);

    const auto events = estimates();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, brovand_common::log::Level::Info);
    EXPECT_EQ(events[0].target, "brovand_autotuner::tuner");
    // With these numbers the text reads 89W, 550.0 GH/s and 161.0 J/TH. The message rounds its
    // values, while the hashrate field below carries the plain number.
    EXPECT_EQ(events[0].message, fmt::format("Chain 1 estimates: {:.0f}W, 550.0 GH/s, {:.1f} J/TH at 13000 mV", p1,
                                             p1 / 0.55));
    EXPECT_EQ(events[0].field("chain_id"), "1");
    EXPECT_EQ(events[0].field("voltage_mv"), "13000");
    EXPECT_EQ(events[0].field("hashrate_ghs"), "550");
    EXPECT_TRUE(events[1].message.starts_with("Chain 3 estimates: "));
    EXPECT_TRUE(events[1].message.ends_with(" at 12000 mV"));
}

TEST_F(ReportVoltageTest, ThreeChainsEachCarryAThirdAndNoProfilesDoNothing) {
    for (std::uint8_t id = 1; id <= 3; ++id) m_tuner.profiles[id] = tuned("BM1362", id, 13000, {500});
    const std::vector<ChainVoltageResult> results = {{1, 0x1362, 13000}, {2, 0x1362, 13000}, {3, 0x1362, 13000}};
    report_voltage_optimization(m_tuner, results);  // no calibration: multiplier 1
    for (std::uint8_t id = 1; id <= 3; ++id) {
        // 6.90365 W for the chip, 50 W for the chain and a third of 20 W give about 63.57 W;
        // summed over the three chains, the machine is counted exactly once.
        EXPECT_NEAR(m_tuner.profiles[id].estimated_power_w, 0.0000817 * 169.0 * 500 + 50.0 + 20.0 / 3.0, 1e-9);
    }

    // The first report logged its own chain lines, which have to be dropped before checking that
    // the next calls log none.
    m_capture.clear();
    tuner::AutoTuner empty;
    report_voltage_optimization(empty, results);
    EXPECT_TRUE(estimates().empty());

    // No result matches: the overhead share divides by one.
    m_tuner.profiles[5] = tuned("BM1362", 5, 13000, {500});
    const std::vector<ChainVoltageResult> stray = {{6, 0x1362, 13000}};
    report_voltage_optimization(m_tuner, stray);
    EXPECT_TRUE(estimates().empty());
}

}  // namespace
}  // namespace brovand_autotuner::power_budget
