/*
 * Keeps per-chip frequency ceilings in line with fan speed, board temperature and the presence of
 * temperature data. Each of the three sources has its own slot in a chip's limiter record, so
 * clearing one leaves the others in force, and recompute_limits derives the effective clock from
 * the record. Ceilings are sent chip by chip and stored once the command succeeds. After a batch
 * that changed a running clock, the chain's work time is updated and the dispatcher synchronised.
 * Failures on single chips are logged and do not stop the rest of the chain.
 */
#include <brovand_autotuner/tuner/fan_thermal.hpp>

#include <brovand_autotuner/telemetry.hpp>
#include <brovand_autotuner/tuner.hpp>
#include <brovand_autotuner/tuner/ladders.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace blog = brovand_common::log;

namespace brovand_autotuner::tuner {
namespace {

constexpr std::string_view TARGET = "brovand_autotuner::tuner";
using brovand_common::runtime::Task;
using brovand_common::text::fixed_f32;
using Source = dispatcher::FrequencyLimitSource;

std::uint16_t saturate_u16(double v) noexcept {
    // Written as a negated comparison so that NaN also gives 0; converting NaN or an out-of-range
    // double to an integer would be undefined behaviour.
    if (!(v > 0.0)) return 0;
    if (v >= 65535.0) return 65535;
    return static_cast<std::uint16_t>(v);
}

// Which ceiling of the record a source owns.
std::optional<std::uint16_t>& slot(ChipLimiterState& s, Source source) {
    if (source == Source::FanClamp) return s.fan_clamp_mhz;
    if (source == Source::SensorSafety) return s.sensor_safety_cap_mhz;
    return s.thermal_cap_mhz;
}

// Sends the wanted ceiling when it differs from the stored one. Gives true
// when the chip's running frequency changed; a failure is left for the
// caller's warning.
Task<std::expected<bool, TunerError>> apply_ceiling(CommandSender commands, ChipLimiterState& s,
                                                    chip_health::ChipHealthTracker* health,
                                                    std::optional<std::uint16_t> wanted, Source source) {
    // An unchanged ceiling costs no command, which lets callers repeat a pass on each snapshot
    // cheaply.
    if (slot(s, source) == wanted) co_return false;
    auto sent = co_await apply_chip_frequency_limit(commands, s.chain_id, s.chip, wanted, source);
    // Returning before the record is touched keeps the stored ceiling different from the wanted
    // one, so the next pass tries the chip again.
    if (!sent) co_return std::unexpected(sent.error());
    const std::uint16_t before = s.effective_mhz;
    slot(s, source) = wanted;
    chip_stats::recompute_limits(s);
    // The ceiling can be accepted without moving the clock, for example when another source
    // already holds the chip lower. The caller then has no reason to update the work time for this
    // chip.
    if (s.effective_mhz == before) co_return false;
    if (health != nullptr) health->set_current_freq(s.chain_id, s.chip, s.effective_mhz);
    co_return true;
}

}  // namespace

// Ends a run of ceiling changes on one chain. It sends the lowest effective clock among the
// chain's entries, then synchronises; with 500, 525 and 650 MHz it sends 500. It has to follow the
// ceiling commands, because the minimum is read from the updated records.
VerbResult<void> close_frequency_batch(const AutoTuner& tuner, CommandSender commands, const LimiterTable& limiters,
                                       std::uint8_t chain_id, std::optional<std::string_view> logged_as) {
    std::optional<std::uint16_t> low;
    for (const auto& [key, s] : chip_stats::chain_entries(limiters, chain_id)) {
        low = low ? std::min(*low, s.effective_mhz) : s.effective_mhz;
    }
    // A chain without limiter entries falls back to the tuner's current frequency.
    const std::uint16_t min_freq = low.value_or(tuner.current_mhz);
    dispatcher::DispatcherCommand work_time = dispatcher::command::UpdateWorkTime{chain_id, min_freq};
    (void)co_await send_dispatcher_command(commands, std::move(work_time));
    if (logged_as) {
        BROVAND_INFO(TARGET, "AUTOTUNE: UpdateWorkTime chain={} min_freq={} MHz ({})", chain_id, min_freq, *logged_as);
    }
    // The result of the work time command above is discarded, so success or failure here is that
    // of the sync alone.
    co_return co_await sync_dispatcher(commands);
}

// Gives no ceiling at or above the threshold, which callers use to clear an earlier clamp. Below
// it, the profile clock is scaled and moved down to the ladder: a factor of 0.5 on 650 MHz gives
// 325, then the nearest step not above it. If the ladder has none, the minimum frequency is used.
std::optional<std::uint16_t> fan_clamp_ceiling(double factor, std::uint16_t profile_mhz,
                                               std::span<const std::uint16_t> ladder,
                                               std::uint16_t min_freq_mhz) noexcept {
    if (factor >= FAN_CLAMP_THRESHOLD) return std::nullopt;
    const std::uint16_t scaled = saturate_u16(std::trunc(factor * profile_mhz));
    return snap_down_on_ladder(ladder, scaled).value_or(min_freq_mhz);
}

// Scales from profile_mhz, not from the effective clock, so repeated calls at the same fan speed
// give the same ceiling instead of compounding.
Task<void> apply_fan_clamp(AutoTuner& tuner, CommandSender commands, LimiterTable& limiters,
                           chip_health::ChipHealthTracker* health, std::uint8_t chain_id) {
    const double factor = fan_factor(tuner.settings.current_fan_pwm);
    bool changed = false;
    for (auto& [key, s] : chip_stats::chain_entries(limiters, chain_id)) {
        const auto wanted =
            fan_clamp_ceiling(factor, s.profile_mhz, family_ladder(s.chip_family), tuner.settings.min_freq_mhz);
        if (s.fan_clamp_mhz == wanted) continue;
        auto applied = co_await apply_ceiling(commands, s, health, wanted, Source::FanClamp);
        if (!applied) {
            BROVAND_WARN(TARGET, "Fan clamp: failed to apply per-chip ceiling", blog::field("chain_id", chain_id),
                         blog::field("chip", s.chip), blog::field("error", applied.error().to_string()));
            continue;
        }
        changed = changed || *applied;
    }
    // Without a changed clock the chain's minimum is still the same, so the work time update and
    // sync are skipped.
    if (!changed) co_return;
    auto synced = co_await close_frequency_batch(tuner, commands, limiters, chain_id, std::nullopt);
    if (!synced) {
        BROVAND_WARN(TARGET, "Background fan clamp: dispatcher sync failed after frequency batch",
                     blog::field("chain_id", chain_id), blog::field("error", synced.error().to_string()));
    }
}

// Chooses one of three actions by board temperature: all chips to the minimum at or above
// emergency_c, a proportional cut above threshold_c, and removal of the cap once it is below the
// threshold by more than the hysteresis. In the band between, including exactly at the threshold,
// existing caps stay as they are, so a temperature hovering there does not toggle clocks.
Task<void> apply_thermal_compensation(AutoTuner& tuner, CommandSender commands, LimiterTable& limiters,
                                      chip_health::ChipHealthTracker* health,
                                      const std::map<std::uint8_t, ChainThermalSettings>& thermal,
                                      chip_stats::ChipStatsSnapshot snapshot) {
    const std::uint8_t chain_id = snapshot.chain_id;
    const auto settings_it = thermal.find(chain_id);
    // Both the chain's thermal settings and a reading are required; without a reading this
    // function changes nothing and apply_sensor_safety does the counting.
    if (settings_it == thermal.end() || !snapshot.board_temp_c) co_return;
    const ChainThermalSettings& cfg = settings_it->second;
    const float t = *snapshot.board_temp_c;
    if (std::isnan(t)) co_return;
    const std::uint16_t min_freq = tuner.settings.min_freq_mhz;
    const std::size_t n = snapshot.nonces.size();
    bool changed = false;

    // Chips are visited by ascending index, once per branch below.
    chip_stats::ChainCursor chain(limiters, chain_id);
    // Rejects indexes that do not fit in 8 bits, since the cast would wrap 256 to chip 0. A null
    // result means there is no record to limit, and the loops skip it.
    const auto record_of = [&chain](std::size_t chip) -> ChipLimiterState* {
        return chip > 0xFF ? nullptr : chain.find(static_cast<std::uint8_t>(chip));
    };

    // Tested first because an emergency temperature would normally pass the threshold test as well
    // and get only the milder cut.
    if (t >= cfg.emergency_c) {
        BROVAND_WARN(TARGET, "EMERGENCY THERMAL THROTTLE: board temp {}C >= {}C — all chips to {} MHz",
                     fixed_f32(t, 1), fixed_f32(cfg.emergency_c, 1), min_freq, blog::field("chain_id", chain_id),
                     blog::field("temp_c", t), blog::field("emergency_c", cfg.emergency_c),
                     blog::field("min_freq", min_freq));
        for (std::size_t i = 0; i < n; ++i) {
            ChipLimiterState* s = record_of(i);
            // Chips already capped at the minimum are passed over, so during a long emergency only
            // those whose command failed are sent again.
            if (s == nullptr || s->thermal_cap_mhz == min_freq) continue;
            auto applied = co_await apply_ceiling(commands, *s, health, min_freq, Source::AutotunerThermal);
            if (!applied) {
                BROVAND_WARN(TARGET, "Emergency thermal throttle: failed to apply per-chip ceiling",
                             blog::field("chain_id", chain_id), blog::field("chip", s->chip),
                             blog::field("error", applied.error().to_string()));
                continue;
            }
            changed = changed || *applied;
        }
    } else if (t > cfg.threshold_c) {
        // The cut is linear and stops at half the profile clock. At 5 degrees over with a derating
        // of 0.05 the factor is 0.75, so 650 MHz gives 487 before the ladder; from 10 degrees over
        // it stays at 0.5.
        const float factor = std::max(1.0F - (t - cfg.threshold_c) * cfg.derating_per_c, 0.5F);
        for (std::size_t i = 0; i < n; ++i) {
            ChipLimiterState* s = record_of(i);
            if (s == nullptr) continue;
            const std::uint16_t derated = saturate_u16(std::trunc(static_cast<double>(factor * s->profile_mhz)));
            // The ladder comes from the chain's thermal settings and must not be empty, since
            // front() is evaluated even when a step was found. The new cap replaces the old one in
            // either direction, so a chain cooling down from an emergency can rise again here.
            const std::uint16_t snapped = snap_down_on_ladder(cfg.ladder, derated).value_or(cfg.ladder.front());
            if (s->thermal_cap_mhz == snapped) continue;
            BROVAND_DEBUG(TARGET, "Thermal derating chip {} — {}C: {} -> {} MHz", s->chip, fixed_f32(t, 1),
                          s->profile_mhz, snapped, blog::field("chain_id", chain_id), blog::field("chip", s->chip),
                          blog::field("temp_c", t), blog::field("profile_freq", s->profile_mhz),
                          blog::field("derated_freq", snapped));
            auto applied = co_await apply_ceiling(commands, *s, health, snapped, Source::AutotunerThermal);
            if (!applied) {
                BROVAND_WARN(TARGET, "Thermal derating: failed to apply per-chip ceiling",
                             blog::field("chain_id", chain_id), blog::field("chip", s->chip),
                             blog::field("error", applied.error().to_string()));
                continue;
            }
            changed = changed || *applied;
        }
    } else if (t < cfg.threshold_c - cfg.hysteresis_c) {
        for (std::size_t i = 0; i < n; ++i) {
            ChipLimiterState* s = record_of(i);
            // Only chips that carry a thermal cap need a command. Clearing it does not lift a fan
            // or sensor ceiling on the same chip.
            if (s == nullptr || !s->thermal_cap_mhz) continue;
            BROVAND_INFO(TARGET, "Thermal restore chip {} — {}C below threshold, restoring {} MHz", s->chip,
                         fixed_f32(t, 1), s->base_mhz, blog::field("chain_id", chain_id), blog::field("chip", s->chip),
                         blog::field("temp_c", t), blog::field("restored_freq", s->base_mhz));
            auto applied = co_await apply_ceiling(commands, *s, health, std::nullopt, Source::AutotunerThermal);
            if (!applied) {
                BROVAND_WARN(TARGET, "Thermal restore: failed to clear per-chip ceiling",
                             blog::field("chain_id", chain_id), blog::field("chip", s->chip),
                             blog::field("error", applied.error().to_string()));
                continue;
            }
            changed = changed || *applied;
        }
    }
    if (!changed) co_return;
    // One update and sync covers the whole chain, after the last chip, so the work time is
    // computed from the final clocks.
    auto synced = co_await close_frequency_batch(tuner, commands, limiters, chain_id, "thermal deration");
    if (!synced) {
        BROVAND_WARN(TARGET, "Background thermal compensation: dispatcher sync failed after frequency batch",
                     blog::field("chain_id", chain_id), blog::field("error", synced.error().to_string()));
    }
}

}  // namespace brovand_autotuner::tuner

