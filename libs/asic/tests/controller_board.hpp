#pragma once
// A simulated hash-board I2C bus 0 behind the simulated kernel adapter, with
// a virtual clock, and the real I2C service thread over it.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/i2c/bus.hpp>
#include <brovand_hal/i2c/service.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/i2c_sim.hpp>

namespace brovand_asic::test {

struct ControllerBoard {
    // Keep the service's byte gaps at 1 ms whatever the host says.
    brovand_common::sim::EnvOverride faithful =
        brovand_common::sim::EnvOverride::unset(std::string(brovand_hal::i2c::ENV_DSPIC_BOSMINER_FAITHFUL));
    brovand_common::sim::TempRoot tmp;
    std::shared_ptr<brovand_hal::sim::FakeHwClock> clock = std::make_shared<brovand_hal::sim::FakeHwClock>();
    std::shared_ptr<brovand_hal::sim::SimI2cBus> bus0 = std::make_shared<brovand_hal::sim::SimI2cBus>(clock);
    std::shared_ptr<brovand_hal::sim::SimI2cAdapter> adapter =
        std::make_shared<brovand_hal::sim::SimI2cAdapter>(clock);
    brovand_hal::HwEnv env;

    ControllerBoard() {
        adapter->add_bus(0, bus0);
        env.root = tmp.root();
        env.clock = clock;
        env.i2c = adapter;
    }

    [[nodiscard]] brovand_hal::i2c::I2cServiceHandle spawn() {
        auto h = brovand_hal::i2c::spawn_i2c_service(env, false, {0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57});
        EXPECT_TRUE(h.has_value());
        return std::move(*h);
    }
};

}  // namespace brovand_asic::test
