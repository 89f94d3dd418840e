#pragma once
// The opt-in frequency-only tuner of the single-chain serial loop: the
// restricted tuner settings, the SKU code of the boards, the task that runs
// the shared tuning engine, and the one chain-wide PLL step through which
// every run-time frequency change reaches the chips. Voltage is never
// written on this path.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <brovand/modes/default/tasks/autotuner_task.hpp>
#include <brovand/modes/s19j_hybrid/chain.hpp>
#include <brovand_api_types/dispatcher.hpp>
#include <brovand_autotuner/chip_stats.hpp>
#include <brovand_autotuner/config/autotuner_config.hpp>
#include <brovand_autotuner/tuner/run.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_silicon_profiles/energize_gate.hpp>

namespace brovand::s19j_hybrid_mining {

inline constexpr std::uint16_t BROADCAST_PLL_MIN_MHZ = 400;
inline constexpr std::uint16_t BROADCAST_PLL_MAX_MHZ = 545;
inline constexpr std::size_t TUNER_QUEUE_CAPACITY = 64;

// `autotuner.am2_frequency_autotune`, else BROVA_AM2_FREQUENCY_AUTOTUNE by the
// autotuner's truthiness test.
[[nodiscard]] bool freq_tuner_opted_in(const brovand_autotuner::config::AutoTunerConfig& config);
// The tuner settings of this path: enabled, band inside 245..545, voltage
// optimisation and DVFS off, efficiency turned into hashrate for "hacker".
[[nodiscard]] brovand_autotuner::config::AutoTunerConfig derive_freq_only_config(
    brovand_autotuner::config::AutoTunerConfig config, std::string_view operating_mode);
// "245-545 MHz (applied 400-545)".
[[nodiscard]] std::string freq_band_text(const brovand_autotuner::config::AutoTunerConfig& config);
// The one SKU code all identified boards share; none for an empty list, a
// board without a code or two codes.
[[nodiscard]] std::optional<std::uint8_t> tuner_sku_code(
    std::span<const brovand_silicon_profiles::energize_gate::EnergizeProbe> probes);

struct FreqTunerInputs {
    brovand_autotuner::config::AutoTunerConfig config;
    std::uint16_t nominal_mhz = 0;
    std::optional<std::uint8_t> sku_code;
    std::vector<brovand_autotuner::tuner::TuningChainInfo> chains;
    // A child of the run's token: the loop cancels it when it ends.
    brovand_common::sync::CancellationToken cancel;
    brovand_autotuner::tuner::CommandSender commands;
    brovand_autotuner::tuner::StatsReceiver stats;
    brovand_common::fs::Root root;
    std::shared_ptr<brovand_common::clock::Clock> clock;
    brovand::daemon::FullTuningRun run_full_tuning;
};

[[nodiscard]] brovand_common::runtime::Task<void> freq_only_autotuner_task(FreqTunerInputs inputs);

}  // namespace brovand::s19j_hybrid_mining
