#pragma once
// The Xilinx Zynq control boards (am1, am2). The FPGA's register blocks
// (four per hash chain, the fan controller, board control, the glitch
// monitor) appear as UIO devices whose numbering depends on the bitstream
// and kernel; detection works out which is which and what board this is,
// and refuses a board it cannot classify rather than guess.
//
// The same module drives the am2-s17 PSU output gate, sysfs GPIO 907
// (value 1: the supply's output is enabled).

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include <brovand_common/fs.hpp>
#include <brovand_hal/error.hpp>
#include <brovand_hal/gpio.hpp>
#include <brovand_hal/hw_clock.hpp>

namespace brovand_hal::platform::zynq {

// The PSU output gate; value 1 enables the supply's output.
inline constexpr std::uint32_t PSU_OUTPUT_GATE_GPIO = 907;

// S9 and S17 boards name their chains 6, 7, 8; S19 boards (am2 S19 family
// and am2-s17) name them 1 to 4.
enum class ZynqVariant : std::uint8_t { S9, S17, S19 };

// "S9", "S17", "S19".
[[nodiscard]] std::string_view to_string(ZynqVariant variant);

// The variant a trimmed "/etc/brovaos/board_target" text names exactly.
[[nodiscard]] std::optional<ZynqVariant> variant_for_board_target(std::string_view board_target);

struct ZynqPlatform {
    // Chain id -> lowest UIO index of the chain's four blocks. Never empty in
    // a detected record.
    std::map<std::uint8_t, std::uint8_t> chain_uio_bases;
    std::uint8_t fan_uio = 0;
    ZynqVariant variant = ZynqVariant::S9;
    std::optional<std::uint8_t> board_control_uio;
    std::optional<std::uint8_t> glitch_monitor_uio;

    // Reads "/sys/class/uio", "/etc/brovaos/board_target" and
    // "/proc/device-tree/model" afresh on each call. Fails when the UIO list
    // cannot be read, the variant cannot be decided, no fan controller
    // exists or no chain can be mapped.
    [[nodiscard]] static HalResult<ZynqPlatform> detect(const brovand_common::fs::Root& root);

    // Exports GPIO 907 when its directory is missing (then waits 50 ms),
    // writes "out" to its direction and "1" or "0" to its value. Platform
    // errors name the failed step; nothing is read back.
    [[nodiscard]] static HalResult<void> write_psu_output_gate(const brovand_common::fs::Root& root, bool enable,
                                                               HwClock& clock);
    // write_psu_output_gate(true), then INFO "am2-s17 PSU output gate enabled".
    [[nodiscard]] static HalResult<void> enable_psu_output_gate(const brovand_common::fs::Root& root, HwClock& clock);
    // write_psu_output_gate(false), then INFO "am2-s17 PSU output gate
    // disabled".
    [[nodiscard]] static HalResult<void> disable_psu_output_gate(const brovand_common::fs::Root& root,
                                                                 HwClock& clock);
    // The gate's value file reads exactly "1" (trimmed); missing or
    // unreadable reads as false. Exports nothing.
    [[nodiscard]] static bool psu_output_gate_enabled(const brovand_common::fs::Root& root);

    // The same with the settle wait through a Pause (callers that hold no
    // clock).
    [[nodiscard]] static HalResult<void> write_psu_output_gate(const brovand_common::fs::Root& root, bool enable,
                                                               const Pause& pause);
    [[nodiscard]] static HalResult<void> enable_psu_output_gate(const brovand_common::fs::Root& root,
                                                                const Pause& pause);
    [[nodiscard]] static HalResult<void> disable_psu_output_gate(const brovand_common::fs::Root& root,
                                                                 const Pause& pause);
};

}  // namespace brovand_hal::platform::zynq
