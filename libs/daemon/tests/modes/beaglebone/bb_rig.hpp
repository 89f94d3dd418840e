#pragma once
// A simulated BeagleBone hash-board side for the mode's unit tests: the
// sysfs tree (GPIO lines behind FakeSysfs), bus 0 with one dsPIC33 per chain
// speaking the BeagleBone firmware behind the real I2C service thread, all
// waits on one fake hardware clock.

#include <brovand_asic/sim/sim_dspic33.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/i2c/service.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/fake_sysfs.hpp>
#include <brovand_hal/sim/i2c_board.hpp>
#include <brovand_hal/sim/i2c_sim.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brovand::am3_bb_mining::test {

struct BbRig : brovand_hal::sim::I2cBoard {
    std::shared_ptr<brovand_hal::sim::FakeSysfs> sysfs = brovand_hal::sim::FakeSysfs::create(tmp, clock);
    std::vector<std::shared_ptr<brovand_asic::sim::SimDspic33>> dspics;
    std::optional<brovand_hal::i2c::I2cServiceHandle> service;

    explicit BbRig(std::size_t controllers = 3, int temp_c = 45) {
        // The same tree with the simulated kernel behaviour hooked on.
        env.root = sysfs->root();
        for (std::size_t i = 0; i < controllers; ++i) {
            auto d = std::make_shared<brovand_asic::sim::SimDspic33>(clock);
            d->set_bridge_envelope(true);
            for (std::uint8_t s = 0x48; s <= 0x4B; ++s) d->set_temp_c(s, temp_c);
            bus0->attach(static_cast<std::uint16_t>(0x20 + i), d);
            dspics.push_back(d);
        }
        auto h = brovand_hal::i2c::spawn_i2c_service(env, false, {0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57});
        EXPECT_TRUE(h.has_value());
        if (h) service.emplace(std::move(*h));
    }

    [[nodiscard]] const brovand_hal::i2c::I2cServiceHandle& i2c() const { return *service; }
    void silence(std::uint8_t addr, bool on = true) { bus0->nack_address(addr, on); }
};

}  // namespace brovand::am3_bb_mining::test
