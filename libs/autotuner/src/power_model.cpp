#include <brovand_autotuner/power_budget.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>

#include <brovand_asic/drivers/chip_spec.hpp>
#include <brovand_autotuner/binary_search.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

namespace brovand_autotuner::power_budget {
namespace {

namespace blog = brovand_common::log;
namespace text = brovand_common::text;

constexpr std::string_view TARGET = "brovand_autotuner::power_budget";

constexpr std::uint16_t BM1387 = 0x1387;
constexpr double MIN_MULTIPLIER = 0.5;
constexpr double MAX_MULTIPLIER = 1.5;
// A multiplier this close to 1 means nobody calibrated the model.
constexpr double UNCALIBRATED_TOLERANCE = 0.001;
// The allocation may exceed the available power by this fraction.
constexpr double FIT_TOLERANCE = 1.001;
constexpr std::size_t MAX_SHARE_PASSES = 8;

// Share of the budget an uncalibrated model may plan with; the model
// underestimates some families more than others.
double safety_factor(std::uint16_t chip_id) {
    switch (chip_id) {
        case 0x1362:
        case 0x1366:
        case 0x1397:
        case 0x1398:
            return 0.8;
        case BM1387:
            return 0.85;
        default:
            return 0.75;
    }
}

}  // namespace

FamilyPowerModel power_model_for_family(const SharedPowerCalibration& calibration, std::uint16_t chip_id) {
    FamilyPowerModel model;
    if (const auto* spec = brovand_asic::drivers::chip_spec_for(chip_id)) {
        model.c_eff = spec->power_coeff;
        model.chain_overhead_w = spec->chain_overhead_w;
        model.static_overhead_w = spec->base_overhead_w;
        model.chip_id = chip_id;
    } else {
        model.c_eff = DEFAULT_C_EFF;
        model.chain_overhead_w = DEFAULT_CHAIN_OVERHEAD_W;
        model.static_overhead_w = DEFAULT_STATIC_OVERHEAD_W;
        model.chip_id = BM1387;
    }
    double multiplier = calibration.read([](const PowerCalibration& c) {
        return c.enabled ? std::clamp(c.multiplier, MIN_MULTIPLIER, MAX_MULTIPLIER) : 1.0;
    });
    multiplier = std::clamp(multiplier, MIN_MULTIPLIER, MAX_MULTIPLIER);
    model.calibration_multiplier = std::isfinite(multiplier) ? multiplier : 1.0;
    return model;
}

double family_ghs_per_mhz(std::uint16_t chip_id) {
    const auto* spec = brovand_asic::drivers::chip_spec_for(chip_id);
    return spec != nullptr ? spec->ghs_per_mhz : DEFAULT_GHS_PER_MHZ;
}

double model_power_w(const FamilyPowerModel& model, std::uint32_t chip_count, std::uint8_t chain_count,
                     double hashrate_ths, double voltage_v) {
    if (hashrate_ths <= 0.0 || chip_count == 0) return 0.0;
    const double m = model.calibration_multiplier;
    const double chips = static_cast<double>(chip_count);
    const double freq_mhz = hashrate_ths * 1000.0 / (family_ghs_per_mhz(model.chip_id) * chips);
    return m * model.static_overhead_w + m * model.chain_overhead_w * static_cast<double>(chain_count) +
           freq_mhz * voltage_v * voltage_v * model.c_eff * m * chips;
}

double grade_weight(profile::ChipGrade grade) noexcept {
    switch (grade) {
        case profile::ChipGrade::A:
            return 1.2;
        case profile::ChipGrade::B:
            return 1.0;
        case profile::ChipGrade::C:
            return 0.8;
        case profile::ChipGrade::D:
            return 0.5;
    }
    return 0.5;
}

std::span<const std::uint16_t> frequency_step_table(std::uint16_t chip_id) {
    return binary_search::frequency_grid(chip_id);
}

std::vector<std::uint16_t> allocate_chip_frequencies(const FamilyPowerModel& model,
                                                     std::span<const profile::ChipProfile> chips, double budget_w,
                                                     double voltage_v, std::uint16_t min_mhz,
                                                     std::uint8_t chain_count, std::optional<double> persisted_c_eff) {
    const std::size_t n = chips.size();
    const double m = model.calibration_multiplier;
    const double v2 = voltage_v * voltage_v;
    const auto chip_power = [&](double mhz) { return m * model.c_eff * v2 * mhz; };

    if (!persisted_c_eff && std::fabs(m - 1.0) <= UNCALIBRATED_TOLERANCE) {
        const double raw = budget_w;
        budget_w *= safety_factor(model.chip_id);
        BROVAND_DEBUG(TARGET, "Uncalibrated power model: derating budget by family safety factor ({}W -> {}W)",
                      text::fixed_f64(raw, 0), text::fixed_f64(budget_w, 0), blog::display("raw_budget", raw),
                      blog::display("derated_budget", budget_w));
    }

    const double overheads =
        m * model.chain_overhead_w * static_cast<double>(chain_count) + m * model.static_overhead_w;
    const double available = std::fmax(budget_w - overheads, 0.0);
    if (available == 0.0) return std::vector<std::uint16_t>(n, min_mhz);

    // Share passes: a chip whose share falls outside [min_mhz, its own
    // maximum] is fixed at the bound, and the power it does not take (or
    // takes beyond its share) is shared again among the others.
    std::vector<std::uint16_t> freq(n, 0);
    std::vector<bool> fixed(n, false);
    const std::size_t passes = std::max<std::size_t>(1, std::min(n, MAX_SHARE_PASSES));
    double to_share = available;
    for (std::size_t pass = 0; pass < passes; ++pass) {
        double weights = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            if (!fixed[i]) weights += grade_weight(chips[i].grade);
        }
        if (weights <= 0.0) break;
        bool newly_fixed = false;
        for (std::size_t i = 0; i < n; ++i) {
            if (fixed[i]) continue;
            const double share = to_share * grade_weight(chips[i].grade) / weights / (v2 * model.c_eff * m);
            const auto raw = brovand_common::num::saturating_cast<std::uint16_t>(share);
            const std::uint16_t ceiling = chips[i].max_stable_mhz != 0 ? chips[i].max_stable_mhz : min_mhz;
            const std::uint16_t f = raw < std::min(ceiling, min_mhz) ? min_mhz : raw;
            freq[i] = std::min(f, ceiling);
            if (raw < min_mhz || raw > ceiling) {
                fixed[i] = true;
                newly_fixed = true;
            }
        }
        if (!newly_fixed) break;
        double fixed_power = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            if (fixed[i]) fixed_power += chip_power(freq[i]);
        }
        to_share = std::fmax(available - fixed_power, 0.0);
    }

    // Snap onto the steps the chips can run at, never below the floor.
    const std::span<const std::uint16_t> steps = frequency_step_table(model.chip_id);
    for (std::size_t i = 0; i < n; ++i) {
        const auto above = std::upper_bound(steps.begin(), steps.end(), freq[i]);
        std::uint16_t snapped = above == steps.begin() ? min_mhz : *(above - 1);
        const std::uint16_t own_max = chips[i].max_stable_mhz;
        const std::uint16_t floor = own_max != 0 && own_max < min_mhz ? own_max : min_mhz;
        freq[i] = std::max(snapped, floor);
    }

    double total = 0.0;
    for (const std::uint16_t f : freq) total += chip_power(f);

    // Snapping down gives up to a step per chip of the budget away, most of
    // it on the coarse low end of a ladder: a target set through the budget
    // would land that far short. Hand it back, one step per chip, strongest
    // grades first, for as long as the result still fits and no chip passes
    // its own maximum.
    if (total < available) {
        std::vector<std::size_t> strongest(n);
        std::iota(strongest.begin(), strongest.end(), std::size_t{0});
        std::stable_sort(strongest.begin(), strongest.end(), [&](std::size_t a, std::size_t b) {
            return grade_weight(chips[a].grade) > grade_weight(chips[b].grade);
        });
        for (const std::size_t i : strongest) {
            const auto up = std::upper_bound(steps.begin(), steps.end(), freq[i]);
            if (up == steps.end()) continue;
            const std::uint16_t ceiling = chips[i].max_stable_mhz != 0 ? chips[i].max_stable_mhz : min_mhz;
            if (*up > ceiling) continue;
            const double raised = total + chip_power(*up) - chip_power(freq[i]);
            if (raised > available * FIT_TOLERANCE) continue;
            total = raised;
            freq[i] = *up;
        }
    }
    if (total <= available * FIT_TOLERANCE) return freq;

    // Trim: one step down per chip, weakest grades first, until it fits.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return grade_weight(chips[a].grade) < grade_weight(chips[b].grade);
    });
    double excess = total - available;
    for (const std::size_t i : order) {
        if (excess <= 0.0) break;
        const auto at = std::lower_bound(steps.begin(), steps.end(), freq[i]);
        if (at == steps.begin()) continue;
        const std::uint16_t lower = *(at - 1);
        excess -= m * model.c_eff * v2 * static_cast<double>(freq[i] - lower);
        freq[i] = lower;
    }
    return freq;
}

}  // namespace brovand_autotuner::power_budget
