#include <brovand/am2_hard_stop.hpp>

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/sim/uio_page.hpp>

namespace brovand::s19j_hybrid_mining {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using brovand_common::sim::TempRoot;
using std::chrono::milliseconds;

TEST(Am2HardStopTest, PwrControlSpecParsing) {
    struct Case {
        std::optional<std::string_view> spec;
        std::optional<std::uint32_t> line;
    };
    const Case cases[] = {
        {std::nullopt, 907}, {"", 907},           {"  ", 907},          {"pwr_control", 907},
        {"PWR_CONTROL", 907}, {"label:PWR_CONTROL", 907}, {"907", 907}, {"gpio:912", 912},
        {"gpio: 912", 912},  {"GPIO:912", std::nullopt}, {"label:other", std::nullopt},
        {"+912", std::nullopt}, {"gpio:", std::nullopt},  {"99999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec.value_or("<absent>"));
        EXPECT_EQ(parse_pwr_control_gpio(c.spec), c.line);
    }
}

class PwrControlTest : public ::testing::Test {
protected:
    brovand_hal::Pause pause() {
        return [this](milliseconds d) { waits.push_back(d); };
    }
    TempRoot root;
    std::vector<milliseconds> waits;
    EnvOverride low = EnvOverride::unset("BROVA_AM2_PWR_CONTROL_ACTIVE_LOW");
    EnvOverride high = EnvOverride::unset("BROVA_AM2_PWR_CONTROL_ACTIVE_HIGH");
};

TEST_F(PwrControlTest, Line907NeedsExactlyOnePolarityAndWritesNothingOtherwise) {
    brovand_hal::sim::export_gpio(root, 907, "x");
    auto r = force_pwr_control_off(root.root(), std::nullopt, "test", pause());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "AM2 PWR_CONTROL gpio907 polarity unknown or conflicting; set exactly one of "
              "BROVA_AM2_PWR_CONTROL_ACTIVE_LOW=1 or BROVA_AM2_PWR_CONTROL_ACTIVE_HIGH=1");
    EXPECT_EQ(brovand_hal::sim::gpio_attr(root, 907, "value"), "x");
    EXPECT_EQ(brovand_hal::sim::gpio_attr(root, 907, "direction"), "in");

    const EnvOverride on("BROVA_AM2_PWR_CONTROL_ACTIVE_LOW", "1");
    CaptureSubscriber logs;
    ASSERT_TRUE(force_pwr_control_off(root.root(), "907", "cli-safe-off", pause()));
    EXPECT_EQ(brovand_hal::sim::gpio_attr(root, 907, "value"), "1");
    const auto info = logs.with_message("AM2 home hard-stop forced PWR_CONTROL to the OFF level (readback confirmed)");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].field("reason"), "cli-safe-off");
    EXPECT_EQ(info[0].field("off_value"), "1");
    EXPECT_TRUE(waits.empty());  // already exported: no settling wait
}

TEST_F(PwrControlTest, OtherLineDefaultsActiveHighAndIsExportedFirst) {
    root.write("/sys/class/gpio/export", "");
    CaptureSubscriber logs;
    auto r = force_pwr_control_off(root.root(), "gpio:912", "test", pause());
    // The fixture's export file creates no line, so the level write fails.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "AM2 home hard-stop failed to force gpio912 PWR_CONTROL to the OFF level");
    EXPECT_EQ(r.error().chain().back(), "No such file or directory (os error 2)");
    EXPECT_EQ(root.read("/sys/class/gpio/export"), "912");
    EXPECT_EQ(waits, std::vector<milliseconds>{milliseconds(20)});
    EXPECT_TRUE(logs.contains("AM2 home hard-stop failed to set PWR_CONTROL direction"));

    brovand_hal::sim::export_gpio(root, 912, "1");
    ASSERT_TRUE(force_pwr_control_off(root.root(), "gpio:912", "test", pause()));
    EXPECT_EQ(brovand_hal::sim::gpio_attr(root, 912, "value"), "0");
}

TEST_F(PwrControlTest, HardStopTurnsFailureIntoAWarning) {
    CaptureSubscriber logs;
    hard_stop_pwr_control(root.root(), "GPIO:912", "panic-hook", pause());
    const auto warn = logs.with_message("AM2 home hard-stop failed to force PWR_CONTROL to the OFF level");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].field("spec"), "Some(\"GPIO:912\")");
    EXPECT_EQ(warn[0].field("error"),
              "AM2 home hard-stop could not parse pwr_control_gpio \"GPIO:912\"; PWR_CONTROL not forced low");
}

TEST(Am2ParkTest, CapsAt30AndRefusesNonAm2Layout) {
    struct Case {
        std::uint8_t idle;
        std::uint8_t max;
        std::uint32_t duty;
    };
    TempRoot root;
    const brovand_hal::sim::UioPage fan(root, 0, "fan-control");
    for (const Case c : {Case{20, 50, 20}, Case{60, 80, 30}, Case{0, 100, 0}}) {
        SCOPED_TRACE(static_cast<int>(c.idle));
        fan.write(0x10, 77);
        park_fans_low_idle(root.root(), c.idle, c.max, "test");
        EXPECT_EQ(fan.read(0x10), 77u);  // no board-control block: not am2, left alone
    }
    const brovand_hal::sim::UioPage board(root, 1, "board-control");
    for (const Case c : {Case{20, 50, 20}, Case{60, 80, 30}, Case{0, 100, 0}}) {
        SCOPED_TRACE(static_cast<int>(c.idle));
        park_fans_low_idle(root.root(), c.idle, c.max, "test");
        EXPECT_EQ(fan.read(0x10), c.duty);
        EXPECT_EQ(fan.read(0x14), c.duty);
    }
}

}  // namespace
}  // namespace brovand::s19j_hybrid_mining
