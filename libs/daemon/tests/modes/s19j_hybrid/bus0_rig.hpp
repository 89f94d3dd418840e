#pragma once
// Bus 0 of the am2 board behind the I2C service, on a virtual clock under a
// temp root; tests attach their device models to `bus0`.

#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/i2c/service.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/i2c_sim.hpp>

namespace brovand::s19j_hybrid_mining::test {

struct Bus0Rig {
    brovand_common::sim::TempRoot temp;
    std::shared_ptr<brovand_hal::sim::FakeHwClock> clock = std::make_shared<brovand_hal::sim::FakeHwClock>();
    std::shared_ptr<brovand_hal::sim::SimI2cBus> bus0 = std::make_shared<brovand_hal::sim::SimI2cBus>(clock);
    std::shared_ptr<brovand_hal::sim::SimI2cAdapter> adapter =
        std::make_shared<brovand_hal::sim::SimI2cAdapter>(clock);
    brovand_hal::HwEnv env;
    std::optional<brovand_hal::i2c::I2cServiceHandle> service;

    Bus0Rig() {
        adapter->add_bus(0, bus0);
        env.root = temp.root();
        env.clock = clock;
        env.i2c = adapter;
        auto spawned = brovand_hal::i2c::spawn_i2c_service(env, false, {});
        EXPECT_TRUE(spawned.has_value());
        if (spawned) service = *spawned;
    }
};

}  // namespace brovand::s19j_hybrid_mining::test
