/*
 * Judges the chips of one chain by comparing the nonces they return with the number their hash
 * rate should give, and turns lasting changes into actions. observe adds the window to each chip's
 * record, derives a verdict from the kept windows, and lets runs of verdicts move the chip between
 * classes. The healthy count then decides whether to halt or to act on the whole board before
 * per-chip actions are added. Records, classes and reset attempts persist between calls, so each
 * window must be passed once and in time order.
 */
#include <brovand_autotuner/bad_chip.hpp>

#include <brovand_asic/drivers/chip_spec.hpp>
#include <brovand_common/text.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace brovand_autotuner::bad_chip {

namespace {

using config::BadChipAction;
using config::BlacklistReason;
using config::HaltReason;

// Divisor of the expected-nonce formula: 4.294e9, not 2^32.
constexpr double NONCE_SPACE = 4'294'000'000.0;
// Compared with `>`, so a degraded chip recovers on its 8th good verdict in a row and a bad one
// steps up on its 24th.
constexpr std::uint32_t DEGRADED_RECOVERY_GOOD = 7;
constexpr std::uint32_t BAD_RECOVERY_GOOD = 23;
constexpr std::uint64_t HW_BAD_MIN_ERRORS = 16;
constexpr double DEGRADED_SIGMA = -2.0;

// The hashes per clock behind a chip's nonce rate (its hash rate's, not its
// core count: a BM1362 reports 4 small cores and has 894 that make 550
// hashes a clock).
double cores_of(std::uint16_t chip_id) {
    switch (chip_id) {
        case 0x1362:
        case 0x1366:
        case 0x1368:
        case 0x1370:
        case 0x1372:
        case 0x1373:
        case 0x1387:
        case 0x1397:
        case 0x1398:
        case 0x1489:
            if (const auto* spec = brovand_asic::drivers::chip_spec_for(chip_id)) {
                return brovand_asic::drivers::hashes_per_clock(*spec);
            }
            return FALLBACK_CORES;
        default:
            return FALLBACK_CORES;
    }
}

// Sticks at the maximum, since a wrap to 0 would restart a streak that has long passed its limit.
std::uint32_t saturating_inc(std::uint32_t v) { return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1; }

using brovand_common::num::saturating_add;

// The judgement of one pass over the kept windows; ChipClass is the lasting state that repeated
// verdicts change.
enum class Verdict : std::uint8_t { None, HardwareBad, RateBad, Degraded, Good };

}  // namespace

BadChipSupervisor::BadChipSupervisor(BadChipSettings settings, std::map<std::uint8_t, std::uint16_t> chain_chip_ids,
                                     std::uint16_t nominal_mhz)
    : m_settings(settings), m_chain_chip_ids(std::move(chain_chip_ids)), m_nominal_mhz(nominal_mhz) {}

ChipVerdictState BadChipSupervisor::chip_state(std::uint8_t chain_id, std::uint16_t chip_index) const {
    auto it = m_classes.find({chain_id, chip_index});
    // The lookup does not insert: a chip without an entry reads as a default-constructed state.
    return it == m_classes.end() ? ChipVerdictState{} : it->second;
}

// Hashes made in the window divided by the hashes one nonce stands for: 10 s at 500 MHz with 550
// hashes a clock and difficulty 256 give 2.75e12 / 1.099e12, about 2.5 nonces. The nominal
// frequency stands for every chip, whatever it actually runs at.
double BadChipSupervisor::expected_per_window(const chip_stats::ChipStatsSnapshot& window) const {
    auto family = m_chain_chip_ids.find(window.chain_id);
    const double cores = family == m_chain_chip_ids.end() ? FALLBACK_CORES : cores_of(family->second);
    const double length = std::max(window.window_s, 1.0);
    const double difficulty = window.difficulty == 0 ? 256.0 : static_cast<double>(window.difficulty);
    return length * cores * static_cast<double>(m_nominal_mhz) * 1'000'000.0 /
           (difficulty * NONCE_SPACE);
}

