#pragma once
// The fan interface of a platform whose fans are not on the Zynq fan-control
// block (the BeagleBone and Amlogic boards). One implementation per board is
// shared by every task that controls or reports fans, so all operations are
// thread-safe and never fail: an implementation logs its own failures.

#include <cstdint>
#include <utility>
#include <vector>

namespace brovand_hal {

class FanBackend {
public:
    virtual ~FanBackend() = default;
    // Drives every fan to `percent` (above 100 means 100).
    virtual void set_pwm(std::uint8_t percent) = 0;
    // One speed figure for the whole fan set.
    [[nodiscard]] virtual std::uint32_t fan_rpm() = 0;
    // The duty the fans run at now, read back from the hardware; 0 when it
    // cannot be read.
    [[nodiscard]] virtual std::uint8_t current_pwm_percent() = 0;
    // (fan index, rpm), one pair per fan.
    [[nodiscard]] virtual std::vector<std::pair<std::uint8_t, std::uint32_t>> fan_rpms() = 0;
    [[nodiscard]] virtual std::uint8_t fan_count() = 0;
    // Whether the speeds come from real tachometer counts.
    [[nodiscard]] virtual bool tach_available() = 0;
};

}  // namespace brovand_hal
