#include <brovand_common/clock.hpp>

#include <brovand_common/panic.hpp>

#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <memory>

namespace brovand_common::clock {

Task<void> Clock::sleep_until(Instant deadline) {
    const Executor executor = co_await boost::asio::this_coro::executor;
    // Named, not a temporary of the co_await expression: see runtime.hpp.
    auto initiate = [this, executor, deadline](auto handler) {
        async_wait_until(executor, deadline, runtime::detail::WaitHandler(std::move(handler)));
    };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<Executor>&,
                                         void(boost::system::error_code)>(std::move(initiate),
                                                                          boost::asio::use_awaitable_t<Executor>{});
}

void RealClock::async_wait_until(const Executor& executor, Instant deadline, runtime::detail::WaitHandler handler) {
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, deadline);
    std::weak_ptr<boost::asio::steady_timer> weak = timer;
    // A cancelled sleep ends at once and stops its timer, which then no
    // longer holds the context.
    const runtime::detail::Parked parked = runtime::detail::park(executor, std::move(handler), [weak] {
        if (std::shared_ptr<boost::asio::steady_timer> t = weak.lock()) t->cancel();
    });
    timer->async_wait([timer, parked](boost::system::error_code) { (void)runtime::detail::unpark(parked, {}); });
}

namespace {

// Lateness up to this is scheduling noise, not a missed tick.
constexpr Duration MISS_TOLERANCE = std::chrono::milliseconds(5);

Instant next_tick(MissedTickBehavior behavior, Instant scheduled, Instant now, Duration period) {
    if (now <= scheduled + MISS_TOLERANCE) return scheduled + period;
    switch (behavior) {
        case MissedTickBehavior::Burst:
            return scheduled + period;
        case MissedTickBehavior::Delay:
            return now + period;
        case MissedTickBehavior::Skip:
            return now + period - (now - scheduled) % period;
    }
    return scheduled + period;
}

}  // namespace

Interval::Interval(Clock& clock, Instant start, Duration period, MissedTickBehavior behavior)
    : m_clock(&clock), m_next(start), m_period(period), m_behavior(behavior) {
    BROVAND_ASSERT(period > Duration::zero());
}

Task<Instant> Interval::tick() {
    const Instant scheduled = m_next;
    co_await m_clock->sleep_until(scheduled);
    // The sleep may have fired in the same turn as another branch of a
    // select won: the select then cancels this one, which resumes here
    // anyway and whose value it drops. Such a tick was not delivered, so the
    // schedule stays put and the same tick is due next time.
    const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    // Only a tick that was delivered moves the schedule on.
    m_next = next_tick(m_behavior, scheduled, m_clock->now(), m_period);
    co_return scheduled;
}

bool Interval::try_tick(Instant now) {
    if (now < m_next) return false;
    m_next = next_tick(m_behavior, m_next, now, m_period);
    return true;
}

Interval interval(Clock& clock, Duration period, MissedTickBehavior behavior) {
    return Interval(clock, clock.now(), period, behavior);
}

Interval interval_at(Clock& clock, Instant start, Duration period, MissedTickBehavior behavior) {
    return Interval(clock, start, period, behavior);
}

}  // namespace brovand_common::clock
