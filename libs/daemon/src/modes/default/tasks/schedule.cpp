#include <brovand/modes/default/tasks/schedule.hpp>

#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/unix_time.hpp>

#include <algorithm>
#include <chrono>

namespace brovand::daemon {

namespace {
constexpr std::string_view TARGET = "brovand::daemon";
namespace blog = brovand_common::log;
using brovand_thermal::SleepState;
}  // namespace

std::uint8_t schedule_local_hour(const config::CurtailmentScheduleConfig& settings,
                                 brovand_common::clock::SystemTime now) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const long long utc_hour = secs > 0 ? (secs / 3600) % 24 : 0;
    long long local = (static_cast<long long>(settings.timezone_offset_hours) + utc_hour) % 24;
    if (local < 0) local += 24;
    return static_cast<std::uint8_t>(local);
}

bool schedule_in_window(const config::CurtailmentScheduleConfig& settings, std::uint8_t hour) {
    const std::uint8_t start = settings.start_hour;
    const std::uint8_t end = settings.end_hour;
    if (start == end) return false;
    if (start < end) return start <= hour && hour < end;
    return hour >= start || hour < end;
}

brovand_common::runtime::Task<void> schedule_task(config::CurtailmentScheduleConfig settings,
                                                  SharedCurtailment curtailment,
                                                  brovand_common::sync::CancellationToken shutdown,
                                                  std::shared_ptr<brovand_common::clock::Clock> clock,
                                                  std::optional<OffGridStatusReceiver> offgrid) {
    using brovand_common::runtime::select;
    const auto period = std::chrono::seconds(std::max<std::uint64_t>(settings.poll_interval_s, 1));
    auto checks = brovand_common::clock::interval(*clock, period);
    bool asleep_by_schedule = false;
    bool told_clock_unset = false;
    bool told_offgrid_hold = false;
    const auto offgrid_holds = [&offgrid] {
        if (!offgrid) return false;
        const std::optional<brovand_thermal::OffGridStatus> status = *offgrid->borrow();
        return status && brovand_thermal::holds_boards_asleep(*status);
    };
    for (;;) {
        auto woke = co_await select(shutdown.cancelled(), checks.tick());
        if (woke.index() == 0) break;
        const brovand_common::clock::SystemTime wall = clock->wall_now();
        // Before time sync a clockless board counts from 1970: its "hour" is
        // the time since boot, so the schedule keeps what it last decided.
        if (!brovand_common::clock::wall_clock_is_set(wall)) {
            if (!told_clock_unset) {
                BROVAND_WARN(TARGET, "Scheduled curtailment waits for the wall clock to be set (no time sync yet)");
                told_clock_unset = true;
            }
            continue;
        }
        told_clock_unset = false;
        const std::uint8_t hour = schedule_local_hour(settings, wall);
        const bool in_window = schedule_in_window(settings, hour);
        if (in_window && !asleep_by_schedule) {
            auto guard = co_await curtailment->lock();
            if (guard->state == SleepState::Active) {
                guard->state = SleepState::EnteringSleep;
                BROVAND_INFO(TARGET,
                             "Scheduled curtailment: entering off-peak sleep (hash will be cut, fans dropped to "
                             "standby)",
                             blog::field("hour", hour));
            }
            // A sleep someone else started is adopted: this task wakes it.
            asleep_by_schedule = true;
        } else if (!in_window && asleep_by_schedule) {
            if (offgrid_holds()) {
                if (!told_offgrid_hold) {
                    BROVAND_INFO(TARGET,
                                 "Scheduled curtailment: window ended — the off-grid battery guard holds the miner "
                                 "asleep; it is not woken",
                                 blog::field("hour", hour));
                    told_offgrid_hold = true;
                }
                continue;
            }
            told_offgrid_hold = false;
            auto guard = co_await curtailment->lock();
            switch (guard->state) {
                case SleepState::Sleeping:
                    guard->state = SleepState::Waking;
                    asleep_by_schedule = false;
                    BROVAND_INFO(TARGET,
                                 "Scheduled curtailment: window ended — waking miner (voltage restored, mining "
                                 "resumes)",
                                 blog::field("hour", hour));
                    break;
                case SleepState::EnteringSleep:
                    // Still going down: the wake waits for the next check.
                    break;
                case SleepState::Active:
                case SleepState::Waking:
                    asleep_by_schedule = false;
                    break;
            }
        }
    }
    BROVAND_INFO(TARGET, "Scheduled curtailment driver stopping");
}

}  // namespace brovand::daemon
