/*
 * Publishes an estimate of the machine's power and fits the model's switching coefficient to
 * measured watts. Calibration stores its result in the chain profiles, and these same profiles are
 * what a later snapshot passes to the estimator. The wall factor is separate: it comes from the
 * shared calibration and scales the estimate within fixed bounds.
 */
#include <brovand_autotuner/tuner/power_snapshot.hpp>

#include <brovand_autotuner/power_budget.hpp>
#include <brovand_autotuner/telemetry.hpp>
#include <brovand_autotuner/tuner.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

#include <algorithm>
#include <cmath>

namespace blog = brovand_common::log;

namespace brovand_autotuner::tuner {
namespace {

constexpr std::string_view TARGET = "brovand_autotuner::tuner";
constexpr std::string_view BUDGET_TARGET = "brovand_autotuner::power_budget";
using brovand_common::text::display_f64;

constexpr double MIN_FACTOR = 0.5;
constexpr double MAX_FACTOR = 1.5;

}  // namespace

double wall_power_factor(const AutoTuner& tuner) {
    if (!tuner.calibration) return 1.0;
    return tuner.calibration->read([](const power_budget::PowerCalibration& c) {
        // Missing, disabled or non-finite calibration means a neutral 1.0. The finite check
        // matters because clamping would let NaN through; a finite 1.8 becomes 1.5 and 0.3 becomes
        // 0.5.
        if (!c.enabled || !std::isfinite(c.multiplier)) return 1.0;
        return std::clamp(c.multiplier, MIN_FACTOR, MAX_FACTOR);
    });
}

void publish_power_snapshot(const AutoTuner& tuner) {
    if (!tuner.power_snapshot_tx && !tuner.power_snapshot_watch) return;
    const double factor = wall_power_factor(tuner);
    static const brovand_common::clock::RealClock real_clock;
    const brovand_common::clock::Clock& clock = tuner.clock ? static_cast<const brovand_common::clock::Clock&>(*tuner.clock) : real_clock;
    power_budget::EfficiencySnapshot estimate = power_budget::estimate_power(tuner.profiles, factor, clock);
    // The first receiver gets a copy because the estimate is moved into the second.
    if (tuner.power_snapshot_tx) (void)tuner.power_snapshot_tx->send(estimate);
    if (tuner.power_snapshot_watch) (void)tuner.power_snapshot_watch->send(std::move(estimate));
}

void calibrate_power_model(AutoTuner& tuner, const LimiterTable& limiters,
                           const chip_stats::ChipStatsSnapshot& snapshot, std::uint32_t five_tick_counter) {
    // Needs a measurement and a counter at 0, which the monitor reaches every fifth tick.
    if (!snapshot.measured_power_w || five_tick_counter != 0) return;
    // One coefficient is fitted for all chains, which would mean nothing across different chip
    // families.
    if (mixed_chip_families(tuner)) {
        BROVAND_DEBUG(TARGET, "Skipping PSU calibration during mixed-chip autotune run");
        return;
    }
    static const power_budget::SharedPowerCalibration uncalibrated;
    const power_budget::FamilyPowerModel model = power_budget::power_model_for_family(
        tuner.calibration ? *tuner.calibration : uncalibrated, telemetry::chain_chip_id(tuner, snapshot.chain_id));
    const double k = model.calibration_multiplier;
    const double measured = *snapshot.measured_power_w;

    double chains = 0.0;
    double sum = 0.0;
    for (const auto& [chain_id, profile] : tuner.profiles) {
        // An empty chain adds neither dynamic load nor its share of the overhead.
        if (profile.chips.empty()) continue;
        chains += 1.0;
        const double volts = profile.optimal_voltage_mv.value_or(profile.voltage_mv) / 1000.0;
        double mhz = 0.0;
        // The sorted table keeps a chain's chips together, so the walk starts at chip 0 and stops
        // at the next chain.
        for (auto it = limiters.lower_bound({chain_id, 0}); it != limiters.end() && it->first.first == chain_id; ++it) {
            if (!it->second.excluded && it->second.effective_mhz != 0) mhz += it->second.effective_mhz;
        }
        // Dynamic power grows with voltage squared times frequency. The sum spans all chains, so
        // the measurement is treated as the whole machine's, although it arrives with one chain's
        // snapshot.
        sum += k * volts * volts * mhz;
    }
    const double overhead = k * (model.chain_overhead_w * chains + model.static_overhead_w);

    double c_eff = model.c_eff;
    if (measured - overhead <= 0.0) {
        BROVAND_WARN(BUDGET_TARGET,
                     "Measured power ({}W) doesn't cover static overhead ({}W) — skipping chain-aware calibration",
                     display_f64(measured), display_f64(overhead), blog::field("measured_w", measured),
                     blog::field("static_overhead", overhead));
    } else if (sum > 0.0) {
        // With 1300 W measured, 100 W overhead and a sum of 2,000,000 this gives 0.0006; against a
        // reference of 0.0005 that is logged as +20%.
        c_eff = (measured - overhead) / sum;
        const double adjustment = (c_eff / model.c_eff - 1.0) * 100.0;
        BROVAND_INFO(BUDGET_TARGET, "Power model calibrated from per-chain voltage state: C_eff adjusted {}% from reference",
                     display_f64(adjustment), blog::field("old_c_eff", model.c_eff), blog::field("new_c_eff", c_eff),
                     blog::field("adjustment_pct", adjustment), blog::field("measured_w", measured));
    }
    // Also reached when no fit was possible, in which case the reference value replaces any
    // earlier calibrated one.
    for (auto& [chain_id, profile] : tuner.profiles) profile.calibrated_c_eff = c_eff;
}

}  // namespace brovand_autotuner::tuner
