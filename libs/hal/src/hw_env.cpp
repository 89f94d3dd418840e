#include <brovand_hal/hw_env.hpp>

#include <brovand_hal/devmem.hpp>
#include <brovand_hal/i2c/device.hpp>

namespace brovand_hal {

HwEnv host_env(brovand_common::fs::Root root) {
    HwEnv env;
    env.root = root;
    env.clock = real_hw_clock();
    env.i2c = i2c::host_i2c_devices(root);
    env.mem = devmem::host_phys_mem(root);
    // The GPIO character devices, sysfs edge waits and the watchdog node are
    // wired by their own modules.
    return env;
}

}  // namespace brovand_hal
