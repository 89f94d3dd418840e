/*
 * Keeps a running record per chip of error rate, nonce yield, frequency and back-offs, and turns
 * it into a score, a trend and a status. The set of chips is fixed when the tracker is built from
 * the tuning profiles; the later calls skip a chip that has no entry. Each statistics window is
 * folded into smoothed figures, and the expected yield uses the chip's current frequency, so
 * frequency changes should be reported before the window they apply to. A snapshot then hands each
 * stored entry to a free function that computes the verdict from its arguments and changes
 * nothing.
 */
#include <brovand_autotuner/chip_health.hpp>

#include <algorithm>
#include <cmath>

#include <brovand_autotuner/binary_search.hpp>
#include <brovand_common/log.hpp>

namespace brovand_autotuner::chip_health {
namespace {

namespace blog = brovand_common::log;

constexpr std::string_view TARGET = "brovand_autotuner::chip_health";
// Stands in when a profile's chip type does not parse or a window comes from a chain without a
// profile, so an expected nonce rate can still be asked for.
constexpr std::uint16_t FALLBACK_FAMILY = 0x1387;

// Weight of the newest window in the smoothed error rate and nonce ratio.
constexpr double ERROR_NEW_WEIGHT = 0.3;
constexpr double RATIO_NEW_WEIGHT = 0.3;
// Limits one ratio reading before it is smoothed: a reading of 5 counts as 2, so it moves a ratio
// of 1.0 no further than 0.7 * 1.0 + 0.3 * 2.0 = 1.3.
constexpr double RATIO_CAP = 2.0;
// A chain silent where it should have returned this many nonces is out, not
// unlucky: a chance of e^-20.
constexpr double OUTAGE_EVIDENCE = 20.0;

// The score the trend is projected towards. The status is chosen from its own limits and does not
// use it.
constexpr double WARNING_SCORE = 0.5;
constexpr double SECONDS_PER_DAY = 86400.0;
constexpr double ESTIMATE_HORIZON_DAYS = 365.0;

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// error_rate is a fraction, so errors alone cost at most 0.5, while each back-off costs 0.1. With
// a rate of 0.02, one back-off and a penalty of 0.03 the score is 1 - 0.01 - 0.1 - 0.03 = 0.86.
double score_for(double error_rate, std::uint32_t backoffs, double penalty) {
    return clamp01(1.0 - 0.5 * error_rate - 0.1 * static_cast<double>(backoffs) - penalty);
}

}  // namespace

std::string_view status_text(ChipHealthStatus status) noexcept {
    switch (status) {
        case ChipHealthStatus::Healthy: return "Healthy";
        case ChipHealthStatus::Watch: return "Watch";
        case ChipHealthStatus::Warning: return "Warning";
        case ChipHealthStatus::Critical: return "Critical";
        case ChipHealthStatus::Dead: return "Dead";
    }
    // Reached when the value matches no enumerator; the function must still return some text.
    return "Healthy";
}

ChipHealthTracker ChipHealthTracker::from_profiles(const std::map<std::uint8_t, profile::TuningProfile>& profiles) {
    ChipHealthTracker tracker;
    for (const auto& [chain_id, p] : profiles) {
        tracker.m_chain_families[chain_id] = profile::parse_chip_type_id(p.chip_type).value_or(FALLBACK_FAMILY);
        for (const profile::ChipProfile& chip : p.chips) {
            ChipHealthEntry entry;
            // Both frequencies start equal, so the frequency penalty is zero until a lower one is
            // reported.
            entry.freq_mhz = chip.operating_mhz;
            entry.profile_mhz = chip.operating_mhz;
            tracker.m_entries.insert_or_assign(std::pair{chain_id, chip.chip_index}, entry);
        }
    }
    return tracker;
}

void ChipHealthTracker::observe_window(const chip_stats::ChipStatsSnapshot& window) {
    // Stored ahead of the early return, so even an empty window sets it. There is one value for
    // the tracker, not one per chain, and snapshot() uses it for the estimates of all chips.
    m_last_window_s = window.window_s;
    const std::size_t n_chips = std::min(window.nonces.size(), window.errors.size());
    if (n_chips == 0 || m_entries.empty()) return;

    const auto family_it = m_chain_families.find(window.chain_id);
    const std::uint16_t family = family_it != m_chain_families.end() ? family_it->second : FALLBACK_FAMILY;

    // Chip indices are u8; a longer window has no entries past 255.
    const std::size_t last = std::min<std::size_t>(n_chips, 256);
    // The negated test also catches a window length that is NaN. A result of 0 keeps the chip out
    // of the ratio sums below.
    const auto expected_in_window = [&](const ChipHealthEntry& entry) {
        if (!(window.window_s > 0.0) || entry.freq_mhz == 0) return 0.0;
        return window.window_s *
               binary_search::expected_nonce_rate(static_cast<double>(entry.freq_mhz), family, window.difficulty);
    };
    // A chain that returned nothing in a window worth OUTAGE_EVIDENCE nonces
    // had an outage (the board, the work), not slow chips: that window does
    // not count toward the ratios. A thinner silent window is chance and
    // counts, or a small chain's ratios would read high.
    bool outage = false;
    {
        // The whole chain is summed first, because the outage verdict must be known before any
        // chip's ratio is touched.
        chip_stats::ChainCursor chain(m_entries, window.chain_id);
        std::uint64_t returned = 0;
        double expected = 0.0;
        for (std::size_t i = 0; i < last; ++i) {
            // Nonces count even from chips without an entry, so a single one rules out an outage.
            // If 100 chips expect 0.15 nonces each, the chain expects 15, and silence there still
            // counts as chance.
            returned += window.nonces[i];
            if (const ChipHealthEntry* entry = chain.find(static_cast<std::uint8_t>(i))) {
                expected += expected_in_window(*entry);
            }
        }
        outage = returned == 0 && expected >= OUTAGE_EVIDENCE;
    }
    chip_stats::ChainCursor chain(m_entries, window.chain_id);
    for (std::size_t i = 0; i < last; ++i) {
        ChipHealthEntry* const found = chain.find(static_cast<std::uint8_t>(i));
        if (found == nullptr) continue;
        ChipHealthEntry& entry = *found;

        const std::uint64_t n = window.nonces[i];
        const std::uint64_t e = window.errors[i];
        const double s = static_cast<double>(n) + static_cast<double>(e);
        // A window with neither nonces nor errors reuses the old rate as its sample, which leaves
        // the average where it was.
        const double sample = s > 0.0 ? static_cast<double>(e) / s : entry.error_rate;
        // Must be saved before the update below; chip_health_of compares the two rates to get the
        // trend.
        entry.prev_error_rate = entry.error_rate;
        // The first window is taken whole, later ones are blended: 0.02 followed by a sample of
        // 0.05 gives 0.3 * 0.05 + 0.7 * 0.02 = 0.029.
        entry.error_rate =
            entry.samples == 0 ? sample : ERROR_NEW_WEIGHT * sample + (1.0 - ERROR_NEW_WEIGHT) * entry.error_rate;

        // Judged window by window, a ratio reads only chance on thin windows,
        // and read on the windows with a nonce alone it reads high (a chip
        // expected to return 0.5 reads 2 whenever it returns one).
        if (const double expected = expected_in_window(entry); !outage && expected > 0.0) {
            entry.ratio_nonces += n;
            entry.ratio_expected += expected;
            // Sums carry over from window to window until enough nonces were expected, so a slow
            // chip may need several windows for one reading.
            if (entry.ratio_expected >= binary_search::RATIO_EVIDENCE_NONCES) {
                const double ratio =
                    std::min(static_cast<double>(entry.ratio_nonces) / entry.ratio_expected, RATIO_CAP);
                // The first reading replaces the initial ratio outright. After that a reading of
                // 0.5 on a ratio of 1.0 gives 0.7 + 0.15 = 0.85.
                entry.hashrate_ratio = !entry.ratio_sampled ? ratio
                                                            : (1.0 - RATIO_NEW_WEIGHT) * entry.hashrate_ratio +
                                                                  RATIO_NEW_WEIGHT * ratio;
                entry.ratio_sampled = true;
                entry.ratio_nonces = 0;
                entry.ratio_expected = 0.0;
            }
        }
        entry.samples += 1;
    }
}

void ChipHealthTracker::set_current_freq(std::uint8_t chain_id, std::uint8_t chip_index, std::uint16_t freq_mhz) {
    const auto it = m_entries.find(std::pair{chain_id, chip_index});
    if (it != m_entries.end()) it->second.freq_mhz = freq_mhz;
}

// The frequency change and the count go together: the score loses 0.1 for the count and, below the
// profile frequency, a penalty as well. Plain changes belong in set_current_freq, which leaves the
// count alone.
void ChipHealthTracker::record_backoff(std::uint8_t chain_id, std::uint8_t chip_index, std::uint16_t new_freq_mhz) {
    const auto it = m_entries.find(std::pair{chain_id, chip_index});
    if (it == m_entries.end()) return;
    it->second.freq_mhz = new_freq_mhz;
    it->second.backoff_count += 1;
    BROVAND_DEBUG(TARGET, "Chip back-off recorded", blog::field("chain_id", chain_id),
                  blog::field("chip_index", chip_index), blog::field("new_freq_mhz", new_freq_mhz),
                  blog::field("backoff_count", it->second.backoff_count));
}

std::vector<ChipHealth> ChipHealthTracker::snapshot() const {
    std::vector<ChipHealth> out;
    out.reserve(m_entries.size());
    // The map already iterates by (chain, chip) ascending.
    for (const auto& [key, entry] : m_entries) {
        out.push_back(chip_health_of(entry, key.first, key.second, m_last_window_s));
    }
    return out;
}

ChipHealth chip_health_of(const ChipHealthEntry& entry, std::uint8_t chain_id, std::uint8_t chip_index,
                          double last_window_s) {
    const double p = static_cast<double>(entry.profile_mhz);
    const double f = static_cast<double>(entry.freq_mhz);
    // Costs 0.3 times the share of frequency lost: 400 MHz on a 500 MHz profile gives 0.3 * 100 /
    // 500 = 0.06. The zero check guards the division, and running above the profile earns nothing.
    const double penalty = entry.profile_mhz != 0 && entry.freq_mhz < entry.profile_mhz ? 0.3 * (p - f) / p : 0.0;

    ChipHealth h;
    h.chain_id = chain_id;
    h.chip_index = chip_index;
    h.health_score = score_for(entry.error_rate, entry.backoff_count, penalty);
    // After a single window the previous rate is still the entry's initial value, not a
    // measurement, so there is no trend to report.
    if (entry.samples >= 2) {
        // Both scores use today's back-offs and penalty, so the trend shows the change in error
        // rate alone, per window.
        h.trend = h.health_score - score_for(entry.prev_error_rate, entry.backoff_count, penalty);
    }
    if (entry.samples >= 2 && h.health_score > WARNING_SCORE && h.trend < 0.0) {
        // Windows left to reach the warning score, times their length. A score of 0.8 falling
        // 0.001 per window needs 300 windows; at 600 s each that is 180000 s, about 2.1 days.
        const double days = last_window_s * ((WARNING_SCORE - h.health_score) / h.trend) / SECONDS_PER_DAY;
        if (days > 0.0 && days < ESTIMATE_HORIZON_DAYS) h.estimated_days_to_warning = days;
    }
    h.error_rate_pct = entry.error_rate * 100.0;
    h.hashrate_ratio = entry.hashrate_ratio;
    h.backoff_count = entry.backoff_count;
    h.freq_mhz = entry.freq_mhz;

    const std::uint32_t b = entry.backoff_count;
    const double pct = h.error_rate_pct;
    const double ratio = entry.hashrate_ratio;
    // Tested from worst to best and the first match wins, so the order matters. An error rate of
    // 0.5% with no back-offs and a ratio of 0.6 passes the Critical and Warning limits and ends as
    // Watch.
    if (entry.freq_mhz == 0) {
        h.status = ChipHealthStatus::Dead;
    } else if (pct > 5.0 || b > 2 || ratio < 0.25) {
        h.status = ChipHealthStatus::Critical;
    } else if (pct > 1.0 || b > 1 || ratio < 0.5) {
        h.status = ChipHealthStatus::Warning;
    } else if (b >= 1 || pct > 0.1 || ratio < 0.75) {
        h.status = ChipHealthStatus::Watch;
    } else {
        h.status = ChipHealthStatus::Healthy;
    }
    return h;
}

}  // namespace brovand_autotuner::chip_health
