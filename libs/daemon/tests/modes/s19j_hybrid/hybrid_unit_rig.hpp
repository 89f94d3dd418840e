/*
 * Assembles simulated devices into a launch description and runs the hybrid run on it from an
 * ordinary test function. A test adjusts the rig's fields, calls run_rig, and then reads the
 * outcome from the same device models, which the rig shares with the run. The run's timers follow
 * the TestClock on the rig's io_context, while the device models follow a separate FakeHwClock.
 * The rig must outlive the run, because the driving coroutine holds only a plain pointer to it.
 */
#pragma once
// A whole simulated am2 unit for the hybrid run, in-process: bus 0 with the
// APW12 supply and a dsPIC33 behind the I2C service, PWR_CONTROL on 907, the
// FPGA chain engine at 0x43C00000 and the Zynq die sensor, on virtual clocks.

#include <brovand/modes/s19j_hybrid/run.hpp>

#include <gtest/gtest.h>

#include <brovand_asic/sim/sim_dspic33.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_hal/fpga_chain.hpp>
#include <brovand_hal/sim/apw_models.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/fake_phys_mem.hpp>
#include <brovand_hal/sim/fake_sysfs.hpp>
#include <brovand_hal/sim/fan_blocks.hpp>
#include <brovand_hal/sim/fpga_chain_engine.hpp>
#include <brovand_hal/sim/i2c_models.hpp>
#include <brovand_hal/sim/i2c_sim.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace brovand::s19j_hybrid_mining::test {

namespace fc = brovand_hal::fpga_chain;
using brovand_common::Status;
using brovand_common::runtime::Task;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using brovand_common::sync::CancellationToken;
using namespace std::chrono_literals;

// Finds the text anywhere in a message, not just at its start. An empty text matches as soon as
// one event was captured.
inline bool any_message_starts(const CaptureSubscriber& logs, std::string_view prefix_after_t) {
    for (const auto& e : logs.events()) {
        if (e.message.find(prefix_after_t) != std::string::npos) return true;
    }
    return false;
}

// Members are built in declaration order, and later ones use earlier ones: clock needs io, sysfs
// needs tmp, and the buses and models need hw.
struct UnitRig {
    boost::asio::io_context io;
    std::shared_ptr<brovand_common::sim::TestClock> clock = std::make_shared<brovand_common::sim::TestClock>(io);
    brovand_common::sim::TempRoot tmp;
    std::shared_ptr<brovand_hal::sim::FakeHwClock> hw = std::make_shared<brovand_hal::sim::FakeHwClock>();
    std::shared_ptr<brovand_hal::sim::FakeSysfs> sysfs = brovand_hal::sim::FakeSysfs::create(tmp);
    std::shared_ptr<brovand_hal::sim::SimI2cBus> bus0 = std::make_shared<brovand_hal::sim::SimI2cBus>(hw);
    std::shared_ptr<brovand_hal::sim::SimI2cAdapter> adapter = std::make_shared<brovand_hal::sim::SimI2cAdapter>(hw);
    std::shared_ptr<brovand_hal::sim::FakePhysMem> mem = std::make_shared<brovand_hal::sim::FakePhysMem>();
    std::shared_ptr<brovand_hal::sim::FpgaChainEngine> engine = brovand_hal::sim::FpgaChainEngine::create();
    std::shared_ptr<brovand_hal::sim::Apw12Model> supply = std::make_shared<brovand_hal::sim::Apw12Model>(hw);
    std::shared_ptr<brovand_asic::sim::SimDspic33> dspic = std::make_shared<brovand_asic::sim::SimDspic33>(hw, 0x89);
    EnvOverride high{"BROVA_AM2_PWR_CONTROL_ACTIVE_HIGH", "1"};
    EnvOverride low = EnvOverride::unset("BROVA_AM2_PWR_CONTROL_ACTIVE_LOW");
    // These switches are cleared so that the host's environment cannot steer the run onto another
    // path.
    EnvOverride prefer = EnvOverride::unset("BROVA_PREFER_KERNEL_UART");
    EnvOverride serial = EnvOverride::unset("BROVA_AM2_SERIAL_WORK_DISPATCH");
    EnvOverride skip_thermal = EnvOverride::unset("BROVA_AM2_SKIP_THERMAL_SUPERVISOR");
    brovand::config::BrovandConfig config;
    // Handed to the run when set: where it publishes and tells its trips.
    std::optional<MinerStateSender> status;
    std::optional<brovand::daemon::AlertSender> alerts;

