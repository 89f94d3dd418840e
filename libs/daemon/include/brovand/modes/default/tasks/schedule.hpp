#pragma once
// Scheduled curtailment: sleeps the miner during a daily window of local
// hours and wakes it when the window ends. It only moves the shared sleep
// state; the thermal task carries the sleep and the wake out.

#include <brovand/config/power.hpp>
#include <brovand/modes/default/tasks/thermal_tasks.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>

#include <cstdint>
#include <memory>

namespace brovand::daemon {

// (UTC hour + offset) mod 24 in 0..23; a wall clock before 1970 reads hour 0.
[[nodiscard]] std::uint8_t schedule_local_hour(const config::CurtailmentScheduleConfig& settings,
                                               brovand_common::clock::SystemTime now);

// start <= hour < end, or across midnight when start > end; never when the
// two are equal.
[[nodiscard]] bool schedule_in_window(const config::CurtailmentScheduleConfig& settings, std::uint8_t hour);

// Checks every max(poll_interval_s, 1) s, first at once, until the token;
// logs "Scheduled curtailment driver stopping" when it ends. At the window's
// end it does not wake a sleep the off-grid controller (`offgrid`, when it
// runs) holds, and tries again at the next check.
[[nodiscard]] brovand_common::runtime::Task<void> schedule_task(
    config::CurtailmentScheduleConfig settings, SharedCurtailment curtailment,
    brovand_common::sync::CancellationToken shutdown, std::shared_ptr<brovand_common::clock::Clock> clock,
    std::optional<OffGridStatusReceiver> offgrid = std::nullopt);

}  // namespace brovand::daemon
