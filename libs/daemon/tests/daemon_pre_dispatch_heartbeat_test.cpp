// The pre-dispatch heartbeats over the simulated hash-board bus with dsPIC33
// and PIC16 models behind the real I2C service thread.

#include <brovand/daemon/dispatcher_wiring.hpp>

#include <brovand_asic/sim/sim_dspic33.hpp>
#include <brovand_asic/sim/sim_pic16.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/i2c/bus.hpp>
#include <brovand_hal/i2c/service.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/i2c_sim.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace brovand::daemon {
namespace {

using brovand_asic::PicType;
using brovand_common::sim::CaptureSubscriber;

struct HashBoardBus {
    brovand_common::sim::EnvOverride faithful =
        brovand_common::sim::EnvOverride::unset(std::string(brovand_hal::i2c::ENV_DSPIC_BOSMINER_FAITHFUL));
    brovand_common::sim::TempRoot tmp;
    std::shared_ptr<brovand_hal::sim::FakeHwClock> clock = std::make_shared<brovand_hal::sim::FakeHwClock>();
    std::shared_ptr<brovand_hal::sim::SimI2cBus> bus0 = std::make_shared<brovand_hal::sim::SimI2cBus>(clock);
    std::shared_ptr<brovand_hal::sim::SimI2cAdapter> adapter = std::make_shared<brovand_hal::sim::SimI2cAdapter>(clock);
    brovand_hal::HwEnv env;
    std::optional<brovand_hal::i2c::I2cServiceHandle> service;

    HashBoardBus() {
        adapter->add_bus(0, bus0);
        env.root = tmp.root();
        env.clock = clock;
        env.i2c = adapter;
        auto h = brovand_hal::i2c::spawn_i2c_service(env, false, {});
        EXPECT_TRUE(h.has_value());
        if (h) service.emplace(std::move(*h));
    }
};

TEST(SimPreDispatchHeartbeat, OneHeartbeatPerControllerFailuresLogged) {
    CaptureSubscriber capture;
    HashBoardBus board;
    auto dspic = std::make_shared<brovand_asic::sim::SimDspic33>(board.clock);
    board.bus0->attach(0x20, dspic);
    const std::vector<std::uint8_t> addrs{0x20, 0x22};
    ASSERT_TRUE(pre_dispatch_heartbeat(board.service, board.clock, PicType::DsPic33EP, addrs));
    EXPECT_EQ(dspic->heartbeats(), 1);
    EXPECT_TRUE(capture.contains("PRE_DISPATCH_HB: dsPIC 0x20 OK"));
    const auto fail = capture.events();
    bool warned = false;
    for (const auto& e : fail) {
        if (e.message.starts_with("PRE_DISPATCH_HB: dsPIC 0x22 FAIL: ")) warned = e.level == brovand_common::log::Level::Warn;
    }
    EXPECT_TRUE(warned);

    auto pic = std::make_shared<brovand_asic::sim::SimPic16>(0x5A, 0xFF, true);
    board.bus0->attach(0x55, pic);
    const std::vector<std::uint8_t> pics{0x55, 0x57};
    ASSERT_TRUE(pre_dispatch_heartbeat(board.service, board.clock, PicType::Pic16F1704, pics));
    EXPECT_EQ(pic->heartbeats(), 1);
    EXPECT_TRUE(capture.contains("PRE_DISPATCH_HB: PIC 0x55 OK"));
    bool pic_warned = false;
    for (const auto& e : capture.events()) {
        if (e.message.starts_with("PRE_DISPATCH_HB: PIC 0x57 FAIL: ")) pic_warned = true;
    }
    EXPECT_TRUE(pic_warned);
}

}  // namespace
}  // namespace brovand::daemon
