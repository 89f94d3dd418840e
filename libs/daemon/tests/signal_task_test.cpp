/*
 * Checks that the first shutdown signal is logged once and cancels the shared token, and what
 * happens when a signal handler cannot be registered. Each test prepares a fake signal source and
 * a token, and run_with drives the signal task on a private io_context until it ends. The log
 * capture is created before the run, and registration failures are set before it too, because the
 * task meets them as it starts.
 */
#include <brovand/entry/signal_task.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/fake_signals.hpp>
#include <brovand_common/sim/run_until.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using brovand_common::runtime::Executor;
using brovand_common::runtime::Signal;
using brovand_common::runtime::Task;
using brovand_common::runtime::TaskScope;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::FakeSignalSource;
using brovand_common::sync::CancellationToken;

// Runs the signal task, delivers `signals` one at a time once it waits
// (each after the previous one was handled), and lets it end.
void run_with(const std::shared_ptr<FakeSignalSource>& source, CancellationToken token, std::vector<Signal> signals) {
    asio::io_context io;
    // The lambda captures nothing and takes its arguments by value: parameters are copied into the
    // coroutine frame, whereas captures would live in the lambda object.
    auto test = [](std::shared_ptr<FakeSignalSource> src, CancellationToken tok,
                   std::vector<Signal> sigs) -> Task<void> {
        const Executor executor = co_await asio::this_coro::executor;
        TaskScope scope(executor);
        auto handle = scope.spawn(brovand::main::signal_task(src, tok));
        for (Signal s : sigs) {
            // Delivery waits until the task listens, so the signal is not sent too early.
            // Interrupt is the one polled because it is still registered when SIGTERM is refused.
            // Each post yields, letting the task run on the same io_context; the is_finished test
            // ends the loop once no wait can come.
            while (!handle.is_finished() && src->waiting(Signal::Interrupt) == 0)
                co_await asio::post(executor, asio::use_awaitable_t<Executor>{});
            src->deliver(s);
            // The token is already cancelled after the first signal, so for a second one this loop
            // ends at once.
            while (!handle.is_finished() && !tok.is_cancelled())
                co_await asio::post(executor, asio::use_awaitable_t<Executor>{});
        }
        // With an empty signal list this is reached directly, so the task has to finish by itself.
        auto joined = co_await handle.join();
        EXPECT_TRUE(joined.has_value());
    };
    auto done = brovand_common::sim::run_until(io, test(source, token, std::move(signals)));
    ASSERT_TRUE(done.has_value());
}

// Comparing the whole list of messages makes an unexpected extra log line fail the test, not just
// a missing one.
std::vector<std::string> messages(const CaptureSubscriber& capture) {
    std::vector<std::string> out;
    for (const auto& e : capture.events()) out.push_back(e.message);
    return out;
}

TEST(SignalTask, FirstSignalIsLoggedOnceAndCancelsTheToken) {
    struct Case {
        const char* name;
        std::vector<Signal> signals;
        const char* line;
    };
    const Case cases[] = {
        {"SIGTERM", {Signal::Terminate}, "Received SIGTERM, initiating graceful shutdown"},
        {"SIGINT", {Signal::Interrupt}, "Received SIGINT, initiating graceful shutdown"},
        {"SIGINT then SIGTERM",
         {Signal::Interrupt, Signal::Terminate},
         "Received SIGINT, initiating graceful shutdown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureSubscriber capture;
        auto source = std::make_shared<FakeSignalSource>();
        CancellationToken token;
        // Copies share one cancellation state, so cancelling through the clone must show on the
        // original.
        CancellationToken clone = token;
        run_with(source, clone, c.signals);
        EXPECT_TRUE(token.is_cancelled());
        EXPECT_EQ(messages(capture), std::vector<std::string>{c.line});
        const auto events = capture.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].level, brovand_common::log::Level::Info);
    }
}

TEST(SignalTask, RefusedSigtermFallsBackToSigintOnly) {
    CaptureSubscriber capture;
    auto source = std::make_shared<FakeSignalSource>();
    // Has to come before run_with, since the task registers its handlers there.
    source->fail_registration(Signal::Terminate);
    CancellationToken token;

    ::testing::internal::CaptureStderr();
    run_with(source, token, {Signal::Interrupt});
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(err,
              "brovand: SIGTERM handler registration failed (Invalid argument (os error 22)) — falling back to "
              "SIGINT-only shutdown\n");
    EXPECT_TRUE(token.is_cancelled());
    // The refusal goes to stderr alone; the log holds just the shutdown line.
    EXPECT_EQ(messages(capture), std::vector<std::string>{"Received SIGINT, initiating graceful shutdown"});
}

TEST(SignalTask, RefusedSigintCountsAsItsArrival) {
    CaptureSubscriber capture;
    auto source = std::make_shared<FakeSignalSource>();
    source->fail_registration(Signal::Interrupt);
    CancellationToken token;
    // No signal is delivered. The failed registration itself must cancel the token, with the same
    // log line as a real SIGINT.
    run_with(source, token, {});
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_EQ(messages(capture), std::vector<std::string>{"Received SIGINT, initiating graceful shutdown"});
}

}  // namespace
