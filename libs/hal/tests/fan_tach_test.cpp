#include <brovand_hal/platform/beaglebone.hpp>

#include <cerrno>
#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/fake_sysfs.hpp>

namespace brovand_hal::platform::beaglebone {
namespace {

using brovand_common::sim::TempRoot;
using std::chrono::milliseconds;
using Reads = std::vector<std::expected<std::string, int>>;

const std::string P0 = "/sys/class/gpio/gpio7/value";
const std::string P1 = "/sys/class/gpio/gpio20/value";
const std::string P2 = "/sys/class/gpio/gpio110/value";
const std::string P3 = "/sys/class/gpio/gpio112/value";

// The thread run on the test's thread in virtual time: it stops itself after
// `passes` sampling passes (one 2 ms sleep each).
struct TachRig {
    TempRoot temp;
    std::shared_ptr<sim::FakeHwClock> clock = std::make_shared<sim::FakeHwClock>();
    std::shared_ptr<sim::FakeSysfs> sysfs = sim::FakeSysfs::create(temp, clock);
    std::shared_ptr<FanTachState> state = std::make_shared<FanTachState>();
    // Extra virtual time each pass costs besides its sleep (slow reads).
    milliseconds pass_cost{0};

    TachRig() {
        for (std::uint32_t gpio : {7u, 20u, 110u, 112u}) sysfs->add_gpio(gpio, "1");
    }

    void run(std::vector<std::optional<std::string>> paths, int passes) {
        int seen = 0;
        auto clock_ref = clock;
        auto stop = state->stop;
        auto cost = pass_cost;
        clock->on_sleep([&seen, passes, stop, clock_ref, cost](HwClock::Instant) {
            if (cost.count() > 0) clock_ref->advance(cost);
            if (++seen >= passes) stop->store(true);
        });
        HwEnv env;
        env.root = sysfs->root();
        env.clock = clock;
        run_fan_tach_thread(env, std::move(paths), state);
        clock->on_sleep(nullptr);
    }
    std::uint32_t rpm(std::size_t slot) const { return state->rpm[slot].load(); }
};

// Alternating low/high texts giving `edges` falling edges.
Reads pulses(int edges) {
    Reads out;
    for (int i = 0; i < edges; ++i) {
        out.emplace_back("0\n");
        out.emplace_back("1\n");
    }
    return out;
}

TEST(SimFanTachTest, CountsFallingEdgesPerWindow) {
    struct Case {
        const char* name;
        Reads reads;
        std::uint32_t rpm;  // after exactly one 1000 ms window
    };
    const Case cases[] = {
        {"1 1 0 0 1 0 is two edges", {"1", "1", "0", "0", "1", "0"}, 60},
        {"a first sample of 0 counts", {"0"}, 30},
        {"30 edges in 1000 ms", pulses(30), 900},
        {"no edges", {}, 0},
        {"invalid samples are skipped without changing the level",
         {"1", "+0", "1", "256", "0", "-1", "1", std::unexpected(EIO), " 0 \n", "abc", "1", "", "0x0", "0"},
         120},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TachRig rig;
        rig.sysfs->script_reads(P0, c.reads);
        // Passes 0..500 sample at 0..1000 ms; the window closes at 1000 ms.
        rig.run({P0, std::nullopt, std::nullopt, std::nullopt}, 501);
        EXPECT_EQ(rig.rpm(0), c.rpm);
        EXPECT_EQ(rig.rpm(1), 0u);
    }
}

TEST(SimFanTachTest, NothingIsPublishedBeforeAWholeSecond) {
    TachRig rig;
    rig.sysfs->script_reads(P0, pulses(30));
    rig.run({P0, std::nullopt, std::nullopt, std::nullopt}, 500);  // last pass at 998 ms
    EXPECT_EQ(rig.rpm(0), 0u);
}

TEST(SimFanTachTest, WindowIsTheMeasuredElapsedTime) {
    TachRig rig;
    rig.pass_cost = milliseconds(1);  // 3 ms a pass: the window closes at 1002 ms
    rig.sysfs->script_reads(P0, pulses(30));
    rig.run({P0, std::nullopt, std::nullopt, std::nullopt}, 335);
    EXPECT_EQ(rig.rpm(0), 30u * 60000 / 1002 / 2);  // 898
}

TEST(SimFanTachTest, SlotsAreIndependentAndEachWindowRestartsTheCount) {
    TachRig rig;
    rig.sysfs->script_reads(P0, pulses(30));
    rig.sysfs->script_reads(P2, Reads(600, std::unexpected(EIO)));  // never readable
    Reads p3 = pulses(60);                                         // passes 0..119
    p3.insert(p3.end(), 381, std::string("1"));                    // passes 120..500
    for (auto& r : pulses(10)) p3.push_back(r);                    // the second window
    rig.sysfs->script_reads(P3, p3);
    rig.run({P0, std::nullopt, P2, P3}, 501);
    EXPECT_EQ(rig.rpm(0), 900u);
    EXPECT_EQ(rig.rpm(1), 0u);
    EXPECT_EQ(rig.rpm(2), 0u);
    EXPECT_EQ(rig.rpm(3), 1800u);
}

TEST(SimFanTachTest, EachWindowRestartsTheCount) {
    TachRig rig;
    rig.sysfs->script_reads(P0, pulses(30));
    Reads p3 = pulses(60);
    p3.insert(p3.end(), 381, std::string("1"));
    for (auto& r : pulses(10)) p3.push_back(r);
    rig.sysfs->script_reads(P3, p3);
    rig.run({P0, std::nullopt, std::nullopt, P3}, 1001);  // the second window closes at 2000 ms
    EXPECT_EQ(rig.rpm(0), 0u);
    EXPECT_EQ(rig.rpm(3), 300u);
}

TEST(SimFanTachTest, StopEndsTheLoopAtTheNextCheck) {
    TachRig rig;
    rig.state->stop->store(true);
    HwEnv env;
    env.root = rig.sysfs->root();
    env.clock = rig.clock;
    run_fan_tach_thread(env, {P0, P1, P2, P3}, rig.state);
    EXPECT_TRUE(rig.clock->sleeps().empty());

    // Stopped during a pass: no further pass and no further sleep.
    rig.state->stop->store(false);
    rig.run({P0, P1, P2, P3}, 3);
    EXPECT_EQ(rig.clock->sleeps(), (std::vector<HwClock::Duration>(3, milliseconds(2))));
}

TEST(FanTachTest, WindowRpmArithmetic) {
    struct Case {
        std::uint32_t edges;
        std::uint32_t window_ms;
        std::uint32_t rpm;
    };
    const Case cases[] = {
        {30, 1000, 900},
        {0, 1000, 0},
        {71582, 1000, 2147460},     // 4294920000 still fits
        {71583, 1000, 2147483},     // saturated: 4294967295 / 1000 / 2
        {4294967295u, 1, 2147483647},
        {30, 0, 0},                 // a window truncated to 0 publishes 0
        {1, 1, 30000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.edges << " edges in " << c.window_ms << " ms");
        EXPECT_EQ(tach_window_rpm(c.edges, c.window_ms), c.rpm);
    }
}

}  // namespace
}  // namespace brovand_hal::platform::beaglebone
