#pragma once
// The power schedule's arithmetic: which slot the local hour falls in, the
// bounds a scheduled target is held to, and the next target of a walk that
// moves at most one step per monitor tick.

#include <brovand_autotuner/config/autotuner_config.hpp>
#include <brovand_common/clock.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brovand_autotuner::tuner {

using config::DpsSchedule;
using config::DpsScheduleSlot;

// The local hour 0..=23 at `now` (a time before the epoch counts as the epoch).
[[nodiscard]] std::uint8_t dps_local_hour(brovand_common::clock::SystemTime now, std::int8_t timezone_offset_hours);

// The first slot in list order holding `hour`; none when no slot does.
[[nodiscard]] const DpsScheduleSlot* match_dps_slot(const DpsSchedule& schedule, std::uint8_t hour);

struct DpsBounds {
    std::uint32_t lower = 0;
    std::uint32_t upper = 0;
    std::uint32_t step = 1;
};

// Upper: the total power limit capped at 1800 W (1800 W without one); lower:
// the smaller of upper and 200 W; step at least 1 W, doubled in high
// performance mode.
[[nodiscard]] DpsBounds dps_bounds(std::uint32_t total_power_limit_w, std::uint32_t power_step_w,
                                   bool high_performance) noexcept;

// A value below the lower bound becomes 200 W, then the upper bound caps it.
[[nodiscard]] std::uint32_t bound_dps_target(std::uint32_t watts, const DpsBounds& bounds) noexcept;

// What the schedule asks of this tick.
struct DpsReturnToMax {
    friend bool operator==(const DpsReturnToMax&, const DpsReturnToMax&) = default;
};
// Nothing; a new target in watts; back to maximum hashrate.
using DpsMove = std::variant<std::monostate, std::uint32_t, DpsReturnToMax>;

// `cached`: the target in force through the schedule (none: maximum
// hashrate); `slot_target`: the matched slot's non-zero target, none when no
// slot is active.
[[nodiscard]] DpsMove next_dps_move(std::optional<std::uint32_t> cached, std::optional<std::uint32_t> slot_target,
                                    const DpsBounds& bounds) noexcept;

}  // namespace brovand_autotuner::tuner
