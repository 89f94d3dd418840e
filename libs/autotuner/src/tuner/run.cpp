/*
 * Runs a complete tuning from the requested chains to background monitoring. A plan first sorts
 * the chains into warm candidates, whose saved profile is verified, and cold ones, which are
 * characterized chip by chip; a failed warm start joins the cold list. Thermal refinement, voltage
 * work, the target mode and the total power limit then build on those profiles. The phases share
 * their results through the tuner's profiles and failed chains, from which the final phase is
 * derived before the monitor takes over the statistics receiver.
 */
#include <brovand_autotuner/tuner/run.hpp>

#include <brovand_autotuner/telemetry.hpp>
#include <brovand_autotuner/tuner.hpp>
#include <brovand_autotuner/tuner/monitor.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/text.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace brovand_autotuner::tuner {
namespace {

namespace blog = brovand_common::log;
using brovand_common::text::fixed_f64;
using brovand_common::runtime::Task;

constexpr std::string_view TARGET = "brovand_autotuner::tuner";

// Formats ids for the log, so chains 0 and 2 become "[0, 2]" and an empty list becomes "[]".
std::string id_list(const std::vector<std::uint8_t>& ids) {
    std::vector<unsigned> wide(ids.begin(), ids.end());
    return fmt::format("[{}]", fmt::join(wide, ", "));
}

// The phase is stored before the status is published, so the message goes out with the tuner
// already in its new phase.
void set_phase(AutoTuner& tuner, TunerPhase phase, std::string_view message) {
    tuner.phase = phase;
    publish_status(tuner, message, std::nullopt);
}

// Warm start: every candidate is decided before the first cold chain. False
// when the run was cancelled.
Task<bool> run_warm_start(AutoTuner& tuner, CommandSender commands, StatsReceiver& stats_rx,
                          brovand_common::sync::CancellationToken cancel, RunPlan& plan) {
    for (const auto& candidate : plan.warm_candidates) {
        if (cancel.is_cancelled()) co_return false;
        set_phase(tuner, TunerPhase::Verifying, "Warm-start verification started");
        auto verified = co_await verify_warm_start(tuner, commands, stats_rx, cancel, candidate);
        // A verified chain needs no cold start. It is removed from the failed set and its saved
        // profile becomes the live one, which the later phases and the monitor work from.
        if (verified) {
            BROVAND_INFO(TARGET, "Warm-start verified — reusing saved profile",
                         blog::field("chain_id", candidate.chain_id), blog::field("chips", candidate.chip_count),
                         blog::field("avg_freq", fixed_f64(candidate.profile.stats.avg_freq_mhz, 1)));
            tuner.failed_chains.erase(candidate.chain_id);
            tuner.profiles.insert_or_assign(candidate.chain_id, candidate.profile);
            plan.warm_verified.push_back(candidate.chain_id);
            continue;
        }
        BROVAND_WARN(TARGET, "Warm-start verification failed — falling back to cold characterization",
                     blog::field("chain_id", candidate.chain_id), blog::display("error", verified.error()));
        // Verification may have left the chain on the saved profile's frequencies, so it is
        // returned to nominal before the cold start. A failure here is only logged; the chain is
        // queued as cold either way.
        if (auto restored = co_await apply_nominal_chain_frequency(commands, candidate.chain_id, tuner.current_mhz);
            !restored) {
            BROVAND_WARN(TARGET, "Warm-start fallback failed to restore nominal chain frequency",
                         blog::field("chain_id", candidate.chain_id), blog::display("error", restored.error()));
        }
        plan.cold_chains.emplace_back(candidate.chain_id, candidate.chip_count);
    }
    co_return true;
}

// Cold start, one chain after the other. False when the run was cancelled.
Task<bool> run_cold_start(AutoTuner& tuner, CommandSender commands, StatsReceiver& stats_rx,
                          brovand_common::sync::CancellationToken cancel, const std::vector<TuningChainInfo>& chains,
                          const RunPlan& plan) {
    // With every chain verified warm, the characterizing phase is not published at all.
    if (plan.cold_chains.empty()) co_return true;
    set_phase(tuner, TunerPhase::Characterizing, "Per-chip characterization started");
    std::vector<std::uint8_t> ids;
    for (const auto& [chain_id, chips] : plan.cold_chains) ids.push_back(chain_id);
    BROVAND_INFO(TARGET, "Cold start: characterizing {} chain(s) — parallel binary search begins", ids.size(),
                 blog::field("chains", id_list(ids)));
    for (const auto& [chain_id, chips] : plan.cold_chains) {
        if (cancel.is_cancelled()) co_return false;
        (void)co_await characterize_cold_chain(tuner, commands, stats_rx, cancel, chains, chain_id, chips);
    }
    co_return true;
}

}  // namespace

