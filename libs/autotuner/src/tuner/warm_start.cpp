/*
 * Brings a chain into service either from a saved profile or by measuring it afresh.
 * verify_warm_start applies the saved voltage and frequencies, collects statistics for the
 * verification window and lets judge_window decide whether the profile still fits the hardware.
 * characterize_cold_chain runs a full characterization and stores the new profile, or marks the
 * chain as failed and returns it to nominal frequency. Both work on the shared tuner state and
 * report the chain's telemetry through it.
 */
#include <brovand_autotuner/tuner/run.hpp>

#include <brovand_autotuner/telemetry.hpp>
#include <brovand_autotuner/tuner.hpp>
#include <brovand_autotuner/tuner/characterize.hpp>
#include <brovand_autotuner/tuner/ladders.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace brovand_autotuner::tuner {
namespace {

namespace blog = brovand_common::log;
using brovand_common::text::fixed_f64;

constexpr std::string_view TARGET = "brovand_autotuner::tuner";
constexpr auto SETTLE = std::chrono::milliseconds(50);
constexpr std::uint16_t BM1387 = 0x1387;

// Uses the wall clock, because the clock used for measuring durations has no fixed relation to
// calendar time.
std::uint64_t unix_now(const brovand_common::clock::Clock& clock) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count());
}

// The verdict on what the chips did in the verification window.
std::expected<void, TunerError> judge_window(const AutoTuner& tuner, const WarmCandidate& c, std::uint32_t received,
                                             const std::vector<std::uint64_t>& nonces,
                                             const std::vector<std::uint64_t>& errors, bool saw_temperature) {
    const auto fail = [](std::string text) { return std::unexpected(TunerError::config(std::move(text))); };
    // No snapshot at all is reported as a timeout, which keeps missing statistics distinct from
    // chips that reported but did no work.
    if (received == 0) return std::unexpected(TunerError::stats_timeout(tuner.settings.verification_window_s));
    std::uint64_t total = 0;
    std::uint32_t active = 0;
    for (const auto n : nonces) {
        total += n;
        if (n > 0) ++active;
    }
    if (total == 0) return fail(fmt::format("warm-start verification produced zero nonces on chain {}", c.chain_id));
    // Rounded up, so the share is never below 90%: 63 chips give 56.7 and need 57 active ones,
    // which tolerates six silent chips.
    const auto need = static_cast<std::uint32_t>(std::ceil(0.9 * c.chip_count));
    if (active < need) {
        return fail(fmt::format("warm-start verification only saw {} active chips on chain {} (need at least {})",
                                active, c.chain_id, need));
    }
    if (telemetry::chain_chip_id(tuner, c.chain_id) == BM1387 && !saw_temperature) {
        return fail(fmt::format(
            "warm-start verification on chain {} did not receive a fresh BM1387 board temperature", c.chain_id));
    }
    for (const auto& chip : c.profile.chips) {
        // The count vectors have chip_count entries, so a profile entry with a higher index must
        // be skipped before it is used as a subscript.
        if (chip.chip_index >= c.chip_count) continue;
        const std::uint64_t n = nonces[chip.chip_index];
        const std::uint64_t e = errors[chip.chip_index];
        // A silent chip has no error rate, and dividing would be by zero. Such chips are already
        // limited by the active count above.
        if (n + e == 0) continue;
        const double pct = static_cast<double>(e) / static_cast<double>(n + e) * 100.0;
        // A rate equal to the threshold passes here: with a limit of 2%, 2 errors among 100
        // results are accepted and 3 are not.
        if (pct > tuner.settings.error_threshold_pct) {
            return fail(fmt::format("warm-start verification failed for chain {} chip {}: {}% errors exceeds {}%",
                                    c.chain_id, chip.chip_index, pct, tuner.settings.error_threshold_pct));
        }
    }
    return {};
}

}  // namespace

// The optimized voltage is used only while optimization is enabled and the profile holds one.
// Turning the setting off therefore falls back to the profile's base voltage without changing the
// profile.
std::uint16_t warm_start_voltage_mv(const AutoTuner& tuner, const profile::TuningProfile& p) {
    return tuner.settings.voltage_optimization && p.optimal_voltage_mv ? *p.optimal_voltage_mv : p.voltage_mv;
}

