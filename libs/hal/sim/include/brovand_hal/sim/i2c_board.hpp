#pragma once
// A control board with one simulated I2C bus: a fake clock, bus 0 behind the
// simulated kernel adapter, and an empty file tree, all wired into `env`.
// Rigs that need more (a second bus, register windows, sysfs) add it.

#include <memory>

#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/i2c_sim.hpp>

namespace brovand_hal::sim {

struct I2cBoard {
    brovand_common::sim::TempRoot tmp;
    std::shared_ptr<FakeHwClock> clock = std::make_shared<FakeHwClock>();
    std::shared_ptr<SimI2cBus> bus0 = std::make_shared<SimI2cBus>(clock);
    std::shared_ptr<SimI2cAdapter> adapter = std::make_shared<SimI2cAdapter>(clock);
    HwEnv env;

    I2cBoard() {
        adapter->add_bus(0, bus0);
        env.root = tmp.root();
        env.clock = clock;
        env.i2c = adapter;
    }
};

}  // namespace brovand_hal::sim
