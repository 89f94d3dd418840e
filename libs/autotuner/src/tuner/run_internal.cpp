/*
 * Computes summary figures from a chain's chip entries, working only on the values passed in.
 */
#include "run_internal.hpp"

#include <algorithm>

namespace brovand_autotuner::tuner {

profile::ProfileStats chip_summary(const std::vector<profile::ChipProfile>& chips) {
    profile::ProfileStats s;
    if (chips.empty()) return s;
    double sum = 0.0;
    // The extremes start from the first chip, not from zero, which would otherwise remain the
    // minimum. The early return above guarantees that there is one and that the division below is
    // not by zero.
    s.min_freq_mhz = chips.front().operating_mhz;
    s.max_freq_mhz = chips.front().operating_mhz;
    for (const auto& chip : chips) {
        sum += chip.operating_mhz;
        s.min_freq_mhz = std::min(s.min_freq_mhz, chip.operating_mhz);
        s.max_freq_mhz = std::max(s.max_freq_mhz, chip.operating_mhz);
        switch (chip.grade) {
            case profile::ChipGrade::A: ++s.grade_a; break;
            case profile::ChipGrade::B: ++s.grade_b; break;
            case profile::ChipGrade::C: ++s.grade_c; break;
            case profile::ChipGrade::D: ++s.grade_d; break;
        }
    }
    s.avg_freq_mhz = sum / static_cast<double>(chips.size());
    return s;
}

void refresh_profile_stats(profile::TuningProfile& p) {
    // The summary starts from fresh stats with a duration of zero, so the tuning time has to be
    // carried across the assignment.
    const double duration_s = p.stats.tuning_duration_s;
    p.stats = chip_summary(p.chips);
    p.stats.tuning_duration_s = duration_s;
}

std::uint16_t lowest_operating_mhz(const std::vector<profile::ChipProfile>& chips, std::uint16_t fallback) {
    if (chips.empty()) return fallback;
    std::uint16_t lowest = chips.front().operating_mhz;
    for (const auto& chip : chips) lowest = std::min(lowest, chip.operating_mhz);
    return lowest;
}

}  // namespace brovand_autotuner::tuner
