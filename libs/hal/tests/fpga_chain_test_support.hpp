#pragma once
// What the FPGA chain tests share: a register write as the engine model logs
// it, and a temporary root on a virtual clock for the engines they find
// through UIO devices.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/fpga_chain.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/fpga_chain_engine.hpp>

namespace brovand_hal::test {

inline sim::FpgaChainEngine::Access w(fpga_chain::Block block, std::uint32_t offset, std::uint32_t value) {
    return {true, block, offset, value};
}

// An HwEnv over a temporary root (where the tests lay out their UIO devices)
// and a fake clock.
struct UioRootFixture : ::testing::Test {
    brovand_common::sim::TempRoot root;
    std::shared_ptr<sim::FakeHwClock> clock = std::make_shared<sim::FakeHwClock>();
    HwEnv env;
    UioRootFixture() {
        env.root = root.root();
        env.clock = clock;
    }
};

}  // namespace brovand_hal::test