// Derives the final phase from two collections. No failed chain gives Tuned; failures with no
// profile at all give Failed; failures beside at least one profile give PartiallyTuned. With
// chains 0, 1 and 2 requested and only 1 failed, the run is partially tuned.
void finish_run_outcome(AutoTuner& tuner) {
    if (tuner.failed_chains.empty()) {
        set_phase(tuner, TunerPhase::Tuned, "Tuning complete — background monitoring active");
    } else if (tuner.profiles.empty()) {
        set_phase(tuner, TunerPhase::Failed,
                  "Tuning failed on all requested chains — runtime fell back to nominal frequencies");
    } else {
        set_phase(tuner, TunerPhase::PartiallyTuned,
                  "Tuning partially complete — monitoring tuned chains while failed chains stay nominal");
    }
    std::vector<std::uint8_t> tuned;
    std::uint32_t total_chips = 0;
    for (const auto& [chain_id, p] : tuner.profiles) {
        tuned.push_back(chain_id);
        // Counts the chips of chains that hold a profile, so failed chains do not enter the total
        // in the log.
        total_chips += p.chip_count;
    }
    const std::vector<std::uint8_t> failed(tuner.failed_chains.begin(), tuner.failed_chains.end());
    BROVAND_INFO(TARGET,
                 "Auto-tuning complete — {} chips across {} chain(s) optimized. Entering background monitoring.",
                 total_chips, tuned.size(), blog::field("chains", id_list(tuned)),
                 blog::field("failed_chains", id_list(failed)), blog::field("total_chips", total_chips));
    for (const auto& [chain_id, p] : tuner.profiles) {
        // Names both voltages when an optimized one is stored, otherwise only the profile's own.
        const std::string voltage =
            p.optimal_voltage_mv ? fmt::format(", voltage {} mV (optimized from {} mV)", *p.optimal_voltage_mv,
                                               p.voltage_mv)
                                 : fmt::format(", voltage {} mV", p.voltage_mv);
        const std::string grades = fmt::format("{} A / {} B / {} C / {} D", p.stats.grade_a, p.stats.grade_b,
                                               p.stats.grade_c, p.stats.grade_d);
        BROVAND_INFO(TARGET, "Chain {} tuning summary", chain_id, blog::field("chain_id", chain_id),
                     blog::field("avg_freq", fixed_f64(p.stats.avg_freq_mhz, 1)),
                     blog::field("min_freq", p.stats.min_freq_mhz), blog::field("max_freq", p.stats.max_freq_mhz),
                     blog::field("optimal_voltage_mv", voltage), blog::field("grades", grades));
    }
}

namespace {

// Everything before the monitor. False when the run was cancelled before its
// outcome.
Task<bool> tune_chains(AutoTuner& tuner, std::vector<TuningChainInfo>& chains, StatsReceiver& stats_rx,
                       CommandSender commands, brovand_common::sync::CancellationToken cancel) {
    // The plan must come first: it resolves the settings that the conditions below read and clears
    // the profiles and failures of an earlier run.
    RunPlan plan = prepare_run(tuner, chains);
    if (!co_await run_warm_start(tuner, commands, stats_rx, cancel, plan)) co_return false;
    if (!co_await run_cold_start(tuner, commands, stats_rx, cancel, chains, plan)) co_return false;

    // These phases refine existing profiles, so they wait until the warm and cold starts have
    // decided every chain.
    if (tuner.settings.thermal_refinement_enabled) {
        set_phase(tuner, TunerPhase::ThermalRefinement, "Thermal refinement started");
        co_await refine_thermally(tuner, commands, stats_rx, cancel, chains, plan);
    }
    if (tuner.settings.voltage_optimization) {
        set_phase(tuner, TunerPhase::Verifying, "Voltage optimization started");
        co_await optimize_chain_voltages(tuner, commands, stats_rx, cancel, chains);
    }
    // Trading voltage between chains takes at least two of them, and runs after each has had its
    // own optimization.
    if (chains.size() > 1 && tuner.settings.voltage_optimization) {
        co_await trade_chain_voltages(tuner, commands, chains);
    }
    set_phase(tuner, TunerPhase::Verifying, "Applying target-mode operating point");
    (void)co_await apply_target_mode(tuner, chains, commands);
    // Comes last so that the limit applies to the operating point left by all earlier steps. Zero
    // means no limit is set.
    if (tuner.settings.total_power_limit_w != 0) co_await enforce_total_power_limit(tuner, commands, chains);
    co_return true;
}

}  // namespace

// Takes the chains and the receiver by value, so both live in this coroutine while the tuning
// works on references to them.
Task<void> run_full_tuning(AutoTuner& tuner, std::vector<TuningChainInfo> chains, StatsReceiver stats_rx,
                           CommandSender commands, brovand_common::sync::CancellationToken cancel) {
    BROVAND_INFO(TARGET, "Auto-tuner starting — BROVAos VARLO algorithm for per-chip frequency optimization",
                 blog::field("state", phase_text(tuner.phase)), blog::field("chains", chains.size()),
                 blog::field("chip_type", tuner.chip_type), blog::field("nominal_mhz", tuner.current_mhz));
    // Must run before the tuning starts, because planning reads the board identities recorded here
    // when it matches the resume state.
    record_requested_chains(tuner, chains);
    // The beat never ends by itself: it stops when the tuning does.
    auto tuned = co_await brovand_common::runtime::select(tune_chains(tuner, chains, stats_rx, commands, cancel),
                                                          restamp_while_running(tuner, RECORD_RESTAMP_PERIOD));
    // Index 0 is the tuning itself. If it did not finish first, or reports a cancel, no outcome is
    // published and the monitor is not started.
    if (tuned.index() != 0 || !std::get<0>(tuned)) co_return;

    finish_run_outcome(tuner);
    // The tuning is done with the receiver by now, so it can be moved into the monitor, which is
    // its last user.
    co_await run_background_monitor(tuner, commands, std::move(stats_rx), cancel);
}

}  // namespace brovand_autotuner::tuner
