#pragma once
// The one waiting mechanism under every channel and lock of sync: a FIFO of
// parked coroutines or OS threads, guarded by the owning primitive's mutex.
//
// A wake-up carries no value. The woken party takes the primitive's mutex
// again and re-checks its state, so a wait that is cancelled (or a coroutine
// that is destroyed) never takes anything out of a channel. A wake-up that is
// delivered but never acted on is handed to the next waiter, so it cannot be
// lost. Primitives that hand out capacity in order (bounded send, semaphore)
// count woken-but-not-yet-back waiters as holding a reservation, which keeps
// newcomers from overtaking them.
//
// Every wait runs the same loop, written once in wait_until() and
// wait_until_blocking(): poll the state under the mutex, and while nothing is
// ready join the queue, park, and poll again when woken.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace brovand_common::sync::detail {

class Waiter;

// Waiters of one condition of a primitive. Every member is called with the
// owner's mutex held.
class WaitQueue {
public:
    WaitQueue() = default;
    WaitQueue(const WaitQueue&) = delete;
    WaitQueue& operator=(const WaitQueue&) = delete;

    [[nodiscard]] bool empty() const noexcept { return m_head == nullptr; }
    // Waiters woken but not yet back under the mutex.
    [[nodiscard]] std::size_t woken() const noexcept { return m_woken; }

    // Wakes the longest-waiting waiter; false when nobody waits.
    bool wake_one();
    void wake_all();

private:
    friend class Waiter;
    friend class Parking;

    void unlink(Waiter* waiter) noexcept;

    Waiter* m_head = nullptr;
    Waiter* m_tail = nullptr;
    std::size_t m_woken = 0;
};

// The waiting position of one coroutine or thread. Lives in the waiting frame;
// destroying it (the frame ended, or an exception unwound it) leaves the queue
// cleanly.
class Parking {
public:
    Parking() = default;
    Parking(const Parking&) = delete;
    Parking& operator=(const Parking&) = delete;
    ~Parking();

    // Mutex held: acknowledges the wake-up that ended the last wait, if any,
    // so that the state is re-checked without a reservation of our own.
    void settle() noexcept;
    // Mutex held: joins the back of `queue`. `owner` keeps the queue and the
    // mutex alive as long as the waiter may still be woken or cancelled.
    void join(WaitQueue& queue, std::mutex& mutex, std::shared_ptr<void> owner);

    [[nodiscard]] const std::shared_ptr<Waiter>& waiter() const noexcept { return m_waiter; }

private:
    std::shared_ptr<Waiter> m_waiter;
};

// Suspends the calling coroutine until the waiter is woken (true) or the wait
// is cancelled through its per-operation cancellation slot (false). Call it
// without the mutex held. The completion is posted to the coroutine's
// executor, never run inside the waker's call.
[[nodiscard]] boost::asio::awaitable<bool> park(std::shared_ptr<Waiter> waiter);

// Blocks the calling OS thread until the waiter is woken. `lock` holds the
// owner's mutex; it is released while blocked and held again on return.
// Never call it on a thread that runs an io_context.
void park_blocking(const Parking& parking, std::unique_lock<std::mutex>& lock);

// The outcome type of a poll function: R for one returning std::optional<R>.
template <class Poll>
using PollOutcome = typename std::invoke_result_t<Poll&, bool>::value_type;

// Waits until the state is ready. `poll(false)` runs with `*mutex` held and
// yields the outcome, or std::nullopt to wait on `*queue` until woken and poll
// again. When the wait is cancelled through its per-operation cancellation
// slot, `poll(true)` runs once without the mutex and must yield the outcome of
// a cancelled wait (it must not touch the state). `owner` keeps the mutex and
// the queue alive.
template <class Poll>
boost::asio::awaitable<PollOutcome<Poll>> wait_until(std::shared_ptr<void> owner, std::mutex* mutex, WaitQueue* queue,
                                                     Poll poll) {
    Parking parking;
    for (;;) {
        {
            std::lock_guard lock(*mutex);
            parking.settle();
            if (auto outcome = poll(false)) {
                co_return std::move(*outcome);
            }
            parking.join(*queue, *mutex, owner);
        }
        if (!co_await park(parking.waiter())) {
            co_return std::move(*poll(true));
        }
        // Cancelled while the wake-up was on its way (a select that another
        // branch won in the same turn): take nothing. The wake-up passes to
        // the next waiter as this frame leaves.
        const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
        if (state.cancelled() != boost::asio::cancellation_type::none) {
            co_return std::move(*poll(true));
        }
    }
}

// wait_until() for OS threads: `lock` holds the owner's mutex, `poll(false)`
// runs under it, and the thread blocks while nothing is ready. Never call it
// on a thread that runs an io_context.
template <class Poll>
PollOutcome<Poll> wait_until_blocking(std::unique_lock<std::mutex>& lock, WaitQueue& queue,
                                      const std::shared_ptr<void>& owner, Poll&& poll) {
    Parking parking;
    for (;;) {
        parking.settle();
        if (auto outcome = poll(false)) {
            return std::move(*outcome);
        }
        parking.join(queue, *lock.mutex(), owner);
        park_blocking(parking, lock);
    }
}

}  // namespace brovand_common::sync::detail
