#include <brovand_hal/gpio_edge.hpp>

#include <cerrno>
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/sim/edge_script.hpp>

namespace brovand_hal::gpio {
namespace {

using brovand_common::sim::TempRoot;
using sim::EdgeStep;
using std::chrono::milliseconds;
using std::chrono::microseconds;

constexpr std::string_view LINE = "/sys/class/gpio/gpio447/value";

TEST(SimEdgeWaiterTest, HostWaiterOpensThroughTheRoot) {
    TempRoot root;
    auto waiter = host_edge_waiter(root.root());
    auto missing = waiter->open(LINE);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");

    // A regular file never reports an urgent condition: a zero wait times
    // out at once.
    root.attribute(LINE, "1");
    auto source = waiter->open(LINE);
    ASSERT_TRUE(source);
    (*source)->rearm();
    auto woke = (*source)->wait(milliseconds(0));
    ASSERT_TRUE(woke);
    EXPECT_EQ(*woke, EdgeWake::Timeout);
}

TEST(SimEdgeWaiterTest, ScriptPlaysInVirtualTime) {
    auto clock = std::make_shared<sim::FakeHwClock>();
    sim::ScriptedEdgeWaiter waiter(clock);
    waiter.script(LINE, {EdgeStep::edges(2, milliseconds(10)), EdgeStep::interrupt(), EdgeStep::spurious(),
                         EdgeStep::stall(milliseconds(300)), EdgeStep::edges(1, milliseconds(5)),
                         EdgeStep::fail(EBADF)});
    auto source = waiter.open(LINE);
    ASSERT_TRUE(source);
    auto& s = **source;
    struct Want {
        milliseconds timeout;
        std::expected<EdgeWake, OsError> wake;
        milliseconds at;  // virtual time after the wait
    };
    const Want wants[] = {
        {milliseconds(1000), EdgeWake::Edge, milliseconds(10)},
        {milliseconds(5), EdgeWake::Timeout, milliseconds(15)},  // the second edge is due at 20 ms
        {milliseconds(1000), EdgeWake::Edge, milliseconds(20)},
        {milliseconds(1000), EdgeWake::Interrupted, milliseconds(20)},
        {milliseconds(1000), EdgeWake::Other, milliseconds(20)},
        {milliseconds(200), EdgeWake::Timeout, milliseconds(220)},  // stalled
        {milliseconds(200), EdgeWake::Edge, milliseconds(325)},     // 100 ms of stall left, then 5 ms
        {milliseconds(1000), std::unexpected(OsError::from_errno(EBADF)), milliseconds(325)},
        {milliseconds(400), EdgeWake::Timeout, milliseconds(725)},  // script used up: stalled for good
    };
    for (std::size_t i = 0; i < std::size(wants); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(s.wait(wants[i].timeout), wants[i].wake);
        EXPECT_EQ(clock->elapsed(), wants[i].at);
    }
    EXPECT_TRUE(clock->sleeps().empty());  // waits are not sleeps
    EXPECT_EQ(waiter.waits(LINE), std::size(wants));
}

TEST(SimEdgeWaiterTest, ManyEdgesOpenFailuresAndSharedLines) {
    auto clock = std::make_shared<sim::FakeHwClock>();
    sim::ScriptedEdgeWaiter waiter(clock);
    waiter.script(LINE, {EdgeStep::edges(100001, microseconds(1))});
    auto a = waiter.open(LINE);
    auto b = waiter.open(LINE);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(waiter.open_sources(LINE), 2u);
    std::uint64_t edges_a = 0;
    std::uint64_t edges_b = 0;
    for (;;) {
        auto wa = (*a)->wait(milliseconds(1000));
        if (wa == EdgeWake::Edge) ++edges_a;
        auto wb = (*b)->wait(milliseconds(1000));
        if (wb == EdgeWake::Edge) ++edges_b;
        if (wa != EdgeWake::Edge && wb != EdgeWake::Edge) break;
    }
    // Two readers of one line split its edges.
    EXPECT_EQ(edges_a + edges_b, 100001u);
    EXPECT_EQ(edges_a, 50001u);
    a->reset();
    EXPECT_EQ(waiter.open_sources(LINE), 1u);

    waiter.fail_open("/sys/class/gpio/gpio448/value", EACCES);
    auto refused = waiter.open("/sys/class/gpio/gpio448/value");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), OsError::from_errno(EACCES));
    EXPECT_EQ(waiter.opens("/sys/class/gpio/gpio448/value"), 1u);
}

}  // namespace
}  // namespace brovand_hal::gpio
