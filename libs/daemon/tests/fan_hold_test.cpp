#include <brovand/oneshots/fan_hold.hpp>

#include <chrono>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/fake_signals.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_hal/sim/uio_page.hpp>

namespace brovand::main {
namespace {

namespace rt = brovand_common::runtime;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::FakeSignalSource;
using brovand_common::sim::TempRoot;
using brovand_common::sim::TestClock;
using brovand_hal::sim::UioPage;
using namespace std::chrono_literals;

// The custodian on a test io_context with virtual time and fake signals.
class FanHoldTest : public ::testing::Test {
protected:
    rt::JoinHandle<int> start(std::optional<std::string> pwm, bool allow_loud) {
        OneShotIo shot{root.root(), &out, &err, [](std::chrono::milliseconds) {}};
        auto handle = scope.spawn(cmd_hold_fan(shot, std::move(pwm), allow_loud, &clock, &signals));
        clock.run_until_idle();
        return handle;
    }

    std::size_t reasserts(std::string_view message) const { return logs.with_message(message).size(); }

    boost::asio::io_context io;
    TestClock clock{io};
    FakeSignalSource signals;
    rt::TaskScope scope{brovand_common::sim::detail::executor_of(io)};
    TempRoot root;
    std::ostringstream out;
    std::ostringstream err;
    CaptureSubscriber logs{brovand_common::log::Level::Debug};
};

constexpr std::string_view NON_AM2_REASSERT = "brovand --hold-fan: re-asserted fan PWM (non-AM2)";

TEST_F(FanHoldTest, HoldsNonAm2DutyEveryFiveSecondsUntilSigterm) {
    const UioPage fan(root, 0, "fan-control");
    auto hold = start("20", false);
    EXPECT_EQ(fan.read(0x10), 20u);
    EXPECT_TRUE(out.str().starts_with("brovand --hold-fan (initial park): uio=0 variant=Am1S9 requested_pwm=20 "));
    EXPECT_EQ(reasserts(NON_AM2_REASSERT), 1u);  // the first re-assert comes at once

    fan.write(0x10, 100);  // the board reverted the fans
    fan.write(0x14, 100);
    clock.advance(4900ms);
    EXPECT_EQ(reasserts(NON_AM2_REASSERT), 1u);
    EXPECT_EQ(fan.read(0x10), 100u);
    clock.advance(100ms);
    EXPECT_EQ(reasserts(NON_AM2_REASSERT), 2u);
    EXPECT_EQ(fan.read(0x10), 20u);
    EXPECT_EQ(fan.read(0x14), 20u);
    clock.advance(10s);
    EXPECT_EQ(reasserts(NON_AM2_REASSERT), 4u);

    EXPECT_FALSE(hold.is_finished());
    signals.deliver(rt::Signal::Terminate);
    clock.run_until_idle();
    ASSERT_TRUE(hold.is_finished());
    EXPECT_EQ(hold.try_join()->value(), 0);
    EXPECT_TRUE(logs.contains("brovand --hold-fan: received SIGTERM, releasing fan custodian (clean exit)"));
    EXPECT_EQ(fan.read(0x10), 20u);  // nothing is reset on exit
    EXPECT_TRUE(err.str().empty());
}

TEST_F(FanHoldTest, Am2LoudParkIsReassertedCappedAt30) {
    const UioPage fan(root, 0, "fan-control");
    const UioPage board(root, 1, "board-control");
    auto hold = start("60", true);
    EXPECT_TRUE(out.str().starts_with(
        "brovand --hold-fan (initial park): uio=0 variant=Am2Uio16 requested_pwm=60 commanded_pwm=60 "));
    // The immediate first re-assert already went through the am2 park.
    EXPECT_EQ(fan.read(0x10), 30u);
    EXPECT_EQ(fan.read(0x14), 30u);
    const auto parks = logs.with_message(
        "AM2 low-idle: parked non-mining unit fans commanded to idle PWM (uio16 mmap; RPM is separate proof)");
    ASSERT_EQ(parks.size(), 1u);
    EXPECT_EQ(parks[0].field("reason"), "--hold-fan periodic custodian re-assert (am2)");
    EXPECT_EQ(parks[0].field("idle_pwm"), "60");

    fan.write(0x10, 100);
    clock.advance(5s);
    EXPECT_EQ(fan.read(0x10), 30u);

    signals.deliver(rt::Signal::Interrupt);
    clock.run_until_idle();
    ASSERT_TRUE(hold.is_finished());
    EXPECT_EQ(hold.try_join()->value(), 0);
}

TEST_F(FanHoldTest, SigintStillEndsTheHoldWhenSigtermCannotBeRegistered) {
    const UioPage fan(root, 0, "fan-control");
    signals.fail_registration(rt::Signal::Terminate);
    auto hold = start("15", false);
    EXPECT_EQ(err.str(),
              "brovand --hold-fan: failed to register SIGTERM handler: Invalid argument (os error 22) — holding via "
              "SIGINT only\n");
    signals.deliver(rt::Signal::Interrupt);
    clock.run_until_idle();
    ASSERT_TRUE(hold.is_finished());
    EXPECT_EQ(hold.try_join()->value(), 0);
    EXPECT_TRUE(logs.contains("brovand --hold-fan: received SIGINT, releasing fan custodian (clean exit)"));
}

TEST_F(FanHoldTest, StartUpFailuresNeverEnterTheLoop) {
    struct Case {
        std::optional<std::string> pwm;
        int status;
        std::string_view err;
    };
    const Case cases[] = {
        {std::nullopt, 2, "brovand --hold-fan: missing PWM argument (usage: --hold-fan <0-100> [--allow-loud])\n"},
        {"abc", 2, "brovand --hold-fan: invalid PWM 'abc' — must be a non-negative integer 0-255\n"},
        {"20", 1, "brovand --hold-fan: no 'fan-control' UIO found under /sys/class/uio — cannot hold fan PWM\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pwm.value_or("<missing>"));
        err.str("");
        auto hold = start(c.pwm, false);
        ASSERT_TRUE(hold.is_finished());
        EXPECT_EQ(hold.try_join()->value(), c.status);
        EXPECT_EQ(err.str(), c.err);
        EXPECT_EQ(signals.listeners(rt::Signal::Terminate), 0u);
    }
}

TEST_F(FanHoldTest, NonAm2ReassertKeepsGoingWhenTheDeviceVanishes) {
    CaptureSubscriber debug{brovand_common::log::Level::Debug};
    reassert_held_fan_pwm(root.root(), 20, false);
    EXPECT_TRUE(debug.contains(
        "brovand --hold-fan: re-assert found no fan-control UIO (non-AM2) — custodian continues"));
    root.write("/sys/class/uio/uio0/name", "fan-control");
    reassert_held_fan_pwm(root.root(), 20, false);
    const auto failed = debug.with_message("brovand --hold-fan: re-assert open failed (non-AM2) — custodian continues");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("uio"), "0");
}

}  // namespace
}  // namespace brovand::main
