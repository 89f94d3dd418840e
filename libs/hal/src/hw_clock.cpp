#include <brovand_hal/hw_clock.hpp>

#include <poll.h>
#include <sched.h>

#include <algorithm>
#include <ctime>
#include <thread>

namespace brovand_hal {

void RealHwClock::sleep(Duration duration) {
    if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

void RealHwClock::wait_readable(int fd, Duration duration) {
    if (duration.count() <= 0) return;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(duration);
    timespec limit{};
    limit.tv_sec = static_cast<std::time_t>(secs.count());
    limit.tv_nsec = static_cast<long>((duration - secs).count());
    pollfd watched{};
    watched.fd = fd;
    watched.events = POLLIN;
    // Any outcome ends the wait: input, a hang-up or error (the next read
    // reports it), the time-out, or a signal.
    (void)::ppoll(&watched, 1, &limit, nullptr);
}

void HwClock::wait_readable(int /*fd*/, Duration /*duration*/) { ::sched_yield(); }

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
