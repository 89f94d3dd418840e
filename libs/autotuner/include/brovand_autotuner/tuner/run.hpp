#pragma once
// One tuning run of the autotuner: preparation and the warm/cold decision,
// warm-start verification of saved profiles, characterization of the other
// chains, the outcome, then the hand-over to the background monitor, in
// which the run stays until the mode cancels it.

#include <brovand_autotuner/profile.hpp>
#include <brovand_autotuner/tuner/verbs.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brovand_autotuner::tuner {

// One chain handed to a run.
struct TuningChainInfo {
    std::optional<std::string> eeprom_serial;
    std::optional<std::string> eeprom_fingerprint;
    std::optional<std::uint8_t> dspic_fw_byte;
    // The chain's supply voltage now: where characterization starts.
    std::uint16_t voltage_mv = 0;
    std::uint16_t chip_id = 0;
    std::uint8_t chain_id = 0;
    std::uint8_t chip_count = 0;
    friend bool operator==(const TuningChainInfo&, const TuningChainInfo&) = default;
};

// A chain whose saved profile may be reused.
struct WarmCandidate {
    std::uint8_t chain_id = 0;
    std::uint8_t chip_count = 0;
    profile::TuningProfile profile;
};

// What preparation decides: chains to verify and chains to characterize,
// each in the order they are taken.
struct RunPlan {
    std::vector<WarmCandidate> warm_candidates;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> cold_chains;
    // Chains whose saved profile passed verification in this run.
    std::vector<std::uint8_t> warm_verified;
};

// The whole run; returns when the background monitor ends, or at once when
// `cancel` fires between two chains of the warm or cold start.
[[nodiscard]] brovand_common::runtime::Task<void> run_full_tuning(AutoTuner& tuner, std::vector<TuningChainInfo> chains,
                                                                  StatsReceiver stats_rx, CommandSender commands,
                                                                  brovand_common::sync::CancellationToken cancel);

// Records the requested chains in the tuner (ids, chip ids, board identities,
// order, total chips).
void record_requested_chains(AutoTuner& tuner, const std::vector<TuningChainInfo>& chains);

// Policy, circuit guard, SKU ceiling, per-run reset, saved profiles and the
// resume-state match. Never fails: anything doubtful goes cold.
[[nodiscard]] RunPlan prepare_run(AutoTuner& tuner, const std::vector<TuningChainInfo>& chains);

// Puts the saved profile back on the chain and watches it for one
// verification window; success means it may be kept.
// The voltage a warm start puts back on the chain from its saved profile:
// the optimized one when voltage optimization is on and found one.
[[nodiscard]] std::uint16_t warm_start_voltage_mv(const AutoTuner& tuner, const profile::TuningProfile& p);

[[nodiscard]] VerbResult<void> verify_warm_start(AutoTuner& tuner, CommandSender commands, StatsReceiver& stats_rx,
                                                 brovand_common::sync::CancellationToken cancel,
                                                 const WarmCandidate& candidate);

// Characterizes one cold chain, saves and keeps its profile; on failure the
// chain is restored to nominal and recorded as failed. True when tuned.
[[nodiscard]] brovand_common::runtime::Task<bool> characterize_cold_chain(
    AutoTuner& tuner, CommandSender commands, StatsReceiver& stats_rx, brovand_common::sync::CancellationToken cancel,
    const std::vector<TuningChainInfo>& chains, std::uint8_t chain_id, std::uint8_t chip_count);

// Each chip of a saved profile at the frequency it is put back at (never
// above today's frequency ceiling) and what it runs under the fan clamp the
// tuner sets for slow fans.
[[nodiscard]] std::vector<FrequencyCheck> saved_profile_frequencies(const AutoTuner& tuner,
                                                                    const profile::TuningProfile& profile);
// Puts a profile's frequencies on the chain: a start-up ramp from 300 MHz
// when the profile runs higher, then every chip at its profile frequency
// under a fan-speed ceiling, the work time and a barrier. The tuner's
// profile table is not touched. Gives saved_profile_frequencies().
[[nodiscard]] VerbResult<std::vector<FrequencyCheck>> apply_saved_profile(AutoTuner& tuner,
                                                                          const profile::TuningProfile& profile,
                                                                          CommandSender commands,
                                                                          std::uint8_t chain_id);

// Soaks each chain tuned in this run until its board temperature settles,
// stepping down chips that err too much as it warms; saves the refined
// profiles. Warm-verified chains only when a warm-start check time is set.
[[nodiscard]] brovand_common::runtime::Task<void> refine_thermally(AutoTuner& tuner, CommandSender commands,
                                                                   StatsReceiver& stats_rx,
                                                                   brovand_common::sync::CancellationToken cancel,
                                                                   const std::vector<TuningChainInfo>& chains,
                                                                   const RunPlan& plan);

// Lowers each tuned chain's voltage to its lowest stable value plus the
// margin (BM1387 behind a PIC16 only); a chain whose search fails goes back
// to its initial voltage and, with rollback, to the backup saved here.
[[nodiscard]] brovand_common::runtime::Task<void> optimize_chain_voltages(
    AutoTuner& tuner, CommandSender commands, StatsReceiver& stats_rx, brovand_common::sync::CancellationToken cancel,
    const std::vector<TuningChainInfo>& chains);

// The chain's backup profile, only when this tuner saved it.
[[nodiscard]] std::optional<profile::TuningProfile> own_backup_profile(const AutoTuner& tuner, std::uint8_t chain_id);

// After voltage optimization on a BM1387/PIC16 machine: the chain with the
// best chip grades gives up 10 mV, the one with the worst gets 10 mV more.
[[nodiscard]] brovand_common::runtime::Task<void> trade_chain_voltages(AutoTuner& tuner, CommandSender commands,
                                                                       const std::vector<TuningChainInfo>& chains);

// Steps the least efficient chips down one step each until the modelled
// machine power fits total_power_limit_w (each chip visited once).
[[nodiscard]] brovand_common::runtime::Task<void> enforce_total_power_limit(
    AutoTuner& tuner, CommandSender commands, const std::vector<TuningChainInfo>& chains);

// What putting an objective on the chains did.
struct TargetApplyReport {
    // Chips sent a new frequency, and how many of those refused it.
    std::uint32_t sent = 0;
    std::uint32_t refused = 0;
    // The objective cannot be put on these chains (mixed chip families):
    // they stay at maximum hashrate.
    bool fell_back = false;
};

// Puts the operator's objective on the tuned chains, then saves every
// profile and the resume state.
[[nodiscard]] brovand_common::runtime::Task<TargetApplyReport> apply_target_mode(
    AutoTuner& tuner, const std::vector<TuningChainInfo>& chains, CommandSender commands);

// The efficiency operating point of one tuned chain: each chip at what its
// curve allows at the chain's target voltage (moved first on the one board
// family whose voltage the tuner sets at run time).
[[nodiscard]] brovand_common::runtime::Task<void> apply_efficiency_point(AutoTuner& tuner,
                                                                         const TuningChainInfo& chain,
                                                                         CommandSender commands);

// Publishes and logs the run's outcome (phase, completion, chain summaries).
void finish_run_outcome(AutoTuner& tuner);

}  // namespace brovand_autotuner::tuner
