/*
 * Counts nonces and errors per chip, cuts the counts into timed snapshots, judges those, and works
 * out the frequency limits of chips. ChipStats holds one slot per chain across several parallel
 * vectors; taking a snapshot copies a slot and starts its next window, while beginning a
 * measurement discards the counts and raises the epoch that later snapshots carry. Snapshots can
 * be merged into longer windows before the stability verdict reads them. The acceptance gate
 * decides separately whether a frequency may be raised. The limiter functions derive each chip's
 * effective frequency from its base and caps, then sum up the whole map for the tuner.
 */
#include <brovand_autotuner/chip_stats.hpp>

#include <brovand_autotuner/tuner.hpp>
#include <brovand_common/ascii_case.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>

namespace blog = brovand_common::log;

namespace brovand_autotuner::chip_stats {
namespace {

constexpr std::string_view TUNER_TARGET = "brovand_autotuner::tuner";

// Compared in whole seconds, so a reading 30.9 s old still passes.
constexpr std::int64_t MAX_BOARD_TEMP_AGE_S = 30;
// Meeting this figure exactly passes the gate, while an error rate of exactly MAX_HW_ERR_RATE
// blocks it.
constexpr double MIN_ACCEPTANCE_PCT = 99.0;
constexpr double MAX_HW_ERR_RATE = 0.02;
// A chip with data but fewer samples than this leaves a window thin.
constexpr std::uint64_t THIN_SAMPLES = 8;

using brovand_common::num::saturating_add;

// A chip past the end of the list reads as zero, so lists of different lengths can be indexed by
// the same chip number.
std::uint64_t element(const std::vector<std::uint64_t>& values, std::size_t i) noexcept {
    return i < values.size() ? values[i] : 0;
}

// An absent list reads as all zeros, which callers can't tell from a list that holds zeros; where
// that matters they test the optional itself.
std::uint64_t element(const std::optional<std::vector<std::uint64_t>>& values, std::size_t i) noexcept {
    return values ? element(*values, i) : 0;
}

bool any_nonzero(const std::vector<std::uint64_t>& values) noexcept {
    return std::any_of(values.begin(), values.end(), [](std::uint64_t v) { return v != 0; });
}

// Elapsed time since `since`, never negative.
std::chrono::nanoseconds elapsed(Instant now, Instant since) noexcept {
    const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(now - since);
    return d.count() < 0 ? std::chrono::nanoseconds{0} : d;
}

// Rounds down: 9.9 s counts as 9.
std::int64_t whole_seconds(std::chrono::nanoseconds d) noexcept {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Seconds and the remaining nanoseconds are converted apart, so a long span does not cost the
// fraction its precision: 2500000000 ns becomes 2 + 0.5.
double seconds_f64(std::chrono::nanoseconds d) noexcept {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    const auto nanos = d - secs;
    return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
}

}  // namespace

// ---- snapshots -------------------------------------------------------------------

void add_counts(std::vector<std::uint64_t>& target, std::span<const std::uint64_t> source) {
    // The target grows to fit but never shrinks, and sums stop at the maximum instead of wrapping.
    // Adding {3, 4, 5} to {1, 2} gives {4, 6, 5}.
    if (target.size() < source.size()) target.resize(source.size(), 0);
    for (std::size_t i = 0; i < source.size(); ++i) target[i] = saturating_add(target[i], source[i]);
}

// Counts and window lengths add up, while readings such as temperature, difficulty and power take
// the later value where there is one. The argument must be the newer window, since taken_at is
// copied from it without a check. chain_id and measurement_epoch keep this window's values, so
// merge windows of one chain and one measurement.
void ChipStatsSnapshot::merge(const ChipStatsSnapshot& later) {
    add_counts(nonces, later.nonces);
    add_counts(errors, later.errors);
    if (later.stability_errors) {
        // The list is created only when the later window brings one, because window_error_count
        // treats a list that is present, even with zeros, differently from an absent one.
        if (!stability_errors) stability_errors.emplace(later.stability_errors->size(), 0);
        add_counts(*stability_errors, *later.stability_errors);
    }
    if (later.duplicate_nonces) {
        if (!duplicate_nonces) duplicate_nonces.emplace(later.duplicate_nonces->size(), 0);
        add_counts(*duplicate_nonces, *later.duplicate_nonces);
    }
    window_s += later.window_s;
    taken_at = later.taken_at;
    if (later.board_temp_c) board_temp_c = later.board_temp_c;
    if (later.chip_temp_c) chip_temp_c = later.chip_temp_c;
    // Zero means no difficulty is known and must not replace a real one.
    if (later.difficulty != 0) difficulty = later.difficulty;
    if (later.measured_power_w) measured_power_w = later.measured_power_w;
}

// Once either detailed list is present, the plain error count is set aside. A chip with 5 errors
// in a window that carries only duplicates returns 0 here; its duplicates are reported by
// communication_issues.
std::uint64_t window_error_count(const ChipStatsSnapshot& window, std::size_t chip) noexcept {
    if (!window.stability_errors && !window.duplicate_nonces) return element(window.errors, chip);
    return element(window.stability_errors, chip);
}

std::uint64_t communication_issues(const ChipStatsSnapshot& window, std::size_t chip) noexcept {
    return element(window.duplicate_nonces, chip);
}

// ---- counters --------------------------------------------------------------------

ChipStats::ChipStats(const brovand_common::clock::Clock& clock,
                     std::span<const std::pair<std::uint8_t, std::uint8_t>> chains)
    : m_clock(&clock) {
    // The clock is held by pointer and must outlive this object. It is read once, so the windows
    // of all chains start at the same instant.
    const Instant now = clock.now();
    const std::size_t n = chains.size();
    m_nonces.reserve(n);
    m_errors.reserve(n);
    m_stability_errors.reserve(n);
    m_duplicate_nonces.reserve(n);
    m_chain_ids.reserve(n);
    // The position of a chain in the argument becomes its slot in every vector, so the vectors
    // must keep the same length and order.
    for (const auto& [chain_id, chip_count] : chains) {
        m_nonces.emplace_back(chip_count, 0);
        m_errors.emplace_back(chip_count, 0);
        m_stability_errors.emplace_back(chip_count, 0);
        m_duplicate_nonces.emplace_back(chip_count, 0);
        m_chain_ids.push_back(chain_id);
    }
    m_window_start.assign(n, now);
    m_measurement_epoch.assign(n, 0);
    m_board_temp_c.assign(n, std::nullopt);
    m_board_temp_at.assign(n, std::nullopt);
}

// Starts a new measurement on one chain and returns its number, or nothing for an unknown chain.
// Epochs start at 0, so the first call returns 1. Counts gathered so far are dropped, not handed
// out; a caller who wants them must take a snapshot first. The board temperature stays.
std::optional<std::uint64_t> ChipStats::begin_measurement(std::uint8_t chain_id) {
    const auto it = std::find(m_chain_ids.begin(), m_chain_ids.end(), chain_id);
    if (it == m_chain_ids.end()) return std::nullopt;
    const auto slot = static_cast<std::size_t>(it - m_chain_ids.begin());
    std::uint64_t& epoch = m_measurement_epoch[slot];
    epoch = saturating_add(epoch, 1);
    reset_chain(slot);
    // Moves together with the reset: cleared counts with an old start time would make the chain
    // look slower than it is.
    m_window_start[slot] = m_clock->now();
    return epoch;
}

// Zeroes the counts in place and keeps the list sizes. The window start is left to the caller, and
// both callers here set it right after.
void ChipStats::reset_chain(std::size_t slot) noexcept {
    if (slot >= m_chain_ids.size()) return;
    std::fill(m_nonces[slot].begin(), m_nonces[slot].end(), 0);
    std::fill(m_errors[slot].begin(), m_errors[slot].end(), 0);
    std::fill(m_stability_errors[slot].begin(), m_stability_errors[slot].end(), 0);
    std::fill(m_duplicate_nonces[slot].begin(), m_duplicate_nonces[slot].end(), 0);
}

// The time is stored with the reading so that take_snapshots can leave out one that has grown old.
void ChipStats::set_board_temp(std::size_t slot, float temp_c) noexcept {
    if (slot >= m_chain_ids.size()) return;
    m_board_temp_c[slot] = temp_c;
    m_board_temp_at[slot] = m_clock->now();
}

// Chains are judged one by one. A window that is still too short goes on gathering, so the result
// may hold fewer snapshots than there are chains, or none; match them by chain_id, not by
// position.
std::vector<ChipStatsSnapshot> ChipStats::take_snapshots(std::uint64_t min_window_s) {
    std::vector<ChipStatsSnapshot> snapshots;
    for (std::size_t slot = 0; slot < m_chain_ids.size(); ++slot) {
        const auto open_for = elapsed(m_clock->now(), m_window_start[slot]);
        // The cast to unsigned can't wrap, because elapsed() never returns a negative span. With a
        // minimum of 10, a window open for 9.9 s is left running.
        if (static_cast<std::uint64_t>(whole_seconds(open_for)) < min_window_s) continue;

        // One allocation for the result: room for this and every later slot.
        if (snapshots.empty()) snapshots.reserve(m_chain_ids.size() - slot);
        // The same instant closes this window and opens the next one below, so no time is lost or
        // counted twice between them.
        const Instant now = m_clock->now();
        const auto window = elapsed(now, m_window_start[slot]);
        ChipStatsSnapshot snap;
        snap.taken_at = now;
        snap.measurement_epoch = m_measurement_epoch[slot];
        snap.window_s = seconds_f64(window);
        snap.nonces = m_nonces[slot];
        snap.errors = m_errors[slot];
        // All-zero lists stay absent. With both absent, window_error_count falls back to the plain
        // error counts.
        if (any_nonzero(m_stability_errors[slot])) snap.stability_errors = m_stability_errors[slot];
        if (any_nonzero(m_duplicate_nonces[slot])) snap.duplicate_nonces = m_duplicate_nonces[slot];
        if (m_board_temp_c[slot] && m_board_temp_at[slot] &&
            whole_seconds(elapsed(now, *m_board_temp_at[slot])) <= MAX_BOARD_TEMP_AGE_S) {
            snap.board_temp_c = m_board_temp_c[slot];
            // The one board reading is given to each chip of the chain, so these values show no
            // difference between chips.
            snap.chip_temp_c.emplace(m_nonces[slot].size(), *m_board_temp_c[slot]);
        }
        snap.difficulty = difficulty;
        snap.chain_id = m_chain_ids[slot];
        snapshots.push_back(std::move(snap));

        // Must follow the copies above, or the snapshot would hold zeros.
        reset_chain(slot);
        m_window_start[slot] = now;
    }
    return snapshots;
}

// ---- verdicts --------------------------------------------------------------------

WindowVerdict stability_verdict(const ChipStatsSnapshot& window, std::uint8_t chip_count, double max_error_pct,
                                double expected_window_s) noexcept {
    // Under half the expected length nothing else is looked at, not even errors: with 60 s
    // expected, a 29 s window is LowConfidence.
    if (window.window_s < 0.5 * expected_window_s) return WindowVerdict::LowConfidence;
    // Three quarters of the chips, rounded up, must have returned something: 8 of 10. The floor of
    // 1 keeps a chain of 0 chips from passing as stable.
    const auto min_active =
        std::max<std::uint64_t>(static_cast<std::uint64_t>(std::ceil(0.75 * static_cast<double>(chip_count))), 1);
    const bool carries_lists = window.stability_errors || window.duplicate_nonces;
    std::uint64_t active = 0;
    std::uint64_t low = 0;
    std::uint64_t silent = 0;
    std::uint64_t faulted = 0;
    for (std::size_t i = 0; i < chip_count; ++i) {
        if (i >= window.nonces.size()) {
            ++silent;
            continue;
        }
        const std::uint64_t e = window_error_count(window, i);
        const std::uint64_t total = saturating_add(window.nonces[i], e);
        if (total == 0) {
            // A chip with no nonces and no counted errors but with duplicates is still answering,
            // so it is kept apart from the silent ones and can explain a shortage of active chips.
            if (!carries_lists || communication_issues(window, i) == 0) {
                ++silent;
            } else {
                ++faulted;
            }
            continue;
        }
        ++active;
        // A thin chip still counts as active and its error rate is still tested, so 1 error in 2
        // results reads as 50%.
        if (total < THIN_SAMPLES) ++low;
        const double pct = static_cast<double>(e) / static_cast<double>(total) * 100.0;
        // One chip at or over the limit settles the verdict for the chain, ahead of thin, silent
        // or missing chips.
        if (pct >= max_error_pct) return WindowVerdict::Unstable;
    }
    if (active < min_active) return faulted > 0 ? WindowVerdict::CommunicationFaults : WindowVerdict::LowConfidence;
    // A single thin or silent chip is enough to withhold Stable, even when the active count was
    // met.
    return (low > 0 || silent > 0) ? WindowVerdict::LowConfidence : WindowVerdict::Stable;
}

bool check_acceptance_gate(const SharedRollingAcceptance* acceptance, std::uint8_t chain_id, std::uint8_t chip,
                           std::uint16_t target_freq_mhz) {
    // Without an acceptance source the gate stands open.
    if (acceptance == nullptr) return true;
    RollingAcceptance value;
    {
        // Both figures are copied under one shared lock, so they belong together, and the lock is
        // released before the comparison and the logging.
        std::shared_lock lock(acceptance->lock);
        value = acceptance->value;
    }
    const bool acceptance_ok = value.rolling_acceptance_pct >= MIN_ACCEPTANCE_PCT;
    // An absent error rate does not block; the acceptance figure then decides alone.
    const bool rate_ok = !value.worst_chip_hw_err_rate || *value.worst_chip_hw_err_rate < MAX_HW_ERR_RATE;
    if (acceptance_ok && rate_ok) return true;
    BROVAND_WARN(TUNER_TARGET,
                 "Autotuner step-up gate BLOCKED: refusing to raise chip frequency while pool acceptance < 99% or "
                 "per-chip HW err >= 2%. Staying at current freq until rolling window clears.",
                 blog::field("chain_id", chain_id), blog::field("chip", chip),
                 blog::field("target_freq_mhz", target_freq_mhz),
                 blog::field("rolling_acceptance_pct", value.rolling_acceptance_pct),
                 blog::display("worst_chip_hw_err_rate",
                               value.worst_chip_hw_err_rate
                                   ? brovand_common::text::fixed_f64(*value.worst_chip_hw_err_rate, 4)
                                   : std::string("none")),
                 blog::field("acceptance_threshold", MIN_ACCEPTANCE_PCT),
                 blog::field("hw_err_threshold", MAX_HW_ERR_RATE));
    return false;
}

// ---- limiters --------------------------------------------------------------------

void recompute_limits(ChipRuntimeLimits& entry) noexcept {
    // The lowest of the base and the caps that are set wins. A base of 600 with a thermal cap of
    // 550 and a fan clamp of 575 gives 550; a cap above the base changes nothing. Must be called
    // again after the base or a cap changes.
    std::uint16_t effective = entry.base_mhz;
    for (const auto& cap : {entry.fan_clamp_mhz, entry.thermal_cap_mhz, entry.sensor_safety_cap_mhz}) {
        if (cap && *cap < effective) effective = *cap;
    }
    entry.effective_mhz = effective;
    // Compares the thermal cap with the base, not with the result, so it stays true when another
    // cap is lower still.
    entry.thermally_derated = entry.thermal_cap_mhz && *entry.thermal_cap_mhz < entry.base_mhz;
}

// Takes the base frequency afresh from the profiles and keeps the caps already in the map. Profile
// chips without an entry are skipped, and no entries are added.
void evaluate_limiters(tuner::AutoTuner& tuner, ChipLimitsMap& limits) {
    for (const auto& [chain_id, profile] : tuner.profiles) {
        for (const auto& chip : profile.chips) {
            const auto it = limits.find({chain_id, chip.chip_index});
            if (it == limits.end()) continue;
            ChipRuntimeLimits& entry = it->second;
            entry.profile_mhz = chip.operating_mhz;
            entry.base_mhz = chip.operating_mhz;
            // Needs the new base_mhz, so it comes after the assignment. The progress counters
            // cleared next described the chip before this restart.
            recompute_limits(entry);
            entry.clear_deficit();
            entry.clean_windows = 0;
            entry.boost_attempts = 0;
        }
    }
    // Both summaries come after the loop because they read the values it recomputes. They cover
    // the whole map, including entries that no profile mentions.
    tuner.active_limiting_factor = limiter_reason(limits);
    tuner.avg_frequency_mhz = average_effective_mhz(limits);
}

std::optional<double> average_effective_mhz(const ChipLimitsMap& limits) {
    double sum = 0.0;
    std::size_t count = 0;
    for (const auto& [key, entry] : limits) {
        // Excluded and stopped chips are left out of the sum and the count alike: 600, 500 and 0
        // average to 550. If none is left the result is empty, which avoids dividing by zero.
        if (entry.excluded || entry.effective_mhz == 0) continue;
        sum += entry.effective_mhz;
        ++count;
    }
    if (count == 0) return std::nullopt;
    return sum / static_cast<double>(count);
}

std::optional<std::string> limiter_reason(const ChipLimitsMap& limits) {
    // One pass for all three kinds; a sensor-safety cap outranks the rest.
    bool thermal = false;
    bool fan_clamp = false;
    for (const auto& [key, l] : limits) {
        // What counts is that a cap is set, not that it lowers the frequency. This one returns at
        // once; the other two must wait until the whole map has been read.
        if (l.sensor_safety_cap_mhz) return "sensor_safety";
        thermal = thermal || l.thermal_cap_mhz;
        fan_clamp = fan_clamp || l.fan_clamp_mhz;
    }
    if (thermal) return "thermal";
    if (fan_clamp) return "fan_clamp";
    return std::nullopt;
}

bool is_transient_fault_text(std::string_view text) noexcept {
    // Fragments must be lower case, because only the searched text is lowered. They match
    // anywhere, also inside a word, which is how "temporar" covers both "temporary" and
    // "temporarily".
    static constexpr std::array<std::string_view, 11> FRAGMENTS = {
        "timed out", "timeout", "reply channel dropped", "runtime voltage reply channel dropped",
        "runtime voltage verification reply channel dropped", "i/o", "input/output", "nack", "bus", "temporar",
        "resource busy",
    };
    for (const std::string_view fragment : FRAGMENTS) {
        const auto it = std::search(text.begin(), text.end(), fragment.begin(), fragment.end(),
                                    [](char a, char b) { return brovand_common::ascii_case::lower(a) == b; });
        if (it != text.end()) return true;
    }
    return false;
}

}  // namespace brovand_autotuner::chip_stats
