/*
 * Soaks tuned chains at their working clocks and lowers chips that make too many errors.
 * refine_thermally picks the chains due for a soak from the run plan and runs them one after
 * another; soak_chain does the work on a profile taken out of tuner.profiles. Each round opens a
 * fresh measurement window, gathers statistics, checks that no chip is held under a ceiling,
 * samples the temperature, and then backs off failing chips. The loop ends on cancellation, the
 * time limit, a failed window start, a held chip or a steady temperature. The profile is then
 * saved and put back.
 */
#include <brovand_autotuner/tuner/run.hpp>

#include <brovand_autotuner/telemetry.hpp>
#include <brovand_autotuner/tuner.hpp>
#include <brovand_autotuner/tuner/ladders.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

#include "run_internal.hpp"

#include <algorithm>
#include <cmath>

namespace brovand_autotuner::tuner {
namespace {

namespace blog = brovand_common::log;
using brovand_common::runtime::Task;
using brovand_common::text::fixed_f64;

constexpr std::string_view TARGET = "brovand_autotuner::tuner";
constexpr auto SETTLE = std::chrono::milliseconds(50);
// One sample is added per round with a known temperature, so equilibrium needs at least eight such
// rounds: with full windows of 30 s that is 240 s or more, even if the minimum soak is shorter.
constexpr std::size_t EQUILIBRIUM_MIN_SAMPLES = 8;

// Returns 0 for a profile without chips rather than dividing by zero; soak_chain takes a zero
// starting mean as a sign to skip the degradation check.
double mean_mhz(const profile::TuningProfile& p) {
    if (p.chips.empty()) return 0.0;
    double sum = 0.0;
    for (const auto& chip : p.chips) sum += chip.operating_mhz;
    return sum / static_cast<double>(p.chips.size());
}

// Keeps the fraction, while whole_seconds cuts it off: 59.9 s is 59.9 here and 59 there, so a 60 s
// window or limit is not over until the full 60 s have passed.
double seconds(brovand_common::clock::Duration d) { return std::chrono::duration<double>(d).count(); }
std::uint64_t whole_seconds(brovand_common::clock::Duration d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The soak of one chain; `p` is out of the profile table meanwhile.
Task<void> soak_chain(AutoTuner& tuner, CommandSender commands, StatsReceiver& stats_rx,
                      brovand_common::sync::CancellationToken cancel, std::uint8_t chain_id, std::uint8_t chip_count,
                      std::uint64_t max_duration_s, profile::TuningProfile& p) {
    brovand_common::clock::Clock& clock = *tuner.clock;
    const auto& s = tuner.settings;
    // Capped by the limit of this soak, since a minimum above it could never be met: with a limit
    // of 120 s and a configured minimum of 600 s, 120 s applies.
    const std::uint64_t min_soak_s = std::min(max_duration_s, s.thermal_refinement_min_s);
    const std::uint64_t window_s = s.thermal_refinement_window_s;
    const float stability = s.thermal_stability_c_per_min;
    const auto started = clock.now();
    const double pre_avg = mean_mhz(p);
    const auto ladder = family_ladder(telemetry::parse_chip_id(p.chip_type));
    BROVAND_INFO(TARGET, "Thermal refinement: soaking chain {} — {} chips, max {}s, min {}s, window {}s", chain_id,
                 chip_count, max_duration_s, min_soak_s, window_s, blog::field("chain_id", chain_id),
                 blog::field("chip_count", chip_count), blog::field("max_duration_s", max_duration_s),
                 blog::field("min_soak_s", min_soak_s), blog::field("window_s", window_s),
                 blog::display("stability_threshold", stability));

    std::uint32_t round = 0;
    std::vector<std::uint32_t> backoffs(chip_count, 0);
    std::vector<std::pair<double, float>> samples;
    bool temp_seen = false;
    float last_temp = 0.0F;
    bool no_temp_warned = false;
    bool equilibrium = false;
    bool held_by_ceiling = false;

    for (;;) {
        if (cancel.is_cancelled()) break;
        const std::uint64_t elapsed = whole_seconds(clock.now() - started);
        // Checked only between rounds, so a round that has begun still runs to its end: with 60 s
        // windows, one begun at 299 s of 300 ends near 359 s.
        if (elapsed >= max_duration_s) {
            BROVAND_INFO(TARGET, "Thermal refinement: max duration reached ({}s) — exiting", elapsed,
                         blog::field("chain_id", chain_id), blog::field("elapsed_s", elapsed));
            break;
        }
        ++round;
        // New counters each round keep the error rate tied to the clocks now in force; counts from
        // before a backoff would condemn a chip again for its old frequency.
        std::vector<std::uint64_t> valid(chip_count, 0);
        std::vector<std::uint64_t> errors(chip_count, 0);
        auto window = co_await begin_measurement_window(commands, clock, chain_id, SETTLE);
        if (!window) {
            BROVAND_WARN(TARGET, "Thermal refinement: failed to start fresh measurement window",
                         blog::field("chain_id", chain_id), blog::display("error", window.error()));
            break;
        }
        const auto window_start = clock.now();
        while (whole_seconds(clock.now() - window_start) < window_s && !cancel.is_cancelled()) {
            // Passing the window's id leaves out snapshots counted before it began. A timeout, a
            // closed channel or cancellation ends this window early, and the round goes on with
            // what it has.
            auto snap = co_await receive_window_stats(tuner, stats_rx, cancel, chain_id, *window);
            if (!snap) break;
            update_chain_telemetry(tuner, *snap);
            if (snap->board_temp_c) {
                temp_seen = true;
                last_temp = *snap->board_temp_c;
            }
            for (std::size_t i = 0; i < chip_count && i < snap->nonces.size(); ++i) {
                valid[i] += snap->nonces[i];
                errors[i] += chip_stats::window_error_count(*snap, i);
            }
        }

        // A soak run under a ceiling says nothing of the chips at their own
        // frequencies: its temperatures and stability are not recorded.
        auto held = co_await first_held_chip(commands, chain_id, ladder, saved_profile_frequencies(tuner, p));
        // This stands before the sampling and backoff steps so that a held chip's round is left
        // out of both. Backoffs from earlier rounds remain in the profile.
        if (held && *held) {
            BROVAND_WARN(TARGET,
                         "Thermal refinement stopped: chip {} runs at {} MHz, below its {} MHz (a frequency ceiling "
                         "such as the wall-power cap holds it) — the chain's thermal figures are not recorded",
                         (*held)->chip, (*held)->runs_mhz, (*held)->expected_mhz, blog::field("chain_id", chain_id),
                         blog::field("chip", (*held)->chip), blog::field("applied_mhz", (*held)->runs_mhz),
                         blog::field("operating_mhz", (*held)->expected_mhz));
            held_by_ceiling = true;
            break;
        }

        if (temp_seen) {
            const double now = seconds(clock.now() - started);
            samples.emplace_back(now, last_temp);
            const float slope = telemetry::temperature_slope(samples);
            // All three conditions must hold in the same round. The absolute value makes cooling
            // count as movement as much as heating: with a limit of 0.5 C/min, slopes of 0.3 and
            // -0.3 pass, while -0.8 does not.
            equilibrium = now >= static_cast<double>(min_soak_s) && samples.size() >= EQUILIBRIUM_MIN_SAMPLES &&
                          std::fabs(slope) < stability;
            BROVAND_INFO(TARGET, "Thermal refinement round {}: {}C, slope {} C/min", round, fixed_f64(last_temp, 1),
                         fixed_f64(slope, 3), blog::field("chain_id", chain_id), blog::field("round", round),
                         blog::field("temp_c", fixed_f64(last_temp, 1)),
                         blog::field("slope_c_per_min", fixed_f64(slope, 3)),
                         blog::field("elapsed_s", whole_seconds(clock.now() - started)),
                         blog::field("equilibrium", equilibrium));
        } else if (!no_temp_warned) {
            no_temp_warned = true;
            BROVAND_WARN(TARGET, "Thermal refinement: no temperature data — falling back to time-based exit only",
                         blog::field("chain_id", chain_id));
        }

        bool backed_off = false;
        for (std::size_t i = 0; i < chip_count && i < p.chips.size(); ++i) {
            const std::uint64_t total = valid[i] + errors[i];
            if (total == 0) continue;
            const double err_pct = static_cast<double>(errors[i]) / static_cast<double>(total) * 100.0;
            // The limit itself is tolerated: 98 valid results and 2 errors give 2%, which leads to
            // a backoff under a limit of 1.5 but not under 2.
            if (!(err_pct > s.error_threshold_pct)) continue;
            profile::ChipProfile& chip = p.chips[i];
            const std::uint16_t old = chip.operating_mhz;
            // The comparison keeps the subtraction from going below zero, and the floor is applied
            // after it. With a step of 25 and a floor of 400, 500 gives 475, while 410 gives 385
            // and is raised to 400.
            const std::uint16_t target =
                std::max<std::uint16_t>(old > s.backoff_step_mhz ? old - s.backoff_step_mhz : 0, s.min_freq_mhz);
            const std::uint16_t next = snap_down_on_ladder(ladder, target).value_or(s.min_freq_mhz);
            // A backoff may only lower the clock. A chip already at the floor stays there, however
            // many errors it shows, and is not counted as backed off.
            if (next >= old) continue;
            const float temp = temp_seen ? last_temp : 0.0F;
            BROVAND_WARN(TARGET, "Thermal backoff: chip {} unstable at {}C ({}% errors) — {} → {} MHz", i,
                         fixed_f64(temp, 1), fixed_f64(err_pct, 2), old, next, blog::field("chain_id", chain_id),
                         blog::field("chip", i), blog::field("round", round),
                         blog::field("err_pct", fixed_f64(err_pct, 2)), blog::field("old_freq", old),
                         blog::field("new_freq", next), blog::field("temp_c", fixed_f64(temp, 1)));
            // The profile takes the lower clock before the command is acknowledged, so a failed
            // apply is logged but does not undo the change here.
            chip.operating_mhz = next;
            ++backoffs[i];
            backed_off = true;
            auto applied = co_await apply_chip_frequency(commands, chain_id, static_cast<std::uint8_t>(i), next);
            if (!applied) {
                BROVAND_WARN(TARGET, "Thermal refinement: failed to apply backoff frequency",
                             blog::field("chain_id", chain_id), blog::field("chip", i),
                             blog::display("error", applied.error()));
            }
        }
        // One work-time update serves the whole batch, taken from the lowest clock on the chain
        // and not just among the chips changed. The barrier then makes the loop wait for the
        // dispatcher to catch up.
        if (backed_off) {
            const std::uint16_t lowest = lowest_operating_mhz(p.chips, tuner.current_mhz);
            dispatcher::DispatcherCommand work_time = dispatcher::command::UpdateWorkTime{chain_id, lowest};
            (void)co_await send_dispatcher_command(commands, std::move(work_time));
            BROVAND_INFO(TARGET, "AUTOTUNE: UpdateWorkTime chain={} min_freq={} MHz (thermal backoff)", chain_id,
                         lowest);
            if (auto synced = co_await sync_dispatcher(commands); !synced) {
                BROVAND_WARN(TARGET, "Thermal refinement: dispatcher sync failed after backoff batch",
                             blog::field("chain_id", chain_id), blog::display("error", synced.error()));
            }
        }
        // Comes after the backoff step, so errors seen in the last round still lower clocks before
        // the loop ends.
        if (equilibrium) {
            BROVAND_INFO(TARGET, "Thermal refinement: equilibrium detected at {}C — exiting early",
                         fixed_f64(last_temp, 1), blog::field("chain_id", chain_id),
                         blog::field("elapsed_s", whole_seconds(clock.now() - started)),
                         blog::field("temp_c", fixed_f64(last_temp, 1)));
            break;
        }
    }

    const double duration = seconds(clock.now() - started);
    std::uint32_t total_backoffs = 0;
    for (const auto b : backoffs) total_backoffs += b;
    if (!held_by_ceiling) {
        for (auto& chip : p.chips) chip.thermal_max_stable_mhz = chip.operating_mhz;
        // An empty temperature marks a soak that never saw one, which a stored 0 could not tell
        // from a reading.
        p.equilibrium_temp_c = temp_seen ? std::optional<float>(last_temp) : std::nullopt;
        p.thermal_refinement_duration_s = duration;
    }
    const double post_avg = mean_mhz(p);
    if (pre_avg > 0.0) {
        const double degradation = (pre_avg - post_avg) / pre_avg * 100.0;
        if (degradation > s.thermal_degradation_warn_pct) {
            BROVAND_WARN(TARGET,
                         "COOLING WARNING: thermal refinement reduced avg frequency by {}% ({} → {} MHz). Check: fan "
                         "speed, heatsink contact, ambient temperature, thermal paste condition.",
                         fixed_f64(degradation, 1), fixed_f64(pre_avg, 0), fixed_f64(post_avg, 0),
                         blog::field("chain_id", chain_id), blog::field("pre_avg_mhz", fixed_f64(pre_avg, 0)),
                         blog::field("post_avg_mhz", fixed_f64(post_avg, 0)),
                         blog::field("degradation_pct", fixed_f64(degradation, 1)),
                         blog::field("total_backoffs", total_backoffs));
        }
    }
    refresh_profile_stats(p);
    BROVAND_INFO(TARGET, "Thermal refinement complete — {} rounds, {} backoffs, {}s, avg {} MHz{}", round,
                 total_backoffs, fixed_f64(duration, 1), fixed_f64(post_avg, 0),
                 equilibrium ? " (equilibrium)" : " (timeout)", blog::field("chain_id", chain_id),
                 blog::field("rounds", round), blog::field("total_backoffs", total_backoffs),
                 blog::field("equilibrium", equilibrium), blog::field("duration_s", fixed_f64(duration, 1)),
                 blog::field("avg_freq", fixed_f64(post_avg, 0)));
    if (auto saved = profile::save_profile(tuner.root, p, tuner.profile_path); !saved) {
        BROVAND_WARN(TARGET, "Failed to save thermally-refined profile", blog::field("chain_id", chain_id),
                     blog::display("error", saved.error()));
    }
}

}  // namespace

// Handles chains in the order given and awaits each soak before the next; they share one
// statistics receiver. A chain in neither plan list, or one without a profile, is skipped.
Task<void> refine_thermally(AutoTuner& tuner, CommandSender commands, StatsReceiver& stats_rx,
                            brovand_common::sync::CancellationToken cancel, const std::vector<TuningChainInfo>& chains,
                            const RunPlan& plan) {
    for (const auto& chain : chains) {
        if (cancel.is_cancelled()) co_return;
        const bool cold = std::any_of(plan.cold_chains.begin(), plan.cold_chains.end(),
                                      [&](const auto& c) { return c.first == chain.chain_id; });
        const bool warm = std::find(plan.warm_verified.begin(), plan.warm_verified.end(), chain.chain_id) !=
                          plan.warm_verified.end();
        std::string_view kind;
        std::uint64_t max_s = 0;
        // A chain in both lists counts as cold and gets that limit. A warm check of 0 seconds
        // turns the warm soak off.
        if (cold) {
            kind = "cold start";
            max_s = tuner.settings.thermal_refinement_max_s;
        } else if (warm && tuner.settings.warm_start_thermal_check_s != 0) {
            kind = "warm start";
            max_s = tuner.settings.warm_start_thermal_check_s;
        } else {
            continue;
        }
        const auto it = tuner.profiles.find(chain.chain_id);
        if (it == tuner.profiles.end()) continue;
        BROVAND_INFO(TARGET, "Thermal refinement ({}) for chain {} — max {}s soak", kind, chain.chain_id, max_s,
                     blog::field("chain_id", chain.chain_id), blog::field("max_soak_s", max_s));
        // The profile lives in this coroutine's frame during the soak, which is what keeps the
        // reference given to soak_chain valid across its suspensions.
        profile::TuningProfile p = std::move(it->second);
        tuner.profiles.erase(it);
        co_await soak_chain(tuner, commands, stats_rx, cancel, chain.chain_id, chain.chip_count, max_s, p);
        tuner.failed_chains.erase(chain.chain_id);
        tuner.profiles.insert_or_assign(chain.chain_id, std::move(p));
    }
}

}  // namespace brovand_autotuner::tuner
