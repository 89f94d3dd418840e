/*
 * Lowers the voltage of each chain in turn to the smallest tested value at which its chips still
 * pass the stability check, and stores the outcome in the chain's tuning profile. Control runs
 * from optimize_chain_voltages through optimize_one to search_voltage, which steps down, adds the
 * margin, checks the readback and confirms the choice over a 30 second window. A successful search
 * hands the voltages it visited to record_curve before the profile is saved. A failed one puts the
 * initial voltage back and, with rollback enabled, reloads the backup written before the search.
 * The chains share one tuner and one statistics receiver.
 */
#include <brovand_autotuner/tuner/run.hpp>

#include <brovand_autotuner/power_budget.hpp>
#include <brovand_autotuner/telemetry.hpp>
#include <brovand_autotuner/tuner.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace brovand_autotuner::tuner {
namespace {

namespace blog = brovand_common::log;
namespace pb = power_budget;
using brovand_common::runtime::Task;
using brovand_common::text::fixed_f64;
using chip_stats::WindowVerdict;

constexpr std::string_view TARGET = "brovand_autotuner::tuner";
constexpr std::uint16_t BM1387 = 0x1387;
// Coarse steps find the region where stability ends, and fine steps of half the size continue from
// the last stable voltage. An unstable 840 mV after a stable 860 mV therefore leads to a test at
// 850 mV.
constexpr std::uint16_t COARSE_STEP_MV = 20;
constexpr std::uint16_t FINE_STEP_MV = 10;
// Bounds the search even when windows have to be repeated, because a retry at the same voltage
// also uses up a step.
constexpr std::uint32_t MAX_STEPS = 150;
// Faulty windows in a row that are repeated at one voltage; the third ends the search with an
// error. A window that yields a verdict resets the count.
constexpr std::uint32_t MAX_COMM_RETRIES = 2;
// Additional receives merged into the statistics of one step, so a verdict rests on at most three
// snapshots.
constexpr std::uint32_t MAX_EXTENSIONS = 2;
constexpr auto SETTLE = std::chrono::milliseconds(500);
constexpr std::int64_t CONFIRM_S = 30;
// Compared with the window time the snapshots report, whereas the confirmation loop runs on
// elapsed clock time, so the two limits can be met independently.
constexpr double CONFIRM_MIN_S = 15.0;
constexpr std::uint16_t READBACK_TOLERANCE_MV = 50;

// Moves forward only: Coarse can lead to Fine or straight to Done, and Fine leads to Done.
enum class SearchPhase : std::uint8_t { Coarse, Fine, Done };

std::string_view phase_name(SearchPhase p) {
    switch (p) {
        case SearchPhase::Coarse: return "Coarse";
        case SearchPhase::Fine: return "Fine";
        case SearchPhase::Done: return "Done";
    }
    return "";
}

// Subtracts but stops at 0, where a plain 16-bit result would wrap: 10 minus 20 gives 0 instead of
// 65526.
std::uint16_t minus(std::uint16_t v, std::uint16_t d) { return v > d ? static_cast<std::uint16_t>(v - d) : 0; }

TunerError config_error(std::string text) { return TunerError::config(std::move(text)); }

// The voltage already includes the margin, while the history holds the tested voltages without it,
// highest first and starting with the initial one. The chosen voltage therefore need not appear in
// the history.
struct SearchOutcome {
    std::uint16_t voltage_mv = 0;
    std::vector<std::uint16_t> stable_history;
};

// Whether the confirmation window shows every chip hashing under the
// threshold at the chosen voltage.
std::expected<void, TunerError> judge_confirmation(const AutoTuner& tuner, const chip_stats::ChipStatsSnapshot& w,
                                                   std::uint8_t chain_id, std::uint8_t chip_count,
                                                   std::uint16_t target) {
    if (!w.board_temp_c) {
        return std::unexpected(config_error(fmt::format(
            "runtime voltage optimization final confirmation on chain {} lacked a board temperature", chain_id)));
    }
    const auto failed = [&] {
        return std::unexpected(config_error(fmt::format(
            "runtime voltage optimization final confirmation failed on chain {} at {} mV", chain_id, target)));
    };
    // Too little collected time fails outright, whatever the error rates are.
    if (w.window_s < CONFIRM_MIN_S) return failed();
    for (std::size_t i = 0; i < chip_count && i < w.nonces.size(); ++i) {
        const std::uint64_t e = chip_stats::window_error_count(w, i);
        const std::uint64_t total = w.nonces[i] + e;
        if (total == 0) {
            // A chip with neither nonces nor errors has no rate to compute. From 30 s of window
            // time on, that silence counts as a failure; in a shorter window the chip is passed
            // over as undecided.
            if (w.window_s >= static_cast<double>(CONFIRM_S)) return failed();
            continue;
        }
        // The rate must lie strictly below the threshold: at a threshold of 2%, 2 errors among 100
        // results fail and 1 passes. Written as a negation, the test also fails when a NaN is
        // involved.
        if (!(static_cast<double>(e) / static_cast<double>(total) * 100.0 < tuner.settings.error_threshold_pct)) {
            return failed();
        }
    }
    return {};
}

// Walks down from initial_mv until a voltage is unstable or the next step would pass the floor.
// With 900 mV initially, a floor of 800 and a limit of stability between 840 and 850, it tests
// 900, 880, 860, 840 (unstable), then 850 and 840 again, and concludes with 850. An error can
// leave the chain at whichever voltage was applied last, so the caller has to restore it.
Task<std::expected<SearchOutcome, TunerError>> search_voltage(AutoTuner& tuner, CommandSender commands,
                                                             StatsReceiver& stats_rx,
                                                             brovand_common::sync::CancellationToken cancel,
                                                             std::uint8_t chain_id, std::uint8_t chip_count,
                                                             std::uint16_t initial_mv) {
    if (telemetry::chain_chip_id(tuner, chain_id) != BM1387 || tuner.voltage_control != "pic16") {
        co_return std::unexpected(config_error(fmt::format(
            "runtime voltage optimization on chain {} is currently limited to BM1387/PIC16", chain_id)));
    }
    brovand_common::clock::Clock& clock = *tuner.clock;
    const auto& s = tuner.settings;
    const std::uint16_t floor_mv = s.min_voltage_mv;
    std::uint16_t current = initial_mv;
    std::uint16_t last_stable = initial_mv;
    SearchPhase phase = SearchPhase::Coarse;
    std::optional<std::uint16_t> result;
    bool concluded = false;
    std::uint32_t steps = 0;
    std::uint32_t comm_retries = 0;
    // Seeding with the initial voltage keeps history.back() valid and gives the curve at least one
    // point.
    std::vector<std::uint16_t> history{initial_mv};
    const auto started = clock.now();
    // Sets the result, the phase and the flag together, so a concluded search has a result and the
    // loop ends at its next check.
    const auto conclude = [&](std::uint16_t v) {
        result = v;
        phase = SearchPhase::Done;
        concluded = true;
    };

    while (phase != SearchPhase::Done && steps < MAX_STEPS) {
        // Cancellation and the safety override are checked before a new voltage goes out, so
        // neither lets another step begin.
        if (cancel.is_cancelled()) co_return std::unexpected(TunerError::stats_timeout(0));
        if (tuner.safety_override) {
            co_return std::unexpected(config_error(fmt::format(
                "runtime voltage optimization aborted on chain {} due to active safety override", chain_id)));
        }
        ++steps;
        if (auto applied = co_await apply_chain_voltage(commands, clock, chain_id, current); !applied) {
            co_return std::unexpected(applied.error());
        }
        BROVAND_INFO(TARGET, "Voltage search step {}: testing {} mV ({} phase)", steps, current, phase_name(phase),
                     blog::field("chain_id", chain_id), blog::field("step", steps),
                     blog::field("voltage_mv", current), blog::field("phase", phase_name(phase)));
        // The window is opened after the voltage is applied, and its handle is passed to each
        // receive of this step so that the statistics belong to the voltage under test.
        auto window = co_await begin_measurement_window(commands, clock, chain_id, SETTLE);
        if (!window) co_return std::unexpected(window.error());
        auto first = co_await receive_window_stats(tuner, stats_rx, cancel, chain_id, *window);
        if (!first) co_return std::unexpected(first.error());
        update_chain_telemetry(tuner, *first);
        chip_stats::ChipStatsSnapshot stats = std::move(*first);
        // Checked on the first snapshot of the step, before any verdict, so a voltage cannot be
        // accepted on nonce counts alone.
        if (!stats.board_temp_c) {
            co_return std::unexpected(config_error(fmt::format(
                "runtime voltage optimization on chain {} requires a fresh board temperature", chain_id)));
        }
        std::uint32_t extensions = 0;
        WindowVerdict verdict{};
        bool retry = false;
        // Repeats until the merged statistics give a verdict. Communication faults say nothing
        // about the voltage and lead to a retry, low confidence leads to more data, and anything
        // else leaves the loop as the verdict.
        for (;;) {
            verdict = chip_stats::stability_verdict(stats, chip_count, s.error_threshold_pct,
                                                    static_cast<double>(s.measurement_window_s));
            if (verdict == WindowVerdict::CommunicationFaults) {
                if (++comm_retries > MAX_COMM_RETRIES) {
                    co_return std::unexpected(config_error(fmt::format(
                        "voltage search on chain {} hit repeated communication faults at {} mV", chain_id, current)));
                }
                BROVAND_WARN(TARGET,
                             "Voltage search window was dominated by communication faults — retrying same voltage",
                             blog::field("chain_id", chain_id), blog::field("voltage_mv", current),
                             blog::field("retry", comm_retries), blog::field("max_retries", MAX_COMM_RETRIES + 1));
                retry = true;
                break;
            }
            if (verdict != WindowVerdict::LowConfidence) break;
            if (extensions >= MAX_EXTENSIONS) {
                BROVAND_WARN(TARGET,
                             "Voltage search still lacked enough confidence after extending the window — "
                             "conservatively treating as unstable",
                             blog::field("chain_id", chain_id), blog::field("voltage_mv", current),
                             blog::field("window_s", fixed_f64(stats.window_s, 1)));
                // Doubt counts against the voltage: choosing too high a value costs some power,
                // while accepting an unproven one could cost stability.
                verdict = WindowVerdict::Unstable;
                break;
            }
            ++extensions;
            BROVAND_INFO(TARGET, "Voltage search collected a low-confidence window — extending measurement",
                         blog::field("chain_id", chain_id), blog::field("voltage_mv", current),
                         blog::field("extra_window", extensions), blog::field("max_extra_windows", MAX_EXTENSIONS),
                         blog::field("collected_window_s", fixed_f64(stats.window_s, 1)));
            auto more = co_await receive_window_stats(tuner, stats_rx, cancel, chain_id, *window);
            if (!more) co_return std::unexpected(more.error());
            update_chain_telemetry(tuner, *more);
            // Merging lets the next verdict use all the data of this step, not just the latest
            // snapshot.
            stats.merge(*more);
        }
        // The voltage and phase stay as they are, so the next pass applies and measures the same
        // voltage in a new window.
        if (retry) continue;
        comm_retries = 0;
        const bool stable = verdict == WindowVerdict::Stable;
        // The first test runs at the initial voltage, which is already in the history; the
        // comparison keeps it from being added twice.
        if (stable && current != history.back()) history.push_back(current);
        const std::string_view decision = stable ? "ALL chips stable" : "UNSTABLE — stepping back";
        BROVAND_INFO(TARGET, "Voltage {} mV: {}", current, decision, blog::field("chain_id", chain_id),
                     blog::field("voltage_mv", current), blog::field("window_s", fixed_f64(stats.window_s, 1)),
                     blog::field("decision", decision), blog::field("all_stable", stable));
        const std::uint16_t v = current;
        if (phase == SearchPhase::Coarse) {
            if (stable) {
                last_stable = v;
                // Stops when the next step would fall below the floor: at 860 mV with a floor of
                // 850, 840 is too low and 860 is the result, without a fine phase. The first
                // comparison matters when the floor is 0, since minus() would turn 15 mV into 0,
                // which is not below the floor.
                if (v < COARSE_STEP_MV || minus(v, COARSE_STEP_MV) < floor_mv) conclude(v);
                else current = minus(v, COARSE_STEP_MV);
            } else if (v == initial_mv) {
                // Instability at the very first voltage leaves no stable value to step back to, so
                // the search ends where it began.
                conclude(v);
            } else {
                // The coarse step overshot, so the fine phase resumes from the last stable voltage
                // and not from the unstable one. If even a fine step would pass the floor, the
                // last stable voltage is the result.
                phase = SearchPhase::Fine;
                if (last_stable < FINE_STEP_MV || minus(last_stable, FINE_STEP_MV) < floor_mv) conclude(last_stable);
                else current = minus(last_stable, FINE_STEP_MV);
            }
        } else if (stable) {
            last_stable = v;
            if (v < FINE_STEP_MV || minus(v, FINE_STEP_MV) < floor_mv) conclude(v);
            else current = minus(v, FINE_STEP_MV);
        } else {
            // The first unstable fine step ends the search, with the voltage tested before it as
            // the result.
            conclude(last_stable);
        }
    }
    if (steps >= MAX_STEPS) {
        BROVAND_WARN(TARGET, "Voltage search hit iteration limit — using last stable result",
                     blog::field("chain_id", chain_id), blog::field("steps", steps));
    }
    const double duration_s = std::chrono::duration<double>(clock.now() - started).count();
    // Remains the target when the search did not conclude.
    std::uint16_t target = initial_mv;
    if (result) {
        // The sum is formed in more than 16 bits and capped, so it cannot wrap. The margin never
        // lifts the target above the start: from 900 mV, a result of 850 with a margin of 10 gives
        // 860, and with a margin of 60 gives 900.
        const std::uint32_t raised = std::min<std::uint32_t>(std::uint32_t{*result} + s.voltage_margin_mv, 65535);
        target = static_cast<std::uint16_t>(std::min<std::uint32_t>(initial_mv, raised));
    }
    // The chain may still be running at the unstable voltage tested last, so the target has to be
    // applied before the readback and the confirmation.
    if (auto applied = co_await apply_chain_voltage(commands, clock, chain_id, target); !applied) {
        co_return std::unexpected(applied.error());
    }
    if (concluded) {
        BROVAND_INFO(TARGET, "Voltage search complete — requesting PIC readback verification",
                     blog::field("chain_id", chain_id), blog::field("target_mv", target));
        auto read = co_await verify_chain_voltage(commands, clock, chain_id, target);
        if (!read) co_return std::unexpected(read.error());
        // An empty readback is accepted without comparison. Otherwise the difference is taken in
        // int so it can be negative, and a deviation of exactly 50 mV still passes.
        if (*read) {
            const int delta = std::abs(int{**read} - int{target});
            if (delta > READBACK_TOLERANCE_MV) {
                co_return std::unexpected(config_error(
                    fmt::format("voltage verification mismatch on chain {}: target={}mV actual={}mV delta={}mV",
                                chain_id, target, **read, delta)));
            }
        }
    }
    auto window = co_await begin_measurement_window(commands, clock, chain_id, SETTLE);
    if (!window) co_return std::unexpected(window.error());
    const auto confirm_start = clock.now();
    std::optional<chip_stats::ChipStatsSnapshot> confirm;
    // Snapshots are merged until 30 whole seconds have passed. A receive begun just before the
    // limit still counts, so the loop can run longer than that.
    while (std::chrono::duration_cast<std::chrono::seconds>(clock.now() - confirm_start).count() < CONFIRM_S) {
        auto snap = co_await receive_window_stats(tuner, stats_rx, cancel, chain_id, *window);
        if (!snap) co_return std::unexpected(snap.error());
        update_chain_telemetry(tuner, *snap);
        if (confirm) confirm->merge(*snap);
        else confirm = std::move(*snap);
    }
    // Gives judge_confirmation a snapshot to refuse even if the loop body did not run.
    if (!confirm) confirm.emplace();
    if (auto judged = judge_confirmation(tuner, *confirm, chain_id, chip_count, target); !judged) {
        co_return std::unexpected(judged.error());
    }
    BROVAND_INFO(TARGET, "Voltage search complete: {} mV (saved {} mV in {} steps, {}s)", target,
                 minus(initial_mv, target), steps, fixed_f64(duration_s, 1), blog::field("chain_id", chain_id),
                 blog::field("result_mv", target), blog::field("savings_mv", minus(initial_mv, target)),
                 blog::field("steps", steps), blog::field("duration_s", fixed_f64(duration_s, 1)));
    co_return SearchOutcome{target, std::move(history)};
}

// Replaces the curve of each chip with one point per visited voltage. The frequency is the chip's
// operating frequency throughout, so the points of a chip differ in power and efficiency but not
// in hashrate.
void record_curve(const AutoTuner& tuner, std::uint8_t chain_id, profile::TuningProfile& p,
                  std::vector<std::uint16_t> history) {
    static const pb::SharedPowerCalibration uncalibrated;
    const std::uint16_t chip_id = telemetry::chain_chip_id(tuner, chain_id);
    const pb::FamilyPowerModel model =
        pb::power_model_for_family(tuner.calibration ? *tuner.calibration : uncalibrated, chip_id);
    const double ghs_per_mhz = pb::family_ghs_per_mhz(chip_id);
    std::sort(history.begin(), history.end(), std::greater<>());
    for (auto& chip : p.chips) {
        std::vector<profile::VfPoint> curve;
        const double f = chip.operating_mhz;
        for (const std::uint16_t v : history) {
            profile::VfPoint point;
            point.voltage_mv = v;
            point.max_stable_mhz = chip.operating_mhz;
            point.estimated_hashrate_ghs = ghs_per_mhz * f;
            const double volts = v / 1000.0;
            // Dynamic power grows with the square of the voltage: 900 mV gives 0.81 and 860 mV
            // about 0.74, so the estimate drops by roughly 9% at the same frequency.
            point.estimated_power_w = model.calibration_multiplier * model.c_eff * volts * volts * f;
            // Dividing GH/s by 1000 gives TH/s, and watts per TH/s equal joules per terahash: 10 W
            // at 50 GH/s is 200 J/TH. A chip without hashrate gets infinity, which ranks it worst
            // and avoids a division by zero.
            point.efficiency_jth = point.estimated_hashrate_ghs > 0.0
                                       ? point.estimated_power_w / (point.estimated_hashrate_ghs / 1000.0)
                                       : std::numeric_limits<double>::infinity();
            curve.push_back(point);
        }
        chip.vf_curve = std::move(curve);
    }
}

// Handles one chain from backup to saved profile. Failures are logged and not returned, so the
// caller carries on with the next chain.
Task<void> optimize_one(AutoTuner& tuner, CommandSender commands, StatsReceiver& stats_rx,
                        brovand_common::sync::CancellationToken cancel, std::uint8_t chain_id,
                        std::uint16_t initial_mv) {
    const auto it = tuner.profiles.find(chain_id);
    if (it == tuner.profiles.end() || it->second.chip_count == 0) co_return;
    const std::uint8_t chip_count = it->second.chip_count;
    const auto& s = tuner.settings;
    // The backup must be written before the search changes anything. The chain is marked only
    // after a successful save, and own_backup_profile relies on that mark; a failed save does not
    // stop the search.
    if (s.enable_rollback) {
        if (auto saved = profile::save_backup_profile(tuner.root, it->second, tuner.profile_path); saved) {
            tuner.monitor.backup_saved_chains.insert(chain_id);
        } else {
            BROVAND_WARN(TARGET, "Failed to save profile backup", blog::field("chain_id", chain_id),
                         blog::display("error", saved.error()));
        }
    }
    BROVAND_INFO(TARGET, "Voltage optimization: searching for minimum stable voltage on chain {} ({} mV → floor {} mV)",
                 chain_id, initial_mv, s.min_voltage_mv, blog::field("chain_id", chain_id),
                 blog::field("initial_voltage_mv", initial_mv), blog::field("min_voltage_mv", s.min_voltage_mv),
                 blog::field("margin_mv", s.voltage_margin_mv));
    auto outcome = co_await search_voltage(tuner, commands, stats_rx, cancel, chain_id, chip_count, initial_mv);
    if (outcome) {
        const std::uint16_t v = outcome->voltage_mv;
        BROVAND_INFO(TARGET, "Voltage optimization complete for chain {}: {} mV → {} mV (saved {} mV)", chain_id,
                     initial_mv, v, minus(initial_mv, v), blog::field("chain_id", chain_id),
                     blog::field("initial_mv", initial_mv), blog::field("optimal_mv", v),
                     blog::field("savings_mv", minus(initial_mv, v)));
        // Looked up again because the iterator from above would have to stay valid across the
        // suspended search.
        profile::TuningProfile& p = tuner.profiles.at(chain_id);
        p.optimal_voltage_mv = v;
        record_curve(tuner, chain_id, p, std::move(outcome->stable_history));
        // A failed save costs only the stored copy; the profile in memory keeps the new voltage
        // and curve.
        if (auto saved = profile::save_profile(tuner.root, p, tuner.profile_path); !saved) {
            BROVAND_WARN(TARGET, "Failed to re-save tuning profile with voltage data", blog::field("chain_id", chain_id),
                         blog::display("error", saved.error()));
        }
        co_return;
    }
    BROVAND_WARN(TARGET, "Voltage optimization failed for chain {} — running at initial voltage {} mV", chain_id,
                 initial_mv, blog::field("chain_id", chain_id), blog::display("error", outcome.error()));
    // The search can fail at any tested voltage, including an unstable one, so the initial voltage
    // comes back first, whether or not rollback is enabled.
    if (auto restored = co_await apply_chain_voltage(commands, *tuner.clock, chain_id, initial_mv); !restored) {
        BROVAND_WARN(TARGET, "Failed to restore initial voltage after optimization error",
                     blog::field("chain_id", chain_id), blog::display("error", restored.error()));
    }
    if (!s.enable_rollback) co_return;
    auto backup = own_backup_profile(tuner, chain_id);
    if (!backup) co_return;
    BROVAND_INFO(TARGET, "Restoring backup profile after optimization failure", blog::field("chain_id", chain_id));
    if (auto applied = co_await apply_saved_profile(tuner, *backup, commands, chain_id); !applied) {
        BROVAND_WARN(TARGET, "Failed to re-apply backup profile after optimization failure",
                     blog::field("chain_id", chain_id), blog::display("error", applied.error()));
    }
    // Applied once more after the backup profile, even if that step failed, so the last voltage
    // requested for the chain is the initial one.
    if (auto restored = co_await apply_chain_voltage(commands, *tuner.clock, chain_id, initial_mv); !restored) {
        BROVAND_WARN(TARGET, "Failed to restore initial voltage after optimization failure",
                     blog::field("chain_id", chain_id), blog::display("error", restored.error()));
    }
    tuner.profiles.insert_or_assign(chain_id, std::move(*backup));
}

}  // namespace

// Loads a backup only for a chain marked as saved in this tuner's monitor state. A backup file
// without that mark is ignored and gives an empty result.
std::optional<profile::TuningProfile> own_backup_profile(const AutoTuner& tuner, std::uint8_t chain_id) {
    if (!tuner.monitor.backup_saved_chains.contains(chain_id)) return std::nullopt;
    return profile::load_backup_profile(tuner.root, tuner.profile_path, chain_id);
}

// Works through the chains strictly one at a time, starting each search at the chain's listed
// voltage. Cancellation during a search makes that search fail and restore its chain before the
// check here ends the loop.
Task<void> optimize_chain_voltages(AutoTuner& tuner, CommandSender commands, StatsReceiver& stats_rx,
                                   brovand_common::sync::CancellationToken cancel,
                                   const std::vector<TuningChainInfo>& chains) {
    for (const auto& chain : chains) {
        if (cancel.is_cancelled()) co_return;
        co_await optimize_one(tuner, commands, stats_rx, cancel, chain.chain_id, chain.voltage_mv);
    }
}

}  // namespace brovand_autotuner::tuner
