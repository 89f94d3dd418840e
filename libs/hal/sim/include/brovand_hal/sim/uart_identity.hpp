#pragma once
// Board identity for the UART choices: the files that select_open_mode and
// mcr_out2_wanted read, laid out in a TempRoot, and the reset of the
// process-wide UART table cells (set once in production; tests start each
// case from unset).

#include <string_view>

#include <brovand_common/sim/temp_root.hpp>

namespace brovand_hal::serial::detail {
// Defined in the hal library; deliberately absent from its public headers.
void reset_uart_cells_for_tests();
}  // namespace brovand_hal::serial::detail

namespace brovand_hal::sim {

struct UartIdentity {
    // "/etc/brovaos/platform"; empty: not written.
    std::string_view platform;
    // "/etc/brovaos/board_target"; empty: not written.
    std::string_view board_target;
    // "/etc/brovaos/psu_hardware_variant"; nullptr-like empty view with
    // `variant_file` false: not written.
    std::string_view psu_variant;
    bool variant_file = false;
};

// Writes the identity files.
void write_uart_identity(const brovand_common::sim::TempRoot& temp, const UartIdentity& identity);

// A Zynq unit with its chain UARTs in the programmable logic: a
// "/sys/class/uio/uio0/name" of "chain0-cmd" (and "/dev/uio0").
void mark_zynq_pl_uarts(const brovand_common::sim::TempRoot& temp);

// Restores the UART table cells to unset at construction and destruction.
class UartCellsReset {
public:
    UartCellsReset() { serial::detail::reset_uart_cells_for_tests(); }
    ~UartCellsReset() { serial::detail::reset_uart_cells_for_tests(); }
    UartCellsReset(const UartCellsReset&) = delete;
    UartCellsReset& operator=(const UartCellsReset&) = delete;
};

}  // namespace brovand_hal::sim
