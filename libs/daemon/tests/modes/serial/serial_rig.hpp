#pragma once
// A simulated serial-mode unit for the mode's unit tests: the sysfs tree
// (GPIO lines behind FakeSysfs), bus 0 with the hash boards' dsPIC33s behind
// the real I2C service thread, bus 1 with the Amlogic board's sensors and
// PSU, all waits on one fake hardware clock, and the run state over them.

#include <brovand/modes/serial/run_state.hpp>
#include <brovand_asic/sim/chain_model.hpp>
#include <brovand_asic/sim/sim_dspic33.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/i2c/service.hpp>
#include <brovand_hal/platform/amlogic.hpp>
#include <brovand_hal/sim/chain_pty_peer.hpp>
#include <brovand_hal/sim/chain_stepping_clock.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/fake_phys_mem.hpp>
#include <brovand_hal/sim/fake_sysfs.hpp>
#include <brovand_hal/sim/i2c_board.hpp>
#include <brovand_hal/sim/i2c_models.hpp>
#include <brovand_hal/sim/i2c_sim.hpp>
#include <brovand_hal/sim/steady_fan.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brovand::serial_mining::test {

// The chain's clock: every reading and every pause first lets the chain
// answer what the host wrote so far, so a command is heard at the line rate
// it was sent at (a background peer could lag behind a host baud switch).
// Each reading moves 100 ms: a reply window takes a handful of reads.
class PumpingClock final : public brovand_hal::HwClock {
public:
    explicit PumpingClock(brovand_hal::sim::ChainPtyPeer* peer) : m_peer(peer) {}
    [[nodiscard]] Instant now() const override {
        m_peer->pump();
        return m_inner.now();
    }
    void sleep(Duration d) override {
        m_peer->pump();
        m_inner.sleep(d);
    }

private:
    brovand_hal::sim::ChainPtyPeer* m_peer;
    mutable brovand_hal::sim::SteppingClock m_inner{std::chrono::milliseconds(100)};
};

struct SerialRig : brovand_hal::sim::I2cBoard {
    std::shared_ptr<brovand_hal::sim::FakeSysfs> sysfs = brovand_hal::sim::FakeSysfs::create(tmp, clock);
    std::shared_ptr<brovand_hal::sim::SimI2cBus> bus1 = std::make_shared<brovand_hal::sim::SimI2cBus>(clock);
    std::vector<std::shared_ptr<brovand_asic::sim::SimDspic33>> dspics;
    brovand_common::sim::EnvOverride eeprom_detect =
        brovand_common::sim::EnvOverride::unset("BROVA_AM2_EEPROM_PIC_DETECT");
    brovand_common::sim::EnvOverride strict = brovand_common::sim::EnvOverride::unset("BROVA_AM2_STRICT_SKU_REFUSE");
    brovand_common::sim::EnvOverride degraded =
        brovand_common::sim::EnvOverride::unset("BROVA_AM2_ACCEPT_DEGRADED_HARDWARE");

    SerialRig() {
        adapter->add_bus(1, bus1);
        // The same tree with the simulated kernel behaviour hooked on.
        env.root = sysfs->root();
        env.mem = std::make_shared<brovand_hal::sim::FakePhysMem>();
    }

    // dsPIC33s at 0x20.. with application firmware `fw`.
    void add_dspics(std::size_t n, std::uint8_t fw = 0x89) {
        for (std::size_t i = 0; i < n; ++i) {
            auto d = std::make_shared<brovand_asic::sim::SimDspic33>(clock, fw);
            bus0->attach(static_cast<std::uint16_t>(0x20 + i), d);
            dspics.push_back(d);
        }
    }
    [[nodiscard]] brovand_hal::i2c::I2cServiceHandle spawn_service() const {
        auto h = brovand_hal::i2c::spawn_i2c_service(env, false, {0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57});
        EXPECT_TRUE(h.has_value());
        return std::move(*h);
    }

    // The Amlogic S21 board: PSU line 437, the APW's PMBus, one LM75 at
    // `temp_raw` (none: no sensor), both fan channels exported.
    void amlogic_board(std::optional<std::uint16_t> temp_raw = 0x1900) {
        sysfs->add_gpio(437);
        bus1->attach(brovand_hal::platform::amlogic::PSU_I2C_ADDR, std::make_shared<brovand_hal::sim::AckStub>());
        if (temp_raw) bus1->attach(0x48, std::make_shared<brovand_hal::sim::Lm75Model>(*temp_raw));
        tmp.write("/sys/class/pwm/pwmchip0/pwm0/duty_cycle", "0");
        tmp.write("/sys/class/pwm/pwmchip0/pwm1/duty_cycle", "0");
    }
    [[nodiscard]] std::string read(std::string_view logical) const;

