#include <brovand_common/clock.hpp>

#include <brovand_common/runtime.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/sim/fake_signals.hpp>
#include <brovand_common/sim/gate.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using namespace std::chrono_literals;
using brovand_common::clock::Clock;
using brovand_common::clock::Duration;
using brovand_common::clock::Elapsed;
using brovand_common::clock::Instant;
using brovand_common::clock::MissedTickBehavior;
using brovand_common::sim::Gate;
using brovand_common::sim::run_until;
using brovand_common::sim::TestClock;
namespace rt = brovand_common::runtime;
using rt::Task;

Task<void> note_times(Clock& clock, std::shared_ptr<std::vector<Instant>> seen) {
    co_await clock.sleep(2s);
    seen->push_back(clock.now());
    co_await clock.sleep(3s);
    seen->push_back(clock.now());
}

TEST(ClockTest, TestClockMovesOnlyWhenTheTestMovesIt) {
    boost::asio::io_context io;
    TestClock clock(io);
    const Instant start = clock.now();
    const auto wall = brovand_common::clock::SystemTime(std::chrono::seconds(1'700'000'000));
    clock.set_wall(wall);
    rt::TaskScope scope(io.get_executor());
    auto seen = std::make_shared<std::vector<Instant>>();
    rt::JoinHandle<void> task = scope.spawn(note_times(clock, seen));

    clock.run_until_idle();
    EXPECT_TRUE(seen->empty());
    EXPECT_EQ(clock.now(), start);
    EXPECT_EQ(clock.next_deadline(), start + 2s);

    // Each deadline fires at its own instant on the way, and the task's next
    // sleep starts from there.
    clock.advance(4s);
    EXPECT_EQ(*seen, std::vector<Instant>{start + 2s});
    EXPECT_EQ(clock.now(), start + 4s);
    clock.advance(1s);
    EXPECT_EQ(*seen, (std::vector<Instant>{start + 2s, start + 5s}));
    EXPECT_TRUE(task.is_finished());
    EXPECT_EQ(clock.wall_now(), wall + 5s);
}

Task<int> blocked_on(std::shared_ptr<Gate> gate) {
    auto job = [gate] {
        gate->pass();
        return 3;
    };
    auto r = co_await rt::run_blocking(std::move(job));
    co_return r.value_or(0);
}

TEST(ClockTest, NoJumpAheadWhileABlockingJobIsOutstanding) {
    boost::asio::io_context io;
    TestClock clock(io);
    const Instant start = clock.now();
    auto gate = std::make_shared<Gate>();
    rt::TaskScope scope(io.get_executor());
    rt::JoinHandle<int> job = scope.spawn(blocked_on(gate));
    rt::JoinHandle<void> sleeper = scope.spawn(clock.sleep(10s));
    clock.run_until_idle();

    // The job's completion is due before any virtual time passes.
    EXPECT_FALSE(clock.jump_to_next_deadline());
    EXPECT_EQ(clock.now(), start);

    gate->open();
    auto done = run_until(io, job.join());
    ASSERT_TRUE(done && *done);
    EXPECT_EQ(**done, rt::JoinResult<int>(3));
    EXPECT_EQ(clock.now(), start);

    EXPECT_TRUE(clock.jump_to_next_deadline());
    EXPECT_EQ(clock.now(), start + 10s);
    clock.run_until_idle();
    EXPECT_TRUE(sleeper.is_finished());
}

Task<int> many_blocking_jobs(int count) {
    int done = 0;
    for (int i = 0; i < count; ++i) {
        auto job = [] { return 1; };
        auto r = co_await rt::run_blocking(std::move(job));
        done += r.value_or(0);
    }
    co_return done;
}

// The job's end and its completion reaching the context are one step for
// the clock: between the two, a driver that found nothing ready must not
// take the pause for idleness and move virtual time on.
TEST(ClockTest, VirtualTimeStandsStillAcrossAStreamOfBlockingJobs) {
    boost::asio::io_context io;
    TestClock clock(io);
    const Instant start = clock.now();
    rt::TaskScope scope(io.get_executor());
    rt::JoinHandle<void> sleeper = scope.spawn(clock.sleep(1ms));
    auto done = run_until(io, clock, many_blocking_jobs(500));
    ASSERT_TRUE(done && *done);
    EXPECT_EQ(**done, rt::JoinResult<int>(500));
    EXPECT_EQ(clock.now(), start) << "the clock moved while a blocking job was finishing";
}

Task<std::vector<Duration>> tick_with_stall(Clock& clock, MissedTickBehavior behavior) {
    const Instant start = clock.now();
    auto ticks = brovand_common::clock::interval(clock, 100ms, behavior);
    std::vector<Duration> fired;
    for (int i = 0; i < 6; ++i) {
        co_await ticks.tick();
        fired.push_back(clock.now() - start);
        if (i == 1) co_await clock.sleep(350ms);  // the loop stalls past three ticks
    }
    co_return fired;
}

TEST(ClockTest, IntervalCatchesUpAfterAStallAsItsBehaviourSays) {
    struct Case {
        const char* name;
        MissedTickBehavior behavior;
        std::vector<Duration> fired;
    };
    const Case cases[] = {
        {"burst", MissedTickBehavior::Burst, {0ms, 100ms, 450ms, 450ms, 450ms, 500ms}},
        {"delay", MissedTickBehavior::Delay, {0ms, 100ms, 450ms, 550ms, 650ms, 750ms}},
        {"skip", MissedTickBehavior::Skip, {0ms, 100ms, 450ms, 500ms, 600ms, 700ms}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context io;
        TestClock clock(io);
        auto fired = run_until(io, clock, tick_with_stall(clock, c.behavior));
        ASSERT_TRUE(fired && *fired);
        EXPECT_EQ(**fired, c.fired);
    }
}

// A loop that sleeps once for several intervals takes their ticks with
// try_tick; the schedule must move exactly as tick() moves it.
TEST(ClockTest, TryTickTakesOnlyADueTickAndMovesTheScheduleAsTickDoes) {
    struct Case {
        const char* name;
        MissedTickBehavior behavior;
        Duration next_after_stall;
    };
    const Case cases[] = {
        {"burst", MissedTickBehavior::Burst, 200ms},
        {"delay", MissedTickBehavior::Delay, 550ms},
        {"skip", MissedTickBehavior::Skip, 500ms},
    };
    boost::asio::io_context io;
    TestClock clock(io);
    const Instant t0 = clock.now();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ticks = brovand_common::clock::interval_at(clock, t0, 100ms, c.behavior);
        EXPECT_TRUE(ticks.try_tick(t0));
        EXPECT_EQ(ticks.next(), t0 + 100ms);
        EXPECT_FALSE(ticks.try_tick(t0 + 99ms));
        EXPECT_EQ(ticks.next(), t0 + 100ms);
        EXPECT_TRUE(ticks.try_tick(t0 + 450ms));  // 350 ms late
        EXPECT_EQ(ticks.next(), t0 + c.next_after_stall);
    }
}

Task<Instant> tick_late_by(Clock& clock, Duration late) {
    auto ticks = brovand_common::clock::interval(clock, 100ms, MissedTickBehavior::Delay);
    co_await ticks.tick();
    co_await clock.sleep(100ms + late);
    co_await ticks.tick();
    co_return co_await ticks.tick();
}

// Each round races the interval's tick against a sleep due at the same
// instant; the tick wins some rounds and loses others. Gives the ticks won.
Task<int> race_ticks(Clock* clock, brovand_common::clock::Interval* ticks, int rounds) {
    int won = 0;
    for (int round = 0; round < rounds; ++round) {
        const Instant due = ticks->next();
        auto raced = co_await rt::select(ticks->tick(), clock->sleep_until(due));
        if (raced.index() == 0) ++won;
    }
    co_return won;
}

// A tick whose sleep had already fired when another branch won the select
// is still due afterwards: the schedule moves on only for the ticks that
// were delivered.
TEST(ClockTest, ATickThatLosesASelectInTheSameTurnStaysDue) {
    boost::asio::io_context io;
    TestClock clock(io);
    const Instant start = clock.now();
    auto ticks = brovand_common::clock::interval(clock, 1s);
    auto won = run_until(io, clock, race_ticks(&clock, &ticks, 200));
    ASSERT_TRUE(won && *won);
    // Both outcomes happened, so the race was real.
    EXPECT_GT(**won, 0);
    EXPECT_LT(**won, 200);
    EXPECT_EQ(ticks.next(), start + **won * 1s);
}

TEST(ClockTest, IntervalTreatsLatenessWithinFiveMillisecondsAsOnTime) {
    boost::asio::io_context io;
    TestClock clock(io);
    const Instant start = clock.now();
    auto third = run_until(io, clock, tick_late_by(clock, 5ms));
    ASSERT_TRUE(third && *third);
    EXPECT_EQ(**third, start + 200ms);  // the grid held despite the 5 ms
}

Task<int> value_after(Clock& clock, Duration delay, std::shared_ptr<bool> finished, int value) {
    co_await clock.sleep(delay);
    *finished = true;
    co_return value;
}

Task<std::expected<int, Elapsed>> bounded(Clock& clock, Duration delay, Duration limit,
                                          std::shared_ptr<bool> finished) {
    co_return co_await brovand_common::clock::timeout(clock, limit, value_after(clock, delay, finished, 5));
}

TEST(ClockTest, TimeoutGivesTheValueOrElapsedAndCancelsTheLoser) {
    struct Case {
        const char* name;
        Duration delay;
        Duration limit;
        std::expected<int, Elapsed> expected;
        Duration took;
    };
    const Case cases[] = {
        {"in time", 1s, 2s, 5, 1s},
        {"too late", 10s, 2s, std::unexpected(Elapsed{}), 2s},
        {"both due at once: the operation wins", 2s, 2s, 5, 2s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context io;
        TestClock clock(io);
        const Instant start = clock.now();
        auto finished = std::make_shared<bool>(false);
        auto r = run_until(io, clock, bounded(clock, c.delay, c.limit, finished));
        ASSERT_TRUE(r && *r);
        EXPECT_EQ(**r, c.expected);
        EXPECT_EQ(clock.now() - start, c.took);
        // The loser left no sleep behind, and a cancelled operation never
        // runs on later.
        EXPECT_EQ(clock.pending_timers(), 0u);
        clock.advance(1h);
        EXPECT_EQ(*finished, c.expected.has_value());
    }
}

Task<std::expected<void, Elapsed>> wait_signal_at_most(Clock& clock, Duration limit,
                                                       std::shared_ptr<rt::SignalStream> stream) {
    co_return co_await brovand_common::clock::timeout(clock, limit, stream->recv());
}

Task<std::expected<int, Elapsed>> quick_with_real_clock(Clock& clock) {
    auto finished = std::make_shared<bool>(false);
    co_return co_await brovand_common::clock::timeout(clock, 1h, value_after(clock, 0s, finished, 8));
}

TEST(ClockTest, RealClockSleepsEndWhenTheirWaitIsCancelled) {
    // No real waiting: a cancelled hour-long timer must not hold the context,
    // and a passed deadline fires at once.
    boost::asio::io_context io;
    brovand_common::clock::RealClock real;
    auto quick = run_until(io, quick_with_real_clock(real), {.real_wait = 5s});
    ASSERT_TRUE(quick && *quick);
    EXPECT_EQ(**quick, 8);

    brovand_common::sim::FakeSignalSource signals;
    auto stream = signals.listen(rt::Signal::Terminate);
    ASSERT_TRUE(stream);
    std::shared_ptr<rt::SignalStream> shared = std::move(*stream);
    auto elapsed = run_until(io, wait_signal_at_most(real, 0s, shared), {.real_wait = 5s});
    ASSERT_TRUE(elapsed && *elapsed);
    EXPECT_EQ(**elapsed, std::unexpected(Elapsed{}));
    EXPECT_EQ(signals.waiting(rt::Signal::Terminate), 0u);
}

}  // namespace