namespace brovand_autotuner::tuner {

// Counts consecutive snapshots without a board temperature for each chain and forces the minimum
// frequency once the count reaches SENSOR_MISSING_LIMIT. Gives true only while that forcing is in
// effect for this chain; a recovering chain gets false.
Task<bool> apply_sensor_safety(AutoTuner& tuner, CommandSender commands, LimiterTable& limiters,
                               chip_health::ChipHealthTracker* health, chip_stats::ChipStatsSnapshot snapshot) {
    const std::uint8_t chain_id = snapshot.chain_id;
    const std::uint16_t min_freq = tuner.settings.min_freq_mhz;

    if (snapshot.board_temp_c) {
        const auto it = tuner.missing_temp_counts.find(chain_id);
        // No count means the previous snapshot had a reading too, which is the normal case and
        // ends here.
        if (it == tuner.missing_temp_counts.end()) co_return false;
        const std::uint32_t count = it->second;
        // One reading resets the count, so only an unbroken run of gaps can reach the limit.
        tuner.missing_temp_counts.erase(it);
        // Below the limit nothing was forced, so there is no ceiling to clear.
        if (count < SENSOR_MISSING_LIMIT) co_return false;
        bool changed = false;
        for (auto& [key, s] : chip_stats::chain_entries(limiters, chain_id)) {
            if (s.effective_mhz != 0) {
                auto cleared = co_await apply_chip_frequency_limit(commands, chain_id, s.chip, std::nullopt,
                                                                   Source::SensorSafety);
                if (!cleared) {
                    BROVAND_WARN(TARGET, "Background safety: failed to clear sensor ceiling on recovery",
                                 blog::field("chain_id", chain_id), blog::field("chip", s.chip),
                                 blog::field("error", cleared.error().to_string()));
                    continue;
                }
            }
            // Chips that never received a sensor ceiling have no local state to undo and do not
            // count as changed.
            if (!s.sensor_safety_cap_mhz) continue;
            const std::uint16_t before = s.effective_mhz;
            s.sensor_safety_cap_mhz.reset();
            chip_stats::recompute_limits(s);
            // Stays false for a chip whose clock is still held at the same value by a fan or
            // thermal ceiling.
            changed = changed || s.effective_mhz != before;
            if (health != nullptr) health->set_current_freq(chain_id, s.chip, s.effective_mhz);
        }
        if (changed) {
            auto synced = co_await close_frequency_batch(tuner, commands, limiters, chain_id, std::nullopt);
            if (!synced) {
                BROVAND_WARN(TARGET, "Background safety: dispatcher sync failed after temperature recovery",
                             blog::field("chain_id", chain_id), blog::field("error", synced.error().to_string()));
            }
        }
        // safety_override belongs to the whole tuner while the counts are per chain, so it is
        // lifted only when no other chain is still at the limit.
        const bool still_missing =
            std::any_of(tuner.missing_temp_counts.begin(), tuner.missing_temp_counts.end(),
                        [](const auto& e) { return e.second >= SENSOR_MISSING_LIMIT; });
        if (!still_missing) tuner.safety_override.reset();
        publish_status(tuner, "Board temperature data recovered — clearing sensor safety ceiling", std::nullopt);
        co_return false;
    }

    // The subscript creates a missing entry with 0, so the first gap counts as 1.
    const std::uint32_t count = ++tuner.missing_temp_counts[chain_id];
    if (count < SENSOR_MISSING_LIMIT) co_return false;
    tuner.phase = TunerPhase::BackgroundAdjust;
    tuner.safety_override = "missing_temperature";
    publish_status(tuner, "Safety override active — board temperature data missing, forcing minimum frequency",
                   std::nullopt);
    BROVAND_WARN(TARGET,
                 "SAFETY: temperature sensor data missing for {} consecutive snapshots — forcing all chips to "
                 "minimum frequency ({} MHz)",
                 count, min_freq, blog::field("chain_id", chain_id), blog::field("consecutive_missing", count),
                 blog::field("min_freq", min_freq));
    // Runs again on each further snapshot without a reading. Chips already at or below the minimum
    // are skipped, so a repeat reaches those whose command failed earlier or whose clock has risen
    // since.
    for (auto& [key, s] : chip_stats::chain_entries(limiters, chain_id)) {
        if (s.excluded || s.effective_mhz <= min_freq) continue;
        auto capped = co_await apply_chip_frequency_limit(commands, chain_id, s.chip, min_freq, Source::SensorSafety);
        if (!capped) {
            BROVAND_WARN(TARGET, "Background safety: failed to apply sensor ceiling", blog::field("chain_id", chain_id),
                         blog::field("chip", s.chip), blog::field("error", capped.error().to_string()));
            continue;
        }
        // Written only after the command succeeded, so a chip that failed keeps its old effective
        // clock and passes the test above next time.
        s.sensor_safety_cap_mhz = min_freq;
        chip_stats::recompute_limits(s);
        if (health != nullptr) health->set_current_freq(chain_id, s.chip, s.effective_mhz);
    }
    // Uses the forced minimum directly instead of searching the records as close_frequency_batch
    // does, and is sent on each pass whether or not a chip changed.
    dispatcher::DispatcherCommand work_time = dispatcher::command::UpdateWorkTime{chain_id, min_freq};
    (void)co_await send_dispatcher_command(commands, std::move(work_time));
    auto synced = co_await sync_dispatcher(commands);
    if (!synced) {
        BROVAND_WARN(TARGET, "Background safety: dispatcher sync failed after missing-temperature downclock",
                     blog::field("chain_id", chain_id), blog::field("error", synced.error().to_string()));
    }
    // A failed sync has only been logged; the result still reports that the override is active.
    co_return true;
}

}  // namespace brovand_autotuner::tuner
