/*
 * Finds a stable operating frequency for each chip of one chain and returns the result as a tuning
 * profile. Every search pass sets the candidate frequencies, opens a measurement window, collects
 * statistics and lets the binary search narrow each chip's range. The graded frequencies are then
 * run together for a verification window, and chips with too many errors are stepped down. The
 * order matters: frequencies are set before a window opens, and ceilings are checked before its
 * numbers are judged. Cancellation seen by the search loop, a failed command, a held chip or a
 * silent board ends the work with an error instead of a profile.
 */
#include <brovand_autotuner/tuner/characterize.hpp>

#include "run_internal.hpp"

#include <brovand_autotuner/binary_search.hpp>
#include <brovand_autotuner/telemetry.hpp>
#include <brovand_autotuner/tuner.hpp>
#include <brovand_autotuner/tuner/ladders.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace blog = brovand_common::log;

namespace brovand_autotuner::tuner {
namespace {

constexpr std::string_view TARGET = "brovand_autotuner::tuner";
// Passed to begin_measurement_window for the search passes and for the verification alike, so
// changing it affects both.
constexpr auto SETTLE = std::chrono::milliseconds(50);
// Counts passes in a row, since any pass with nonces resets the counter. The warning text spells
// out the limit as 3, so the two have to be changed together.
constexpr std::uint32_t BOARD_FAULT_PASSES = 3;
// Only decides whether a warning is logged; the profile is returned either way. The share must
// exceed it: 3 failed chips of 63 (4.8 percent) stay quiet, 4 of 63 (6.3 percent) warn.
constexpr double FAILED_SHARE_WARN_PCT = 5.0;
constexpr double EPSILON = std::numeric_limits<double>::epsilon();

using binary_search::ChipSearch;
using brovand_common::text::fixed_f64;

double seconds_since(const brovand_common::clock::Clock& clock, brovand_common::clock::Instant start) {
    return std::chrono::duration<double>(clock.now() - start).count();
}

// Text form of the wall clock in whole seconds, as the profile stores it. A clock set before 1970
// gives "0" instead of a negative number.
std::string unix_seconds(const brovand_common::clock::Clock& clock) {
    const auto since = clock.wall_now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return fmt::to_string(secs < 0 ? 0 : secs);
}

// Lowest frequency among the chip and frequency pairs: 500, 475 and 525 give 475. An empty list
// has no minimum, so the caller's fallback is returned.
std::uint16_t lowest_or(const std::vector<std::pair<std::uint8_t, std::uint16_t>>& pairs, std::uint16_t fallback) {
    if (pairs.empty()) return fallback;
    std::uint16_t low = pairs.front().second;
    for (const auto& [chip, f] : pairs) low = std::min(low, f);
    return low;
}

// Whether the chip runs below the step its search is measuring.
bool held_below_candidate(const ChipSearch& record, std::uint16_t acknowledged_mhz) {
    // A finished chip is exempt, because its window no longer decides anything and a ceiling on it
    // cannot spoil a verdict.
    return !record.done && held_below(record.ladder, record.current_freq(), acknowledged_mhz);
}

// The chips still searching, each expected at its candidate.
std::vector<FrequencyCheck> candidates(const std::vector<ChipSearch>& records,
                                       const std::vector<std::pair<std::uint8_t, std::uint16_t>>& pairs) {
    // Pairs and records are matched by position, so both must list the chips in the same order.
    // The double bound guards against lists of unequal length.
    std::vector<FrequencyCheck> out;
    for (std::size_t i = 0; i < pairs.size() && i < records.size(); ++i) {
        if (!records[i].done) out.push_back({pairs[i].first, pairs[i].second, pairs[i].second});
    }
    return out;
}

// A window measured below the frequency it tests would be judged as that
// frequency's, and a profile saved from it would later run the chip at a
// frequency nobody measured: the chain is not characterized while a ceiling
// holds it.
TunerError stopped_by_ceiling(std::uint8_t chain_id, const HeldChip& held) {
    BROVAND_WARN(TARGET,
                 "Characterization stopped: chip {} runs at {} MHz, below the {} MHz under test (a frequency ceiling "
                 "such as the wall-power cap holds it) — the chain is set back to its nominal frequency, under that "
                 "ceiling",
                 held.chip, held.runs_mhz, held.expected_mhz, blog::field("chain_id", chain_id),
                 blog::field("chip", held.chip), blog::field("applied_mhz", held.runs_mhz),
                 blog::field("candidate_mhz", held.expected_mhz));
    // The same error is returned for a silent board and for a search without a verdict. A caller
    // cannot tell these cases apart by the error; the log carries the difference.
    return TunerError::chain_unavailable(chain_id);
}

// The summary replaces the whole stats object, so the duration has to be written after it. A
// profile without chips reports a duration of 0.
void fill_stats(profile::TuningProfile& p, double duration_s) {
    p.stats = chip_summary(p.chips);
    p.stats.tuning_duration_s = p.chips.empty() ? 0.0 : duration_s;
}

}  // namespace

// Upper bound on the passes for an index range: the number of halvings that brings the span down
// to one, plus one pass to measure the last candidate. Indexes 0 to 15 span 16 steps, so bits
// reaches 4 and the result is 5; 17 steps need 6. A reversed range counts as one step and gives 1.
std::uint32_t search_max_iterations(std::uint32_t lo, std::uint32_t hi) noexcept {
    const std::uint32_t span = hi >= lo ? hi - lo + 1 : 1;
    std::uint32_t bits = 0;
    while ((std::uint64_t{1} << bits) < span) ++bits;
    return bits + 1;
}

// Runs as a coroutine that holds references to the tuner and the stats receiver, so both must
// outlive it. The tuner's clock is dereferenced at once and must be set. The tuner's phase is
// changed along the way and is not restored here, neither on success nor on error.
VerbResult<profile::TuningProfile> characterize_chain(AutoTuner& tuner, CommandSender commands,
                                                      StatsReceiver& stats_rx,
                                                      brovand_common::sync::CancellationToken cancel,
                                                      std::uint16_t voltage_mv, std::uint8_t chain_id,
                                                      std::uint8_t chip_count) {
    brovand_common::clock::Clock& clock = *tuner.clock;
    // Each chain's search is a characterization, also after an earlier
    // chain's verification or a failed warm start: the state says what the
    // chips are doing (the power-target follower reads it).
    tuner.phase = TunerPhase::Characterizing;
    BROVAND_INFO(TARGET, "Characterizing chain {} — {} chips, binary search over {}-{} MHz", chain_id, chip_count,
                 tuner.settings.min_freq_mhz, tuner.settings.max_freq_mhz, blog::field("chain_id", chain_id),
                 blog::field("chip_count", chip_count), blog::field("min_freq", tuner.settings.min_freq_mhz),
                 blog::field("max_freq", tuner.settings.max_freq_mhz));

    const auto start = clock.now();
    // A copy, so the search grid is built from one consistent set of values. The verification
    // further down reads tuner.settings directly instead.
    const config::AutoTunerConfig settings = tuner.settings;
    const std::uint16_t nominal = tuner.current_mhz;
    const std::uint16_t chip_id = telemetry::chain_chip_id(tuner, chain_id);
    const auto search = binary_search::SearchSettings::from_config(settings, nominal, chip_id);
    // Counted in steps of the frequency grid, not in MHz, because the search halves a range of
    // indexes.
    const std::uint32_t max_iterations = search_max_iterations(search.floor_index(), search.high_index());
    std::vector<ChipSearch> records;
    records.reserve(chip_count);
    // The position in records equals the chip index. The checks against pairs and the per-chip
    // counters of the verification depend on that.
    for (std::uint8_t i = 0; i < chip_count; ++i) records.push_back(ChipSearch::initial(search, i));

    std::uint32_t pass = 0;
    std::uint32_t empty_passes = 0;
    for (;;) {
        // Cancellation is reported as a stats timeout of 0, not as an error of its own.
        if (cancel.is_cancelled()) co_return std::unexpected(TunerError::stats_timeout(0));
        // Also true for an empty list, so a chain with zero chips leaves the loop without sending
        // a command.
        if (std::all_of(records.begin(), records.end(), [](const ChipSearch& r) { return r.done; })) break;
        ++pass;
        // A backstop with two passes of slack. With a limit of 5, passes 1 to 7 run and the eighth
        // leaves the loop. Passes without any nonces count too, although they do not advance the
        // search. The chips are then graded from whatever the records hold.
        if (pass > max_iterations + 2) {
            BROVAND_WARN(TARGET, "Binary search exceeded max iterations — forcing completion",
                         blog::field("chain_id", chain_id), blog::field("iterations", pass));
            break;
        }

        const auto pairs = binary_search::collect_chip_frequencies(search, records);
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            const auto [chip, freq] = pairs[i];
            auto applied = co_await apply_chip_frequency(commands, chain_id, chip, freq);
            if (!applied) co_return std::unexpected(applied.error());
            // The acknowledged frequency can be lower than the one requested. Stopping here saves
            // a whole window whose numbers would belong to another frequency.
            if (held_below_candidate(records[i], *applied)) {
                co_return std::unexpected(stopped_by_ceiling(chain_id, HeldChip{chip, freq, *applied}));
            }
        }
        // The work time is set for the slowest chip on the chain, so it has to be sent again
        // whenever the candidates change. Its result is ignored, and a failed update does not end
        // the pass.
        const std::uint16_t low = lowest_or(pairs, nominal);
        dispatcher::DispatcherCommand work_time = dispatcher::command::UpdateWorkTime{chain_id, low};
        (void)co_await send_dispatcher_command(commands, std::move(work_time));
        BROVAND_INFO(TARGET, "AUTOTUNE: UpdateWorkTime chain={} min_freq={} MHz", chain_id, low);

        // Opened only after the last frequency command of the pass. The returned window is handed
        // to each receive below, which ties the statistics to this pass and its candidates.
        auto window = co_await begin_measurement_window(commands, clock, chain_id, SETTLE);
        if (!window) co_return std::unexpected(window.error());

        std::uint32_t searching = 0;
        // Starts at the largest value and range_hi at 0, so the first searching chip sets both.
        // With no chip searching they would stay reversed, which is why the text then says "done".
        std::uint16_t range_lo = std::numeric_limits<std::uint16_t>::max();
        std::uint16_t range_hi = 0;
        for (const auto& r : records) {
            if (r.done) continue;
            ++searching;
            range_lo = std::min(range_lo, r.current_freq());
            range_hi = std::max(range_hi, r.current_freq());
        }
        const std::string range = searching == 0 ? std::string("done") : fmt::format("{}-{} MHz", range_lo, range_hi);
        BROVAND_INFO(TARGET, "Binary search iteration {}/{} — {} chips still searching ({})", pass, max_iterations,
                     searching, range, blog::field("chain_id", chain_id), blog::field("iteration", pass),
                     blog::field("active_chips", searching), blog::field("freq_range", range));

        const double elapsed = seconds_since(clock, start);
        telemetry::CharacterizationProgress progress;
        progress.elapsed_s = elapsed;
        progress.percent = std::min(static_cast<double>(pass) / max_iterations * 100.0, 99.0);
        // Assumes the remaining passes take as long as the average so far. With a limit of 6, pass
        // 2 and 40 s elapsed, 4 passes of 20 s give 80 s. Passes beyond the limit report 0,
        // because the subtraction is guarded against wrapping.
        progress.remaining_s = static_cast<double>(max_iterations > pass ? max_iterations - pass : 0) *
                               (pass == 0 ? 3.0 : elapsed / pass);
        progress.chips_pending = searching;
        progress.label = "Characterizing";
        progress.chain_id = chain_id;
        progress.chain_chips = chip_count;
        publish_status(tuner, "Per-chip characterization in progress", progress);

        auto first = co_await receive_window_stats(tuner, stats_rx, cancel, chain_id, *window);
        if (!first) co_return std::unexpected(first.error());
        chip_stats::ChipStatsSnapshot snapshot = std::move(*first);
        update_chain_telemetry(tuner, snapshot);

        // Needs the difficulty from a received snapshot, so the window length can only be decided
        // after the first one has arrived.
        const double target = binary_search::recommended_window_s(nominal, chip_id, records, snapshot.difficulty);
        if (target > snapshot.window_s + EPSILON) {
            BROVAND_INFO(TARGET, "Characterization extending measurement window for better low-sample confidence",
                         blog::field("chain_id", chain_id), blog::field("iteration", pass),
                         blog::field("collected_window_s", fixed_f64(snapshot.window_s, 1)),
                         blog::field("target_window_s", fixed_f64(target, 1)));
            // Merges further snapshots until the combined window is long enough. The epsilon keeps
            // a rounding difference in the summed seconds from costing one more receive.
            // Cancellation is left to receive_window_stats, which gets the token.
            while (snapshot.window_s + EPSILON < target) {
                auto more = co_await receive_window_stats(tuner, stats_rx, cancel, chain_id, *window);
                if (!more) co_return std::unexpected(more.error());
                update_chain_telemetry(tuner, *more);
                snapshot.merge(*more);
            }
        }

        // A ceiling can also fall while the window runs (the wall-power cap
        // lowers its own one step per tick).
        auto held = co_await first_held_chip(commands, chain_id, search.grid, candidates(records, pairs));
        // Two layers are unpacked here: the outer one says whether the query itself worked, the
        // inner one whether a chip was found held.
        if (!held) co_return std::unexpected(held.error());
        if (*held) co_return std::unexpected(stopped_by_ceiling(chain_id, **held));

        std::uint64_t total = 0;
        std::uint64_t largest = 0;
        std::uint32_t nonzero = 0;
        for (auto n : snapshot.nonces) {
            total += n;
            largest = std::max(largest, n);
            if (n != 0) ++nonzero;
        }
        BROVAND_INFO(TARGET,
                     "AUTOTUNE_DIAG: chain={} iter={} snapshot: {} total nonces across {}/{} chips (max={}, "
                     "window={}s)",
                     chain_id, pass, total, nonzero, snapshot.nonces.size(), largest, fixed_f64(snapshot.window_s, 1),
                     blog::field("chain_id", chain_id), blog::field("iteration", pass),
                     blog::field("total_nonces", total), blog::field("nonzero_chips", nonzero),
                     blog::field("total_chips", snapshot.nonces.size()), blog::field("max_chip_nonces", largest),
                     blog::field("window_s", fixed_f64(snapshot.window_s, 1)));

        // Skips the search round, so the records stay untouched and the next pass tests the same
        // candidates again. Judging this window would blame each chip for a fault of the whole
        // board.
        if (total == 0) {
            ++empty_passes;
            BROVAND_WARN(TARGET,
                         "BOARD FAULT: ALL chips produced 0 nonces — board-level issue (PIC/voltage/FPGA), NOT "
                         "per-chip instability. Skipping binary search advance. ({}/3 before abort)",
                         empty_passes, blog::field("chain_id", chain_id), blog::field("consecutive", empty_passes));
            if (empty_passes >= BOARD_FAULT_PASSES) co_return std::unexpected(TunerError::chain_unavailable(chain_id));
            continue;
        }
        // A single nonce anywhere on the chain is enough to restart the count, so only an unbroken
        // series of silent passes aborts.
        empty_passes = 0;
        // Feeds the window to the records and moves the candidates. A true result ends the search
        // without waiting for the check at the top of the loop.
        if (binary_search::run_search_round(search, records, snapshot)) break;
    }

