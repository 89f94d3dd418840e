/*
 * Shares voltage and power between chains using the tuning profiles stored on the tuner. One
 * coroutine moves a small voltage step from the chain with the best mean chip grade to the one
 * with the worst; the other lowers chip clocks until the modelled total power fits the configured
 * limit. Both skip tuners with mixed chip families and chains without a profile. They share the
 * profiles: a traded voltage is written to optimal_voltage_mv, which the power model reads back
 * through chain_voltage, so a later power check sees the result of an earlier trade.
 */
#include <brovand_autotuner/tuner/run.hpp>

#include <brovand_autotuner/power_budget.hpp>
#include <brovand_autotuner/telemetry.hpp>
#include <brovand_autotuner/tuner.hpp>
#include <brovand_autotuner/tuner/ladders.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace brovand_autotuner::tuner {
namespace {

namespace blog = brovand_common::log;
namespace pb = power_budget;
using brovand_common::runtime::Task;
using brovand_common::text::fixed_f64;

constexpr std::string_view TARGET = "brovand_autotuner::tuner";
// Compared for equality with the tuner's capability profile key; any other key ends the trade
// before a command is sent.
constexpr std::string_view VOLTAGE_CAPABLE_PROFILE = "bm1387-home-pic16";
// Smallest gap in mean grade that justifies a trade. A chain of only A chips scores 1.0 and one of
// only B chips 0.75, so their gap of 0.25 is enough.
constexpr double QUALITY_GAP = 0.1;
constexpr std::uint16_t TRADE_STEP_MV = 10;
// Limits only the chain being raised; the chain being lowered is held by settings.min_voltage_mv
// instead.
constexpr std::uint16_t RAISED_VOLTAGE_CEILING_MV = 9400;

double grade_score(profile::ChipGrade g) {
    switch (g) {
        case profile::ChipGrade::A: return 1.0;
        case profile::ChipGrade::B: return 0.75;
        case profile::ChipGrade::C: return 0.5;
        case profile::ChipGrade::D: return 0.25;
    }
    // Reached only by a value outside the enumerators, which then counts like grade D.
    return 0.25;
}

// A tuned voltage in the profile takes precedence over the one in the chain info, so callers work
// with the last voltage that tuning settled on.
std::uint16_t chain_voltage(const profile::TuningProfile& p, const TuningChainInfo& chain) {
    return p.optimal_voltage_mv.value_or(chain.voltage_mv);
}

pb::FamilyPowerModel model_for(const AutoTuner& tuner, std::uint16_t chip_id) {
    // Stands in when the tuner holds no calibration; being static, it is built once and outlives
    // each call.
    static const pb::SharedPowerCalibration uncalibrated;
    return pb::power_model_for_family(tuner.calibration ? *tuner.calibration : uncalibrated, chip_id);
}

// Sums the model over the profiles as they are now, so calling it again after an edit to
// operating_mhz gives the new total. A chip at 9400 mV and 650 MHz adds c_eff × 9.4² × 650, that
// is c_eff × 88.36 × 650.
double total_power(const AutoTuner& tuner, const pb::FamilyPowerModel& m, const std::vector<TuningChainInfo>& chains) {
    double sum = m.static_overhead_w;
    for (const auto& chain : chains) {
        const auto it = tuner.profiles.find(chain.chain_id);
        if (it == tuner.profiles.end()) continue;
        const double v = chain_voltage(it->second, chain) / 1000.0;
        // Chain overhead is counted only for chains that have a profile, while the static overhead
        // above is counted once even with no chains.
        sum += m.chain_overhead_w;
        for (const auto& chip : it->second.chips) sum += m.c_eff * v * v * chip.operating_mhz;
    }
    // Calibration scales the overheads together with the chip terms.
    return m.calibration_multiplier * sum;
}

}  // namespace

