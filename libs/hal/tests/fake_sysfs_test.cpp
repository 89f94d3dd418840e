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

namespace {

// The kernel drives raw levels from the direction word and logical levels
// from value writes; a hard stop written as "out" then "1" pulses the line low
// on the way, which only the level log shows.
TEST(SimFakeSysfs, LinesFollowTheKernelsLevels) {
    struct Case {
        const char* name;
        const char* start_value;
        const char* start_direction;
        std::vector<std::pair<const char*, const char*>> writes;  // attr, bytes
        std::vector<int> levels;                                   // every level the line took
        const char* value_after;
    };
    const std::vector<Case> cases = {
        {"out drives low", "1", "out", {{"direction", "out"}}, {1, 0}, "0"},
        {"out then one pulses", "1", "out", {{"direction", "out"}, {"value", "1"}}, {1, 0, 1}, "1"},
        {"high holds", "1", "out", {{"direction", "high"}, {"value", "1\n"}}, {1}, "1"},
        {"low from an input", "1", "in", {{"direction", "low"}}, {1, 0}, "0"},
        {"high from an input at 0", "0", "in", {{"direction", "high"}}, {0, 1}, "1"},
        {"input rests at its pull", "1", "out", {{"direction", "low"}, {"direction", "in"}}, {1, 0}, "0"},
        {"active_low inverts the value", "0", "out", {{"active_low", "1"}, {"value", "1"}}, {0}, "1"},
        {"active_low inverted write", "0", "out", {{"active_low", "1"}, {"value", "0"}}, {0, 1}, "0"},
        {"value on an input drives nothing", "0", "in", {{"value", "1"}}, {0}, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        brovand_common::sim::TempRoot temp;
        auto sysfs = FakeSysfs::create(temp);
        const auto root = sysfs->root();
        sysfs->add_gpio(907, c.start_value, c.start_direction);
        for (const auto& [attr, bytes] : c.writes) {
            ASSERT_TRUE(brovand_hal::gpio::write_attr(root, 907, attr, bytes).has_value()) << attr << "=" << bytes;
        }
        std::vector<int> seen;
        for (const auto& change : sysfs->level_changes(907)) seen.push_back(change.level);
        EXPECT_EQ(seen, c.levels);
        EXPECT_EQ(sysfs->gpio_attr(907, "value"), c.value_after);
    }
}

TEST(SimFakeSysfs, RefusesWhatTheKernelRefusesAndKeepsADrivenLineAcrossExport) {
    brovand_common::sim::TempRoot temp;
    auto clock = std::make_shared<FakeHwClock>();
    auto sysfs = FakeSysfs::create(temp, clock);
    const auto root = sysfs->root();
    sysfs->set_pull(907, 1);
    ASSERT_TRUE(brovand_hal::gpio::export_line(root, 907).has_value());
    EXPECT_EQ(sysfs->gpio_attr(907, "value"), "1");
    EXPECT_EQ(sysfs->level(907), 1);

    for (const char* bad : {"output", "1", ""}) {
        const auto r = brovand_hal::gpio::write_attr(root, 907, "direction", bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().code, EINVAL);
    }
    EXPECT_EQ(brovand_hal::gpio::write_attr(root, 907, "value", "on").error().code, EINVAL);
    EXPECT_FALSE(sysfs->ever_at(907, 0));

    clock->sleep(std::chrono::milliseconds(5));
    ASSERT_TRUE(brovand_hal::gpio::write_attr(root, 907, "direction", "low").has_value());
    EXPECT_EQ(sysfs->gpio_attr(907, "direction"), "out");
    ASSERT_TRUE(brovand_common::fs::write(root, "/sys/class/gpio/unexport", "907").has_value());
    ASSERT_TRUE(brovand_hal::gpio::export_line(root, 907).has_value());
    EXPECT_EQ(sysfs->gpio_attr(907, "direction"), "out");
    EXPECT_EQ(sysfs->gpio_attr(907, "value"), "0");
    const auto changes = sysfs->level_changes(907);
    ASSERT_EQ(changes.size(), 2U);
    EXPECT_EQ(changes[1].at, std::chrono::milliseconds(5));
}

}  // namespace