    // A search that ended without one decided window (no chip gave enough
    // nonces in any window: a slow chip at the ticket difficulty) judged
    // nothing. Grading would park every chip at the floor as grade D on no
    // evidence; the chain ends as a failure instead, which puts it back at
    // its nominal frequency.
    if (!records.empty() &&
        std::none_of(records.begin(), records.end(), [](const ChipSearch& r) { return !r.observations.empty(); })) {
        BROVAND_WARN(TARGET, "Characterization reached no verdict on any chip — leaving the chain at its nominal frequency",
                     blog::field("chain_id", chain_id), blog::field("iterations", pass),
                     blog::field("chip_count", chip_count));
        co_return std::unexpected(TunerError::chain_unavailable(chain_id));
    }

    // ---- verification ----
    tuner.phase = TunerPhase::Verifying;
    publish_status(tuner, "Verification phase started", std::nullopt);
    BROVAND_INFO(TARGET, "Binary search complete — verifying stability for {}s", tuner.settings.verification_window_s,
                 blog::field("chain_id", chain_id), blog::field("verification_s", tuner.settings.verification_window_s));

    auto chips = binary_search::grade_chips(search, records);
    for (const auto& chip : chips) {
        // The acknowledged value is not compared here, unlike in the search. Held chips are looked
        // for once, after the verification window and before its errors are judged.
        auto applied = co_await apply_chip_frequency(commands, chain_id, chip.chip_index, chip.operating_mhz);
        if (!applied) co_return std::unexpected(applied.error());
    }
    // The graded frequencies differ from the last candidates, so the work time is set again for
    // the new slowest chip.
    const std::uint16_t low = lowest_operating_mhz(chips, nominal);
    dispatcher::DispatcherCommand work_time = dispatcher::command::UpdateWorkTime{chain_id, low};
    (void)co_await send_dispatcher_command(commands, std::move(work_time));
    BROVAND_INFO(TARGET, "AUTOTUNE: UpdateWorkTime chain={} min_freq={} MHz (verification)", chain_id, low);

