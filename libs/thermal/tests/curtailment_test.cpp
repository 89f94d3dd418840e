#include <brovand_thermal/curtailment.hpp>

#include <gtest/gtest.h>

namespace {

using namespace brovand_thermal;

TEST(Curtailment, RequestersOnlyMoveForward) {
    struct Case {
        SleepState from;
        SleepState after_sleep;
        SleepState after_wake;
    };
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
    EXPECT_EQ(sleep_fan_duty(50, 20), 20);
    EXPECT_EQ(sleep_fan_duty(15, 100), 15);
}

TEST(Curtailment, CellStartsActiveWithDutyZero) {
    const SleepStateCell cell;
    auto guard = cell.try_lock();
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(**guard, (SleepCell{0, SleepState::Active}));
}

}  // namespace
