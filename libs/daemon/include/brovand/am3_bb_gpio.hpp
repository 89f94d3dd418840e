#pragma once
// Sysfs GPIO steps of the BeagleBone (AM335x) mode that its teardown and the
// panic hook share.

#include <cstdint>
#include <string_view>

#include <brovand_common/error.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_hal/gpio.hpp>

namespace brovand::am3_bb_mining {

// Exports the line when it is not exported yet (then waits 10 ms), sets
// direction "out" and writes its active_low attribute ("1" or "0").
[[nodiscard]] brovand_common::Status export_gpio_output(const brovand_common::fs::Root& root, std::uint32_t gpio,
                                                        bool active_low,
                                                        const brovand_hal::Pause& pause = brovand_hal::real_pause);
// Writes `value` to "/sys/class/gpio/gpio{gpio}/{attr}"; the error text
// begins "am3-bb: write gpio".
[[nodiscard]] brovand_common::Status write_gpio_attr(const brovand_common::fs::Root& root, std::uint32_t gpio,
                                                     std::string_view attr, std::string_view value);

}  // namespace brovand::am3_bb_mining
