#include <brovand_hal/fan.hpp>

#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/sim/uio_page.hpp>

namespace brovand_hal::fan {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using brovand_common::sim::TempRoot;

TEST(FanDiscoveryTest, PicksLowestFanControlAndSkipsMalformedEntries) {
    TempRoot root;
    EXPECT_FALSE(find_fan_control_uio(root.root()));  // no /sys/class/uio at all

    root.write("/sys/class/uio/uio3/name", "fan-control\n");
    root.write("/sys/class/uio/uio1/name", "fan-control\n");
    root.write("/sys/class/uio/uio/name", "fan-control");
    root.write("/sys/class/uio/uio256/name", "fan-control");
    root.write("/sys/class/uio/uiox/name", "fan-control");
    root.mkdir("/sys/class/uio/uio0");  // no name file: skipped
    auto found = find_fan_control_uio(root.root());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->uio, 1);
    EXPECT_EQ(found->variant, FanVariant::Am1S9);
    EXPECT_FALSE(found->has_board_control);

    root.write("/sys/class/uio/uio+7/name", "board-control");
    found = find_fan_control_uio(root.root());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->variant, FanVariant::Am2Uio16);
    EXPECT_EQ(find_uio_by_name(root.root(), "board-control"), std::optional<std::uint8_t>(7));
}

TEST(FanControllerTest, OpenWithoutBlockNamesTheMissingDevice) {
    TempRoot root;
    auto opened = FanController::open(root.root());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().to_string(), "fan controller error: no 'fan-control' UIO found under /sys/class/uio");
}

TEST(FanControllerTest, SetPwmClampsAndReadsTachometersPerLayout) {
    TempRoot root;
    const sim::UioPage fan(root, 2, "fan-control");
    auto opened = FanController::open(root.root());
    ASSERT_TRUE(opened);
    auto& c = opened->second;
    EXPECT_EQ(c.max_duty, 100);

    c.set_pwm(150);
    EXPECT_EQ(fan.read(0x10), 100u);
    EXPECT_EQ(fan.read(0x14), 100u);
    c.max_duty = 30;
    c.set_pwm(40);
    EXPECT_EQ(fan.read(0x10), 30u);

    using Rpms = std::vector<std::pair<std::uint8_t, std::uint32_t>>;
    fan.write(0x00, 0);
    fan.write(0x04, 50);
    EXPECT_EQ(c.fan_rpms(), (Rpms{{1, 3000}}));
    fan.write(0x00, 20);
    fan.write(0x04, 0);
    EXPECT_EQ(c.fan_rpms(), (Rpms{{0, 1200}, {1, 0}}));

    c.variant = FanVariant::Am2Uio16;
    for (std::uint32_t i = 0; i < 4; ++i) fan.write(i * 4, i + 1);
    EXPECT_EQ(c.read_tachometers().size(), 4u);
    EXPECT_EQ(c.fan_rpms(), (Rpms{{0, 60}, {1, 120}, {2, 180}, {3, 240}}));
}

TEST(FanControllerTest, Am2OpenSwitchesBoardControlLowByteOnly) {
    TempRoot root;
    const sim::UioPage fan(root, 0, "fan-control");
    const sim::UioPage board(root, 5, "board-control");
    board.write(0x04, 0xAB00'0100);
    CaptureSubscriber logs;

    auto opened = FanController::open(root.root());
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->second.variant, FanVariant::Am2Uio16);
    EXPECT_EQ(board.read(0x04), 0xAB00'0134u);
    ASSERT_TRUE(opened->second.c52_mode);
    EXPECT_EQ(opened->second.c52_mode->before, 0xAB00'0100u);
    EXPECT_EQ(opened->second.c52_mode->after, 0xAB00'0134u);
    EXPECT_EQ(opened->second.c52_mode->uio, 5);
    const auto info = logs.with_message("AM2 board-control C52 2-PWM fan mode enabled");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].field("before"), "0xAB000100");
    EXPECT_EQ(info[0].field("reason"), "FanController::open_with_variant");
}

TEST(FanControllerTest, Am2WithoutBoardControlBlockWarnsAndStillOpens) {
    TempRoot root;
    const sim::UioPage fan(root, 0, "fan-control");
    CaptureSubscriber logs;
    auto c = FanController::open_with_variant(root.root(), 0, true);
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->c52_mode);
    EXPECT_TRUE(logs.contains("AM2 board-control UIO not found; using primary fan-control without C52 fan mode"));
}

TEST(FanControllerTest, FrontFanSurfaceFromEnvironment) {
    TempRoot root;
    const sim::UioPage fan(root, 0, "fan-control");
    const sim::UioPage front(root, 9, "front");
    struct Case {
        std::string_view offset;
        std::optional<std::uint32_t> attached;
        std::string_view error;
    };
    const Case cases[] = {
        {"0x10", 16, ""},
        {" 0X1c ", 28, ""},
        {"20", 20, ""},
        {"4092", 4092, ""},
        {"  ", std::nullopt, "empty offset"},
        {"0x", std::nullopt, "cannot parse integer from empty string"},
        {"0xg", std::nullopt, "invalid digit found in string"},
        {"0x100000000", std::nullopt, "number too large to fit in target type"},
        {"4094", std::nullopt, "fan controller error: front-fan pwm_offset 0xffe is not 4-byte aligned"},
        {"4096", std::nullopt, "fan controller error: front-fan pwm_offset 0x1000 is outside the 4096-byte UIO map"},
    };
    const EnvOverride uio("BROVA_AM2_FRONT_FAN_UIO", "9");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        const EnvOverride off("BROVA_AM2_FRONT_FAN_PWM_OFFSET", std::string(c.offset));
        CaptureSubscriber logs;
        auto ctl = FanController::open_with_variant(root.root(), 0, true);
        ASSERT_TRUE(ctl);
        EXPECT_EQ(ctl->front_fan.has_value(), c.attached.has_value());
        if (c.attached) {
            EXPECT_EQ(ctl->front_fan_pwm_offset, *c.attached);
            ctl->set_pwm(25);
            EXPECT_EQ(front.read(*c.attached), 25u);
            EXPECT_EQ(fan.read(0x10), 25u);
            EXPECT_EQ(fan.read(0x14), 25u);
        } else {
            bool seen = false;
            for (const auto& e : logs.events()) {
                if (e.field("error") == std::string(c.error)) seen = true;
            }
            EXPECT_TRUE(seen);
        }
    }
}

TEST(FanControllerTest, FrontFanNeedsBothVariablesAndAnAm2Layout) {
    TempRoot root;
    const sim::UioPage fan(root, 0, "fan-control");
    const sim::UioPage front(root, 9, "front");
    CaptureSubscriber logs;
    {
        const EnvOverride uio("BROVA_AM2_FRONT_FAN_UIO", "9");
        const auto off = EnvOverride::unset("BROVA_AM2_FRONT_FAN_PWM_OFFSET");
        auto ctl = FanController::open_with_variant(root.root(), 0, true);
        ASSERT_TRUE(ctl);
        EXPECT_FALSE(ctl->front_fan);
    }
    {
        const EnvOverride uio("BROVA_AM2_FRONT_FAN_UIO", "9");
        const EnvOverride off("BROVA_AM2_FRONT_FAN_PWM_OFFSET", "0x10");
        auto ctl = FanController::open_with_variant(root.root(), 0, false);
        ASSERT_TRUE(ctl);
        EXPECT_FALSE(ctl->front_fan);
    }
    for (const auto& e : logs.events()) EXPECT_EQ(e.message.find("front-fan"), std::string::npos) << e.message;
}

}  // namespace
}  // namespace brovand_hal::fan
