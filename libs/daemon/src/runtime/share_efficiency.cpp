#include <brovand/runtime/share_efficiency.hpp>

#include <algorithm>

namespace brovand::runtime::hardware_info {

void ShareAccounting::advance(std::uint64_t now_ms) {
    if (now_ms <= last_ms) return;
    energy_kwh += static_cast<double>(now_ms - last_ms) / 1000.0 * power_w / 3'600'000.0;
    last_ms = now_ms;
}

ShareEfficiency share_efficiency_snapshot(const ShareAccounting& a) {
    ShareEfficiency e;
    e.window_s = a.last_ms > a.start_ms ? (a.last_ms - a.start_ms) / 1000 : 0;
    e.accepted_share_count = a.accepted_share_count;
    e.accepted_difficulty_sum = a.accepted_difficulty_sum;
    e.accepted_pool_target_difficulty_sum = a.accepted_difficulty_sum;
    if (a.achieved_difficulty_sum > 0.0) e.achieved_difficulty_sum = a.achieved_difficulty_sum;
    const double energy = std::max(a.energy_kwh, 0.0);
    e.estimated_wall_energy_kwh = energy;
    if (energy > 0.0) {
        if (a.accepted_share_count != 0) {
            e.accepted_shares_per_kwh = static_cast<double>(a.accepted_share_count) / energy;
        }
        if (a.accepted_difficulty_sum > 0.0) {
            e.accepted_difficulty_per_kwh = a.accepted_difficulty_sum / energy;
            e.accepted_pool_target_difficulty_per_kwh = e.accepted_difficulty_per_kwh;
        }
        if (a.achieved_difficulty_sum > 0.0) e.achieved_difficulty_per_kwh = a.achieved_difficulty_sum / energy;
    }
    e.power_source = a.power_source;
    e.calibrated = a.calibrated;
    return e;
}

}  // namespace brovand::runtime::hardware_info
