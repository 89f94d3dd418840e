#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/fan.hpp>
#include <brovand_hal/sim/fake_phys_mem.hpp>
#include <brovand_hal/sim/fan_blocks.hpp>

namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using brovand_common::sim::TempRoot;
using namespace brovand_hal::fan;
using brovand_hal::sim::FakePhysMem;
using brovand_hal::sim::FanBlocks;

// A bitstream whose board-control register does not take the C52 mode: the
// switch is reported, nothing is recorded, the controller stays on the
// fan-control block alone.
TEST(SimFanControllerTest, C52SwitchThatDoesNotStick) {
    for (const bool sticks : {true, false}) {
        SCOPED_TRACE(sticks);
        auto model = brovand_hal::sim::board_control_model(0x0000'0100, sticks);
        FakePhysMem mem;
        mem.place(0x43C00000, 4096, model);
        auto block = mem.map(0x43C00000, 4096, "board-control");
        ASSERT_TRUE(block.has_value());
        CaptureSubscriber logs;
        const auto mode = apply_c52_fan_mode(**block, 5);
        if (sticks) {
            ASSERT_TRUE(mode.has_value());
            EXPECT_EQ(mode->before, 0x100U);
            EXPECT_EQ(mode->after, 0x134U);
            const auto info = logs.with_message("AM2 board-control C52 2-PWM fan mode enabled");
            ASSERT_EQ(info.size(), 1U);
            EXPECT_EQ(info[0].field("after"), "0x00000134");
        } else {
            EXPECT_FALSE(mode.has_value());
            const auto warned =
                logs.with_message("AM2 board-control C52 fan-mode switch failed; using primary fan-control only");
            ASSERT_EQ(warned.size(), 1U);
            EXPECT_EQ(warned[0].field("error"),
                      "fan controller error: board-control C52 fan-mode write failed: before=0x00000100 "
                      "desired=0x00000134 after=0x00000100");
            EXPECT_EQ(warned[0].field("uio"), "5");
            EXPECT_EQ(model->peek(0x04), 0x100U);
        }
    }
}

TEST(SimFanControllerTest, Am2BoardWithFrontFanDrivesThreeRegisters) {
    TempRoot root;
    const FanBlocks blocks(root, {.fan_control = 1, .board_control = 4, .front_fan = 6, .board_control_04 = 0x100});
    const EnvOverride uio("BROVA_AM2_FRONT_FAN_UIO", " 6 ");
    const EnvOverride off("BROVA_AM2_FRONT_FAN_PWM_OFFSET", "0x20");
    CaptureSubscriber logs;
    auto opened = FanController::open(root.root());
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    auto& controller = opened->second;
    EXPECT_EQ(opened->first.uio, 1);
    ASSERT_TRUE(controller.c52_mode.has_value());
    EXPECT_EQ(blocks.board_control()->read(0x04), 0x134U);
    ASSERT_TRUE(controller.front_fan.has_value());
    const auto attached = logs.with_message("AM2 front-fan secondary control surface attached");
    ASSERT_EQ(attached.size(), 1U);
    EXPECT_EQ(attached[0].field("offset"), "0x20");

    controller.set_pwm(70);
    EXPECT_EQ(blocks.pwm0(), 70U);
    EXPECT_EQ(blocks.pwm1(), 70U);
    EXPECT_EQ(blocks.front_fan()->read(0x20), 70U);

    for (std::uint32_t i = 0; i < 4; ++i) blocks.set_tach(i, 100 + i);
    EXPECT_EQ(controller.fan_rpms(),
              (std::vector<std::pair<std::uint8_t, std::uint32_t>>{{0, 6000}, {1, 6060}, {2, 6120}, {3, 6180}}));
}

TEST(SimFanControllerTest, BoardControlThatCannotBeOpenedLeavesTheFansWorking) {
    TempRoot root;
    const FanBlocks blocks(
        root, {.fan_control = 0, .board_control = std::nullopt, .front_fan = std::nullopt, .board_control_04 = 0});
    root.write("/sys/class/uio/uio3/name", "board-control\n");  // listed, but no /dev/uio3
    CaptureSubscriber logs;
    auto opened = FanController::open(root.root());
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->second.variant, FanVariant::Am2Uio16);
    EXPECT_FALSE(opened->second.c52_mode.has_value());
    const auto warned =
        logs.with_message("AM2 board-control open failed; using primary fan-control without C52 fan mode");
    ASSERT_EQ(warned.size(), 1U);
    EXPECT_EQ(warned[0].field("uio"), "3");
    opened->second.set_pwm(40);
    EXPECT_EQ(blocks.pwm0(), 40U);
}

TEST(SimFanControllerTest, FrontFanWithAnInvalidUioNumberIsIgnored) {
    TempRoot root;
    const FanBlocks blocks(root,
                           {.fan_control = 0, .board_control = 1, .front_fan = std::nullopt, .board_control_04 = 0});
    const EnvOverride uio("BROVA_AM2_FRONT_FAN_UIO", "256");
    const EnvOverride off("BROVA_AM2_FRONT_FAN_PWM_OFFSET", "0x10");
    CaptureSubscriber logs;
    auto opened = FanController::open(root.root());
    ASSERT_TRUE(opened.has_value());
    EXPECT_FALSE(opened->second.front_fan.has_value());
    const auto warned =
        logs.with_message("AM2 front-fan surface gate has invalid UIO number; using primary fan-control only");
    ASSERT_EQ(warned.size(), 1U);
    EXPECT_EQ(warned[0].field("value"), "256");
    EXPECT_EQ(warned[0].field("env"), "BROVA_AM2_FRONT_FAN_UIO");
}

}  // namespace
