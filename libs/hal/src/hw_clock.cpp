#include <brovand_hal/hw_clock.hpp>

#include <thread>

namespace brovand_hal {

void RealHwClock::sleep(Duration duration) {
    if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

std::shared_ptr<HwClock> real_hw_clock() {
    static const std::shared_ptr<HwClock> clock = std::make_shared<RealHwClock>();
    return clock;
}

}  // namespace brovand_hal
