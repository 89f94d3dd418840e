#pragma once
// The unit's supply on a simulated I2C bus: bus 1 behind the simulated
// kernel adapter, holding a device at the APW's address, in a hardware
// environment over the state's own root. Gives the bus back for its fault
// injection and wire record.

#include <brovand_api/state.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/i2c_sim.hpp>
#include <brovand_hal/sim/i2c_target.hpp>

#include <memory>
#include <utility>

namespace brovand_api::test {

inline std::shared_ptr<brovand_hal::sim::SimI2cBus> attach_supply_bus(AppState& state, std::shared_ptr<brovand_hal::sim::FakeHwClock> clock,
                              std::shared_ptr<brovand_hal::sim::I2cTarget> supply) {
    namespace hsim = brovand_hal::sim;
    auto bus = std::make_shared<hsim::SimI2cBus>(clock);
    bus->attach(0x10, std::move(supply));
    auto adapter = std::make_shared<hsim::SimI2cAdapter>(clock);
    adapter->add_bus(1, bus);
    auto env = std::make_shared<brovand_hal::HwEnv>();
    env->root = state.root;
    env->clock = std::move(clock);
    env->i2c = std::move(adapter);
    state.hw_env = std::move(env);
    return bus;
}

}  // namespace brovand_api::test
