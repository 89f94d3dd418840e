#pragma once
// The board side of an AM335x BeagleBone (S19J_IO_V2_0) cold boot: every
// ASIC reset held, the hash-board enable asserted and settled, the APW121215f
// supply probed through the UART tunnel with its watchdog disabled, then the
// chain resets released one after the other with optional extra pulses on
// one chain. Nothing goes to the chips; that is the caller's next step.
//
// Lines are driven through "/sys/class/gpio" with the four line operations
// below. Reset lines get active_low "1" (value "1" holds a chain in reset),
// the enable line active_low "0" (its value is the electrical level).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <brovand_hal/error.hpp>
#include <brovand_hal/hw_env.hpp>

namespace brovand_hal::psu_apw_uart_tunnel {
class ApwUartTunnel;
}

namespace brovand_hal::platform::beaglebone {
struct BoardTargets;
}

namespace brovand_hal::platform::beaglebone_cold_boot {

// Exports the line when "/sys/class/gpio/gpioN" is missing, then waits
// 20 ms for its attribute files. "AM335x BB cold-boot export GPIO N: <err>".
[[nodiscard]] HalResult<void> export_gpio(const HwEnv& env, std::uint32_t gpio);
// "out" to the direction file. "AM335x BB cold-boot GPIO N dir: <err>".
[[nodiscard]] HalResult<void> set_gpio_direction_out(const HwEnv& env, std::uint32_t gpio);
// "1" or "0" to active_low; a kernel without the attribute is skipped (DEBUG
// event). "AM335x BB cold-boot GPIO N active_low: <err>".
[[nodiscard]] HalResult<void> write_gpio_active_low(const HwEnv& env, std::uint32_t gpio, bool active_low);
// "1" or "0" to the value file. "AM335x BB cold-boot GPIO N: <err>".
[[nodiscard]] HalResult<void> write_gpio_value(const HwEnv& env, std::uint32_t gpio, bool high);

// The plan of one cold boot, taken from the board-target description.
struct ColdBootOptsV2 {
    std::uint32_t board_enable_gpio = 59;
    bool board_enable_active_high = true;
    // Chain 0 first; only the first four are touched.
    std::vector<std::uint32_t> asic_reset_gpios;
    // 1 to 4.
    std::uint8_t chain_count = 0;
    std::uint64_t gpio59_settle_ms = 0;
    std::uint64_t asic_rst_stagger_ms = 0;
    std::uint64_t asic_rst_settle_ms = 0;
    std::optional<std::uint8_t> asic_rst_retry_chain;
    std::uint8_t asic_rst_retry_pulses = 0;
    std::uint64_t asic_rst_retry_assert_ms = 0;
    std::uint64_t asic_rst_retry_release_ms = 0;
    std::uint16_t rail_open_core_mv = 0;
    std::uint16_t rail_steady_mv = 0;
    // Both must be false: this entry point serves the no-PIC board only.
    bool enable_pic1704_dc_dc = false;
    bool run_pic_heartbeat = false;
    // Only reported; the caller acts on it during chip initialisation.
    bool run_miscctrl_triple_write = false;
    // Runs the final rail drop; the mining mode passes false.
    bool drop_rail_to_steady = false;
    // Asked before the board enable, the open-core rail, the reset release
    // and the rail drop: once true, nothing more is switched on or released
    // and the sequence returns (success) with the lines as they are, for the
    // caller's teardown.
    std::function<bool()> stop_requested;
};

// The plan the description gives (drop_rail_to_steady false).
[[nodiscard]] ColdBootOptsV2 plan_from_board_targets(const beaglebone::BoardTargets& targets);

// Runs the whole sequence on the calling thread (several seconds of sleeps
// through `env.clock`). A refused plan is a Platform error before any line
// is touched; a failed line operation returns its Gpio error at once, with
// the lines left as they are. Supply operations are best effort: their
// failures are logged and the sequence goes on. `uart_count` is the number of
// chain UARTs the caller holds: 0 or `plan.chain_count`. A stop the plan's
// `stop_requested` reports ends it early, without error.
[[nodiscard]] HalResult<void> cold_boot(const HwEnv& env, psu_apw_uart_tunnel::ApwUartTunnel& tunnel,
                                        std::size_t uart_count, ColdBootOptsV2 plan);

}  // namespace brovand_hal::platform::beaglebone_cold_boot
