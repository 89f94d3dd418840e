#pragma once
// Time as the daemon sees it, behind one seam: bring-up sequences sleep for
// seconds and periodic loops keep their cadence, while tests move a virtual
// clock instead of waiting.
//
// A sleep is an asio operation: cancelling it (a lost select branch, a
// timeout's loser, a cancelled task) ends it early with operation_aborted,
// which asio raises in the sleeping coroutine. A clock outlives every sleep
// and interval on it.

#include <brovand_common/runtime.hpp>

#include <chrono>
#include <string>

namespace brovand_common::clock {

using runtime::Executor;
using runtime::Task;

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;

    // Monotonic time, for deadlines and intervals.
    [[nodiscard]] virtual Instant now() const = 0;
    // Wall-clock time, for timestamps shown to operators.
    [[nodiscard]] virtual SystemTime wall_now() const = 0;

    // Resumes at `deadline`, or soon after it when it has passed (a passed
    // deadline still yields to other work once).
    [[nodiscard]] Task<void> sleep_until(Instant deadline);
    // The deadline is taken when this is called.
    [[nodiscard]] Task<void> sleep(Duration duration) { return sleep_until(now() + duration); }

protected:
    // Completes `handler` with success at `deadline`, or with
    // operation_aborted when its operation is cancelled first.
    virtual void async_wait_until(const Executor& executor, Instant deadline, runtime::detail::WaitHandler handler) = 0;
};

// The operating system's steady and system clocks, with asio timers.
class RealClock final : public Clock {
public:
    [[nodiscard]] Instant now() const override { return std::chrono::steady_clock::now(); }
    [[nodiscard]] SystemTime wall_now() const override { return std::chrono::system_clock::now(); }

protected:
    void async_wait_until(const Executor& executor, Instant deadline, runtime::detail::WaitHandler handler) override;
};

// What an interval does with ticks it could not deliver on time (the loop
// stalled longer than a period). Lateness of up to 5 ms is not a miss.
enum class MissedTickBehavior {
    Burst,  // deliver the missed ticks at once, then keep the original cadence
    Delay,  // the next tick comes one period after the late one
    Skip,   // drop the missed ticks, keep the original grid
};

// Ticks at start, start + period, ... Each tick returns its scheduled instant.
// A cancelled tick() loses nothing: the same tick is still due.
class Interval {
public:
    Interval(Clock& clock, Instant start, Duration period, MissedTickBehavior behavior = MissedTickBehavior::Burst);

    [[nodiscard]] Task<Instant> tick();
    // The next tick's instant, and that tick taken without a sleep: true, and
    // the schedule moves on as tick() would move it, once `now` has reached
    // it. For a loop that waits on several intervals with one sleep.
    [[nodiscard]] Instant next() const { return m_next; }
    bool try_tick(Instant now);

    [[nodiscard]] Duration period() const { return m_period; }
    [[nodiscard]] MissedTickBehavior missed_tick_behavior() const { return m_behavior; }
    void set_missed_tick_behavior(MissedTickBehavior behavior) { m_behavior = behavior; }

private:
    Clock* m_clock;
    Instant m_next;
    Duration m_period;
    MissedTickBehavior m_behavior;
};

// First tick at once. A zero period is a fault of the caller.
[[nodiscard]] Interval interval(Clock& clock, Duration period, MissedTickBehavior behavior = MissedTickBehavior::Burst);
[[nodiscard]] Interval interval_at(Clock& clock, Instant start, Duration period,
                                   MissedTickBehavior behavior = MissedTickBehavior::Burst);

// A timeout's result when the deadline came first.
struct Elapsed {
    [[nodiscard]] std::string to_string() const { return "deadline has elapsed"; }
    friend bool operator==(const Elapsed&, const Elapsed&) = default;
};

}  // namespace brovand_common::clock
