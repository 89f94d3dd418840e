#include <brovand_hal/hw_env.hpp>

#include <brovand_hal/devmem.hpp>
#include <brovand_hal/gpio_chip.hpp>
#include <brovand_hal/gpio_edge.hpp>
#include <brovand_hal/i2c/device.hpp>
#include <brovand_hal/watchdog.hpp>

namespace brovand_hal {

HwEnv host_env(brovand_common::fs::Root root) {
    HwEnv env;
    env.root = root;
    env.clock = real_hw_clock();
    env.i2c = i2c::host_i2c_devices(root);
    env.mem = devmem::host_phys_mem(root);
    env.gpio_chips = gpio::host_gpio_chips(root);
    env.watchdogs = watchdog::host_watchdogs(root);
    env.edges = gpio::host_edge_waiter(root);
    return env;
}

}  // namespace brovand_hal
