/*
 * Provides a clock that moves only when sleep(), spin() or advance() is called, so waits return at
 * once and can be checked afterwards. Sleeps and spins go to separate lists, and one mutex guards
 * the time, both lists and the sleep hook.
 */
#include <brovand_hal/sim/fake_hw_clock.hpp>

#include <numeric>

namespace brovand_hal::sim {

FakeHwClock::FakeHwClock() : m_start(std::chrono::steady_clock::time_point(std::chrono::hours(1000))), m_now(m_start) {}

HwClock::Instant FakeHwClock::now() const {
    std::lock_guard lock(m_mutex);
    return m_now;
}

namespace {
thread_local HwClock::Duration t_last_sleep{};
}  // namespace

HwClock::Duration FakeHwClock::last_sleep_of_this_thread() { return t_last_sleep; }

void FakeHwClock::sleep(Duration duration) {
    // Thread-local, so it needs no lock. It is set before the hook runs, so the hook can read it.
    t_last_sleep = duration;
    std::function<void(Instant)> hook;
    Instant now;
    {
        std::lock_guard lock(m_mutex);
        // A zero or negative duration leaves the time alone but is still logged.
        if (duration.count() > 0) m_now += duration;
        m_sleeps.push_back(duration);
        hook = m_hook;
        now = m_now;
    }
    // Runs a copy of the hook after unlocking, so the hook may call back into this clock.
    if (hook) hook(now);
}

void FakeHwClock::spin(Duration duration) {
    std::lock_guard lock(m_mutex);
    if (duration.count() > 0) m_now += duration;
    m_spins.push_back(duration);
}

std::vector<HwClock::Duration> FakeHwClock::spins() const {
    std::lock_guard lock(m_mutex);
    return m_spins;
}

HwClock::Duration FakeHwClock::spun() const {
    std::lock_guard lock(m_mutex);
    return std::accumulate(m_spins.begin(), m_spins.end(), Duration{});
}

void FakeHwClock::advance(Duration duration) {
    std::lock_guard lock(m_mutex);
    // Unlike sleep(), this logs nothing and calls no hook.
    m_now += duration;
}

std::vector<HwClock::Duration> FakeHwClock::sleeps() const {
    std::lock_guard lock(m_mutex);
    return m_sleeps;
}

HwClock::Duration FakeHwClock::slept() const {
    std::lock_guard lock(m_mutex);
    return std::accumulate(m_sleeps.begin(), m_sleeps.end(), Duration{});
}

void FakeHwClock::clear_sleeps() {
    std::lock_guard lock(m_mutex);
    m_sleeps.clear();
}

HwClock::Duration FakeHwClock::elapsed() const {
    std::lock_guard lock(m_mutex);
    return m_now - m_start;
}

void FakeHwClock::on_sleep(std::function<void(Instant)> hook) {
    std::lock_guard lock(m_mutex);
    m_hook = std::move(hook);
}

}  // namespace brovand_hal::sim
