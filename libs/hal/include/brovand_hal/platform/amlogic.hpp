#pragma once
// The Amlogic control board (am3-aml family). Only the PSU-enable line is
// driven here today: the safe power-off command and the panic hook cut the
// PSU through it.

#include <cstdint>

#include <brovand_common/fs.hpp>
#include <brovand_hal/error.hpp>
#include <brovand_hal/gpio.hpp>

namespace brovand_hal::platform::amlogic {

// The PSU-enable GPIO, active high.
inline constexpr std::uint32_t PSU_ENABLE_GPIO = 437;

// True when "/sys/class/gpio/gpio437/value" reads exactly "1" (trimmed).
[[nodiscard]] bool psu_gpio_reads_high(const brovand_common::fs::Root& root);

class AmlogicPlatform {
public:
    // Drives GPIO 437 low, waits 50 ms and reads it back. Platform errors:
    // "PSU GPIO disable: <os error>", "PSU GPIO 437 readback stayed HIGH after
    // disable".
    [[nodiscard]] static HalResult<void> psu_disable(const brovand_common::fs::Root& root, const Pause& pause);
};

}  // namespace brovand_hal::platform::amlogic
