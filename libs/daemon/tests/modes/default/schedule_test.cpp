#include <brovand/modes/default/tasks/schedule.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace brovand::daemon {
namespace {

using namespace std::chrono_literals;
using brovand_common::runtime::Task;
using brovand_thermal::SleepState;

config::CurtailmentScheduleConfig window(std::uint8_t start, std::uint8_t end, std::int8_t offset = 0) {
    config::CurtailmentScheduleConfig c;
    c.enabled = true;
    c.start_hour = start;
    c.end_hour = end;
    c.poll_interval_s = 60;
    c.timezone_offset_hours = offset;
    return c;
}

// 2026-01-01T00:00:00Z plus `h` hours.
brovand_common::clock::SystemTime utc(int h, int m = 0) {
    return brovand_common::clock::SystemTime(std::chrono::seconds(1767225600)) + std::chrono::hours(h) +
           std::chrono::minutes(m);
}

TEST(Schedule, WindowsAndLocalHour) {
    std::vector<std::uint8_t> night;
    std::vector<std::uint8_t> day;
    for (std::uint8_t h = 0; h < 24; ++h) {
        if (schedule_in_window(window(22, 6), h)) night.push_back(h);
        if (schedule_in_window(window(9, 17), h)) day.push_back(h);
        EXPECT_FALSE(schedule_in_window(window(5, 5), h));
    }
    EXPECT_EQ(night, (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 22, 23}));
    EXPECT_EQ(day, (std::vector<std::uint8_t>{9, 10, 11, 12, 13, 14, 15, 16}));
    EXPECT_EQ(schedule_local_hour(window(0, 0, -5), utc(2)), 21);
    EXPECT_EQ(schedule_local_hour(window(0, 0, 3), utc(23)), 2);
    EXPECT_EQ(schedule_local_hour(window(0, 0), brovand_common::clock::SystemTime(-std::chrono::hours(5))), 0);
}

struct Rig {
    boost::asio::io_context io;
    brovand_common::sim::TestClock clock{io};
    SharedCurtailment sleep = std::make_shared<CurtailmentCell>();
    brovand_common::sim::CaptureSubscriber capture;
    std::optional<OffGridStatusReceiver> offgrid;

    [[nodiscard]] SleepState state() const { return sleep->try_lock().value()->state; }
    void set(SleepState s) const { sleep->try_lock().value()->state = s; }

    // Runs the task from `start` minute by minute for `minutes`; `each` sees
    // the minute index after that minute's check.
    void run(config::CurtailmentScheduleConfig c, brovand_common::clock::SystemTime start, int minutes,
             const std::function<void(int)>& each) {
        clock.set_wall(start);
        auto body = [](Rig* r, config::CurtailmentScheduleConfig cfg, int n, std::function<void(int)> step) -> Task<void> {
            brovand_common::runtime::TaskScope scope(co_await boost::asio::this_coro::executor);
            brovand_common::sync::CancellationToken stop;
            auto handle = scope.spawn(schedule_task(cfg, r->sleep, stop,
                                                    std::shared_ptr<brovand_common::clock::Clock>(std::shared_ptr<void>(), &r->clock),
                                                    r->offgrid));
            co_await r->clock.sleep(1s);
            for (int i = 0; i < n; ++i) {
                step(i);
                co_await r->clock.sleep(60s);
            }
            stop.cancel();
            co_await scope.join_all();
        };
        auto done = brovand_common::sim::run_until(io, clock, body(this, c, minutes, each));
        ASSERT_TRUE(done && *done);
        EXPECT_TRUE(capture.contains("Scheduled curtailment driver stopping"));
    }
};

