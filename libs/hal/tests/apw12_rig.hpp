#pragma once
// A simulated am2 board for the APW12 session tests: a fake sysfs with the
// PWR_CONTROL line (907, active high), bus 0 with the simulated supply at
// 0x10 behind the kernel adapter and the I2C service, and the AXI GPIO block
// wired to a line-level bus carrying the same supply for the bit-bang
// transport. Everything runs on one fake clock.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/i2c/service.hpp>
#include <brovand_hal/psu/apw12.hpp>
#include <brovand_hal/sim/apw_models.hpp>
#include <brovand_hal/sim/bitbang_slave.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/fake_phys_mem.hpp>
#include <brovand_hal/sim/fake_sysfs.hpp>
#include <brovand_hal/sim/i2c_sim.hpp>

namespace apw12_rig {

using Bytes = std::vector<std::uint8_t>;
using brovand_common::sim::EnvOverride;

inline constexpr std::uint8_t PSU_ADDR = 0x10;

struct Board {
    brovand_common::sim::TempRoot temp;
    std::shared_ptr<brovand_hal::sim::FakeHwClock> clock = std::make_shared<brovand_hal::sim::FakeHwClock>();
    std::shared_ptr<brovand_hal::sim::FakeSysfs> sysfs = brovand_hal::sim::FakeSysfs::create(temp, clock);
    std::shared_ptr<brovand_hal::sim::Apw12Model> supply = std::make_shared<brovand_hal::sim::Apw12Model>(clock);
    std::shared_ptr<brovand_hal::sim::SimI2cBus> bus0 = std::make_shared<brovand_hal::sim::SimI2cBus>(clock);
    std::shared_ptr<brovand_hal::sim::SimI2cAdapter> adapter =
        std::make_shared<brovand_hal::sim::SimI2cAdapter>(clock);
    std::shared_ptr<brovand_hal::sim::LineLevelI2cBus> lines =
        std::make_shared<brovand_hal::sim::LineLevelI2cBus>(clock);
    std::shared_ptr<brovand_hal::sim::FakePhysMem> mem = std::make_shared<brovand_hal::sim::FakePhysMem>();
    // Polarity of PWR_CONTROL: active high.
    EnvOverride high{"BROVA_AM2_PWR_CONTROL_ACTIVE_HIGH", "1"};
    EnvOverride low = EnvOverride::unset("BROVA_AM2_PWR_CONTROL_ACTIVE_LOW");
    EnvOverride per_version = EnvOverride::unset("BROVA_AM2_PER_VERSION_DAC");
    EnvOverride wake = EnvOverride::unset("BROVA_AM2_PSU_CALIBRATION_PROBE_WAKE");
    EnvOverride kovu = EnvOverride::unset("BROVA_AM2_PSU_KOVU_REGISTER_POINTER");
    EnvOverride kovu_ack = EnvOverride::unset("BROVA_AM2_PSU_KOVU_OK_TO_BRICK_SPOOF");
    EnvOverride half = EnvOverride::unset("BROVA_AM2_PSU_BITBANG_HALF_PERIOD_US");

    Board() {
        bus0->attach(PSU_ADDR, supply);
        adapter->add_bus(0, bus0);
        mem->place(0x41220000, 4096, std::make_shared<brovand_hal::sim::AxiGpioBitBangModel>(lines));
        lines->attach(PSU_ADDR, supply);
        std::weak_ptr<brovand_hal::sim::FakeSysfs> weak = sysfs;
        supply->set_pwr_control([weak] {
            auto fs = weak.lock();
            return fs && fs->gpio_exported(907) && fs->gpio_attr(907, "direction") == "out" &&
                   fs->gpio_attr(907, "value") == "1";
        });
    }

    [[nodiscard]] brovand_hal::HwEnv env() const {
        brovand_hal::HwEnv e;
        e.root = sysfs->root();
        e.clock = clock;
        e.i2c = adapter;
        e.mem = mem;
        return e;
    }

    [[nodiscard]] brovand_hal::i2c::I2cServiceHandle service() const {
        auto handle = brovand_hal::i2c::spawn_i2c_service(env(), false, {});
        EXPECT_TRUE(handle.has_value());
        return std::move(*handle);
    }

    [[nodiscard]] brovand_hal::psu::Apw121215a open_service() const {
        return brovand_hal::psu::Apw121215a::open_service_at(env(), service(), PSU_ADDR);
    }

    [[nodiscard]] brovand_hal::psu::Apw121215a open_gpio() const {
        EnvOverride mmap("BROVA_AM2_PSU_BITBANG_USE_MMAP", "1");
        auto session = brovand_hal::psu::Apw121215a::open_gpio_bitbang_at(env(), PSU_ADDR);
        EXPECT_TRUE(session.has_value());
        return std::move(*session);
    }

    // PWR_CONTROL as the supply sees it.
    [[nodiscard]] bool pwr_control_asserted() const {
        return sysfs->gpio_exported(907) && sysfs->gpio_attr(907, "direction") == "out" &&
               sysfs->gpio_attr(907, "value") == "1";
    }

    // The opcodes (and first payload byte) of the frames the supply took.
    [[nodiscard]] std::vector<std::string> frames() const {
        std::vector<std::string> out;
        for (const auto& f : supply->frames()) {
            std::string s = fmt::format("{:02X}", f.cmd);
            for (auto b : f.data) s += fmt::format(" {:02X}", b);
            out.push_back(s);
        }
        return out;
    }
};

}  // namespace apw12_rig