// Voltage comes first, then the saved frequencies, then the window, so the statistics describe the
// profile as a whole. An error from any of these steps returns at once, without undoing the steps
// before it.
VerbResult<void> verify_warm_start(AutoTuner& tuner, CommandSender commands, StatsReceiver& stats_rx,
                                   brovand_common::sync::CancellationToken cancel, const WarmCandidate& candidate) {
    brovand_common::clock::Clock& clock = *tuner.clock;
    const std::uint8_t chain_id = candidate.chain_id;
    if (tuner.capability_profile.voltage_optimization_supported) {
        const std::uint16_t mv = warm_start_voltage_mv(tuner, candidate.profile);
        auto applied = co_await apply_chain_voltage(commands, clock, chain_id, mv);
        if (!applied) co_return std::unexpected(applied.error());
        auto verified = co_await verify_chain_voltage(commands, clock, chain_id, mv);
        if (!verified) co_return std::unexpected(verified.error());
    }
    // The returned value is kept because first_held_chip compares it with what the chips run at
    // once the window is over.
    auto applied = co_await apply_saved_profile(tuner, candidate.profile, commands, chain_id);
    if (!applied) co_return std::unexpected(applied.error());
    auto window = co_await begin_measurement_window(commands, clock, chain_id, SETTLE);
    if (!window) co_return std::unexpected(window.error());

    const auto start = clock.now();
    const auto length = std::chrono::seconds(tuner.settings.verification_window_s);
    std::vector<std::uint64_t> nonces(candidate.chip_count, 0);
    std::vector<std::uint64_t> errors(candidate.chip_count, 0);
    std::uint32_t received = 0;
    bool saw_temperature = false;
    while (clock.now() - start < length && !cancel.is_cancelled()) {
        auto snap = co_await receive_window_stats(tuner, stats_rx, cancel, chain_id, *window);
        // A failed receive ends collection without discarding it: what has arrived so far is still
        // judged, and if nothing arrived judge_window reports a timeout.
        if (!snap) break;
        ++received;
        update_chain_telemetry(tuner, *snap);
        for (std::size_t i = 0; i < candidate.chip_count; ++i) {
            // A snapshot may cover fewer chips than the candidate; the missing ones add nothing
            // and stay inactive unless another snapshot counts them.
            if (i < snap->nonces.size()) nonces[i] += snap->nonces[i];
            errors[i] += chip_stats::window_error_count(*snap, i);
        }
        // One reading anywhere in the window is enough.
        saw_temperature = saw_temperature || snap->board_temp_c.has_value();
    }
    // A window the chips ran under a ceiling says nothing of the profile: it
    // is not verified on it (and not failed for the nonces the ceiling cost).
    const auto ladder = family_ladder(telemetry::parse_chip_id(candidate.profile.chip_type));
    auto held = co_await first_held_chip(commands, chain_id, ladder, *applied);
    if (!held) co_return std::unexpected(held.error());
    // Comes before judge_window, so a ceiling is reported as such and not as too few active chips
    // or too many errors.
    if (*held) {
        co_return std::unexpected(TunerError::config(fmt::format(
            "warm-start verification cannot judge the saved profile of chain {}: chip {} runs at {} MHz, below its "
            "{} MHz (a frequency ceiling such as the wall-power cap holds it)",
            chain_id, (*held)->chip, (*held)->runs_mhz, (*held)->expected_mhz)));
    }
    co_return judge_window(tuner, candidate, received, nonces, errors, saw_temperature);
}

// Returns true once the chain has a new profile in memory, even if writing it to disk failed.
// Failure is reported as false after logging, with no error passed on.
brovand_common::runtime::Task<bool> characterize_cold_chain(AutoTuner& tuner, CommandSender commands,
                                                            StatsReceiver& stats_rx,
                                                            brovand_common::sync::CancellationToken cancel,
                                                            const std::vector<TuningChainInfo>& chains,
                                                            std::uint8_t chain_id, std::uint8_t chip_count) {
    brovand_common::clock::Clock& clock = *tuner.clock;
    // Stays 0 when the chain is not in the list, and characterize_chain then receives that 0.
    std::uint16_t voltage_mv = 0;
    for (const auto& chain : chains) {
        if (chain.chain_id == chain_id) {
            voltage_mv = chain.voltage_mv;
            break;
        }
    }
    // Every opened run is closed below with the success flag, whichever way characterization ends,
    // and the telemetry status is refreshed after both changes.
    tuner.characterization.open_run(clock.now(), unix_now(clock));
    characterization_telemetry_status(tuner);
    auto result = co_await characterize_chain(tuner, commands, stats_rx, cancel, voltage_mv, chain_id, chip_count);
    telemetry::finish_characterization_run(tuner.characterization, result.has_value(), clock.now());
    characterization_telemetry_status(tuner);
    if (result) {
        // Saving has to precede the insertion below, which moves the profile out of result.
        if (auto saved = profile::save_profile(tuner.root, *result, tuner.profile_path); !saved) {
            BROVAND_WARN(TARGET, "Failed to save tuning profile — will re-tune on next boot",
                         blog::field("chain_id", chain_id), blog::display("error", saved.error()));
        }
        tuner.failed_chains.erase(chain_id);
        tuner.profiles.insert_or_assign(chain_id, std::move(*result));
        co_return true;
    }
    // Recorded before the restore, so the chain counts as failed even if the nominal frequency
    // cannot be applied. A later successful run removes the mark.
    tuner.failed_chains.insert(chain_id);
    if (auto restored = co_await apply_nominal_chain_frequency(commands, chain_id, tuner.current_mhz); !restored) {
        BROVAND_WARN(TARGET, "Chain characterization failed and nominal restore also failed",
                     blog::field("chain_id", chain_id), blog::display("error", restored.error()));
    }
    BROVAND_WARN(TARGET, "Chain characterization failed — running at nominal frequency",
                 blog::field("chain_id", chain_id), blog::display("error", result.error()));
    co_return false;
}

}  // namespace brovand_autotuner::tuner
