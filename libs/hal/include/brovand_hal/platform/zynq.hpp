#pragma once
// The Xilinx Zynq control boards. Only the am2-s17 PSU output gate is driven
// here today (the safe power-off command cuts it).

#include <cstdint>

#include <brovand_common/fs.hpp>
#include <brovand_hal/error.hpp>
#include <brovand_hal/gpio.hpp>

namespace brovand_hal::platform::zynq {

// The PSU output gate; value 1 enables the supply's output.
inline constexpr std::uint32_t PSU_OUTPUT_GATE_GPIO = 907;

class ZynqPlatform {
public:
    // Exports GPIO 907 when its directory is missing (then waits 50 ms),
    // writes "out" to its direction and "1" or "0" to its value. Platform
    // errors name the failed step; nothing is read back.
    [[nodiscard]] static HalResult<void> write_psu_output_gate(const brovand_common::fs::Root& root, bool enable,
                                                               const Pause& pause);
    // write_psu_output_gate(false), then INFO "am2-s17 PSU output gate
    // disabled".
    [[nodiscard]] static HalResult<void> disable_psu_output_gate(const brovand_common::fs::Root& root,
                                                                 const Pause& pause);
};

}  // namespace brovand_hal::platform::zynq
