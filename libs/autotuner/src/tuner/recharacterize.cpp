/*
 * Searches anew for the best frequency of chips flagged as aging, while the rest of the chain
 * keeps its profile. The monitor hands over the flagged chips and what they run now; they are
 * grouped by chain, and each chain goes through rounds of setting test frequencies, measuring a
 * window and feeding the result to the binary search. The graded results go into the chain's
 * profile, to the chips and to disk, and return to the monitor, which moves its own records to
 * them. If a ceiling holds a chip under its test frequency, the chain's results are dropped and
 * the earlier frequencies restored.
 */
#include "run_internal.hpp"

#include <brovand_autotuner/binary_search.hpp>
#include <brovand_autotuner/profile.hpp>
#include <brovand_autotuner/telemetry.hpp>
#include <brovand_autotuner/tuner.hpp>
#include <brovand_autotuner/tuner/characterize.hpp>
#include <brovand_autotuner/tuner/ladders.hpp>
#include <brovand_autotuner/tuner/monitor.hpp>
#include <brovand_autotuner/tuner/run.hpp>
#include <brovand_common/log.hpp>

#include <algorithm>

namespace blog = brovand_common::log;

namespace brovand_autotuner::tuner {
namespace {

constexpr std::string_view TARGET = "brovand_autotuner::tuner";
using binary_search::ChipSearch;
using brovand_common::runtime::Task;
// Passed to the start of each measurement window as its settling time after the test frequencies
// have changed.
constexpr auto SETTLE = std::chrono::milliseconds(50);

// A window run under a ceiling would be judged as the frequency under test.
void log_stopped_by_ceiling(std::uint8_t chain_id, const HeldChip& held) {
    BROVAND_WARN(TARGET,
                 "Re-characterization stopped: chip {} runs at {} MHz, below the {} MHz under test (a frequency "
                 "ceiling such as the wall-power cap holds it) — the flagged chips keep their profile frequencies",
                 held.chip, held.runs_mhz, held.expected_mhz, blog::field("chain_id", chain_id),
                 blog::field("chip", held.chip), blog::field("applied_mhz", held.runs_mhz),
                 blog::field("candidate_mhz", held.expected_mhz));
}

// Searches the chain's flagged chips; the graded results, whatever state each
// search reached, or none when a ceiling held a chip below its test frequency.
Task<std::optional<std::vector<profile::ChipProfile>>> search_chain(AutoTuner& tuner, CommandSender commands,
                                                                    StatsReceiver& stats_rx,
                                                                    brovand_common::sync::CancellationToken cancel,
                                                                    std::uint8_t chain_id,
                                                                    std::vector<std::uint8_t> chips) {
    const std::uint16_t nominal = tuner.current_mhz;
    const auto search =
        binary_search::SearchSettings::from_config(tuner.settings, nominal, telemetry::chain_chip_id(tuner, chain_id));
    // The pass limit comes from the span between the floor and the high index of the search grid,
    // so a wider grid is allowed more rounds.
    const std::uint32_t max_iterations = search_max_iterations(search.floor_index(), search.high_index());
    std::vector<ChipSearch> records;
    records.reserve(chips.size());
    for (const std::uint8_t chip : chips) records.push_back(ChipSearch::initial(search, chip));
    std::uint32_t passes = 0;
    while (!cancel.is_cancelled()) {
        if (std::all_of(records.begin(), records.end(), [](const ChipSearch& r) { return r.done; })) break;
        // A backstop for a search that does not converge. With a maximum of 5, passes 1 to 7 run
        // and the eighth stops the loop; the chips are then graded from the state they have
        // reached.
        if (++passes > max_iterations + 2) {
            BROVAND_WARN(TARGET, "Re-characterization exceeded max iterations — forcing completion",
                         blog::field("chain_id", chain_id), blog::field("iterations", passes));
            break;
        }
        // The pairs line up with the records by index, which the loop below relies on when it
        // reads records[i] for pairs[i].
        const auto pairs = binary_search::collect_chip_frequencies(search, records);
        std::vector<FrequencyCheck> testing;
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            const auto [chip, freq] = pairs[i];
            auto applied = co_await apply_chip_frequency(commands, chain_id, chip, freq);
            if (!applied) {
                BROVAND_WARN(TARGET, "Re-characterization: failed to apply test frequency",
                             blog::field("chain_id", chain_id), blog::field("chip", chip),
                             blog::field("error", applied.error().to_string()));
                // A refused command does not end the search. The chip is left out of the testing
                // list, so it is not checked against a ceiling after the window either.
                continue;
            }
            // A finished chip is still sent its frequency each round but has nothing more under
            // test, so a ceiling on it must not stop the search for the others.
            if (records[i].done) continue;
            // The command reports the frequency the chip really got. If that is below the test
            // frequency on the grid, the whole chain's search ends without results, as its
            // measurements would be credited to a frequency that did not run.
            if (held_below(search.grid, freq, *applied)) {
                log_stopped_by_ceiling(chain_id, HeldChip{chip, freq, *applied});
                co_return std::nullopt;
            }
            testing.push_back({chip, freq, freq});
        }
        // The work time follows the slowest of all pairs, finished chips included, because they
        // hash in the same window. Test frequencies of 500, 450 and 525 give 450.
        std::uint16_t low = nominal;
        if (!pairs.empty()) {
            low = pairs.front().second;
            for (const auto& [chip, freq] : pairs) low = std::min(low, freq);
        }
        dispatcher::DispatcherCommand work_time = dispatcher::command::UpdateWorkTime{chain_id, low};
        (void)co_await send_dispatcher_command(commands, std::move(work_time));
        BROVAND_INFO(TARGET, "AUTOTUNE: UpdateWorkTime chain={} min_freq={} MHz (re-characterize)", chain_id, low);
        // The window starts after the frequencies and the work time are sent, and its token goes
        // to the receiver below, which ties the statistics to this round rather than to an earlier
        // one.
        auto window = co_await begin_measurement_window(commands, *tuner.clock, chain_id, SETTLE);
        if (!window) {
            BROVAND_WARN(TARGET, "Re-characterization: failed to start fresh measurement window",
                         blog::field("chain_id", chain_id), blog::field("error", window.error().to_string()));
            break;
        }
        auto snapshot = co_await receive_window_stats(tuner, stats_rx, cancel, chain_id, *window);
        // No snapshot means there is nothing to judge this round by. The loop ends and grading
        // uses the rounds completed so far.
        if (!snapshot) break;
        update_chain_telemetry(tuner, *snapshot);
        // Second ceiling check, after the window: a limit may have come into force while it ran,
        // which the check at apply time could not see. It must come before the search round so
        // that such a window does not reach the records.
        auto held = co_await first_held_chip(commands, chain_id, search.grid, testing);
        if (held && *held) {
            log_stopped_by_ceiling(chain_id, **held);
            co_return std::nullopt;
        }
        // Advances each record from this window's statistics; a true result ends the search
        // without another pass.
        if (binary_search::run_search_round(search, records, *snapshot)) break;
    }
    co_return binary_search::grade_chips(search, records);
}

// Puts the flagged chips back on what they ran before the search: the
// monitor's frequency for each (a back-off or a dead-chip mask included),
// else the profile's under today's ceiling.
Task<void> restore_running_frequencies(const AutoTuner& tuner, CommandSender commands, std::uint8_t chain_id,
                                       const profile::TuningProfile& p, const std::vector<std::uint8_t>& chips,
                                       const std::map<aging_tracker::ChipKey, std::uint16_t>& running) {
    // Walks the whole profile but touches only the flagged chips. If the profile says 500 and the
    // monitor had backed the chip off to 450, it gets 450, so the restore does not undo the
    // back-off. A chip that refuses the command is logged and the others still get theirs.
    for (const FrequencyCheck& saved : saved_profile_frequencies(tuner, p)) {
        if (std::find(chips.begin(), chips.end(), saved.chip) == chips.end()) continue;
        const auto known = running.find({chain_id, saved.chip});
        const std::uint16_t mhz = known != running.end() ? known->second : saved.ask_mhz;
        auto set = co_await apply_chip_frequency(commands, chain_id, saved.chip, mhz);
        if (!set) {
            BROVAND_WARN(TARGET, "Re-characterization: failed to apply operating frequency",
                         blog::field("chain_id", chain_id), blog::field("chip", saved.chip),
                         blog::field("error", set.error().to_string()));
        }
    }
}

}  // namespace

