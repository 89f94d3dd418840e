// The stop-aware wait on the hardware clock: without a check one plain sleep;
// with one, slices, so that a stop that comes during a long settle ends it
// within a slice instead of at its end.
#include <brovand_hal/hw_clock.hpp>

#include <atomic>
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include <brovand_hal/sim/fake_hw_clock.hpp>

namespace brovand_hal {
namespace {

using namespace std::chrono_literals;
using Sleeps = std::vector<HwClock::Duration>;

TEST(HwClockStop, ASettleEndsWithinASliceOfTheStop) {
    struct Case {
        const char* name;
        bool checked;
        int stop_after_slices;  // -1: never
        HwClock::Duration wait;
        bool completes;
        Sleeps slept;
    };
    const Case cases[] = {
        {"no check: one plain sleep", false, -1, 1s, true, {1s}},
        {"checked, no stop: the whole wait in slices", true, -1, 250ms, true, {100ms, 100ms, 50ms}},
        {"stop before the wait: nothing slept", true, 0, 1s, false, {}},
        {"stop during the third slice", true, 3, 1s, false, {100ms, 100ms, 100ms}},
        {"stop in the last slice: the wait reports it", true, 3, 300ms, false, {100ms, 100ms, 100ms}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::FakeHwClock clock;
        std::atomic<bool> stop{c.stop_after_slices == 0};
        int slices = 0;
        clock.on_sleep([&](HwClock::Instant) {
            if (++slices == c.stop_after_slices) stop = true;
        });
        const StopCheck check = c.checked ? StopCheck([&stop] { return stop.load(); }) : StopCheck();
        EXPECT_EQ(sleep_unless_stopped(clock, c.wait, check), c.completes);
        EXPECT_EQ(clock.sleeps(), c.slept);
        clock.on_sleep({});
    }
}

}  // namespace
}  // namespace brovand_hal
