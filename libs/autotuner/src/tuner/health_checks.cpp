/*
 * Judges one chain's statistics window chip by chip and moves chip frequencies in response.
 * check_chain_health lets sensor safety act first, gives up on a chain that is wholly silent, then
 * masks dead chips, steps down those with a hashrate deficit or sustained errors, and steps clean
 * ones back up towards their profile. The run counters live in the ChipLimiterState entries of the
 * limiter table, so a verdict builds up over successive calls. A frequency is sent per chip, and
 * after at least one accepted change the batch is closed once for the chain, following any power
 * handed to stronger chips.
 */
#include <brovand_autotuner/binary_search.hpp>
#include <brovand_autotuner/power_budget.hpp>
#include <brovand_autotuner/telemetry.hpp>
#include <brovand_autotuner/tuner.hpp>
#include <brovand_autotuner/tuner/fan_thermal.hpp>
#include <brovand_autotuner/tuner/ladders.hpp>
#include <brovand_autotuner/tuner/monitor.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <vector>

namespace blog = brovand_common::log;

namespace brovand_autotuner::tuner {
namespace {

constexpr std::string_view TARGET = "brovand_autotuner::tuner";
using brovand_common::runtime::Task;
using brovand_common::text::fixed_f64;
// Consecutive silent windows after which a chip counts as dead.
constexpr std::uint32_t DEAD_CHIP_WINDOWS = 4;
// Compared with the board temperature, not a chip's own; immersion mode raises it by the
// configured offset before a boost-back is considered.
constexpr float BOOST_TEMP_LIMIT_C = 60.0F;
// Nonces a healthy chip should have returned before a verdict on it: none
// in a run of windows worth 20 happens by chance once in 500 million; three
// deficit verdicts in a row, each over RATIO_EVIDENCE_NONCES, once in 350 000.
constexpr double DEAD_CHIP_EVIDENCE = 20.0;
// Deficit verdicts are spaced by expected nonces, not by windows: a slow or short window just
// takes longer to add up to one verdict.
constexpr double DEFICIT_EVIDENCE = binary_search::RATIO_EVIDENCE_NONCES;


// The nonces the chip should have returned in the window at the frequency it
// runs; 0 when that is unknown.
double expected_nonces(const chip_stats::ChipStatsSnapshot& snapshot, const ChipLimiterState& s) {
    // The negated comparison also turns away a NaN window length. Callers read the 0 as "no
    // expectation" and leave the deficit sums alone.
    if (s.effective_mhz == 0 || !(snapshot.window_s > 0.0)) return 0.0;
    // A window without its difficulty counts as 256 here, whatever the family.
    const std::uint32_t difficulty = snapshot.difficulty == 0 ? 256 : snapshot.difficulty;
    return snapshot.window_s * binary_search::expected_nonce_rate(s.effective_mhz, s.chip_family, difficulty);
}

// Finds the first rung above the base and clips it to the profile, so the result can lie between
// rungs: with rungs 475 and 500, base 480 and profile 490 give 490. With no higher rung the base
// itself comes back, which the caller takes as nothing to do. The scan relies on an ascending
// ladder.
std::uint16_t step_up(const ChipLimiterState& s) {
    const auto ladder = family_ladder(s.chip_family);
    std::uint16_t next = s.base_mhz;
    for (const std::uint16_t step : ladder) {
        if (step > s.base_mhz) {
            next = step;
            break;
        }
    }
    return std::min(next, s.profile_mhz);
}

// Weights are relative: they get divided by the sum over the candidates, so an A chip beside a D
// chip takes 1.2 / 1.7 of the power, about 71%. The final return covers a value outside the
// enumerators.
double grade_weight(profile::ChipGrade grade) noexcept {
    switch (grade) {
        case profile::ChipGrade::A: return 1.2;
        case profile::ChipGrade::B: return 1.0;
        case profile::ChipGrade::C: return 0.8;
        case profile::ChipGrade::D: return 0.5;
    }
    return 1.0;
}

// The bounds come before the cast because converting a double outside the target's range is
// undefined. NaN and negatives give 0, 70000 gives 65535, and 525.9 loses its fraction to give
// 525.
std::uint16_t saturate_u16(double v) noexcept {
    if (!(v > 0.0)) return 0;
    if (v >= 65535.0) return 65535;
    return static_cast<std::uint16_t>(v);
}

// Hands the power the backed-off chips of the chain gave up to the chips
// that still have headroom, by grade weight, in whole ladder steps.
Task<void> compensate_weak_chips(AutoTuner& tuner, CommandSender commands, LimiterTable& limiters,
                                 chip_health::ChipHealthTracker& health, std::uint8_t chain_id, std::size_t chips) {
    const auto profile_it = tuner.profiles.find(chain_id);
    if (profile_it == tuner.profiles.end()) co_return;
    // A copy, so that p.chips stays valid across the co_awaits below even if the profile map
    // changes while this coroutine is suspended.
    const profile::TuningProfile p = profile_it->second;
    const std::uint16_t chip_id = telemetry::parse_chip_id(p.chip_type);
    power_budget::SharedPowerCalibration uncalibrated;
    const auto model = power_budget::power_model_for_family(tuner.calibration ? *tuner.calibration : uncalibrated,
                                                            chip_id);
    const double g = model.calibration_multiplier;
    // Millivolts to volts, preferring the tuned voltage over the profile's plain one. Power is
    // taken as linear in frequency at this fixed voltage, so one watts_per_mhz figure serves
    // donors and receivers alike.
    const double v = static_cast<double>(p.optimal_voltage_mv.value_or(p.voltage_mv)) / 1000.0;
    const double watts_per_mhz = g * model.c_eff * v * v;
    const auto ladder = family_ladder(chip_id);
    // A stale max_stable_mhz must not lift a chip past the configured ceiling.
    const std::uint16_t ceiling = frequency_cap(ladder, tuner.settings.max_freq_mhz);
    const std::uint16_t min_freq = tuner.settings.min_freq_mhz;

    // Read once, before any boost. Later donors still compute from these values, and the base_mhz
    // comparison further down drops a boost that an earlier donor has already covered.
    std::map<std::uint8_t, std::uint16_t> current;
    for (const auto& [key, s] : chip_stats::chain_entries(limiters, chain_id)) {
        current.emplace(key.second, s.effective_mhz);
    }
    // Chip indices are u8: a longer window has no chips past 255.
    chip_stats::ChainCursor donors(limiters, chain_id);
    for (std::size_t d = 0; d < std::min<std::size_t>(chips, 256); ++d) {
        const ChipLimiterState* const donor = donors.find(static_cast<std::uint8_t>(d));
        // A donor is a chip whose base sits under its profile, whatever lowered it and in
        // whichever window. Thermal or sensor caps alone do not make one, since they leave
        // base_mhz as it was.
        if (donor == nullptr || donor->base_mhz >= donor->profile_mhz) continue;
        const double freed = watts_per_mhz * (donor->profile_mhz - donor->base_mhz);
        if (freed <= 0.01) continue;
        struct Candidate {
            double weight;
            std::uint16_t current;
            std::uint8_t chip;
            std::uint16_t cap;
        };
        std::vector<Candidate> candidates;
        // A receiver needs room below 95% of its stable maximum and below the configured ceiling:
        // max_stable_mhz 610 gives 579.5, cut to 579. A chip without a limiter entry falls back to
        // its profile frequency here, but is skipped later when the boost is to be sent.
        for (const auto& chip : p.chips) {
            if (chip.chip_index == d) continue;
            const auto cur = current.find(chip.chip_index);
            const std::uint16_t now = cur != current.end() ? cur->second : chip.operating_mhz;
            const std::uint16_t cap = std::min(saturate_u16(std::trunc(0.95 * chip.max_stable_mhz)), ceiling);
            if (now < cap) candidates.push_back({grade_weight(chip.grade), now, chip.chip_index, cap});
        }
        if (candidates.empty()) continue;
        double total_weight = 0.0;
        for (const auto& c : candidates) total_weight += c.weight;
        double remaining = freed;
        std::vector<std::pair<std::uint8_t, std::uint16_t>> boosts;
        for (const auto& c : candidates) {
            if (!(remaining > 0.01)) break;
            // The share is taken from the full freed power, not from what remains. A donor down
            // 100 MHz with receivers weighted 1.2 and 0.8 offers them 60 and 40 MHz.
            const double target = c.current + freed * (c.weight / total_weight) / watts_per_mhz;
            const std::uint16_t t = std::min(c.cap, saturate_u16(target));
            // Rounding down keeps the boost within the share and the cap; a target under the
            // lowest rung becomes min_freq. If the result is no higher than the current frequency,
            // the chip gets nothing and its share is not spent.
            const std::uint16_t boost = snap_down_on_ladder(ladder, t).value_or(min_freq);
            if (c.current < boost) {
                boosts.emplace_back(c.chip, boost);
                remaining -= watts_per_mhz * (boost - c.current);
            }
        }
        for (const auto& [chip, boost] : boosts) {
            const auto it = limiters.find(std::pair{chain_id, chip});
            if (it == limiters.end() || it->second.base_mhz >= boost) continue;
            // This reference is used again after the co_await, so the limiter entry must not be
            // erased while the send is pending.
            ChipLimiterState& s = it->second;
            if (!chip_stats::check_acceptance_gate(nullptr, chain_id, chip, boost)) continue;
            BROVAND_INFO(TARGET, "Weak chip compensation: boosting chip {} — {} → {} MHz", chip, s.base_mhz, boost,
                         blog::field("chain_id", chain_id), blog::field("chip", chip),
                         blog::field("old_freq", s.base_mhz), blog::field("new_freq", boost));
            auto sent = co_await apply_chip_frequency(commands, chain_id, chip, boost);
            if (!sent) {
                BROVAND_WARN(TARGET, "Weak chip compensation: failed to apply boost frequency",
                             blog::field("chain_id", chain_id), blog::field("chip", chip),
                             blog::field("error", sent.error().to_string()));
                continue;
            }
            // The base moves only after the send was accepted, so a refused boost leaves the table
            // as it was. recompute_limits has to run before effective_mhz is reported to the
            // health tracker.
            s.base_mhz = boost;
            chip_stats::recompute_limits(s);
            health.set_current_freq(chain_id, chip, s.effective_mhz);
        }
    }
}

// Sends a chip's stepped-down frequency; once the dispatcher has taken it,
// it is the chip's base and the back-off is counted. A refusal only WARNs,
// naming its cause ("Error backoff: failed to apply frequency change").
Task<bool> send_backoff(CommandSender commands, chip_health::ChipHealthTracker& health, std::uint8_t chain_id,
                        ChipLimiterState& s, std::uint16_t new_freq, std::string_view cause) {
    // The state is untouched until this succeeds, so after a refusal the caller's next attempt
    // starts from the same frequency. The reference s must stay valid across the suspension.
    auto sent = co_await apply_chip_frequency(commands, chain_id, s.chip, new_freq);
    if (!sent) {
        BROVAND_WARN(TARGET, "{} backoff: failed to apply frequency change", cause, blog::field("chain_id", chain_id),
                     blog::field("chip", s.chip), blog::field("error", sent.error().to_string()));
        co_return false;
    }
    s.base_mhz = new_freq;
    chip_stats::recompute_limits(s);
    health.record_backoff(chain_id, s.chip, s.effective_mhz);
    co_return true;
}

// No failed chain means Tuned, even with no profiles at all. With failures, the presence of at
// least one profile separates PartiallyTuned from Failed.
TunerPhase settled_phase(const AutoTuner& tuner) {
    if (tuner.failed_chains.empty()) return TunerPhase::Tuned;
    if (tuner.profiles.empty()) return TunerPhase::Failed;
    return TunerPhase::PartiallyTuned;
}

}  // namespace

Task<void> check_chain_health(AutoTuner& tuner, CommandSender commands, LimiterTable& limiters,
                              chip_health::ChipHealthTracker& health, chip_stats::ChipStatsSnapshot snapshot) {
    // Runs before any counter is touched: when it reports true, this window adds nothing to the
    // silence, deficit, error or clean runs.
    if (co_await apply_sensor_safety(tuner, commands, limiters, &health, snapshot)) co_return;
    const config::AutoTunerConfig& cfg = tuner.settings;
    const std::uint8_t chain_id = snapshot.chain_id;
    const std::size_t chips = snapshot.nonces.size();
    bool adjusted = false;
    // Set by an error back-off alone. A deficit back-off or a masked chip sets just adjusted, so
    // neither starts the weak chip compensation by itself, though both count as donors once it
    // runs.
    bool backed_off = false;
    // The 64-bit initial value fixes the type of the sum; a plain 0 would add up in int. Returning
    // here keeps a board-wide silence from advancing each chip's dead-chip count. An empty window
    // is not treated as a fault.
    if (chips > 0 && std::accumulate(snapshot.nonces.begin(), snapshot.nonces.end(), std::uint64_t{0}) == 0) {
        BROVAND_WARN(TARGET,
                     "BOARD FAULT: ALL {} chips on chain {} produced 0 nonces — board-level issue (PIC/voltage/FPGA). "
                     "Skipping per-chip adjustments.",
                     chips, chain_id, blog::field("chain_id", chain_id), blog::field("chip_count", chips));
        co_return;
    }
    // Chip indices are u8: a longer window has no chips past 255.
    chip_stats::ChainCursor chain(limiters, chain_id);
    for (std::size_t i = 0; i < std::min<std::size_t>(chips, 256); ++i) {
        ChipLimiterState* const found = chain.find(static_cast<std::uint8_t>(i));
        if (found == nullptr) continue;
        ChipLimiterState& s = *found;
        const std::uint64_t n = snapshot.nonces[i];
        const std::uint64_t e = chip_stats::window_error_count(snapshot, i);
        const std::uint64_t c = chip_stats::communication_issues(snapshot, i);
        const double expected = expected_nonces(snapshot, s);
        // Every window counts toward the hashrate check, a silent one too:
        // leaving those out would read a slow chip as a fast one.
        if (expected > 0.0) {
            s.deficit_nonces += n;
            s.deficit_expected += expected;
        }
        if (n + e == 0) {
            // A communication issue shows up as silence too, so such a window restarts the
            // dead-chip run instead of extending it.
            if (c > 0) {
                s.zero_nonce_windows = 0;
                s.silent_expected = 0.0;
                continue;
            }
            ++s.zero_nonce_windows;
            s.silent_expected += expected;
            // Without a frequency nothing can be expected: the count decides.
            const bool evidence = s.effective_mhz == 0 || s.silent_expected >= DEAD_CHIP_EVIDENCE;
            // Both tests must hold. The count needs a fifth silent window; at 3 expected nonces
            // per window the evidence reaches 20 only on the seventh (21), while at 10 per window
            // the count decides. The excluded flag keeps the mask from being sent again.
            if (s.zero_nonce_windows > DEAD_CHIP_WINDOWS && evidence && !s.excluded) {
                BROVAND_WARN(TARGET,
                             "Dead chip detected: chip {} produced 0 nonces for {} consecutive windows — reducing to "
                             "{} MHz",
                             s.chip, s.zero_nonce_windows, cfg.min_freq_mhz, blog::field("chain_id", chain_id),
                             blog::field("chip", s.chip), blog::field("mask_freq", cfg.min_freq_mhz));
                // The table is changed before the send, unlike in the back-offs, so the chip
                // counts as excluded even when the command is refused. The caps are dropped so
                // that recompute_limits works from the new base without them.
                s.excluded = true;
                s.base_mhz = cfg.min_freq_mhz;
                s.thermal_cap_mhz.reset();
                s.sensor_safety_cap_mhz.reset();
                chip_stats::recompute_limits(s);
                health.record_backoff(chain_id, s.chip, s.effective_mhz);
                auto sent = co_await apply_chip_frequency(commands, chain_id, s.chip, cfg.min_freq_mhz);
                if (sent) {
                    adjusted = true;
                } else {
                    BROVAND_WARN(TARGET, "Failed to send dead chip mask command", blog::field("chain_id", chain_id),
                                 blog::field("chip", s.chip), blog::field("error", sent.error().to_string()));
                }
            }
            continue;
        }
        s.zero_nonce_windows = 0;
        s.silent_expected = 0.0;
        // The divisor cannot be 0, as the silent case has left the loop body above. 98 nonces and
        // 2 errors give 2.0, a percentage like the threshold it is compared with.
        const double error_rate = static_cast<double>(e) / static_cast<double>(n + e) * 100.0;

        bool deficit_backoff = false;
        // A window with errors but no nonces still adds to the sums above, but its verdict waits
        // for a window with nonces; the error check below handles it meanwhile.
        if (n != 0 && expected > 0.0) {
            if (s.deficit_expected >= DEFICIT_EVIDENCE) {
                const double ratio = static_cast<double>(s.deficit_nonces) / s.deficit_expected;
                // Cleared at each verdict so that successive verdicts rest on separate nonces. 450
                // returned against 500 expected is 0.90, a deficit if min_hashrate_ratio is 0.95.
                s.deficit_nonces = 0;
                s.deficit_expected = 0.0;
                if (ratio < cfg.min_hashrate_ratio) {
                    if (++s.deficit_windows >= cfg.max_consecutive_errors) {
                        // Steps from the effective frequency, not the base: a chip already held
                        // lower by a cap would otherwise be "stepped down" to something at or
                        // above what it runs now.
                        const std::uint16_t old_freq = s.effective_mhz;
                        const std::uint16_t new_freq =
                            binary_search::step_down_frequency(cfg, old_freq, s.chip_family);
                        if (new_freq < old_freq) {
                            BROVAND_WARN(TARGET, "Hashrate deficit on chip {} — ratio {} < {}, backing off {} → {} MHz",
                                         s.chip, fixed_f64(ratio, 2), fixed_f64(cfg.min_hashrate_ratio, 2), old_freq,
                                         new_freq, blog::field("chain_id", chain_id), blog::field("chip", s.chip),
                                         blog::field("hashrate_ratio", ratio), blog::field("old_freq", old_freq),
                                         blog::field("new_freq", new_freq));
                            if (co_await send_backoff(commands, health, chain_id, s, new_freq, "Hashrate deficit")) {
                                adjusted = true;
                                deficit_backoff = true;
                            }
                        }
                        // Reached whether or not the step was possible or accepted, so another
                        // full run of deficit verdicts is needed before the next try.
                        s.clear_deficit();
                    }
                } else {
                    s.clear_deficit();
                }
            }
        }

        // The run toward a boost-back is of consecutive clean windows: a
        // window with errors ends it, and so does a back-off, or the chip
        // would be stepped down and boosted straight back.
        if (error_rate > cfg.error_threshold_pct) {
            s.clean_windows = 0;
            if (++s.error_windows < cfg.max_consecutive_errors) continue;
            // Read afresh, because a deficit back-off in this same window may already have lowered
            // it. If no lower step exists, nothing is sent.
            const std::uint16_t old_freq = s.effective_mhz;
            const std::uint16_t new_freq = binary_search::step_down_frequency(cfg, old_freq, s.chip_family);
            if (new_freq < old_freq) {
                BROVAND_WARN(TARGET,
                             "Backing off chip {} — {}% HW errors sustained {} windows, {} comm issues ignored, {} → "
                             "{} MHz",
                             s.chip, fixed_f64(error_rate, 2), s.error_windows, c, old_freq, new_freq,
                             blog::field("chain_id", chain_id), blog::field("chip", s.chip),
                             blog::field("error_rate", error_rate), blog::field("communication_issues", c),
                             blog::field("consecutive", s.error_windows), blog::field("old_freq", old_freq),
                             blog::field("new_freq", new_freq));
                if (co_await send_backoff(commands, health, chain_id, s, new_freq, "Error")) {
                    adjusted = true;
                    backed_off = true;
                }
            }
            s.error_windows = 0;
            continue;
        }

        s.error_windows = 0;
        // A chip at its profile has nothing to win back, so its clean windows are not saved up for
        // later.
        if (deficit_backoff || s.base_mhz >= s.profile_mhz) {
            s.clean_windows = 0;
            continue;
        }
        // These chips, and those failing the temperature or attempt test below, keep their clean
        // count but do not add to it. A missing temperature blocks the boost, and the negated
        // comparison makes NaN block it as well.
        if (s.thermally_derated || s.excluded) continue;
        const float limit = BOOST_TEMP_LIMIT_C + (cfg.immersion_mode ? cfg.immersion_temp_offset_c : 0.0F);
        if (!snapshot.board_temp_c || !(*snapshot.board_temp_c < limit) ||
            s.boost_attempts >= cfg.max_boost_attempts) {
            continue;
        }
        // The ways out below differ. A gate refusal restarts the count, while a refused send
        // leaves it at the threshold, so the next clean window tries again at once.
        if (++s.clean_windows < cfg.boost_back_threshold) continue;
        const std::uint16_t next = step_up(s);
        if (next <= s.base_mhz) continue;
        if (!chip_stats::check_acceptance_gate(nullptr, chain_id, s.chip, next)) {
            s.clean_windows = 0;
            continue;
        }
        BROVAND_INFO(TARGET, "Boost-back: chip {} clean for {} windows, {} → {} MHz (attempt {}/{})", s.chip,
                     s.clean_windows, s.base_mhz, next, s.boost_attempts + 1, cfg.max_boost_attempts,
                     blog::field("chain_id", chain_id), blog::field("chip", s.chip), blog::field("old_freq", s.base_mhz),
                     blog::field("new_freq", next), blog::field("attempt", s.boost_attempts + 1),
                     blog::field("max_attempts", cfg.max_boost_attempts));
        auto sent = co_await apply_chip_frequency(commands, chain_id, s.chip, next);
        if (!sent) {
            BROVAND_WARN(TARGET, "Boost-back: failed to apply frequency change", blog::field("chain_id", chain_id),
                         blog::field("chip", s.chip), blog::field("error", sent.error().to_string()));
            continue;
        }
        s.base_mhz = next;
        chip_stats::recompute_limits(s);
        health.set_current_freq(chain_id, s.chip, s.effective_mhz);
        // Counted for accepted boosts only; refused sends do not use up max_boost_attempts.
        ++s.boost_attempts;
        s.clean_windows = 0;
        adjusted = true;
    }

    // Must come before the batch is closed, so that the compensation boosts belong to the same
    // batch as the back-offs that freed the power.
    if (adjusted && backed_off && cfg.weak_chip_compensation && !tuner.profiles.empty()) {
        co_await compensate_weak_chips(tuner, commands, limiters, health, chain_id, chips);
    }
    if (adjusted) {
        tuner.phase = TunerPhase::BackgroundAdjust;
        publish_status(tuner, "Background monitor adjusted chip operating points", std::nullopt);
        auto synced = co_await close_frequency_batch(tuner, commands, limiters, chain_id, "background backoff");
        if (!synced) {
            BROVAND_WARN(TARGET, "Background monitor: dispatcher sync failed after frequency batch",
                         blog::field("chain_id", chain_id), blog::field("error", synced.error().to_string()));
        }
        co_return;
    }
    // Reached only when nothing was adjusted, so BackgroundAdjust lasts until the first such
    // window. Comparing first avoids publishing a status for every quiet window.
    const TunerPhase settled = settled_phase(tuner);
    if (tuner.phase != settled) {
        tuner.phase = settled;
        publish_status(tuner, "Background monitor stable", std::nullopt);
    }
}

}  // namespace brovand_autotuner::tuner
