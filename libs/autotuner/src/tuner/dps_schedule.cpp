/*
 * Holds the schedule's arithmetic, with no hardware access or stored state. A time becomes a local
 * hour, the hour selects a slot, and next_dps_move compares the slot's target with the last one
 * applied to give a hold, one bounded step or a return to max hashrate.
 */
#include <brovand_autotuner/tuner/dps_schedule.hpp>

#include <algorithm>
#include <chrono>

namespace brovand_autotuner::tuner {
namespace {

constexpr std::uint32_t MAX_SCHEDULE_W = 1800;
constexpr std::uint32_t MIN_SCHEDULE_W = 200;

// Can exceed bounds.upper when the limit is under 200 W, so callers cap the result afterwards.
std::uint32_t raise_to_floor(std::uint32_t watts, const DpsBounds& bounds) noexcept {
    return watts < bounds.lower ? MIN_SCHEDULE_W : watts;
}

}  // namespace

std::uint8_t dps_local_hour(brovand_common::clock::SystemTime now, std::int8_t timezone_offset_hours) {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const std::int64_t seconds = std::max<std::int64_t>(since_epoch, 0);
    const std::int64_t utc_hour = (seconds % 86400) / 3600;
    // The second modulo keeps negative hours in range: 02 UTC with offset -5 gives -3, then 21.
    const std::int64_t local = ((utc_hour + timezone_offset_hours) % 24 + 24) % 24;
    return static_cast<std::uint8_t>(local);
}

// The end hour is exclusive and the first matching slot wins. A slot from 22 to 6 wraps midnight
// and holds at 23 and 5 but not at 6; equal start and end hours match nothing.
const DpsScheduleSlot* match_dps_slot(const DpsSchedule& schedule, std::uint8_t hour) {
    for (const auto& slot : schedule.slots) {
        const bool holds = slot.start_hour <= slot.end_hour
                               ? (slot.start_hour <= hour && hour < slot.end_hour)
                               : (hour >= slot.start_hour || hour < slot.end_hour);
        if (holds) return &slot;
    }
    return nullptr;
}

DpsBounds dps_bounds(std::uint32_t total_power_limit_w, std::uint32_t power_step_w, bool high_performance) noexcept {
    DpsBounds b;
    b.upper = total_power_limit_w == 0 ? MAX_SCHEDULE_W : std::min(total_power_limit_w, MAX_SCHEDULE_W);
    b.lower = std::min(b.upper, MIN_SCHEDULE_W);
    // A zero step would never reach the target, so it becomes 1.
    b.step = std::max<std::uint32_t>(power_step_w, 1);
    // Doubling saturates instead of wrapping.
    if (high_performance) b.step = b.step > UINT32_MAX / 2 ? UINT32_MAX : b.step * 2;
    return b;
}

std::uint32_t bound_dps_target(std::uint32_t watts, const DpsBounds& bounds) noexcept {
    return std::min(raise_to_floor(watts, bounds), bounds.upper);
}

DpsMove next_dps_move(std::optional<std::uint32_t> cached, std::optional<std::uint32_t> slot_target,
                      const DpsBounds& bounds) noexcept {
    if (!cached) {
        if (!slot_target) return std::monostate{};
        // The first target is taken at once, without stepping.
        return bound_dps_target(*slot_target, bounds);
    }
    if (!slot_target) return DpsReturnToMax{};
    const std::uint32_t prev = raise_to_floor(*cached, bounds);
    const std::uint32_t cur = std::min(prev, bounds.upper);
    const std::uint32_t desired = bound_dps_target(*slot_target, bounds);
    std::uint32_t next = 0;
    if (prev < desired) {
        // From 1150 W with a step of 100 and a goal of 1200, this gives 1200, not 1250.
        next = std::min(cur + bounds.step, desired);
    } else if (raise_to_floor(*slot_target, bounds) >= cur) {
        // Reached when only the upper bound stops the slot: cached 1500, slot 1500 and upper 1200
        // give 1200.
        next = cur;
    } else {
        // From 1000 W towards 700 with a step of 100, this gives 900.
        next = std::max({cur > bounds.step ? cur - bounds.step : 0U, desired, bounds.lower});
    }
    if (next == *cached) return std::monostate{};
    return next;
}

}  // namespace brovand_autotuner::tuner
