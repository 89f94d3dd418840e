/*
 * These tests drive the sleep and wake handshake between a requester and the thermal task, first
 * on plain SleepCell values and then through a SleepStateCell whose copies share one state. A
 * requester can only start a move, Active to EnteringSleep or Sleeping to Waking; finishing it
 * belongs to the thermal side, which the last test plays by writing Sleeping itself.
 */
#include <brovand_thermal/curtailment.hpp>

#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <brovand_common/sim/run_until.hpp>

namespace {

using namespace brovand_thermal;

TEST(Curtailment, RequestersOnlyMoveForward) {
    struct Case {
        SleepState from;
        SleepState after_sleep;
        SleepState after_wake;
    };
    // Each row gives the start state, then the state after a sleep request and after a wake
    // request. Where the state stays the same, the request must return false.
    const Case cases[] = {
        {SleepState::Active, SleepState::EnteringSleep, SleepState::Active},
        {SleepState::EnteringSleep, SleepState::EnteringSleep, SleepState::EnteringSleep},
        {SleepState::Sleeping, SleepState::Sleeping, SleepState::Waking},
        {SleepState::Waking, SleepState::Waking, SleepState::Waking},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(sleep_state_name(c.from));
        SleepCell a{7, c.from};
        EXPECT_EQ(apply_sleep_request(a), c.after_sleep != c.from);
        EXPECT_EQ(a, (SleepCell{7, c.after_sleep})) << "the duty byte is never touched";
        SleepCell b{7, c.from};
        EXPECT_EQ(apply_wake_request(b), c.after_wake != c.from);
        EXPECT_EQ(b.state, c.after_wake);
    }
}

TEST(Curtailment, SleepFanDutyIsCapped) {
    EXPECT_EQ(sleep_fan_duty(0, 100), 0);
    EXPECT_EQ(sleep_fan_duty(50, 100), 30);
    // The result is the smallest of the two arguments and 30: 50 and 100 give 30, while 50 and 20
    // give 20.
    EXPECT_EQ(sleep_fan_duty(50, 20), 20);
    EXPECT_EQ(sleep_fan_duty(15, 100), 15);
}

TEST(Curtailment, CellStartsActiveWithDutyZero) {
    const SleepStateCell cell;
    auto guard = cell.try_lock();
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(**guard, (SleepCell{0, SleepState::Active}));
}

brovand_common::runtime::Task<std::vector<bool>> request_sequence(SleepStateCell requester) {
    std::vector<bool> changed;
    changed.push_back(co_await request_wake(requester));   // Active: refused
    changed.push_back(co_await request_sleep(requester));  // Active -> EnteringSleep
    changed.push_back(co_await request_sleep(requester));  // already entering
    changed.push_back(co_await request_wake(requester));   // cannot interrupt an unfinished sleep
    co_return changed;
}

TEST(Curtailment, RequestsThroughASharedCell) {
    boost::asio::io_context io;
    const SleepStateCell cell;
    const auto result = brovand_common::sim::run_until(io, request_sequence(cell));
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(**result, (std::vector<bool>{false, true, false, false}));
    // The thermal task's copy sees the requester's move.
    auto guard = cell.try_lock();
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ((**guard).state, SleepState::EnteringSleep);
    (**guard).state = SleepState::Sleeping;  // the thermal task completes the sleep
    // The guard must go before the wake request runs, since that request has to change the same
    // cell.
    guard.reset();
    const auto woke = brovand_common::sim::run_until(io, request_wake(cell));
    ASSERT_TRUE(woke.has_value());
    EXPECT_TRUE(woke->value());
    EXPECT_EQ((**cell.try_lock()).state, SleepState::Waking);
}

}  // namespace
