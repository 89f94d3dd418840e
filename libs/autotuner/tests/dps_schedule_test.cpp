/*
 * Checks the power schedule in two halves: which slot a local hour falls in, and which move one
 * tick makes from the cached target towards the slot's. Both tests run tables of cases. The
 * walking test feeds each returned move back into the cached target, so a row stands for several
 * ticks in a row and its order matters. Time enters as a plain time point, so no clock or
 * dispatcher takes part.
 */
#include <brovand_autotuner/tuner/dps_schedule.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace {

namespace tuner = brovand_autotuner::tuner;
using tuner::DpsMove;
using tuner::DpsReturnToMax;

// Starts 1000 whole days after the epoch, so a negative zone offset cannot reach back past it,
// while the hour of the day stays `hour`.
brovand_common::clock::SystemTime at_utc_hour(int hour) {
    return brovand_common::clock::SystemTime{} + std::chrono::hours(24 * 1000 + hour);
}

}  // namespace

TEST(TunerDpsSchedule, LocalHourAndSlotMatch) {
    tuner::DpsSchedule schedule;
    // A start above the end wraps past midnight: 22 to 6 covers 22, 23 and 0 to 5. Equal hours
    // cover nothing.
    schedule.slots = {{"night", 1000, 22, 6}, {"empty", 900, 5, 5}, {"day", 1400, 9, 17}};
    struct Case {
        int utc_hour;
        std::int8_t offset;
        const char* slot;
    };
    const Case cases[] = {
        {3, -5, "night"},  // 22:00 local
        {11, -5, nullptr},  // 06:00 local: the night slot has ended
        {10, -5, "night"},  // 05:00 local: the wrapping slot wins over the empty one
        {14, 0, "day"},
        {17, 0, nullptr},  // the end hour is outside
        {23, 2, "night"},  // 01:00 local
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.utc_hour);
        const auto* slot = tuner::match_dps_slot(schedule, tuner::dps_local_hour(at_utc_hour(c.utc_hour), c.offset));
        if (c.slot == nullptr) {
            EXPECT_EQ(slot, nullptr);
        } else {
            ASSERT_NE(slot, nullptr);
            EXPECT_EQ(slot->label, c.slot);
        }
    }
    // Alone in the schedule, the slot cannot lose to another one, so the null result shows that
    // equal hours mean no time at all and not the whole day.
    tuner::DpsSchedule only_empty;
    only_empty.slots = {{"empty", 900, 5, 5}};
    EXPECT_EQ(tuner::match_dps_slot(only_empty, 5), nullptr);
    // Before the epoch counts as midnight UTC.
    EXPECT_EQ(tuner::dps_local_hour(brovand_common::clock::SystemTime{} - std::chrono::hours(5), 0), 0);
}

TEST(TunerDpsSchedule, TargetsWalkOneStepPerTick) {
    struct Case {
        const char* what;
        std::optional<std::uint32_t> cached;
        std::optional<std::uint32_t> slot;
        std::uint32_t limit;
        std::uint32_t step;
        bool high_performance;
        std::vector<DpsMove> moves;  // one per tick, the cached target following
    };
    // A limit of 0 caps nothing. High performance doubles the step, 1000 to 1200 to 1400. In the
    // last row 1200 + 200 would be 1400, so the limit cuts the move to 1300 and the next tick has
    // nothing to do.
    const std::vector<Case> cases = {
        {"walk up", 1000, 1400, 0, 100, false, {1100U, 1200U, 1300U, 1400U, std::monostate{}}},
        {"walk up, high performance", 1000, 1400, 0, 100, true, {1200U, 1400U, std::monostate{}}},
        {"walk down, never below the slot", 1400, 1000, 0, 100, false, {1300U, 1200U, 1100U, 1000U, std::monostate{}}},
        {"entering a slot jumps", std::nullopt, 1400, 0, 100, false, {1400U, std::monostate{}}},
        {"a small slot target is raised", std::nullopt, 150, 0, 100, false, {200U}},
        {"unless the limit is smaller", std::nullopt, 150, 150, 100, false, {150U}},
        {"step 0 walks by 1 W", 1000, 1400, 0, 0, false, {1001U, 1002U}},
        {"slot over: maximum hashrate", 1200, std::nullopt, 0, 100, false, {DpsReturnToMax{}}},
        {"no slot, no target", std::nullopt, std::nullopt, 0, 100, false, {std::monostate{}}},
        {"the limit caps the slot", 1000, 2500, 1300, 200, false, {1200U, 1300U, std::monostate{}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto bounds = tuner::dps_bounds(c.limit, c.step, c.high_performance);
        auto cached = c.cached;
        for (const auto& expected : c.moves) {
            const DpsMove move = tuner::next_dps_move(cached, c.slot, bounds);
            EXPECT_EQ(move, expected);
            // Carries the move into the next tick; without it each tick would repeat the first
            // step. A monostate leaves the target alone.
            if (const auto* next = std::get_if<std::uint32_t>(&move)) cached = *next;
            if (std::holds_alternative<DpsReturnToMax>(move)) cached.reset();
        }
    }
}
