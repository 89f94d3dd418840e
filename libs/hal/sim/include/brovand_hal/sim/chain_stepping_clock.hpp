#pragma once
// A virtual clock for polling loops that read time between empty polls
// (serial readers, raw reads): every now() moves time forward by a fixed
// step, so a 10 ms deadline passes after a known number of polls without any
// real waiting. A hook sees each reading (for faults at a chosen poll).

#include <chrono>
#include <functional>
#include <mutex>

#include <brovand_hal/hw_clock.hpp>

namespace brovand_hal::sim {

class SteppingClock final : public HwClock {
public:
    explicit SteppingClock(Duration step = std::chrono::milliseconds(1)) : m_step(step) {}

    [[nodiscard]] Instant now() const override {
        std::function<void(int)> hook;
        Instant t;
        int n = 0;
        {
            std::lock_guard lock(m_mutex);
            t = m_now;
            m_now += m_step;
            n = ++m_reads;
            hook = m_hook;
        }
        if (hook) hook(n);
        return t;
    }
    void sleep(Duration d) override {
        std::lock_guard lock(m_mutex);
        if (d.count() > 0) m_now += d;
    }
    // Called after the n-th reading of the clock (1-based).
    void on_now(std::function<void(int)> hook) {
        std::lock_guard lock(m_mutex);
        m_hook = std::move(hook);
    }
    [[nodiscard]] int readings() const {
        std::lock_guard lock(m_mutex);
        return m_reads;
    }

private:
    mutable std::mutex m_mutex;
    Duration m_step;
    mutable Instant m_now{};
    mutable int m_reads = 0;
    std::function<void(int)> m_hook;
};

}  // namespace brovand_hal::sim