TEST(SimSchedule, SleepsInTheWindowAndWakesOnlyAfterTheSleepCompleted) {
    Rig rig;
    std::vector<SleepState> seen;
    // From 08:58 to 17:03; the thermal task completes the sleep late, after
    // the window has ended.
    rig.run(window(9, 17), utc(8, 58), 8 * 60 + 6, [&](int minute) {
        seen.push_back(rig.state());
        if (minute == 8 * 60 + 3 && rig.state() == SleepState::EnteringSleep) rig.set(SleepState::Sleeping);
    });
    EXPECT_EQ(seen[0], SleepState::Active);   // 08:58
    EXPECT_EQ(seen[1], SleepState::Active);   // 08:59
    EXPECT_EQ(seen[2], SleepState::EnteringSleep);  // 09:00
    EXPECT_EQ(seen[8 * 60 + 2], SleepState::EnteringSleep);  // 17:00: still going down, no wake
    EXPECT_EQ(seen[8 * 60 + 4], SleepState::Waking);  // the first check after it slept
    EXPECT_EQ(rig.capture.with_message("Scheduled curtailment: entering off-peak sleep (hash will be cut, fans "
                                       "dropped to standby)")
                  .size(),
              1u);
    const auto wakes =
        rig.capture.with_message("Scheduled curtailment: window ended — waking miner (voltage restored, mining resumes)");
    ASSERT_EQ(wakes.size(), 1u);
    EXPECT_EQ(wakes[0].field("hour"), "17");
}

TEST(SimSchedule, AdoptsAnotherSleepAndLeavesAManualWakeAlone) {
    Rig rig;
    rig.set(SleepState::Sleeping);  // someone else put it to sleep
    std::vector<SleepState> seen;
    rig.run(window(22, 6), utc(5, 58), 4, [&](int minute) { seen.push_back(rig.state()); (void)minute; });
    EXPECT_EQ(seen, (std::vector<SleepState>{SleepState::Sleeping, SleepState::Sleeping, SleepState::Waking,
                                             SleepState::Waking}));
    EXPECT_FALSE(rig.capture.contains(
        "Scheduled curtailment: entering off-peak sleep (hash will be cut, fans dropped to standby)"));

    Rig manual;
    std::vector<SleepState> later;
    manual.run(window(22, 6), utc(23), 5, [&](int minute) {
        if (minute == 1) manual.set(SleepState::Active);  // the operator woke it
        later.push_back(manual.state());
    });
    EXPECT_EQ(later, (std::vector<SleepState>{SleepState::EnteringSleep, SleepState::Active, SleepState::Active,
                                              SleepState::Active, SleepState::Active}));
}

// The off-grid battery guard holds a sleep while it cannot see its battery
// (or the battery is critical): the window's end does not wake it, which
// would mine on that battery; once the guard lets go, the next check does.
TEST(SimSchedule, ASleepTheOffGridGuardHoldsIsNotWokenAtTheWindowsEnd) {
    Rig rig;
    const auto in_state = [](std::string state) {
        brovand_thermal::OffGridStatus s;
        s.state = std::move(state);
        return std::optional<brovand_thermal::OffGridStatus>(std::move(s));
    };
    auto [guard, status] = brovand_common::sync::watch::channel(in_state("SensorFault"));
    rig.offgrid = status;
    rig.set(SleepState::Sleeping);
    std::vector<SleepState> seen;
    rig.run(window(22, 6), utc(5, 58), 5, [&](int minute) {
        seen.push_back(rig.state());
        if (minute == 3) (void)guard.send_replace(in_state("Normal"));
    });
    EXPECT_EQ(seen, (std::vector<SleepState>{SleepState::Sleeping, SleepState::Sleeping, SleepState::Sleeping,
                                             SleepState::Sleeping, SleepState::Waking}));
    EXPECT_EQ(rig.capture
                  .with_message("Scheduled curtailment: window ended — the off-grid battery guard holds the miner "
                                "asleep; it is not woken")
                  .size(),
              1u);
}

TEST(SimSchedule, AnUnsetClockDecidesNothingUntilTimeSyncSetsIt) {
    Rig rig;
    std::vector<SleepState> seen;
    // A clockless board booted 18 hours ago reads 1970-01-01T18:00Z, inside
    // the 17-21 window; time sync then steps it to 18:00 of a real day.
    rig.run(window(17, 21), brovand_common::clock::SystemTime(std::chrono::hours(18)), 5, [&](int minute) {
        seen.push_back(rig.state());
        if (minute == 2) rig.clock.set_wall(utc(18));
    });
    EXPECT_EQ(seen, (std::vector<SleepState>{SleepState::Active, SleepState::Active, SleepState::Active,
                                             SleepState::EnteringSleep, SleepState::EnteringSleep}));
    EXPECT_EQ(rig.capture.with_message("Scheduled curtailment waits for the wall clock to be set (no time sync yet)")
                  .size(),
              1u);
}

}  // namespace
}  // namespace brovand::daemon
