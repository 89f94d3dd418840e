#include <brovand_hal/uio.hpp>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/sim/uio_page.hpp>

namespace brovand_hal::uio {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::TempRoot;

TEST(SimUioDevice, OpensNamedBlockAndAccessesItsRegisters) {
    TempRoot root;
    const sim::UioPage page(root, 3, "fan-control");
    page.write(4092, 0xDEADBEEF);
    CaptureSubscriber logs;

    auto dev = UioDevice::open(root.root(), 3);
    ASSERT_TRUE(dev) << dev.error().to_string();
    EXPECT_EQ(dev->name(), "fan-control");
    EXPECT_EQ(dev->size(), 4096u);
    EXPECT_EQ(dev->read_reg(4092), 0xDEADBEEFu);
    dev->write_reg(0x10, 42);
    EXPECT_EQ(page.read(0x10), 42u);

    const auto opened = logs.with_message("Opened UIO device");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].level, brovand_common::log::Level::Debug);
    EXPECT_EQ(opened[0].target, "brovand_hal::uio");
    EXPECT_EQ(opened[0].field("uio"), "3");
    EXPECT_EQ(opened[0].field("name"), "fan-control");
}

TEST(SimUioDevice, RegisterBlockViewReachesTheSameWordsWithTheSameChecks) {
    TempRoot root;
    const sim::UioPage page(root, 1, "board-control");
    auto dev = UioDevice::open(root.root(), 1);
    ASSERT_TRUE(dev);
    const RegisterBlock& block = *dev;
    block.write32(0x20, 0xA5A5A5A5);
    EXPECT_EQ(page.read(0x20), 0xA5A5A5A5u);
    EXPECT_EQ(block.read32(0x20), 0xA5A5A5A5u);
    EXPECT_EQ(block.size(), 4096u);
    EXPECT_EQ(block.name(), "board-control");

    CaptureSubscriber logs;
    EXPECT_EQ(block.read32(4096), 0u);
    EXPECT_TRUE(logs.contains("UIO read_reg refused: offset out of bounds or not 4-byte aligned (returning 0)"));
}

TEST(SimUioDevice, NameFallsBackAndMissingDeviceFailsWithItsLogicalPath) {
    TempRoot root;
    const sim::UioPage nameless(root, 7, std::nullopt);
    auto dev = UioDevice::open(root.root(), 7);
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->name(), "uio7");

    auto missing = UioDevice::open(root.root(), 9);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), HalError::Kind::DeviceOpen);
    EXPECT_EQ(missing.error().to_string(), "failed to open device /dev/uio9: No such file or directory (os error 2)");
}

TEST(SimUioDevice, MappingThatTheKernelRefusesFailsAndLeavesNothingOpen) {
    TempRoot root;
    // A FIFO opens read-write but cannot be mapped.
    root.mkdir("/dev");
    ASSERT_EQ(::mkfifo(root.path("/dev/uio4").c_str(), 0600), 0);
    auto dev = UioDevice::open(root.root(), 4);
    ASSERT_FALSE(dev);
    EXPECT_EQ(dev.error().kind(), HalError::Kind::MmapFailed);
    EXPECT_EQ(dev.error().text(), "/dev/uio4");
}

TEST(SimUioDevice, DroppingTheDeviceUnmapsItsPageAndClosesItsDescriptor) {
    TempRoot root;
    const sim::UioPage page(root, 2, "fan-control");
    ASSERT_EQ(page.live_mappings(), 0);
    {
        auto dev = UioDevice::open(root.root(), 2);
        ASSERT_TRUE(dev);
        EXPECT_EQ(page.live_mappings(), 1);
        EXPECT_EQ(page.open_descriptors(), 1);

        // Moving hands the mapping over; only the last owner releases it.
        UioDevice moved = std::move(*dev);
        EXPECT_EQ(page.live_mappings(), 1);
        moved.write_reg(0, 5);
    }
    EXPECT_EQ(page.live_mappings(), 0);
    EXPECT_EQ(page.open_descriptors(), 0);
    EXPECT_EQ(page.read(0), 5u);

    // A block reopened on every tick (the fan path) must not accumulate pages.
    for (int i = 0; i < 50; ++i) {
        auto dev = UioDevice::open(root.root(), 2);
        ASSERT_TRUE(dev);
    }
    EXPECT_EQ(page.live_mappings(), 0);
    EXPECT_EQ(page.open_descriptors(), 0);

    // Move-assignment releases the page the target held.
    auto a = UioDevice::open(root.root(), 2);
    auto b = UioDevice::open(root.root(), 2);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(page.live_mappings(), 2);
    *a = std::move(*b);
    EXPECT_EQ(page.live_mappings(), 1);

    // The moved-from device maps nothing: its accesses are refused, not
    // made through a null base.
    CaptureSubscriber logs;
    EXPECT_EQ(b->read_reg(0), 0u);
    b->write_reg(0, 9);
    EXPECT_EQ(b->size(), 0u);
    EXPECT_EQ(logs.with_message("UIO read_reg refused: offset out of bounds or not 4-byte aligned (returning 0)").size(),
              1u);
    EXPECT_EQ(
        logs.with_message("UIO write_reg refused: offset out of bounds or not 4-byte aligned (skipping write)").size(),
        1u);
    EXPECT_EQ(page.read(0), 5u);
}

TEST(SimUioDevice, RefusesAccessesOutsideTheMapOrMisaligned) {
    TempRoot root;
    const sim::UioPage page(root, 0, "blk");
    page.write(0, 0x11111111);
    auto dev = UioDevice::open(root.root(), 0);
    ASSERT_TRUE(dev);
    CaptureSubscriber logs;

    struct Case {
        std::uint32_t offset;
        std::string_view shown;
    };
    for (const Case c : {Case{4096, "0x1000"}, Case{2, "0x0002"}, Case{0xFFFF'FFFCu, "0xFFFFFFFC"}}) {
        SCOPED_TRACE(c.shown);
        logs.clear();
        EXPECT_EQ(dev->read_reg(c.offset), 0u);
        const auto events =
            logs.with_message("UIO read_reg refused: offset out of bounds or not 4-byte aligned (returning 0)");
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].level, brovand_common::log::Level::Error);
        EXPECT_EQ(events[0].field("offset"), std::string(c.shown));
        EXPECT_EQ(events[0].field("size"), "4096");
        EXPECT_EQ(events[0].field("device"), "blk");
    }

    logs.clear();
    dev->write_reg(4094, 7);
    dev->write_reg(4096, 7);
    const auto writes =
        logs.with_message("UIO write_reg refused: offset out of bounds or not 4-byte aligned (skipping write)");
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].field("value"), "0x00000007");
    EXPECT_EQ(writes[1].field("offset"), "0x1000");
    EXPECT_EQ(page.read(4092), 0u);
    EXPECT_EQ(page.read(0), 0x11111111u);

    // An allowed access logs nothing.
    logs.clear();
    EXPECT_EQ(dev->read_reg(0), 0x11111111u);
    EXPECT_TRUE(logs.events().empty());
}

}  // namespace
}  // namespace brovand_hal::uio
