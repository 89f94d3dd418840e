#pragma once
// The seams through which the hardware layer reaches one machine: its file
// tree (sysfs, /proc, /etc and device nodes, through the root), its clock,
// its I2C nodes, its physical memory, its GPIO character devices, sysfs edge
// waits and its watchdog node. `host_env` wires them to the machine the
// daemon runs on; tests and the simulated unit fill them with simulators.
//
// Cheap to copy: every member is a shared handle.

#include <memory>

#include <brovand_common/fs.hpp>
#include <brovand_hal/hw_clock.hpp>

namespace brovand_hal {

namespace i2c {
class I2cDeviceOpener;
}
namespace devmem {
class PhysMem;
}
namespace gpio {
class GpioChipOpener;
class EdgeWaiter;
}  // namespace gpio
namespace watchdog {
class WatchdogOpener;
}
namespace uio {
class UioOpener;
}
namespace stock_fpga {
class StockWindowOpener;
}

struct HwEnv {
    brovand_common::fs::Root root;
    std::shared_ptr<HwClock> clock;
    std::shared_ptr<i2c::I2cDeviceOpener> i2c;
    std::shared_ptr<devmem::PhysMem> mem;
    std::shared_ptr<gpio::GpioChipOpener> gpio_chips;
    std::shared_ptr<gpio::EdgeWaiter> edges;
    std::shared_ptr<watchdog::WatchdogOpener> watchdogs;
    // The FPGA chain engines' UIO blocks; null: "/dev/uioN" under the root.
    std::shared_ptr<uio::UioOpener> uio;
    // The vendor bitstream's register window; null: "/dev/axi_fpga_dev"
    // under the root.
    std::shared_ptr<stock_fpga::StockWindowOpener> stock_window;
};

// The real machine under `root` ("/" on the board).
[[nodiscard]] HwEnv host_env(brovand_common::fs::Root root);

}  // namespace brovand_hal
