#pragma once
// The tuner's only way to the hardware: each verb builds one dispatcher
// command, sends it on the dispatcher's command queue, awaits its
// acknowledgement and turns every outcome into a value or a TunerError with a
// fixed text. The voltage verbs retry transient communication faults; the
// statistics wait matches snapshots to a measurement window.
//
// The verbs run in the tuner's one task; `tuner` and `stats_rx` are the
// task's own and outlive every await.

#include <brovand_api_types/dispatcher.hpp>
#include <brovand_autotuner/chip_stats.hpp>
#include <brovand_autotuner/error.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/sync/mpsc.hpp>

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brovand_autotuner::tuner {

struct AutoTuner;

namespace dispatcher = brovand_api_types::dispatcher;
using CommandSender = brovand_common::sync::mpsc::Sender<dispatcher::DispatcherCommand>;
using StatsReceiver = brovand_common::sync::mpsc::Receiver<chip_stats::ChipStatsSnapshot>;
template <class T>
using VerbResult = brovand_common::runtime::Task<std::expected<T, TunerError>>;

// Voltage verbs: attempts, and the pause before attempt n + 1 is n times this.
inline constexpr std::uint32_t VOLTAGE_ATTEMPTS = 3;
inline constexpr auto VOLTAGE_RETRY_PAUSE = std::chrono::milliseconds(100);
// Snapshots of one chain the ring keeps.
inline constexpr std::size_t RING_PER_CHAIN = 8;

// "SetChipFreq { chain_id: 6, chip_index: 0, freq_mhz: 600 }".
[[nodiscard]] std::string command_debug(const dispatcher::DispatcherCommand& command);

// Sends one command, waiting for room; no acknowledgement.
[[nodiscard]] VerbResult<void> send_dispatcher_command(CommandSender commands, dispatcher::DispatcherCommand command);
// Completes once the dispatcher has handled everything queued before it.
[[nodiscard]] VerbResult<void> sync_dispatcher(CommandSender commands);
// The chip's frequency as the dispatcher reports it.
[[nodiscard]] VerbResult<std::uint16_t> apply_chip_frequency(CommandSender commands, std::uint8_t chain_id,
                                                             std::uint8_t chip_index, std::uint16_t freq_mhz);

// A chip and the frequency it should run: `ask_mhz` is what it is set to,
// `expect_mhz` what it runs under the tuner's own ceilings (the fan clamp).
struct FrequencyCheck {
    std::uint8_t chip = 0;
    std::uint16_t ask_mhz = 0;
    std::uint16_t expect_mhz = 0;
};
// A chip that runs a ladder step or more below the frequency expected of it.
struct HeldChip {
    std::uint8_t chip = 0;
    std::uint16_t expected_mhz = 0;
    std::uint16_t runs_mhz = 0;
};
// Asks each chip again for its frequency and gives the first one a ceiling
// holds below its expected one. A chip already running what it is asked for
// is not touched: the dispatcher only answers with the frequency it applies.
[[nodiscard]] VerbResult<std::optional<HeldChip>> first_held_chip(CommandSender commands, std::uint8_t chain_id,
                                                                  std::span<const std::uint16_t> ladder,
                                                                  std::span<const FrequencyCheck> checks);
[[nodiscard]] VerbResult<void> apply_chip_frequency_limit(CommandSender commands, std::uint8_t chain_id,
                                                          std::uint8_t chip_index,
                                                          std::optional<std::uint16_t> max_freq_mhz,
                                                          dispatcher::FrequencyLimitSource source);
// The whole chain to `nominal_mhz`, its work time after it, then the barrier.
[[nodiscard]] VerbResult<void> apply_nominal_chain_frequency(CommandSender commands, std::uint8_t chain_id,
                                                             std::uint16_t nominal_mhz);
// With the retries; pauses on `clock`.
[[nodiscard]] VerbResult<void> apply_chain_voltage(CommandSender commands, brovand_common::clock::Clock& clock,
                                                   std::uint8_t chain_id, std::uint16_t target_mv);
[[nodiscard]] VerbResult<std::optional<std::uint16_t>> verify_chain_voltage(CommandSender commands,
                                                                            brovand_common::clock::Clock& clock,
                                                                            std::uint8_t chain_id,
                                                                            std::uint16_t target_mv);
// Barrier, `settle` (zero: none), then a fresh window; gives its id.
[[nodiscard]] VerbResult<std::uint64_t> begin_measurement_window(CommandSender commands,
                                                                 brovand_common::clock::Clock& clock,
                                                                 std::uint8_t chain_id,
                                                                 brovand_common::clock::Duration settle);

// Appends a snapshot kept for a later wait: the chain's entries of older
// windows leave, and at most RING_PER_CHAIN of the chain stay (oldest out).
void push_recent_stats(std::deque<chip_stats::ChipStatsSnapshot>& ring, chip_stats::ChipStatsSnapshot snapshot);

// The snapshot of `chain_id` closing `window_id` (absent: the chain's next),
// from the tuner's ring or the queue, within 3 x measurement_window_s + 5 s.
// Snapshots of the chain's older windows are dropped; others go to the ring.
[[nodiscard]] VerbResult<chip_stats::ChipStatsSnapshot> receive_window_stats(
    AutoTuner& tuner, StatsReceiver& stats_rx, brovand_common::sync::CancellationToken cancel, std::uint8_t chain_id,
    std::optional<std::uint64_t> window_id);

}  // namespace brovand_autotuner::tuner
