#pragma once
// One fan with a tachometer that always turns at 3000 rpm, whatever duty it
// is given; the duty set last stays readable.

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include <brovand_hal/fan_backend.hpp>

namespace brovand_hal::sim {

class SteadyFan final : public FanBackend {
public:
    void set_pwm(std::uint8_t percent) override { pwm = percent; }
    std::uint32_t fan_rpm() override { return 3000; }
    std::uint8_t current_pwm_percent() override { return pwm; }
    std::vector<std::pair<std::uint8_t, std::uint32_t>> fan_rpms() override { return {{0, 3000}}; }
    std::uint8_t fan_count() override { return 1; }
    bool tach_available() override { return true; }

    std::atomic<std::uint8_t> pwm{0};
};

}  // namespace brovand_hal::sim
