#include <brovand_asic/pic/pic.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <brovand_common/sim/bounded_log.hpp>

#include <brovand_asic/sim/sim_pic16.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>

#include "controller_board.hpp"

namespace brovand_asic::pic {
namespace {

using brovand_common::sim::CaptureSubscriber;
using Frames = std::vector<std::vector<std::uint8_t>>;
using namespace std::chrono_literals;

TEST(Pic16FirmwareTest, ClassesAndTexts) {
    struct Case {
        std::uint8_t byte;
        const char* text;
    };
    for (const auto& c : {Case{0x56, "Stock(0x56)"}, Case{0x5A, "Stock(0x5A)"}, Case{0x5E, "Stock(0x5E)"},
                          Case{0x03, "BraiinsOS(0x03)"}, Case{0x60, "BraiinsOS(0x03)"}, Case{0x00, "Unknown"},
                          Case{0xCC, "Unknown"}, Case{0xFF, "Unknown"}}) {
        EXPECT_EQ(Pic16Firmware::classify(c.byte).to_string(), c.text);
    }
}

struct PicRig : test::ControllerBoard {
    std::shared_ptr<sim::SimPic16> model;
    brovand_hal::i2c::I2cServiceHandle svc;
    Pic16Handle handle;

    PicRig(std::uint8_t app_fw, std::uint8_t boot_byte, bool in_app)
        : model(std::make_shared<sim::SimPic16>(app_fw, boot_byte, in_app)),
          svc(spawn()),
          handle{svc, clock, {}, 0x20, 0} {
        bus0->attach(0x20, model);
    }
};

const std::vector<std::uint8_t> HB{0x55, 0xAA, 0x16};
const std::vector<std::uint8_t> ON{0x55, 0xAA, 0x15, 0x01};
const std::vector<std::uint8_t> JUMP{0x55, 0xAA, 0x06};
const std::vector<std::uint8_t> RESET{0x55, 0xAA, 0x07};
std::vector<std::uint8_t> dac(std::uint8_t d) { return {0x55, 0xAA, 0x10, d}; }

// The controller model of a long-running unit (brovand-sim) records only its
// newest frames and rail switch-ons; a test keeps every one.
TEST(SimPic16Test, ALongRunningUnitsControllerKeepsItsNewestFrames) {
    for (const bool long_run : {false, true}) {
        SCOPED_TRACE(long_run);
        const brovand_common::sim::ScopedLongRun run(long_run, 8);
        sim::SimPic16 pic(0x03, 0x00, true);
        std::size_t most = 0;
        for (int i = 0; i < 1000; ++i) {
            for (const std::uint8_t byte : HB) (void)pic.write_byte(byte);
            most = std::max(most, pic.frames().size());
        }
        EXPECT_EQ(most, long_run ? 15u : 1000u);
        EXPECT_EQ(pic.frames().back(), HB);
    }
}

TEST(SimPic16Test, ApplicationPathSendsDacAndRailOnTwice) {
    PicRig rig(0x5A, 0xFF, true);
    ASSERT_TRUE(init_controller(rig.handle, 120));
    EXPECT_EQ(rig.model->frames(), (Frames{HB, dac(120), ON, dac(120), ON, HB}));
    EXPECT_EQ(rig.handle.firmware, (Pic16Firmware{Pic16Firmware::Kind::Stock, 0x5A}));
    EXPECT_EQ(rig.handle.dac, 120);
    EXPECT_TRUE(rig.model->rail_on());
    // flush 100, dac 50, dac 50, rail-on 50.
    std::vector<brovand_hal::HwClock::Duration> pauses;
    for (const auto d : rig.clock->sleeps()) {
        if (d >= 10ms) pauses.push_back(d);
    }
    EXPECT_EQ(pauses, (std::vector<brovand_hal::HwClock::Duration>{100ms, 50ms, 50ms, 50ms}));
}

TEST(SimPic16Test, BootLoaderPathJumpsThenCloses) {
    PicRig rig(0x03, 0xCC, false);
    rig.model->queue_reads({0xCC, 0x03});
    ASSERT_TRUE(init_controller(rig.handle, 100));
    EXPECT_EQ(rig.model->frames(), (Frames{JUMP, HB, dac(100), ON, HB}));
    EXPECT_EQ(rig.handle.firmware.kind, Pic16Firmware::Kind::BraiinsOs);
    EXPECT_TRUE(rig.model->rail_on());
}

TEST(SimPic16Test, RecoveryPathWhenReadsNeverAnswer) {
    PicRig rig(0x5A, 0xFF, false);
    rig.model->set_reads_fail(true);
    CaptureSubscriber logs;
    ASSERT_TRUE(init_controller(rig.handle, 3));
    EXPECT_EQ(rig.model->frames(), (Frames{RESET, JUMP, dac(6), ON, HB}));
    EXPECT_EQ(rig.handle.firmware, (Pic16Firmware{Pic16Firmware::Kind::Stock, 0x00}));
    EXPECT_EQ(rig.model->min_dac(), std::optional<std::uint8_t>(6));
    EXPECT_EQ(logs.with_message("PIC service firmware detection fell back to Unknown after raw read failure").size(),
              4U);
}

TEST(SimPic16Test, FailuresOfTheProvingHeartbeats) {
    {
        // Heartbeat failing on the application path: no DAC code is written.
        PicRig rig(0x5A, 0xFF, true);
        rig.model->fail_heartbeats_after(0);
        auto r = init_controller(rig.handle, 100);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string().rfind("PIC error on addr 0x20: svc write: ", 0), 0U);
        EXPECT_FALSE(rig.model->dac().has_value());
    }
    {
        // The closing heartbeat fails with the rail on: the caller's rail-off
        // still lands.
        PicRig rig(0x5A, 0xFF, true);
        rig.model->fail_heartbeats_after(1);
        ASSERT_FALSE(init_controller(rig.handle, 100));
        ASSERT_TRUE(rig.model->rail_on());
        ASSERT_TRUE(service_write(rig.handle));
        EXPECT_FALSE(rig.model->rail_on());
    }
}

TEST(SimPic16Test, ReadsThroughTheService) {
    PicRig rig(0x5E, 0xFF, true);
    auto b = service_read(rig.handle);
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, 0x5E);
    rig.model->set_reads_fail(true);
    auto failed = service_read(rig.handle);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string().rfind("PIC error on addr 0x20: svc read: ", 0), 0U);
    EXPECT_EQ(detect_firmware(rig.handle).kind, Pic16Firmware::Kind::Unknown);
}