    auto verify_window = co_await begin_measurement_window(commands, clock, chain_id, SETTLE);
    if (!verify_window) co_return std::unexpected(verify_window.error());
    const auto verify_start = clock.now();
    // Totals over the whole verification, indexed by chip. They are sized by chip_count and not by
    // the snapshots, which may list fewer chips.
    std::vector<std::uint64_t> nonces(chip_count, 0);
    std::vector<std::uint64_t> errors(chip_count, 0);
    std::uint32_t received = 0;
    const auto verification_s = static_cast<std::int64_t>(tuner.settings.verification_window_s);
    // Elapsed time is cut to whole seconds and tested only between receives, so the last snapshot
    // may run past the end. A setting of 0 skips the loop and leaves received at 0.
    while (std::chrono::duration_cast<std::chrono::seconds>(clock.now() - verify_start).count() < verification_s &&
           !cancel.is_cancelled()) {
        auto snap = co_await receive_window_stats(tuner, stats_rx, cancel, chain_id, *verify_window);
        if (!snap) co_return std::unexpected(snap.error());
        ++received;
        update_chain_telemetry(tuner, *snap);
        for (std::size_t i = 0; i < chip_count; ++i) {
            if (i < snap->nonces.size()) nonces[i] += snap->nonces[i];
            errors[i] += chip_stats::window_error_count(*snap, i);
        }
    }

