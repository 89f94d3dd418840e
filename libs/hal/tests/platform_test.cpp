#include <brovand_hal/platform/amlogic.hpp>
#include <brovand_hal/platform/zynq.hpp>

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/sim/uio_page.hpp>

namespace brovand_hal::platform {
namespace {

using brovand_common::sim::TempRoot;
using std::chrono::milliseconds;

struct PauseLog {
    std::vector<milliseconds> waits;
    Pause pause() {
        return [this](milliseconds d) { waits.push_back(d); };
    }
};

TEST(AmlogicPsuTest, DisableDrivesLineLowAndConfirmsIt) {
    TempRoot root;
    sim::export_gpio(root, 437, "1", "out");
    PauseLog pauses;
    ASSERT_TRUE(amlogic::AmlogicPlatform::psu_disable(root.root(), pauses.pause()));
    EXPECT_EQ(sim::gpio_attr(root, 437, "value"), "0");
    EXPECT_EQ(pauses.waits, std::vector<milliseconds>{milliseconds(50)});
    EXPECT_FALSE(amlogic::psu_gpio_reads_high(root.root()));
}

TEST(AmlogicPsuTest, DisableWithoutTheLineIsAPlatformError) {
    TempRoot root;
    PauseLog pauses;
    auto r = amlogic::AmlogicPlatform::psu_disable(root.root(), pauses.pause());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "platform error: PSU GPIO disable: No such file or directory (os error 2)");
    EXPECT_FALSE(root.exists("/sys/class/gpio/gpio437/value"));
}

TEST(ZynqGateTest, DisableOnExportedLine) {
    TempRoot root;
    sim::export_gpio(root, 907, "1");
    PauseLog pauses;
    ASSERT_TRUE(zynq::ZynqPlatform::disable_psu_output_gate(root.root(), pauses.pause()));
    EXPECT_EQ(sim::gpio_attr(root, 907, "direction"), "out");
    EXPECT_EQ(root.read("/sys/class/gpio/gpio907/value"), "0");
    EXPECT_TRUE(pauses.waits.empty());
}

TEST(ZynqGateTest, UnexportedLineIsExportedThenEachStepNamesItsFailure) {
    TempRoot root;
    PauseLog pauses;
    auto no_export = zynq::ZynqPlatform::disable_psu_output_gate(root.root(), pauses.pause());
    ASSERT_FALSE(no_export);
    EXPECT_EQ(no_export.error().to_string(),
              "platform error: failed to export GPIO 907: No such file or directory (os error 2)");

    sim::gpio_export_file(root);
    auto no_line = zynq::ZynqPlatform::disable_psu_output_gate(root.root(), pauses.pause());
    ASSERT_FALSE(no_line);
    EXPECT_EQ(root.read("/sys/class/gpio/export"), "907");
    EXPECT_EQ(pauses.waits, std::vector<milliseconds>{milliseconds(50)});
    EXPECT_EQ(no_line.error().to_string(),
              "platform error: GPIO 907 direction: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace brovand_hal::platform