// Ranks the chains by mean chip grade and moves at most one step per call on the first and last of
// that ranking; chains in between are left alone.
Task<void> trade_chain_voltages(AutoTuner& tuner, CommandSender commands, const std::vector<TuningChainInfo>& chains) {
    if (mixed_chip_families(tuner)) {
        BROVAND_WARN(TARGET, "Cross-chain voltage optimization is not yet supported across mixed chip families — skipping");
        co_return;
    }
    const std::string& capability = tuner.capability_profile.profile_key;
    if (capability != VOLTAGE_CAPABLE_PROFILE) {
        BROVAND_WARN(TARGET, "Cross-chain voltage optimization is currently limited to BM1387/PIC16 — skipping on this family",
                     blog::field("capability_profile", capability));
        co_return;
    }
    struct Entry {
        std::uint8_t chain_id;
        double quality;
        std::uint16_t voltage_mv;
    };
    std::vector<Entry> entries;
    for (const auto& chain : chains) {
        const auto it = tuner.profiles.find(chain.chain_id);
        if (it == tuner.profiles.end()) continue;
        double sum = 0.0;
        for (const auto& chip : it->second.chips) sum += grade_score(chip.grade);
        // A profile without chips divides by 1 and so scores 0 instead of producing NaN, which
        // would break the ordering the sort relies on.
        const double n = it->second.chips.empty() ? 1.0 : static_cast<double>(it->second.chips.size());
        entries.push_back({chain.chain_id, sum / n, chain_voltage(it->second, chain)});
    }
    // A trade needs two different chains; with a single entry, front and back would be the same
    // one.
    if (entries.size() < 2) co_return;
    // Descending order puts the best chain in front, and equal scores keep the order of the chains
    // argument.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.quality > b.quality; });
    const Entry best = entries.front();
    const Entry worst = entries.back();
    const double delta = best.quality - worst.quality;
    if (delta < QUALITY_GAP) {
        BROVAND_INFO(TARGET, "Cross-chain voltage: all chains similar quality (delta {}) — no trade needed",
                     fixed_f64(delta, 2));
        co_return;
    }
    // The comparison guards the subtraction from wrapping below zero. With a floor of 9000, 9100
    // becomes 9090 and 9005 becomes 9000. A chain already under the floor gets a value above its
    // own, which the test for lower then rejects.
    const std::uint16_t new_best = std::max<std::uint16_t>(
        best.voltage_mv > TRADE_STEP_MV ? best.voltage_mv - TRADE_STEP_MV : 0, tuner.settings.min_voltage_mv);
    // The sum is taken in 32 bits so it cannot wrap before the ceiling applies: 9395 becomes 9400.
    // A chain already above 9400 also gets 9400, which fails the test for raise and leaves it
    // untouched.
    const std::uint16_t new_worst = static_cast<std::uint16_t>(
        std::min<std::uint32_t>(std::uint32_t{worst.voltage_mv} + TRADE_STEP_MV, RAISED_VOLTAGE_CEILING_MV));
    const bool lower = new_best < best.voltage_mv;
    const bool raise = worst.voltage_mv < new_worst;
    if (!lower && !raise) co_return;
    BROVAND_INFO(TARGET, "Cross-chain voltage trade: best chain {} ({}q) {} → {} mV, worst chain {} ({}q) {} → {} mV",
                 best.chain_id, fixed_f64(best.quality, 2), best.voltage_mv, new_best, worst.chain_id,
                 fixed_f64(worst.quality, 2), worst.voltage_mv, new_worst, blog::field("best_chain", best.chain_id),
                 blog::field("worst_chain", worst.chain_id), blog::field("best_quality", fixed_f64(best.quality, 2)),
                 blog::field("worst_quality", fixed_f64(worst.quality, 2)),
                 blog::field("best_voltage", fmt::format("{} → {} mV", best.voltage_mv, new_best)),
                 blog::field("worst_voltage", fmt::format("{} → {} mV", worst.voltage_mv, new_worst)));
    // The two halves are independent: a failed lowering is logged and the raise is still tried.
    if (lower) {
        if (auto applied = co_await apply_chain_voltage(commands, *tuner.clock, best.chain_id, new_best); applied) {
            // Stored only after the command succeeded, so a failed one leaves the power model on
            // the previous voltage.
            tuner.profiles.at(best.chain_id).optimal_voltage_mv = new_best;
        } else {
            BROVAND_WARN(TARGET, "Cross-chain voltage optimize: failed to lower voltage on best chain",
                         blog::field("chain_id", best.chain_id), blog::display("error", applied.error()));
        }
    }
    if (raise) {
        if (auto applied = co_await apply_chain_voltage(commands, *tuner.clock, worst.chain_id, new_worst); applied) {
            tuner.profiles.at(worst.chain_id).optimal_voltage_mv = new_worst;
        } else {
            BROVAND_WARN(TARGET, "Cross-chain voltage optimize: failed to raise voltage on worst chain",
                         blog::field("chain_id", worst.chain_id), blog::display("error", applied.error()));
        }
    }
}