    // The verification judges the operating frequencies only when the chips
    // ran them.
    std::vector<FrequencyCheck> operating;
    for (const auto& chip : chips) operating.push_back({chip.chip_index, chip.operating_mhz, chip.operating_mhz});
    // Checked before any error count is used: a chip slowed by a ceiling could pass at a frequency
    // it never ran.
    auto held = co_await first_held_chip(commands, chain_id, search.grid, operating);
    if (!held) co_return std::unexpected(held.error());
    if (*held) co_return std::unexpected(stopped_by_ceiling(chain_id, **held));

    std::uint32_t failed = 0;
    // Without a single snapshot there is no evidence, so the graded frequencies stay as they are.
    if (received > 0) {
        for (auto& chip : chips) {
            const std::uint64_t n = nonces[chip.chip_index];
            const std::uint64_t e = errors[chip.chip_index];
            // A chip with neither nonces nor errors keeps its frequency, and the division below
            // never sees a zero denominator.
            if (n + e == 0) continue;
            // Errors as a share of all results: 970 nonces and 30 errors give 3 percent.
            const double pct = static_cast<double>(e) / static_cast<double>(n + e) * 100.0;
            // The rate must exceed the threshold; a chip exactly on it passes.
            if (!(pct > tuner.settings.error_threshold_pct)) continue;
            const std::uint16_t old_freq = chip.operating_mhz;
            const std::uint16_t new_freq = binary_search::step_down_frequency(tuner.settings, old_freq, chip_id);
            const std::string err_pct = fmt::format("{}%", fixed_f64(pct, 2));
            BROVAND_WARN(TARGET, "Chip {} failed verification ({}% errors) — backing off {} → {} MHz", chip.chip_index,
                         fixed_f64(pct, 2), old_freq, new_freq, blog::field("chain_id", chain_id),
                         blog::field("chip", chip.chip_index), blog::field("err_pct", err_pct),
                         blog::field("old_freq", old_freq), blog::field("new_freq", new_freq));
            // Changes the profile only. No command for the new frequency is sent from here, so the
            // chip still runs at the old one when this function returns.
            chip.operating_mhz = new_freq;
            // Stored as a fraction, while the threshold and the log use percent: 3 percent becomes
            // 0.03.
            chip.error_rate = pct / 100.0;
            ++failed;
        }
    }
    if (failed > 0 && chip_count > 0) {
        const double share = static_cast<double>(failed) / chip_count * 100.0;
        if (share > FAILED_SHARE_WARN_PCT) {
            BROVAND_WARN(TARGET, "{}% of chips failed verification — consider reducing max_freq_mhz or increasing voltage",
                         brovand_common::text::display_f64(share), blog::field("chain_id", chain_id),
                         blog::field("failed", failed), blog::field("pct", fmt::format("{}%", fixed_f64(share, 1))));
        }
    }

