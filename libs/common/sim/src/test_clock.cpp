/*
 * A clock whose time moves only on request, so that sleeps finish without real waiting.
 * async_wait_until() parks a sleep in a map sorted by deadline; advance() and
 * jump_to_next_deadline() move the time, and fire_due() wakes what has come due. Time, wall offset
 * and sleeps share one mutex, which is released before sleeps are woken or handlers run.
 */
#include <brovand_common/sim/test_clock.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

namespace brovand_common::sim {

struct TestClock::State {
    mutable std::mutex mutex;
    clock::Instant now{std::chrono::hours(1)};
    // Wall time = now + wall_offset.
    clock::SystemTime::duration wall_offset{};
    // Deadline -> parked sleep; a multimap keeps equal deadlines in the order
    // they were asked for.
    std::multimap<clock::Instant, runtime::detail::Parked> sleepers;
};

namespace {

constexpr clock::SystemTime START_WALL{std::chrono::seconds(1'767'225'600)};  // 2026-01-01T00:00:00Z

}  // namespace

TestClock::TestClock(boost::asio::io_context& io) : m_io(io), m_state(std::make_shared<State>()) {
    set_wall(START_WALL);
}

TestClock::~TestClock() = default;

clock::Instant TestClock::now() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->now;
}

clock::SystemTime TestClock::wall_now() const {
    std::lock_guard lock(m_state->mutex);
    return clock::SystemTime(std::chrono::duration_cast<clock::SystemTime::duration>(m_state->now.time_since_epoch() +
                                                                                     m_state->wall_offset));
}

// Picks the offset that makes wall_now() return time at this moment; from there it moves with the
// clock. At now = 1 h, setting 10 h stores 9 h, so 30 minutes later the wall shows 10 h 30 min.
void TestClock::set_wall(clock::SystemTime time) {
    std::lock_guard lock(m_state->mutex);
    m_state->wall_offset = time.time_since_epoch() -
                           std::chrono::duration_cast<clock::SystemTime::duration>(m_state->now.time_since_epoch());
}

void TestClock::async_wait_until(const clock::Executor& executor, clock::Instant deadline,
                                 runtime::detail::WaitHandler handler) {
    std::unique_lock lock(m_state->mutex);
    if (deadline <= m_state->now) {
        lock.unlock();
        runtime::detail::complete_later(executor, std::move(handler), {});
        return;
    }
    // A cancelled sleep leaves the schedule at once, so it neither counts as
    // pending nor draws the clock to its deadline.
    auto ticket = std::make_shared<std::uint64_t>(0);
    // Weak, so a cancellation that comes after the clock is gone finds no state and does nothing.
    std::weak_ptr<State> weak = m_state;
    // The callback is built before the ticket is known, so it reads it through the shared pointer
    // filled below. The mutex stays held until the sleep is in the map, so a cancellation on
    // another thread waits and then finds both.
    const runtime::detail::Parked parked =
        runtime::detail::park(executor, std::move(handler), [weak, ticket, deadline] {
            std::shared_ptr<State> state = weak.lock();
            if (!state) return;
            std::lock_guard guard(state->mutex);
            auto [first, last] = state->sleepers.equal_range(deadline);
            for (auto it = first; it != last; ++it) {
                // Several sleeps may share a deadline; the ticket picks out the right one.
                if (it->second.ticket == *ticket) {
                    state->sleepers.erase(it);
                    break;
                }
            }
        });
    *ticket = parked.ticket;
    if (parked.ticket != 0) m_state->sleepers.emplace(deadline, parked);  // 0: context shut down
}

// Takes due sleeps out under the lock, including those due exactly now, and wakes them after
// releasing it, since code that runs on waking may need the same mutex.
void TestClock::fire_due() {
    std::vector<runtime::detail::Parked> due;
    {
        std::lock_guard lock(m_state->mutex);
        auto end = m_state->sleepers.upper_bound(m_state->now);
        for (auto it = m_state->sleepers.begin(); it != end; ++it) due.push_back(it->second);
        m_state->sleepers.erase(m_state->sleepers.begin(), end);
    }
    for (const runtime::detail::Parked& parked : due) (void)runtime::detail::unpark(parked, {});
}

std::size_t TestClock::run_until_idle() {
    std::size_t total = 0;
    for (;;) {
        if (m_io.stopped()) m_io.restart();
        const std::size_t ran = m_io.poll();
        if (ran == 0) return total;
        total += ran;
    }
}

// Stops at each deadline on the way, so sleeps started by woken tasks are served in order too.
// Advancing 10 s with a sleep due at 3 s, whose task then sleeps another 4 s, stops at 3, 7 and
// 10.
void TestClock::advance(clock::Duration duration) {
    clock::Instant target;
    {
        std::lock_guard lock(m_state->mutex);
        target = m_state->now + duration;
    }
    // Lets ready tasks park their sleeps before the first deadline is looked up.
    run_until_idle();
    for (;;) {
        std::optional<clock::Instant> next = next_deadline();
        if (!next || *next > target) break;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->now = std::max(m_state->now, *next);
        }
        fire_due();
        run_until_idle();
    }
    {
        std::lock_guard lock(m_state->mutex);
        m_state->now = std::max(m_state->now, target);
    }
    fire_due();
    run_until_idle();
}

// Refuses to jump while I/O is pending, because its result comes in real time and a jump could
// fire a timeout ahead of it. Woken handlers are left for the caller to run.
bool TestClock::jump_to_next_deadline() {
    if (runtime::pending_io(m_io) > 0) return false;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->sleepers.empty()) return false;
        m_state->now = std::max(m_state->now, m_state->sleepers.begin()->first);
    }
    fire_due();
    return true;
}

std::optional<clock::Instant> TestClock::next_deadline() const {
    std::lock_guard lock(m_state->mutex);
    if (m_state->sleepers.empty()) return std::nullopt;
    return m_state->sleepers.begin()->first;
}

std::size_t TestClock::pending_timers() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->sleepers.size();
}

}  // namespace brovand_common::sim
