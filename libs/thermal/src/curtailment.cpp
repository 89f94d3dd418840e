/*
 * Guards the two requests that start a change of sleep state. Each succeeds from one state alone,
 * so a repeated or mistimed request returns false and changes nothing.
 */
#include <brovand_thermal/curtailment.hpp>

#include <algorithm>

namespace brovand_thermal {

std::string_view sleep_state_name(SleepState state) {
    switch (state) {
        case SleepState::Active: return "Active";
        case SleepState::EnteringSleep: return "EnteringSleep";
        case SleepState::Sleeping: return "Sleeping";
        case SleepState::Waking: return "Waking";
    }
    return "Active";
}

bool apply_sleep_request(SleepCell& cell) {
    if (cell.state != SleepState::Active) {
        return false;
    }
    cell.state = SleepState::EnteringSleep;
    return true;
}

bool apply_wake_request(SleepCell& cell) {
    if (cell.state != SleepState::Sleeping) {
        return false;
    }
    cell.state = SleepState::Waking;
    return true;
}

brovand_common::runtime::Task<bool> request_sleep(SleepStateCell cell) {
    // Test and change happen under one lock, so two callers cannot both win; a lock that yields no
    // guard counts as refused.
    auto guard = co_await cell.lock();
    if (!guard) {
        co_return false;
    }
    co_return apply_sleep_request(*guard);
}

brovand_common::runtime::Task<bool> request_wake(SleepStateCell cell) {
    auto guard = co_await cell.lock();
    if (!guard) {
        co_return false;
    }
    co_return apply_wake_request(*guard);
}

// The lowest wins: 50 requested with a maximum of 40 gives 30.
std::uint8_t sleep_fan_duty(std::uint8_t requested, std::uint8_t fan_max_pwm) {
    return std::min({requested, fan_max_pwm, std::uint8_t{30}});
}

}  // namespace brovand_thermal