Task<void> enforce_total_power_limit(AutoTuner& tuner, CommandSender commands,
                                     const std::vector<TuningChainInfo>& chains) {
    if (mixed_chip_families(tuner)) {
        BROVAND_WARN(TARGET, "Total power limit enforcement is not yet supported across mixed chip families — skipping");
        co_return;
    }
    // One model serves the total because mixed families were turned away above; the first chain
    // names the family, with chain id 0 used when the list is empty.
    const pb::FamilyPowerModel model =
        model_for(tuner, telemetry::chain_chip_id(tuner, chains.empty() ? 0 : chains.front().chain_id));
    const double limit = tuner.settings.total_power_limit_w;
    const double total = total_power(tuner, model, chains);
    if (total <= limit) {
        BROVAND_INFO(TARGET, "Total power {}W within {}W limit — no adjustment needed", fixed_f64(total, 0),
                     fixed_f64(limit, 0), blog::display("total_power_w", total), blog::display("limit_w", limit));
        co_return;
    }
    BROVAND_INFO(TARGET, "Total power {}W exceeds {}W limit — backing off least efficient chips", fixed_f64(total, 0),
                 fixed_f64(limit, 0), blog::display("total_power_w", total), blog::display("limit_w", limit),
                 blog::display("excess_w", total - limit));
    struct Candidate {
        double jth;
        std::uint8_t chain_id;
        std::uint8_t chip;
    };
    std::vector<Candidate> candidates;
    for (const auto& chain : chains) {
        const auto it = tuner.profiles.find(chain.chain_id);
        if (it == tuner.profiles.end()) continue;
        const std::uint16_t family = telemetry::parse_chip_id(it->second.chip_type);
        const pb::FamilyPowerModel m = model_for(tuner, family);
        const double h = pb::family_ghs_per_mhz(family);
        const double v = chain_voltage(it->second, chain) / 1000.0;
        for (const auto& chip : it->second.chips) {
            const double f = chip.operating_mhz;
            const double ths = h * f / 1000.0;
            // The clock cancels out of watts per TH/s, so running chips of one chain tie and chain
            // voltage decides the order within a family. A stopped chip would divide by zero and
            // gets infinity instead.
            const double jth = ths > 0.0 ? m.calibration_multiplier * m.c_eff * v * v * f / ths
                                         : std::numeric_limits<double>::infinity();
            candidates.push_back({jth, chain.chain_id, chip.chip_index});
        }
    }
    // Highest joules per terahash first; ties keep chain and chip order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.jth > b.jth; });
    std::uint32_t backed_off = 0;
    for (const auto& c : candidates) {
        // The total is recomputed before each chip, so the loop stops as soon as the lowered
        // clocks fit. Each candidate is visited once, which limits a call to one backoff per chip.
        if (total_power(tuner, model, chains) <= limit) break;
        auto& profile = tuner.profiles.at(c.chain_id);
        // Chips are matched by chip_index, since it need not equal their position in the vector.
        const auto chip = std::find_if(profile.chips.begin(), profile.chips.end(),
                                       [&](const auto& p) { return p.chip_index == c.chip; });
        if (chip == profile.chips.end()) continue;
        const std::uint16_t step = tuner.settings.backoff_step_mhz;
        const std::uint16_t target = chip->operating_mhz > step ? chip->operating_mhz - step : 0;
        // The reduced clock is moved down to a ladder step, so the real drop can exceed
        // backoff_step_mhz. When the ladder has nothing low enough, the configured minimum is
        // used.
        const std::uint16_t next = snap_down_on_ladder(family_ladder(telemetry::parse_chip_id(profile.chip_type)), target)
                                       .value_or(tuner.settings.min_freq_mhz);
        // Keeps the fallback from raising a chip that already runs at or below the minimum;
        // stopped chips, sorted to the front, also leave here.
        if (next >= chip->operating_mhz) continue;
        chip->operating_mhz = next;
        if (auto applied = co_await apply_chip_frequency(commands, c.chain_id, c.chip, next); applied) {
            ++backed_off;
        } else {
            BROVAND_WARN(TARGET, "Cross-chain power coordination: failed to apply backoff frequency",
                         blog::field("chain_id", c.chain_id), blog::field("chip", c.chip),
                         blog::display("error", applied.error()));
        }
    }
    if (backed_off > 0) {
        BROVAND_INFO(TARGET, "Cross-chain power coordination: backed off {} chip(s) to meet {}W limit", backed_off,
                     fixed_f64(limit, 0), blog::field("backed_off", backed_off));
    }
}

}  // namespace brovand_autotuner::tuner
