#pragma once
// Per-chip characterization of one chain: every chip searches, at the same
// time, the highest frequency of its family's ladder at which it hashes
// under the error ceiling; then the chips are graded, set to their operating
// frequencies with a safety margin and watched for the verification window;
// chips that err too much are stepped down in the result.

#include <brovand_autotuner/profile.hpp>
#include <brovand_autotuner/tuner/verbs.hpp>

#include <cstdint>

namespace brovand_autotuner::tuner {

// ceil(log2(hi - lo + 1)) + 1 for a ladder index range.
[[nodiscard]] std::uint32_t search_max_iterations(std::uint32_t lo, std::uint32_t hi) noexcept;

// The chain's new profile, or the error that ended the search (the caller
// restores the chain). `tuner` and `stats_rx` are the run's own and outlive
// the call.
[[nodiscard]] VerbResult<profile::TuningProfile> characterize_chain(AutoTuner& tuner, CommandSender commands,
                                                                    StatsReceiver& stats_rx,
                                                                    brovand_common::sync::CancellationToken cancel,
                                                                    std::uint16_t voltage_mv, std::uint8_t chain_id,
                                                                    std::uint8_t chip_count);

}  // namespace brovand_autotuner::tuner
