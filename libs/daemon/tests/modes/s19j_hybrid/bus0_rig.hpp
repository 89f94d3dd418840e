#pragma once
// Bus 0 of the am2 board behind the I2C service, on a virtual clock under a
// temp root; tests attach their device models to `bus0`.

#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include <brovand_hal/i2c/service.hpp>
#include <brovand_hal/sim/i2c_board.hpp>

namespace brovand::s19j_hybrid_mining::test {

struct Bus0Rig : brovand_hal::sim::I2cBoard {
    std::optional<brovand_hal::i2c::I2cServiceHandle> service;

    Bus0Rig() {
        auto spawned = brovand_hal::i2c::spawn_i2c_service(env, false, {});
        EXPECT_TRUE(spawned.has_value());
        if (spawned) service = *spawned;
    }
};

}  // namespace brovand::s19j_hybrid_mining::test
