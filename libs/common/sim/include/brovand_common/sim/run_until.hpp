#pragma once
// Runs one task to its end under a budget, failing the test (never hanging
// it) when the budget is spent first.

#include <brovand_common/runtime.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

namespace brovand_common::sim {

struct Budget {
    // Handlers the context may run.
    std::size_t handlers = 1'000'000;
    // Virtual time the test clock may move on.
    clock::Duration virtual_time = std::chrono::hours(24);
    // Longest wait for a completion from outside the context (a blocking job,
    // a socket, a signal) when nothing else can run. Only a failing test
    // waits this long.
    std::chrono::milliseconds real_wait = std::chrono::seconds(10);
};

namespace detail {

// Drives `io` on this thread until `done()`; with a clock, jumps to the next
// deadline whenever nothing is ready and no outside work is outstanding.
// Reports a test failure and gives false when the budget is spent.
[[nodiscard]] bool drive(boost::asio::io_context& io, TestClock* clock, const std::function<bool()>& done,
                         const Budget& budget);

[[nodiscard]] runtime::Executor executor_of(boost::asio::io_context& io);

// Waits for a task on a runtime's own workers; false (and a test failure)
// when it has not ended within the budget's real wait.
[[nodiscard]] bool wait_on_runtime(runtime::detail::TaskCore& core, const Budget& budget);

template <class T>
std::optional<runtime::JoinResult<T>> run_on(boost::asio::io_context& io, TestClock* clock, runtime::Task<T> task,
                                             const Budget& budget) {
    runtime::TaskScope scope(executor_of(io));
    runtime::JoinHandle<T> handle = scope.spawn(std::move(task));
    if (!drive(
            io, clock, [&handle] { return handle.is_finished(); }, budget))
        return std::nullopt;
    return handle.try_join();
}

}  // namespace detail

// Runs `task` on `io` (driven by this thread) until it ends. Empty, with a
// test failure, when the budget ran out; the task is then cancelled.
template <class T>
std::optional<runtime::JoinResult<T>> run_until(boost::asio::io_context& io, runtime::Task<T> task,
                                                Budget budget = {}) {
    return detail::run_on(io, nullptr, std::move(task), budget);
}

// The same in virtual time: whenever nothing is ready, the clock jumps to its
// next deadline (unless outside work is outstanding, which is waited for).
template <class T>
std::optional<runtime::JoinResult<T>> run_until(boost::asio::io_context& io, TestClock& clock, runtime::Task<T> task,
                                                Budget budget = {}) {
    return detail::run_on(io, &clock, std::move(task), budget);
}

// On a runtime's own worker threads; the budget's real wait bounds it.
template <class T>
std::optional<runtime::JoinResult<T>> run_until(runtime::Runtime& rt, runtime::Task<T> task, Budget budget = {}) {
    runtime::TaskScope scope(rt.executor());
    runtime::JoinHandle<T> handle = scope.spawn(std::move(task));
    if (!detail::wait_on_runtime(*handle.core(), budget)) return std::nullopt;
    return handle.try_join();
}

}  // namespace brovand_common::sim
