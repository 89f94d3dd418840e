/*
 * Carries out the daily power schedule on the running tuner. Each call finds the slot for the
 * local hour, asks next_dps_move for at most one move, and carries it out. A profile set cached
 * for the new target is preferred because it only has to be replayed; otherwise the change goes
 * through apply_live_target_mode. The caller owns cached_target, which holds the schedule's
 * position between calls, so repeated calls are what walk the power target towards the slot's
 * value.
 */
#include <brovand_autotuner/tuner/dps_apply.hpp>

#include <brovand_autotuner/telemetry.hpp>
#include <brovand_autotuner/tuner.hpp>
#include <brovand_autotuner/tuner/dps_schedule.hpp>
#include <brovand_autotuner/tuner/run.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/unix_time.hpp>

#include <utility>
#include <vector>

namespace brovand_autotuner::tuner {
namespace {

namespace blog = brovand_common::log;
using brovand_common::runtime::Task;

constexpr std::string_view TARGET = "brovand_autotuner::tuner";

// Both settings copies follow a schedule restore, as a live change would.
void record_target(AutoTuner& tuner, std::uint32_t watts) {
    for (config::AutoTunerConfig* s : {&tuner.configured_settings, &tuner.settings}) {
        s->target_watts = watts;
        // Zero watts stands for no power target, here and as the key of the max-hashrate entries
        // in profile_cache.
        if (watts == 0) {
            s->target_mode = config::TargetMode::Hashrate;
            s->tuner_mode = config::TunerMode{config::TunerMode::Performance{}};
        } else {
            s->target_mode = config::TargetMode::Power;
            s->tuner_mode = config::TunerMode{config::TunerMode::PowerTarget{watts}};
        }
    }
}

}  // namespace

std::string_view live_outcome_name(LiveApplyOutcome outcome) noexcept {
    switch (outcome) {
        case LiveApplyOutcome::AppliedLive: return "AppliedLive";
        case LiveApplyOutcome::Deferred: return "Deferred";
        case LiveApplyOutcome::Rejected: return "Rejected";
    }
    // Covers a value outside the enumerators, which is reported as Deferred.
    return "Deferred";
}

// Gives true only when every chain that has a profile was switched to its cached one for this
// target. The caller takes false as the signal to use the live path.
Task<bool> apply_cached_profiles(AutoTuner& tuner, CommandSender commands, std::uint32_t target_watts) {
    if (tuner.profiles.empty()) co_return false;
    // Every chain's cached profile is looked up before anything is sent, so
    // a target cached for only some chains changes no hardware.
    std::vector<std::pair<std::uint8_t, profile::TuningProfile>> work;
    // The copies in work also let the second loop write to tuner.profiles without iterating over
    // it.
    for (const auto& [chain_id, p] : tuner.profiles) {
        const auto it = tuner.profile_cache.find(std::pair{chain_id, target_watts});
        if (it == tuner.profile_cache.end()) co_return false;
        work.emplace_back(chain_id, it->second);
    }
    for (auto& [chain_id, cached] : work) {
        BROVAND_INFO(TARGET, "DPS: applying cached profile for {} W target", target_watts,
                     blog::field("chain_id", chain_id), blog::field("target_watts", target_watts));
        // A failure stops at this chain. Chains handled earlier in the loop have already taken
        // their cached profile, in hardware and in tuner.profiles.
        if (auto applied = co_await apply_saved_profile(tuner, cached, commands, chain_id); !applied) {
            BROVAND_WARN(TARGET, "DPS: failed to apply cached profile", blog::field("chain_id", chain_id),
                         blog::field("target_watts", target_watts), blog::display("error", applied.error()));
            co_return false;
        }
        // The moved-from copy is not read again, and the key already exists, so this replaces the
        // chain's entry.
        tuner.profiles.insert_or_assign(chain_id, std::move(cached));
    }
    co_return true;
}

// Makes at most one move per call and returns without touching hardware when the schedule is off,
// the clock is unset or the target already fits.
Task<void> run_dps_schedule(AutoTuner& tuner, CommandSender commands, LimiterTable& limiters,
                            std::optional<std::uint32_t>& cached_target, std::function<void()> after_live_apply) {
    const DpsSchedule& schedule = tuner.dps_schedule;
    if (!schedule.enabled) co_return;
    const auto wall = brovand_common::clock::wall_now_or_system(tuner.clock);
    // Before time sync a clockless board counts from 1970: its hour of the
    // day is the time since boot, so the target stays where it is.
    if (!brovand_common::clock::wall_clock_is_set(wall)) {
        BROVAND_DEBUG(TARGET, "DPS schedule: the wall clock is not set yet (no time sync) — the target holds");
        co_return;
    }
    const std::uint8_t hour = dps_local_hour(wall, schedule.timezone_offset_hours);
    std::optional<std::uint32_t> slot_target;
    // A slot with 0 W is treated like no slot: both leave slot_target empty, which asks for a
    // return to max hashrate if a target is in force.
    if (const DpsScheduleSlot* slot = match_dps_slot(schedule, hour); slot && slot->target_watts != 0) {
        slot_target = slot->target_watts;
    }
    const auto& s = tuner.settings;
    const DpsBounds bounds = dps_bounds(s.total_power_limit_w, s.power_step_w, s.dps_high_performance_mode);
    const DpsMove move = next_dps_move(cached_target, slot_target, bounds);
    const std::optional<std::uint32_t> previous = cached_target;

    // The variant has three outcomes: a new wattage handled here, a return to max hashrate handled
    // further down, and a hold that does nothing.
    if (const auto* next_w = std::get_if<std::uint32_t>(&move)) {
        const std::uint32_t next = *next_w;
        BROVAND_INFO(TARGET, "DPS schedule: walking power target to {} W", next,
                     blog::debug("old_target", previous), blog::debug("desired_target", slot_target),
                     blog::field("next_target", next));
        // Has to run before apply_cached_profiles, which overwrites tuner.profiles with those of
        // the new target. With no earlier target the key is 0.
        store_chain_result(tuner, previous.value_or(0));
        if (co_await apply_cached_profiles(tuner, commands, next)) {
            // The cached path replays profiles only, so settings, objective, limiters and status
            // are brought into line here. The settings come first, so the steps after them see the
            // new target.
            record_target(tuner, next);
            clamp_to_circuit_cap(tuner);
            tuner.active_objective = "power_cap";
            chip_stats::evaluate_limiters(tuner, limiters);
            BROVAND_INFO(TARGET, "DPS: cached schedule target applied", blog::field("target_watts", next));
            publish_status(tuner, "DPS schedule cached target applied", std::nullopt);
        } else {
            const LiveTunerAck ack = co_await apply_live_target_mode(
                config::TunerMode{config::TunerMode::PowerTarget{next}}, tuner, commands, after_live_apply);
            BROVAND_INFO(TARGET, "DPS: schedule target applied through runtime power allocator",
                         blog::field("target_watts", next), blog::field("status", live_outcome_name(ack.outcome)),
                         blog::field("applied_runtime", ack.applied));
        }
        // Records the step taken, not the slot's final value, so the next call continues from
        // here.
        cached_target = next;
        co_return;
    }
    // Only the hold outcome leaves here.
    if (!std::holds_alternative<DpsReturnToMax>(move)) co_return;

    BROVAND_INFO(TARGET, "DPS schedule: max hashrate mode (no power limit)", blog::debug("old_target", previous));
    store_chain_result(tuner, previous.value_or(0));
    // Key 0 selects the profiles cached for running without a power target.
    if (co_await apply_cached_profiles(tuner, commands, 0)) {
        record_target(tuner, 0);
        tuner.active_objective = "hashrate";
        chip_stats::evaluate_limiters(tuner, limiters);
        publish_status(tuner, "DPS schedule restored cached max-hashrate profile", std::nullopt);
    } else {
        const LiveTunerAck ack = co_await apply_live_target_mode(
            config::TunerMode{config::TunerMode::Performance{}}, tuner, commands, after_live_apply);
        BROVAND_INFO(TARGET, "DPS: schedule returned to max-hashrate mode without a cached profile",
                     blog::field("status", live_outcome_name(ack.outcome)),
                     blog::field("applied_runtime", ack.applied));
    }
    // An empty value means no scheduled target is in force; while no slot applies, later calls
    // then hold instead of returning to max hashrate again.
    cached_target.reset();
}

}  // namespace brovand_autotuner::tuner
