#pragma once
// A simulated hash-board I2C bus 0 behind the simulated kernel adapter, with
// a virtual clock, and the real I2C service thread over it.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <brovand_common/sim/env_override.hpp>
#include <brovand_hal/i2c/bus.hpp>
#include <brovand_hal/i2c/service.hpp>
#include <brovand_hal/sim/i2c_board.hpp>

namespace brovand_asic::test {

struct ControllerBoard : brovand_hal::sim::I2cBoard {
    // Keep the service's byte gaps at 1 ms whatever the host says.
    brovand_common::sim::EnvOverride faithful =
        brovand_common::sim::EnvOverride::unset(std::string(brovand_hal::i2c::ENV_DSPIC_BOSMINER_FAITHFUL));

    [[nodiscard]] brovand_hal::i2c::I2cServiceHandle spawn() {
        auto h = brovand_hal::i2c::spawn_i2c_service(env, false, {0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57});
        EXPECT_TRUE(h.has_value());
        return std::move(*h);
    }
};

}  // namespace brovand_asic::test