    // With `pwr_on_at_start` the line begins as an output at 1, as if already powered; otherwise
    // it is an input reading 0, which is off.
    explicit UnitRig(bool pwr_on_at_start = false) {
        adapter->add_bus(0, bus0);
        bus0->attach(0x10, supply);
        bus0->attach(0x20, dspic);
        bus0->attach(0x50, std::make_shared<brovand_hal::sim::AckStub>());
        sysfs->add_gpio(907, pwr_on_at_start ? "1" : "0", pwr_on_at_start ? "out" : "in");
        tmp.write("/dev/i2c-0", "");
        engine->place_devmem(*mem, 0x43C00000);
        // 40 degrees starts the die well under the dangerous limit of 85 set below.
        die(40.0);
        config.pool.url = "stratum+tcp://127.0.0.1:9";
        config.pool.worker = "unit.test";
        config.donation.enabled = false;
        config.watchdog.enabled = false;
        config.mining.serial_device = "/dev/ttyS1";
        config.thermal.dangerous_temp_c = 85.0F;
        config.psu.pwr_control_gpio = "gpio:907";
    }
    // The sysfs reading is (raw + offset) * scale in millidegrees, so with offset 0 and scale 1,
    // 40 degrees is stored as 40000. A test can call this again from `poke` to heat the die during
    // a run.
    void die(double celsius) const {
        const std::string dir = "/sys/bus/iio/devices/iio:device0/";
        tmp.write(dir + "in_temp0_raw", fmt::format("{}\n", celsius * 1000.0));
        tmp.write(dir + "in_temp0_offset", "0\n");
        tmp.write(dir + "in_temp0_scale", "1\n");
    }
    // The configuration is copied here, so changes to the rig's `config` after this call do not
    // reach a run already launched.
    HybridLaunch launch(CancellationToken token) {
        HybridLaunch l;
        l.config = config;
        l.cancel = std::move(token);
        l.hw.root = sysfs->root();
        l.hw.clock = hw;
        l.hw.i2c = adapter;
        l.hw.mem = mem;
        l.clock = clock;
        l.status = status;
        l.alerts = alerts;
        return l;
    }
    // The fan blocks (fan control uio5, board control uio17) with the four
    // fans at 2400 rpm.
    [[nodiscard]] std::unique_ptr<brovand_hal::sim::FanBlocks> spinning_fans() const {
        brovand_hal::sim::FanBlocks::Layout layout;
        layout.fan_control = 5;
        layout.board_control = 17;
        auto fans = std::make_unique<brovand_hal::sim::FanBlocks>(tmp, layout);
        // A setting of 40 stands for 2400 rpm, that is 60 rpm per count. The caller owns the
        // returned blocks and has to keep them while the run needs the fans.
        for (std::uint32_t i = 0; i < 4; ++i) fans->set_tach(i, 40);
        return fans;
    }
    [[nodiscard]] std::string pwr_control() const { return sysfs->gpio_attr(907, "value"); }
    [[nodiscard]] std::size_t supply_heartbeats() const {
        std::size_t n = 0;
        // The comparison adds 1 for a frame with command 0x84 and 0 for others.
        for (const auto& f : supply->frames()) n += f.cmd == 0x84;
        return n;
    }
};

// Runs the hybrid run and, `after` of virtual time into it, calls `poke`.
inline Task<Status> drive(UnitRig* rig, CancellationToken token, std::chrono::milliseconds after,
                   std::function<void()> poke) {
    brovand_common::runtime::TaskScope scope(co_await boost::asio::this_coro::executor);
    // The run is spawned rather than awaited, which leaves this coroutine free to sleep and poke
    // while it works.
    auto handle = scope.spawn(run(rig->launch(token)));
    // With `after` at zero, `poke` is not called even if one was given. With a positive delay it
    // is called even if the run has already ended, since the sleep is not cut short.
    if (after.count() > 0) {
        auto pause = rig->clock->sleep(after);
        co_await std::move(pause);
        if (poke) poke();
    }
    auto joining = handle.join();
    auto joined = co_await std::move(joining);
    // A failed join carries no Status from the run, so one is made up here.
    if (!joined) co_return brovand_common::fail("run panicked");
    co_return std::move(*joined);
}

inline Status run_rig(UnitRig& rig, CancellationToken token, std::chrono::milliseconds after = 0ms,
               std::function<void()> poke = {}) {
    brovand_common::sim::Budget budget;
    // Limits the run to ten virtual minutes, so one that does not stop becomes a failed Status
    // instead of a hanging test.
    budget.virtual_time = 10min;
    auto ran = brovand_common::sim::run_until(rig.io, *rig.clock, drive(&rig, token, after, std::move(poke)), budget);
    // Two layers can fail before the run's own Status is reached, and both give this message. An
    // error that the run itself returns passes through unchanged.
    if (!ran || !*ran) return brovand_common::fail("run did not finish");
    return std::move(**ran);
}

}  // namespace brovand::s19j_hybrid_mining::test