// Returns the chips whose profile entry was replaced, with their new frequencies, so that the
// caller can bring its own records into line. Chains without a profile and chains stopped by a
// ceiling add nothing to that list.
Task<std::vector<RecharacterizedChip>> recharacterize_flagged_chips(
    AutoTuner& tuner, CommandSender commands, StatsReceiver& stats_rx, brovand_common::sync::CancellationToken cancel,
    std::vector<aging_tracker::ChipKey> flagged, std::map<aging_tracker::ChipKey, std::uint16_t> running) {
    // A chain is searched as a whole, because its chips share one work time and one measurement
    // window. The map also gives the chains a fixed order by id.
    std::map<std::uint8_t, std::vector<std::uint8_t>> groups;
    for (const auto& [chain, chip] : flagged) groups[chain].push_back(chip);
    std::vector<RecharacterizedChip> applied;
    bool stopped = false;
    for (const auto& [chain_id, chips] : groups) {
        if (cancel.is_cancelled()) {
            // A cancel seen between chains leaves the remaining ones untouched and also keeps the
            // resume state from being rewritten below.
            stopped = true;
            break;
        }
        // Without a profile nothing the search finds could be applied or
        // saved, and its test frequencies would stay on the chips.
        const auto profile_it = tuner.profiles.find(chain_id);
        if (profile_it == tuner.profiles.end()) {
            BROVAND_INFO(TARGET, "Re-characterization skipped on chain {}: it has no tuned profile to update", chain_id,
                         blog::field("chain_id", chain_id), blog::field("chips", chips.size()));
            continue;
        }
        BROVAND_INFO(TARGET, "Re-characterizing {} flagged chip(s) on chain {}", chips.size(), chain_id,
                     blog::field("chain_id", chain_id), blog::field("chips", chips.size()));
        auto graded = co_await search_chain(tuner, commands, stats_rx, cancel, chain_id, chips);
        // A reference, not a copy: the edits below change the profile held by the tuner, which is
        // also the one written to disk.
        profile::TuningProfile& p = profile_it->second;
        if (!graded) {
            // The search has already moved the chips to test frequencies, so they must be put back
            // even though the profile did not change.
            co_await restore_running_frequencies(tuner, commands, chain_id, p, chips, running);
            continue;
        }
        for (const auto& result : *graded) {
            const auto entry = std::find_if(p.chips.begin(), p.chips.end(), [&](const profile::ChipProfile& c) {
                return c.chip_index == result.chip_index;
            });
            // Results only replace existing entries; a flagged chip the profile does not list is
            // neither added nor sent a new frequency.
            if (entry == p.chips.end()) continue;
            const std::uint16_t old_freq = entry->operating_mhz;
            *entry = result;
            BROVAND_INFO(TARGET, "Re-characterized chip {} — {} → {} MHz (grade {})", result.chip_index, old_freq,
                         result.operating_mhz, profile::grade_letter(result.grade), blog::field("chain_id", chain_id),
                         blog::field("chip", result.chip_index), blog::field("old_freq", old_freq),
                         blog::field("new_freq", result.operating_mhz),
                         blog::field("grade", profile::grade_letter(result.grade)));
            // The profile holds the new frequency even when the dispatcher
            // refused it; the limiter record follows the profile.
            applied.push_back({chain_id, result.chip_index, result.operating_mhz});
            auto set = co_await apply_chip_frequency(commands, chain_id, result.chip_index, result.operating_mhz);
            if (!set) {
                BROVAND_WARN(TARGET, "Re-characterization: failed to apply operating frequency",
                             blog::field("chain_id", chain_id), blog::field("chip", result.chip_index),
                             blog::field("error", set.error().to_string()));
            }
        }
        // Recomputed over every chip of the chain, as one changed frequency can move the average,
        // the extremes and the grade counts. Must precede the save so that the file's figures
        // agree with its chips.
        p.stats = chip_summary(p.chips);
        auto saved = profile::save_profile(tuner.root, p, tuner.profile_path);
        if (!saved) {
            BROVAND_WARN(TARGET, "Failed to save updated profile after re-characterization",
                         blog::field("chain_id", chain_id), blog::field("error", saved.error().to_string()));
        }
    }
    if (!stopped) save_resume_state(tuner);
    co_return applied;
}