TEST(SimPic16Test, DirectDacWriteNeverBelowSix) {
    test::ControllerBoard b;
    auto model = std::make_shared<sim::SimPic16>(0x5A, 0xFF, true);
    b.bus0->attach(0x20, model);
    auto bus = brovand_hal::i2c::I2cBus::open(b.env, 0);
    ASSERT_TRUE(bus);
    Pic16DirectHandle h{std::make_shared<brovand_hal::i2c::I2cBus>(std::move(*bus)), 0x20, 0};
    CaptureSubscriber logs;
    ASSERT_TRUE(set_voltage(h, 3));
    EXPECT_EQ(h.dac, 6);
    EXPECT_EQ(model->dac(), std::optional<std::uint8_t>(6));
    EXPECT_TRUE(logs.contains("Voltage PIC value 3 clamped to 6 (safety limit: 9.40V max)"));
    logs.clear();
    ASSERT_TRUE(set_voltage(h, 6));
    ASSERT_TRUE(set_voltage(h, 200));
    EXPECT_EQ(model->dac(), std::optional<std::uint8_t>(200));
    EXPECT_EQ(model->min_dac(), std::optional<std::uint8_t>(6));
    EXPECT_TRUE(logs.with_message("Voltage PIC value 6 clamped to 6 (safety limit: 9.40V max)").empty());

    b.bus0->nack_address(0x20, true);
    auto r = set_voltage(h, 100);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("I2C write failed: "), std::string::npos);
}

// The controller's watchdog: the rail goes off after 64 s without a
// heartbeat, and the longest silence of the live rail is kept (time with
// the rail off does not count).
TEST(SimPic16Test, WatchdogCutsAnUnfedRailAndTheLongestLiveSilenceIsKept) {
    auto clock = std::make_shared<brovand_hal::sim::FakeHwClock>();
    sim::SimPic16 pic(0x5A, 0xFF, true);
    pic.set_watchdog(clock, 64s);
    const auto send = [&](const std::vector<std::uint8_t>& frame) {
        ASSERT_TRUE(pic.start(false));
        for (const std::uint8_t byte : frame) ASSERT_TRUE(pic.write_byte(byte));
        pic.stop();
    };
    clock->advance(100s);  // rail off: no silence counts
    send(ON);
    clock->advance(30s);
    send(HB);
    clock->advance(50s);
    send(HB);
    EXPECT_TRUE(pic.rail_on());
    EXPECT_EQ(pic.longest_heartbeat_gap(), 50s);
    clock->advance(64s);
    EXPECT_TRUE(pic.rail_on());
    clock->advance(1s);
    EXPECT_FALSE(pic.rail_on());
    send(HB);
    EXPECT_FALSE(pic.rail_on());
    EXPECT_EQ(pic.longest_heartbeat_gap(), 65s);
}

}  // namespace
}  // namespace brovand_asic::pic
