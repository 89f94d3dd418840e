#include "run_internal.hpp"

#include <algorithm>

namespace brovand_autotuner::tuner {

void refresh_profile_stats(profile::TuningProfile& p) {
    auto& s = p.stats;
    s.avg_freq_mhz = 0.0;
    s.min_freq_mhz = 0;
    s.max_freq_mhz = 0;
    s.grade_a = s.grade_b = s.grade_c = s.grade_d = 0;
    if (!p.chips.empty()) {
        double sum = 0.0;
        s.min_freq_mhz = p.chips.front().operating_mhz;
        for (const auto& chip : p.chips) {
            sum += chip.operating_mhz;
            s.min_freq_mhz = std::min(s.min_freq_mhz, chip.operating_mhz);
            s.max_freq_mhz = std::max(s.max_freq_mhz, chip.operating_mhz);
            switch (chip.grade) {
                case profile::ChipGrade::A: ++s.grade_a; break;
                case profile::ChipGrade::B: ++s.grade_b; break;
                case profile::ChipGrade::D: ++s.grade_d; break;
                default: ++s.grade_c; break;
            }
        }
        s.avg_freq_mhz = sum / static_cast<double>(p.chips.size());
    }
    s.estimated_power_w = 0.0;
    s.estimated_hashrate_ghs = 0.0;
    s.estimated_efficiency_jth = 0.0;
}

}  // namespace brovand_autotuner::tuner