std::vector<BadChipAction> BadChipSupervisor::observe(const chip_stats::ChipStatsSnapshot& window) {
    if (!m_settings.enabled) return {BadChipAction::NoOp{}};
    const double e1 = expected_per_window(window);
    const std::uint8_t chain = window.chain_id;
    const std::size_t n = window.nonces.size();

    std::vector<std::uint16_t> newly_missing;
    std::vector<std::uint16_t> newly_degraded;
    std::vector<std::pair<std::uint16_t, BlacklistReason>> newly_bad;
    std::vector<std::uint16_t> healthy_again;

    for (std::size_t i = 0; i < n; ++i) {
        const auto index = static_cast<std::uint16_t>(i);
        const ChipKey key{chain, index};
        const std::uint64_t nonces = window.nonces[i];
        const std::uint64_t hw = i < window.errors.size() ? window.errors[i] : 0;
        ChipRecord& record = m_records[key];
        const ChipClass current = chip_state(chain, index).chip_class;

        // Silent windows are counted apart and not kept, so they neither dilute the rate nor touch
        // the verdict streaks. A single nonce or hardware error ends the silence.
        if (nonces == 0 && hw == 0 && e1 > 0.0) {
            record.silent_windows = saturating_inc(record.silent_windows);
            if (current != ChipClass::Missing && record.silent_windows >= m_settings.missing_grace_windows) {
                newly_missing.push_back(index);
            }
            continue;
        }

        if (record.windows.size() == KEPT_WINDOWS) record.windows.pop_front();
        record.windows.push_back({nonces, e1, hw});
        record.silent_windows = 0;
        std::uint64_t total_n = 0;
        double total_e = 0.0;
        std::uint64_t total_h = 0;
        for (const KeptWindow& w : record.windows) {
            total_n = saturating_add(total_n, w.nonces);
            total_e += w.expected;
            total_h = saturating_add(total_h, w.hw_errors);
        }
        // With too few expected nonces the ratio is mostly noise. The windows keep adding up and
        // the verdict streaks stand still until there are enough.
        if (total_e < static_cast<double>(m_settings.min_samples)) continue;

        // These defaults mean "exactly as expected" and stand while less than one nonce is due, so
        // the division below never sees a total near zero.
        double pct = 100.0;
        double z = 0.0;
        if (total_e >= 1.0) {
            const double observed = static_cast<double>(total_n);
            pct = observed / total_e * 100.0;
            // Treats the count as Poisson, whose standard deviation is the root of its mean: 70
            // nonces where 100 are expected give 70% and z = -3.
            z = (observed - total_e) / std::sqrt(total_e);
        }
        Verdict verdict = Verdict::Good;
        // Hardware errors are tested before the rate, so a chip with 20 errors and 12 nonces over
        // the kept windows gets this verdict and its own blacklist reason even if its rate is low
        // too.
        if (total_h >= HW_BAD_MIN_ERRORS && total_h > total_n) {
            verdict = Verdict::HardwareBad;
        } else if (pct < static_cast<double>(m_settings.bad_threshold_pct) &&
                   z < -static_cast<double>(m_settings.bad_sigma_threshold)) {
            // Both the percentage and the sigma must fail: the sigma keeps noise in a small sample
            // from condemning a chip, the percentage a slight but certain shortfall in a large
            // one.
            verdict = Verdict::RateBad;
        } else if (z < DEGRADED_SIGMA && pct < static_cast<double>(m_settings.degraded_threshold_pct)) {
            verdict = Verdict::Degraded;
        }

        switch (verdict) {
            case Verdict::HardwareBad:
            case Verdict::RateBad:
                record.bad_verdicts = saturating_inc(record.bad_verdicts);
                record.good_verdicts = 0;
                if (current != ChipClass::Bad && record.bad_verdicts >= m_settings.repeated_bad_windows) {
                    newly_bad.emplace_back(index, verdict == Verdict::HardwareBad
                                                      ? BlacklistReason::HwErrorsExceedNonces
                                                      : BlacklistReason::PersistentlyLowNonceRate);
                }
                break;
            case Verdict::Degraded:
                // A bad or missing chip keeps its class here; a degraded verdict does not count as
                // an improvement.
                if (current == ChipClass::Healthy) newly_degraded.push_back(index);
                record.bad_verdicts = 0;
                record.good_verdicts = 0;
                break;
            case Verdict::Good:
                record.bad_verdicts = 0;
                record.good_verdicts = saturating_inc(record.good_verdicts);
                if (current == ChipClass::Degraded && record.good_verdicts > DEGRADED_RECOVERY_GOOD) {
                    healthy_again.push_back(index);
                } else if (current == ChipClass::Bad && record.good_verdicts > BAD_RECOVERY_GOOD) {
                    // Applied at once and without an action. The good streak is not cleared, so
                    // the next good verdict already takes the chip from degraded to healthy.
                    m_classes[key] = ChipVerdictState{ChipClass::Degraded, std::nullopt};
                }
                break;
            case Verdict::None:
                break;
        }
    }

    // A chip enters at most one of the four lists per window, so the order of these loops does not
    // matter. They must run before the healthy count, which reads the new classes.
    for (std::uint16_t i : newly_missing) {
        m_classes[{chain, i}] = ChipVerdictState{ChipClass::Missing, BlacklistReason::PersistentlyMissing};
    }
    for (std::uint16_t i : newly_degraded) m_classes[{chain, i}] = ChipVerdictState{ChipClass::Degraded, std::nullopt};
    for (const auto& [i, cause] : newly_bad) m_classes[{chain, i}] = ChipVerdictState{ChipClass::Bad, cause};
    for (std::uint16_t i : healthy_again) m_classes[{chain, i}] = ChipVerdictState{ChipClass::Healthy, std::nullopt};

    std::size_t healthy = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (chip_state(chain, static_cast<std::uint16_t>(i)).chip_class == ChipClass::Healthy) ++healthy;
    }
    const std::size_t unhealthy = n - healthy;
    if (healthy < m_settings.min_operational_chips_per_chain) {
        return {BadChipAction::HaltMining{HaltReason::InsufficientHealthyChains}};
    }

    std::vector<BadChipAction> actions;
    const double raw = std::ceil(static_cast<double>(m_settings.board_profile_step_fraction) * static_cast<double>(n));
    // With a fraction of 0.25 and 126 chips, 31.5 rounds up to 32 unhealthy chips. The lower bound
    // of 1 keeps a fully healthy chain from meeting the threshold.
    const std::size_t threshold = static_cast<std::size_t>(std::clamp(std::isfinite(raw) ? raw : 1.0, 1.0, 65535.0));
    if (unhealthy >= threshold) {
        if (newly_missing.empty()) {
            actions.emplace_back(BadChipAction::ReduceBoardProfile{chain});
        } else {
            // Attempts add up per chain and are not lowered here: with a budget of 3 the first
            // three newly silent windows past the threshold ask for a reset and the fourth halts.
            std::uint32_t& attempts = m_reset_attempts[chain];
            attempts = saturating_inc(attempts);
            if (attempts > m_settings.board_reset_budget) {
                return {BadChipAction::HaltMining{HaltReason::BoardResetBudgetExhausted}};
            }
            actions.emplace_back(BadChipAction::BoardReset{chain, attempts});
        }
    }
    for (std::uint16_t i : newly_degraded) {
        actions.emplace_back(BadChipAction::PerChipDownclock{chain, i, m_settings.per_chip_downclock_mhz});
    }
    for (const auto& [i, cause] : newly_bad) actions.emplace_back(BadChipAction::BlacklistChip{chain, i, cause});
    if (actions.empty()) actions.emplace_back(BadChipAction::NoOp{});
    return actions;
}

}  // namespace brovand_autotuner::bad_chip
