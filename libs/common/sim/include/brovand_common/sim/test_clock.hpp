#pragma once
// A virtual clock for tests. Time moves only when the test moves it, so a
// bring-up that sleeps for minutes runs in microseconds and every deadline
// falls exactly where the test puts it.
//
// Drive it from one thread together with its io_context (the test's): the
// clock runs the context's ready handlers between steps. A waiter parked on
// this clock does not count as work of the context.

#include <brovand_common/clock.hpp>

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace brovand_common::sim {

class TestClock final : public clock::Clock {
public:
    // Starts at a fixed instant; the wall clock at 2026-01-01T00:00:00Z.
    explicit TestClock(boost::asio::io_context& io);
    ~TestClock() override;
    TestClock(const TestClock&) = delete;
    TestClock& operator=(const TestClock&) = delete;

    [[nodiscard]] clock::Instant now() const override;
    [[nodiscard]] clock::SystemTime wall_now() const override;
    // The wall clock reads `time` now and moves on with the monotonic clock.
    void set_wall(clock::SystemTime time);

    // Moves time forward by `duration`: each deadline on the way fires at its
    // own instant, in order, with the context run until idle after each, so
    // a loop that sleeps again sees every step. Ends at now + duration.
    void advance(clock::Duration duration);

    // Runs the context's ready handlers until none is left; time stays.
    // Gives the number of handlers run.
    std::size_t run_until_idle();

    // Jumps to the next deadline and fires it, unless outside work (a
    // blocking job, a socket or pty read) is outstanding on the context, whose
    // completion must come first. False when it did not move.
    [[nodiscard]] bool jump_to_next_deadline();

    [[nodiscard]] std::optional<clock::Instant> next_deadline() const;
    // Sleeps waiting on this clock.
    [[nodiscard]] std::size_t pending_timers() const;

protected:
    void async_wait_until(const clock::Executor& executor, clock::Instant deadline,
                          runtime::detail::WaitHandler handler) override;

private:
    struct State;
    void fire_due();
    boost::asio::io_context& m_io;
    std::shared_ptr<State> m_state;
};

}  // namespace brovand_common::sim
