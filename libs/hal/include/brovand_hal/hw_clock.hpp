#pragma once
// Time for the blocking hardware layer. Bring-up pulses, settle waits, bus
// gaps and deadlines all sleep the calling thread through this clock, so that
// tests run them in virtual time and can assert every pause exactly.

#include <chrono>
#include <functional>
#include <memory>

namespace brovand_hal {

class HwClock {
public:
    using Duration = std::chrono::nanoseconds;
    using Instant = std::chrono::steady_clock::time_point;

    virtual ~HwClock() = default;
    // Monotonic time.
    [[nodiscard]] virtual Instant now() const = 0;
    // Blocks the calling thread for `duration` (no-op when not positive).
    virtual void sleep(Duration duration) = 0;
    // Busy-waits for `duration` on now(), for sub-millisecond bus timing
    // where a sleep's wake-up latency would exceed the wait itself.
    virtual void spin(Duration duration);
    // Waits until `fd` has input (or hangs up, or fails) or `duration` has
    // passed, whichever comes first. A read loop calls it after an empty read
    // instead of reading again at once, so that a silent line costs no
    // processor time. This default only yields the processor: a virtual
    // clock's time moves with its readings, not with real waits.
    virtual void wait_readable(int fd, Duration duration);
};

// The operating system's steady clock and nanosleep.
class RealHwClock final : public HwClock {
public:
    [[nodiscard]] Instant now() const override { return std::chrono::steady_clock::now(); }
    void sleep(Duration duration) override;
    void wait_readable(int fd, Duration duration) override;
};

// A process-wide RealHwClock, for production wiring.
[[nodiscard]] std::shared_ptr<HwClock> real_hw_clock();

// Whether a stop was asked for (a run's token, read from the blocking
// thread that waits on the hardware clock). Empty: never.
using StopCheck = std::function<bool()>;

[[nodiscard]] inline bool stop_requested(const StopCheck& stop) { return stop && stop(); }

// `duration` in slices of STOP_SLICE, looking at `stop` before each and at
// the end: a stop that comes during a long settle ends it within one slice.
// False when a stop was seen. Without a check, one plain sleep.
inline constexpr HwClock::Duration STOP_SLICE = std::chrono::milliseconds(100);
bool sleep_unless_stopped(HwClock& clock, HwClock::Duration duration, const StopCheck& stop);

}  // namespace brovand_hal