    [[nodiscard]] std::unique_ptr<SerialRunState> state(brovand::config::BrovandConfig config,
                                                        SerialSelection selection) const {
        auto s = std::make_unique<SerialRunState>(env, std::move(config), brovand_common::sync::CancellationToken{});
        s->selection = selection;
        s->device = "/dev/ttyS2";
        return s;
    }
};

inline std::string SerialRig::read(std::string_view logical) const {
    std::string out;
    if (auto text = brovand_common::fs::read_to_string(env.root, logical)) out = *text;
    return out;
}

// A whole simulated unit for bring-up runs: the chain on a pty at
// /dev/ttyS2 behind the pumping clock, the sysfs tree, bus 0 and bus 1.
struct UnitRig {
    brovand_common::sim::TempRoot tmp;
    std::unique_ptr<brovand_hal::sim::ChainPtyPeer> peer = brovand_hal::sim::ChainPtyPeer::create(tmp, "/dev/ttyS2");
    // Every clock reading moves 100 ms (reply windows and the energize
    // gate's deadline take a handful of polls) and lets the chain answer.
    std::shared_ptr<PumpingClock> clock = std::make_shared<PumpingClock>(peer.get());
    std::shared_ptr<brovand_hal::sim::FakeSysfs> sysfs = brovand_hal::sim::FakeSysfs::create(tmp);
    std::shared_ptr<brovand_hal::sim::SimI2cBus> bus0 = std::make_shared<brovand_hal::sim::SimI2cBus>(clock);
    std::shared_ptr<brovand_hal::sim::SimI2cBus> bus1 = std::make_shared<brovand_hal::sim::SimI2cBus>(clock);
    std::shared_ptr<brovand_hal::sim::SimI2cAdapter> adapter = std::make_shared<brovand_hal::sim::SimI2cAdapter>(clock);
    std::shared_ptr<brovand_asic::sim::ChainModel> chain;
    brovand_common::sim::EnvOverride prefer = brovand_common::sim::EnvOverride::unset("BROVA_PREFER_KERNEL_UART");
    brovand_common::sim::EnvOverride detect = brovand_common::sim::EnvOverride::unset("BROVA_AM2_EEPROM_PIC_DETECT");
    brovand_common::sim::EnvOverride strict = brovand_common::sim::EnvOverride::unset("BROVA_AM2_STRICT_SKU_REFUSE");
    brovand_common::sim::EnvOverride skip = brovand_common::sim::EnvOverride::unset("BROVA_BM1362_SKIP_POST_POWER_RESET");
    brovand_common::sim::EnvOverride early = brovand_common::sim::EnvOverride::unset("BROVA_BM1362_EARLY_115200_PROBE");
    brovand_hal::HwEnv env;

    UnitRig(std::uint16_t chip_id, std::size_t chips) {
        adapter->add_bus(0, bus0);
        adapter->add_bus(1, bus1);
        env.root = sysfs->root();
        env.clock = clock;
        env.i2c = adapter;
        env.mem = std::make_shared<brovand_hal::sim::FakePhysMem>();
        auto config = brovand_asic::sim::ChainModelConfig::family(chip_id, chips);
        config.start_unaddressed = true;
        chain = brovand_asic::sim::ChainModel::attach_pty(*peer, config);
    }
};

inline brovand::config::BrovandConfig config_for(std::optional<std::string> model, std::uint16_t mhz) {
    brovand::config::BrovandConfig c;
    c.mining.model = std::move(model);
    c.mining.frequency_mhz = mhz;
    return c;
}

// Fans for a bring-up that drives them (the bring-up starts them before any
// power), at 3000 rpm whatever the duty.
inline FanOpener steady_fans() {
    return []() -> brovand_common::Result<std::shared_ptr<brovand_hal::FanBackend>> {
        return std::make_shared<brovand_hal::sim::SteadyFan>();
    };
}

inline void s21_board(UnitRig& rig) {
    rig.sysfs->add_gpio(437);
    rig.bus1->attach(brovand_hal::platform::amlogic::PSU_I2C_ADDR, std::make_shared<brovand_hal::sim::AckStub>());
    rig.bus1->attach(0x48, std::make_shared<brovand_hal::sim::Lm75Model>(0x1900));
    rig.tmp.write("/sys/class/pwm/pwmchip0/pwm0/duty_cycle", "0");
    rig.tmp.write("/sys/class/pwm/pwmchip0/pwm1/duty_cycle", "0");
}

}  // namespace brovand::serial_mining::test
