/*
 * Exercises signal streams, first from a fake source the test drives by hand, then from the real
 * one with raised signals. A source hands out one stream per listen call, and a recv on a stream
 * waits for a delivery or takes one already kept. Tests run these waits on an io_context through
 * run_until, whose outer result layers must be good before `**` reads the task's own value.
 */
#include <brovand_common/signals.hpp>

#include <brovand_common/select.hpp>
#include <brovand_common/sim/fake_signals.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>

namespace {

using namespace std::chrono_literals;
using brovand_common::sim::FakeSignalSource;
using brovand_common::sim::run_until;
using brovand_common::sim::TestClock;
namespace rt = brovand_common::runtime;
using rt::Signal;
using rt::Task;

// Gives 0 when the interrupt stream wins and 1 when the terminate stream does. Taking the shared
// pointers by value keeps both streams alive in the coroutine frame while it waits.
Task<std::size_t> first_of(std::shared_ptr<rt::SignalStream> interrupt, std::shared_ptr<rt::SignalStream> terminate) {
    auto r = co_await rt::select(interrupt->recv(), terminate->recv());
    co_return r.index();
}

TEST(SignalsTest, FakeSourceDeliversToEveryStreamOfThatSignalOnly) {
    boost::asio::io_context io;
    FakeSignalSource signals;
    auto interrupt = signals.listen(Signal::Interrupt);
    auto terminate = signals.listen(Signal::Terminate);
    auto terminate_too = signals.listen(Signal::Terminate);
    ASSERT_TRUE(interrupt && terminate && terminate_too);
    std::shared_ptr<rt::SignalStream> sigint = std::move(*interrupt);
    std::shared_ptr<rt::SignalStream> sigterm = std::move(*terminate);
    EXPECT_EQ(signals.listeners(Signal::Terminate), 2u);

    rt::TaskScope scope(io.get_executor());
    rt::JoinHandle<std::size_t> waiter = scope.spawn(first_of(sigint, sigterm));
    // Runs the waiter up to its select, so both receives are parked before the counts are read and
    // the signal is delivered.
    while (io.poll() > 0) {
    }
    EXPECT_EQ(signals.waiting(Signal::Interrupt), 1u);
    EXPECT_EQ(signals.waiting(Signal::Terminate), 1u);

    signals.deliver(Signal::Terminate);
    auto which = run_until(io, waiter.join());
    ASSERT_TRUE(which && *which);
    // Index 1 is the terminate stream, the second argument of the select.
    EXPECT_EQ(**which, rt::JoinResult<std::size_t>(1));
    // The SIGINT wait lost the select and was cancelled.
    EXPECT_EQ(signals.waiting(Signal::Interrupt), 0u);

    // Nobody was waiting on the second SIGTERM stream: it kept the delivery.
    std::shared_ptr<rt::SignalStream> kept = std::move(*terminate_too);
    auto later = run_until(io, kept->recv());
    ASSERT_TRUE(later && *later);
}

// Pairs one receive with a 1 s limit on the test clock, so a result without a value means Elapsed
// and a good one means a delivery came in time.
Task<std::expected<void, brovand_common::clock::Elapsed>> recv_within(TestClock& clock,
                                                                      std::shared_ptr<rt::SignalStream> stream) {
    co_return co_await brovand_common::clock::timeout(clock, 1s, stream->recv());
}

TEST(SignalsTest, CancelledReceiveLosesNoDelivery) {
    boost::asio::io_context io;
    TestClock clock(io);
    FakeSignalSource signals;
    auto listened = signals.listen(Signal::Interrupt);
    ASSERT_TRUE(listened);
    std::shared_ptr<rt::SignalStream> stream = std::move(*listened);

    auto first = run_until(io, clock, recv_within(clock, stream));
    ASSERT_TRUE(first && *first);
    EXPECT_FALSE(**first);  // timed out, the receive was cancelled

    // No receive is pending at this point, so the stream has to keep the signal for the next recv.
    signals.deliver(Signal::Interrupt);
    auto second = run_until(io, clock, recv_within(clock, stream));
    ASSERT_TRUE(second && *second);
    EXPECT_TRUE(**second);
}

TEST(SignalsTest, FakeSourceCanRefuseTheSigtermRegistration) {
    FakeSignalSource signals;
    signals.fail_registration(Signal::Terminate);
    auto terminate = signals.listen(Signal::Terminate);
    ASSERT_FALSE(terminate);
    EXPECT_EQ(terminate.error().report(), "Invalid argument (os error 22)");
    // SIGINT still registers: the daemon falls back to it alone.
    EXPECT_TRUE(signals.listen(Signal::Interrupt));
    EXPECT_EQ(signals.listeners(Signal::Terminate), 0u);
}

TEST(SignalsTest, RealSourceReceivesSigtermSentToThisProcess) {
    boost::asio::io_context io;
    rt::RealSignalSource signals(io.get_executor());
    // Listening has to come before the raise: with no handler installed, the default action of
    // SIGTERM ends the process.
    auto listened = signals.listen(Signal::Terminate);
    ASSERT_TRUE(listened) << listened.error().report();
    std::shared_ptr<rt::SignalStream> stream = std::move(*listened);

    ASSERT_EQ(std::raise(SIGTERM), 0);
    auto got = run_until(io, stream->recv(), {.real_wait = 5s});
    ASSERT_TRUE(got && *got);

    // With the stream gone the source keeps the handler: a second SIGTERM
    // neither kills the process nor does anything else.
    stream.reset();
    ASSERT_EQ(std::raise(SIGTERM), 0);
    while (io.poll() > 0) {
    }
    EXPECT_EQ(rt::signal_name(Signal::Terminate), "SIGTERM");
}

}  // namespace
