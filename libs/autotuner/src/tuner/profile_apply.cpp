/*
 * Puts a saved tuning profile back on a chain. The profile is first turned into one frequency to
 * ask for and one to expect per chip, under the ceiling and fan speed in force now. The chain then
 * climbs in small steps to the highest of these, and a final pass sets each chip's own frequency
 * and its fan ceiling. Work time follows the slowest chip throughout, and the first failed command
 * ends the whole sequence with its error.
 */
#include <brovand_autotuner/tuner/run.hpp>

#include <brovand_autotuner/telemetry.hpp>
#include <brovand_autotuner/tuner.hpp>
#include <brovand_autotuner/tuner/fan_thermal.hpp>
#include <brovand_autotuner/tuner/ladders.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

#include <algorithm>
#include <cmath>

namespace brovand_autotuner::tuner {
namespace {

namespace blog = brovand_common::log;
using brovand_common::text::fixed_f64;

constexpr std::string_view TARGET = "brovand_autotuner::tuner";
// Chips come up from here rather than jumping straight to a high profile
// frequency: a cold chain drawing full current at once can trip the supply.
constexpr std::uint16_t RAMP_START_MHZ = 300;
constexpr std::uint16_t RAMP_STEP_MHZ = 25;
constexpr auto RAMP_PAUSE = std::chrono::milliseconds(100);

// Sends the work time, then waits on the dispatcher sync, so a ramp step is not followed by its
// pause until both have succeeded. A failed send returns before the sync is tried.
VerbResult<void> work_time_and_barrier(CommandSender commands, std::uint8_t chain_id, std::uint16_t min_mhz) {
    dispatcher::DispatcherCommand work_time = dispatcher::command::UpdateWorkTime{chain_id, min_mhz};
    auto sent = co_await send_dispatcher_command(commands, std::move(work_time));
    if (!sent) co_return std::unexpected(sent.error());
    co_return co_await sync_dispatcher(commands);
}

}  // namespace

// Gives one entry per profile chip, in profile order. The ask is the saved frequency under today's
// ceiling; the expected one is the fan clamp's result, or the ask itself when the clamp yields
// nothing. Sends no commands, so it also serves to look up what a chip should run.
std::vector<FrequencyCheck> saved_profile_frequencies(const AutoTuner& tuner, const profile::TuningProfile& profile) {
    const auto ladder = family_ladder(telemetry::parse_chip_id(profile.chip_type));
    const double factor = fan_factor(tuner.settings.current_fan_pwm);
    std::vector<FrequencyCheck> out;
    out.reserve(profile.chips.size());
    for (const auto& chip : profile.chips) {
        // A backup or cached profile may come from a run with a higher
        // ceiling than the one in force now; never put a chip above today's.
        const std::uint16_t ask = cap_frequency(ladder, tuner.settings.max_freq_mhz, chip.operating_mhz);
        const auto clamp = fan_clamp_ceiling(factor, ask, ladder, tuner.settings.min_freq_mhz);
        out.push_back({chip.chip_index, ask, clamp.value_or(ask)});
    }
    return out;
}

VerbResult<std::vector<FrequencyCheck>> apply_saved_profile(AutoTuner& tuner, const profile::TuningProfile& profile,
                                                            CommandSender commands, std::uint8_t chain_id) {
    const auto ladder = family_ladder(telemetry::parse_chip_id(profile.chip_type));
    const std::vector<FrequencyCheck> frequencies = saved_profile_frequencies(tuner, profile);

    // The ramp aims at the highest ask of the chain. The current nominal frequency stands in only
    // when the profile lists no chips.
    std::uint16_t target = tuner.current_mhz;
    if (!frequencies.empty()) {
        target = 0;
        for (const auto& f : frequencies) target = std::max(target, f.ask_mhz);
    }

    if (target > RAMP_START_MHZ) {
        BROVAND_INFO(TARGET, "Startup ramp: chain {} ramping {} → {} MHz in {} MHz steps", chain_id, RAMP_START_MHZ,
                     target, RAMP_STEP_MHZ, blog::field("chain_id", chain_id),
                     blog::field("start_mhz", RAMP_START_MHZ), blog::field("target_mhz", target),
                     blog::field("step_mhz", RAMP_STEP_MHZ));
        // The target itself is left to the final pass. For a target of 545 the steps are 300, 325
        // and so on to 525: ten steps, so about one second of pauses. The counter is 32 bits wide
        // so that adding the step cannot wrap near the 16-bit limit.
        for (std::uint32_t h = RAMP_START_MHZ; h < target; h += RAMP_STEP_MHZ) {
            const std::uint16_t step =
                snap_down_on_ladder(ladder, static_cast<std::uint16_t>(h)).value_or(RAMP_START_MHZ);
            std::uint16_t lowest = step;
            bool any = false;
            for (const auto& chip : frequencies) {
                // A chip that has reached its own ask stays there while the others climb: with an
                // ask of 400 and a step of 450 it gets 400, and 400 then sets the work time for
                // this step.
                const std::uint16_t f = std::min(chip.ask_mhz, step);
                auto applied = co_await apply_chip_frequency(commands, chain_id, chip.chip, f);
                if (!applied) co_return std::unexpected(applied.error());
                lowest = any ? std::min(lowest, f) : f;
                any = true;
            }
            auto synced = co_await work_time_and_barrier(commands, chain_id, lowest);
            if (!synced) co_return std::unexpected(synced.error());
            co_await tuner.clock->sleep(RAMP_PAUSE);
        }
    }

    const std::uint8_t pwm = tuner.settings.current_fan_pwm;
    const double factor = fan_factor(pwm);
    const bool clamp = factor < FAN_CLAMP_THRESHOLD;
    std::optional<std::uint16_t> lowest;
    // Runs even when no ramp was needed, since this pass is what brings each chip to its exact ask
    // and sets or lifts its fan ceiling. An error here leaves the chips already handled on their
    // new values.
    for (const auto& chip : frequencies) {
        // Under slow fans every chip gets its clamp ceiling; otherwise any
        // earlier one is lifted.
        const auto ceiling = clamp ? std::optional<std::uint16_t>(chip.expect_mhz) : std::nullopt;
        auto applied = co_await apply_chip_frequency(commands, chain_id, chip.chip, chip.ask_mhz);
        if (!applied) co_return std::unexpected(applied.error());
        auto limited = co_await apply_chip_frequency_limit(commands, chain_id, chip.chip, ceiling,
                                                           dispatcher::FrequencyLimitSource::FanClamp);
        if (!limited) co_return std::unexpected(limited.error());
        // The work time must suit what the chips really run, so the minimum is taken over the
        // expected frequencies, not the asks: an ask of 500 clamped to 400 counts as 400.
        lowest = lowest ? std::min(*lowest, chip.expect_mhz) : chip.expect_mhz;
    }
    if (clamp) {
        BROVAND_INFO(TARGET, "Fan-speed-aware clamping: frequencies reduced to {}% of profile (PWM {})",
                     fixed_f64(factor * 100.0, 0), pwm, blog::field("chain_id", chain_id),
                     blog::field("fan_pwm", pwm), blog::field("fan_factor", fixed_f64(factor, 2)));
    }
    if (lowest) {
        dispatcher::DispatcherCommand work_time = dispatcher::command::UpdateWorkTime{chain_id, *lowest};
        auto sent = co_await send_dispatcher_command(commands, std::move(work_time));
        if (!sent) co_return std::unexpected(sent.error());
        BROVAND_INFO(TARGET, "AUTOTUNE: UpdateWorkTime chain={} min_freq={} MHz (profile apply)", chain_id, *lowest);
        auto synced = co_await sync_dispatcher(commands);
        if (!synced) co_return std::unexpected(synced.error());
    }
    const std::string avg = fixed_f64(profile.stats.avg_freq_mhz, 0);
    BROVAND_INFO(TARGET, "Applied saved profile — {} chips at avg {} MHz (ramped)", profile.chip_count, avg,
                 blog::field("chain_id", chain_id), blog::field("chips", profile.chip_count),
                 blog::field("avg_freq", avg));
    co_return frequencies;
}

}  // namespace brovand_autotuner::tuner
