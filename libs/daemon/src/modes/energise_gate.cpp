#include <brovand/modes/energise_gate.hpp>

#include <brovand_hal/fan.hpp>
#include <brovand_hal/hw_clock.hpp>

#include <algorithm>

namespace brovand::modes {

std::uint32_t max_fan_rpm(const brovand_hal::fan::FanController& fans) {
    std::uint32_t best = 0;
    for (const auto& [index, rpm] : fans.fan_rpms()) best = std::max(best, rpm);
    return best;
}

FanRpmProof fan_rpm_gate(const brovand_hal::fan::FanController& fans, brovand_hal::HwClock& clock,
                         std::uint32_t min_rpm) {
    const auto deadline = clock.now() + FAN_GATE_WINDOW;
    for (;;) {
        const std::uint32_t rpm = max_fan_rpm(fans);
        if (rpm >= min_rpm) return {true, rpm};
        if (clock.now() >= deadline) return {false, rpm};
        clock.sleep(FAN_GATE_STEP);
    }
}

}  // namespace brovand::modes
