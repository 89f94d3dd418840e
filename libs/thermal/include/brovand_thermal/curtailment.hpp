#pragma once
// The curtailment sleep state shared by the thermal task and every requester
// (API routes, cgminer `curtail`, schedule, off-grid, solar). Requesters only
// make the two forward moves: Active -> EnteringSleep and Sleeping -> Waking;
// the thermal task alone completes a transition.

#include <cstdint>
#include <string_view>

#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/semaphore.hpp>

namespace brovand_thermal {

enum class SleepState : std::uint8_t { Active = 0, EnteringSleep = 1, Sleeping = 2, Waking = 3 };

[[nodiscard]] std::string_view sleep_state_name(SleepState state);

// The two bytes behind the cell's lock.
struct SleepCell {
    std::uint8_t sleep_fan_duty = 0;  // requested duty in percent while asleep
    SleepState state = SleepState::Active;
    friend bool operator==(const SleepCell&, const SleepCell&) = default;
};

// An asynchronous mutex; copies share the one cell. Created as duty 0, Active.
using SleepStateCell = brovand_common::sync::Mutex<SleepCell>;

// The pure moves; true when the state changed.
bool apply_sleep_request(SleepCell& cell);
bool apply_wake_request(SleepCell& cell);

// Lock, move forward when the state allows it, unlock. Neither waits for the
// transition itself. True when the state changed.
[[nodiscard]] brovand_common::runtime::Task<bool> request_sleep(SleepStateCell cell);
[[nodiscard]] brovand_common::runtime::Task<bool> request_wake(SleepStateCell cell);

// The fan duty held while asleep: min(requested, fan_max_pwm, 30).
[[nodiscard]] std::uint8_t sleep_fan_duty(std::uint8_t requested, std::uint8_t fan_max_pwm);

}  // namespace brovand_thermal
