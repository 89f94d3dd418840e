#include <brovand_hal/sim/fake_sysfs.hpp>

#include <cerrno>

#include <gtest/gtest.h>

#include <brovand_common/fs.hpp>
#include <brovand_hal/gpio.hpp>

namespace {

using brovand_hal::sim::FakeHwClock;
using brovand_hal::sim::FakeSysfs;

TEST(SimFakeSysfs, ExportCreatesTheLineAndRefusesASecondExport) {
    brovand_common::sim::TempRoot temp;
    auto clock = std::make_shared<FakeHwClock>();
    auto sysfs = FakeSysfs::create(temp, clock);
    sysfs->without_active_low(20);
    const auto root = sysfs->root();

    ASSERT_TRUE(brovand_hal::gpio::export_line(root, 7).has_value());
    ASSERT_TRUE(brovand_hal::gpio::export_line(root, 20).has_value());
    EXPECT_TRUE(sysfs->gpio_exported(7));
    EXPECT_EQ(sysfs->gpio_attr(7, "direction"), "in");
    EXPECT_TRUE(temp.exists("/sys/class/gpio/gpio7/active_low"));
    EXPECT_FALSE(temp.exists("/sys/class/gpio/gpio20/active_low"));

    clock->sleep(std::chrono::milliseconds(20));
    const auto again = brovand_hal::gpio::export_line(root, 7);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code, EBUSY);

    ASSERT_TRUE(brovand_hal::gpio::write_attr(root, 7, "value", "1").has_value());
    EXPECT_EQ(sysfs->gpio_attr(7, "value"), "1");

    const auto log = sysfs->writes();
    ASSERT_EQ(log.size(), 4U);
    EXPECT_EQ(log[2].error, EBUSY);
    EXPECT_EQ(log[3].path, "/sys/class/gpio/gpio7/value");
    EXPECT_EQ(log[3].at, std::chrono::milliseconds(20));
}

TEST(SimFakeSysfs, InjectedFaultsScriptedAndPinnedReads) {
    brovand_common::sim::TempRoot temp;
    auto sysfs = FakeSysfs::create(temp);
    const auto root = sysfs->root();
    sysfs->add_gpio(907, "0", "out");

    sysfs->fail_writes("/sys/class/gpio/gpio907/value", EIO, 1);
    EXPECT_FALSE(brovand_hal::gpio::write_attr(root, 907, "value", "1").has_value());
    EXPECT_EQ(sysfs->gpio_attr(907, "value"), "0");
    EXPECT_TRUE(brovand_hal::gpio::write_attr(root, 907, "value", "1").has_value());

    sysfs->fail_export(65, EBUSY);
    EXPECT_FALSE(brovand_hal::gpio::export_line(root, 65).has_value());
    EXPECT_FALSE(sysfs->gpio_exported(65));

    sysfs->script_reads("/sys/class/gpio/gpio907/value", {std::string("0\n"), std::unexpected(EIO)});
    EXPECT_EQ(brovand_hal::gpio::read_value(root, 907).value(), "0");
    EXPECT_FALSE(brovand_hal::gpio::read_value(root, 907).has_value());
    EXPECT_EQ(brovand_hal::gpio::read_value(root, 907).value(), "1");

    sysfs->pin_read("/sys/class/gpio/gpio907/value", "0\n");
    EXPECT_EQ(brovand_hal::gpio::read_value(root, 907).value(), "0");
    auto text = brovand_common::fs::read_to_string(root, "/sys/class/gpio/gpio907/value");
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "0\n");
}

}  // namespace
