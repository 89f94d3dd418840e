#include <brovand_hal/hw_clock.hpp>

#include <algorithm>
#include <thread>

namespace brovand_hal {

void RealHwClock::sleep(Duration duration) {
    if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

void HwClock::spin(Duration duration) {
    const Instant deadline = now() + duration;
    while (now() < deadline) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
        asm volatile("yield");
#endif
    }
}

bool sleep_unless_stopped(HwClock& clock, HwClock::Duration duration, const StopCheck& stop) {
    if (!stop) {
        clock.sleep(duration);
        return true;
    }
    while (duration.count() > 0) {
        if (stop()) return false;
        const HwClock::Duration slice = std::min(duration, STOP_SLICE);
        clock.sleep(slice);
        duration -= slice;
    }
    return !stop();
}

std::shared_ptr<HwClock> real_hw_clock() {
    static const std::shared_ptr<HwClock> clock = std::make_shared<RealHwClock>();
    return clock;
}

}  // namespace brovand_hal
