/*
 * Smooths each chip's share of errors into a moving average and reports a chip once that average
 * has stayed above a threshold for enough counted windows. update takes one chain's snapshot,
 * carries averages and streaks over between calls, and returns just the keys it has newly flagged.
 * A flagged key is not reported again until unflag removes it.
 */
#include <brovand_autotuner/aging_tracker.hpp>

#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

#include <algorithm>

namespace blog = brovand_common::log;

namespace brovand_autotuner::aging_tracker {
namespace {
constexpr std::string_view TARGET = "brovand_autotuner::tuner";

// The entry of `key`, made with `value` when missing, searched from `at`
// onwards: keys asked in ascending order cost one walk over the map rather
// than a tree search each. `at` is left on the entry.
template <class Map>
std::pair<typename Map::iterator, bool> entry_from(Map& map, typename Map::iterator& at, const ChipKey& key,
                                                   typename Map::mapped_type value) {
    while (at != map.end() && at->first < key) ++at;
    if (at != map.end() && at->first == key) return {at, false};
    // `at` already points to the first greater key or the end, which is the ideal hint for the
    // insert.
    at = map.emplace_hint(at, key, value);
    return {at, true};
}

}  // namespace

std::vector<ChipKey> AgingTracker::update(const chip_stats::ChipStatsSnapshot& snapshot) {
    std::vector<ChipKey> newly;
    // The cap of 256 keeps the index within the 8-bit chip half of the key.
    const std::size_t n = std::min({snapshot.nonces.size(), snapshot.errors.size(), std::size_t{256}});
    const ChipKey first{snapshot.chain_id, 0};
    auto ema_at = m_ema.lower_bound(first);
    auto count_at = m_consecutive_high.lower_bound(first);
    for (std::size_t i = 0; i < n; ++i) {
        const double total = static_cast<double>(snapshot.nonces[i]) + static_cast<double>(snapshot.errors[i]);
        // Without nonces or errors there is no ratio, so both the average and the streak stay as
        // they were.
        if (total == 0.0) continue;
        const double fraction = static_cast<double>(snapshot.errors[i]) / total;
        const ChipKey key{snapshot.chain_id, static_cast<std::uint8_t>(i)};
        auto [it, fresh] = entry_from(m_ema, ema_at, key, fraction);
        // With an alpha of 0.2, a window with 0.20 errors moves an average of 0.10 to 0.12; a
        // chip's first window sets the average outright.
        if (!fresh) it->second = alpha * fraction + (1.0 - alpha) * it->second;
        auto& count = entry_from(m_consecutive_high, count_at, key, 0U).first->second;
        if (it->second <= threshold) {
            count = 0;
            continue;
        }
        ++count;
        if (count >= required_consecutive && std::find(m_flagged.begin(), m_flagged.end(), key) == m_flagged.end()) {
            m_flagged.push_back(key);
            newly.push_back(key);
        }
    }
    for (const auto& key : newly) {
        const double pct = m_ema[key] * 100.0;
        BROVAND_WARN(TARGET,
                     "Aging detected: chip {} on chain {} shows sustained elevated error rate (EMA {}%) — triggering "
                     "re-characterization",
                     key.second, key.first, brovand_common::text::fixed_f64(pct, 3), blog::field("chain_id", key.first),
                     blog::field("chip", key.second), blog::field("ema_error_pct", pct),
                     blog::field("flagged_total", m_flagged.size()));
    }
    return newly;
}

void AgingTracker::unflag(std::span<const ChipKey> chips) {
    for (const auto& key : chips) {
        std::erase(m_flagged, key);
        // The average is kept, so a chip whose errors persist is flagged again after
        // required_consecutive further windows above the threshold.
        m_consecutive_high[key] = 0;
    }
}

}  // namespace brovand_autotuner::aging_tracker
