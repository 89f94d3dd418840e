#include <brovand_hal/sim/uart_identity.hpp>

namespace brovand_hal::sim {

void write_uart_identity(const brovand_common::sim::TempRoot& temp, const UartIdentity& identity) {
    if (!identity.platform.empty()) temp.write("/etc/brovaos/platform", identity.platform);
    if (!identity.board_target.empty()) temp.write("/etc/brovaos/board_target", identity.board_target);
    if (identity.variant_file) temp.write("/etc/brovaos/psu_hardware_variant", identity.psu_variant);
}

void mark_zynq_pl_uarts(const brovand_common::sim::TempRoot& temp) {
    temp.attribute("/sys/class/uio/uio0/name", "chain0-cmd");
    temp.write("/dev/uio0", "");
}

}  // namespace brovand_hal::sim