    profile::TuningProfile result;
    result.version = profile::CURRENT_PROFILE_VERSION;
    result.chain_id = chain_id;
    result.chip_count = chip_count;
    result.chip_type = tuner.chip_type;
    result.voltage_mv = voltage_mv;
    result.tuned_at = unix_seconds(clock);
    result.chips = std::move(chips);
    // Has to follow the move of the chips into the result, because the summary reads them there.
    // Coming after the back-off, the averages and grades include the lowered frequencies. The
    // duration covers search and verification together.
    fill_stats(result, seconds_since(clock, start));
    const auto& s = result.stats;
    BROVAND_INFO(TARGET, "Chain {} characterized in {}s — avg {} MHz, spread {}-{} MHz", chain_id,
                 fixed_f64(s.tuning_duration_s, 1), fixed_f64(s.avg_freq_mhz, 0), s.min_freq_mhz, s.max_freq_mhz,
                 blog::field("chain_id", chain_id), blog::field("duration_s", fixed_f64(s.tuning_duration_s, 1)),
                 blog::field("avg_freq", fmt::format("{} MHz", fixed_f64(s.avg_freq_mhz, 0))),
                 blog::field("min_freq", fmt::format("{} MHz", s.min_freq_mhz)),
                 blog::field("max_freq", fmt::format("{} MHz", s.max_freq_mhz)),
                 blog::field("grades", fmt::format("{}A/{}B/{}C/{}D", s.grade_a, s.grade_b, s.grade_c, s.grade_d)));
    co_return result;
}

}  // namespace brovand_autotuner::tuner