Task<void> BackgroundMonitor::recharacterize(AutoTuner& tuner, CommandSender commands, StatsReceiver& stats_rx,
                                             brovand_common::sync::CancellationToken cancel) {
    // Nothing to do without an aging tracker or without flagged chips, so the monitor can call
    // this without checking first.
    if (!m_aging || m_aging->flagged().empty()) co_return;
    // A copy, so that the same list that was searched is the one unflagged at the end.
    const std::vector<aging_tracker::ChipKey> flagged = m_aging->flagged();
    BROVAND_INFO(TARGET, "Re-characterizing {} aging-flagged chip(s)", flagged.size(),
                 blog::field("count", flagged.size()));
    // What each flagged chip runs now, should a ceiling keep the search from
    // running.
    std::map<aging_tracker::ChipKey, std::uint16_t> running;
    // Only chips with a limiter record get an entry; for the others a restore falls back to the
    // profile's frequency.
    for (const auto& key : flagged) {
        if (const auto it = m_limiters.find(key); it != m_limiters.end()) running.emplace(key, it->second.base_mhz);
    }
    const auto applied =
        co_await recharacterize_flagged_chips(tuner, commands, stats_rx, cancel, flagged, std::move(running));
    // The limiter records and the health tracker still hold the frequency
    // from before the search; a later back-off or boost must step from the
    // new one, not raise the chip back towards the old.
    for (const auto& chip : applied) rebase_chip(chip.chain_id, chip.chip, chip.freq_mhz);
    // Clears the flags of the whole list, including chips on chains that were skipped or held by a
    // ceiling.
    m_aging->unflag(flagged);
}

}  // namespace brovand_autotuner::tuner
