#pragma once
// A virtual clock for the blocking hardware layer: sleep() returns at once
// and moves virtual time forward by the requested amount, so a 4.7 s cold
// boot runs in microseconds and a test asserts each pause exactly. Device
// models read the same clock (a supply that cuts its output 30 s after the
// last heartbeat sees virtual time). Thread-safe; concurrent sleepers share
// one time line.

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include <brovand_hal/hw_clock.hpp>

namespace brovand_hal::sim {

class FakeHwClock final : public HwClock {
public:
    FakeHwClock();

    [[nodiscard]] Instant now() const override;
    void sleep(Duration duration) override;
    // Moves virtual time like a sleep, but is recorded apart from sleeps.
    void spin(Duration duration) override;

    // Moves time without recording a sleep (time passing between calls).
    void advance(Duration duration);
    // Every sleep so far, in call order.
    [[nodiscard]] std::vector<Duration> sleeps() const;
    // Sum of all sleeps.
    [[nodiscard]] Duration slept() const;
    void clear_sleeps();
    // Every busy-wait so far, in call order.
    [[nodiscard]] std::vector<Duration> spins() const;
    // Sum of all busy-waits.
    [[nodiscard]] Duration spun() const;
    // Time since the clock was made.
    [[nodiscard]] Duration elapsed() const;
    // Called (outside the clock's lock) after each sleep with the new time,
    // so a test can change the world at a chosen moment.
    void on_sleep(std::function<void(Instant)> hook);
    // The calling thread's last sleep (zero before its first): inside the
    // hook, the sleep it follows, whatever other threads slept meanwhile.
    [[nodiscard]] static Duration last_sleep_of_this_thread();

private:
    mutable std::mutex m_mutex;
    Instant m_start;
    Instant m_now;
    std::vector<Duration> m_sleeps;
    std::vector<Duration> m_spins;
    std::function<void(Instant)> m_hook;
};

}  // namespace brovand_hal::sim
