#pragma once
// Access paths to the am2 board's programmable-logic peripherals: which UIO
// carries the board-control block, the kernel I2C bus on the AXI IIC
// controller, and the FPGA UART return relay of the cold sequence.

#include <cstdint>
#include <string_view>

#include <brovand_common/error.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/process.hpp>
#include <brovand_hal/hw_env.hpp>

namespace brovand::s19j_hybrid_mining {

inline constexpr std::uint8_t BOARD_CONTROL_UIO_FALLBACK = 17;

// The lowest "/sys/class/uio/uioN" named "board-control" or "board_control",
// else 17. Reads sysfs on every call.
[[nodiscard]] std::uint8_t discover_board_control_uio(const brovand_common::fs::Root& root);
// The process-wide index: discovered by the first caller, then kept.
[[nodiscard]] std::uint8_t board_control_uio(const brovand_common::fs::Root& root);

// "/dev/i2c-0" present, binding the xiic-i2c driver (and making the node)
// when it is not.
[[nodiscard]] brovand_common::Status bind_xiic_i2c(const brovand_hal::HwEnv& env,
                                                   brovand_common::process::CommandRunner& runner);

// Under BROVA_AM2_FPGA_UART_RELAY_COLD on a BM1362-class unit (and without
// BROVA_AM2_TRUST_RAIL_FALLBACK): both relay lines of the AXI GPIO block at
// 0x41220000 driven high as outputs, and read back. Nothing otherwise.
[[nodiscard]] brovand_common::Status enable_fpga_uart_return_relay(const brovand_hal::HwEnv& env,
                                                                   std::string_view stage);

}  // namespace brovand::s19j_hybrid_mining
