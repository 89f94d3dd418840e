#include <brovand_hal/uio.hpp>

#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/sim/uio_page.hpp>

namespace brovand_hal::uio {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::TempRoot;

TEST(UioDeviceTest, OpensNamedBlockAndAccessesItsRegisters) {
    TempRoot root;
    const sim::UioPage page(root, 3, "fan-control");
    page.write(4092, 0xDEADBEEF);

    auto dev = UioDevice::open(root.root(), 3);
    ASSERT_TRUE(dev) << dev.error().to_string();
    EXPECT_EQ(dev->name(), "fan-control");
    EXPECT_EQ(dev->size(), 4096u);
    EXPECT_EQ(dev->read_reg(4092), 0xDEADBEEFu);
    dev->write_reg(0x10, 42);
    EXPECT_EQ(page.read(0x10), 42u);
}

TEST(UioDeviceTest, NameFallsBackAndMissingDeviceFailsWithItsLogicalPath) {
    TempRoot root;
    root.write("/dev/uio7", std::string(4096, '\0'));
    auto dev = UioDevice::open(root.root(), 7);
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->name(), "uio7");

    auto missing = UioDevice::open(root.root(), 9);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), HalError::Kind::DeviceOpen);
    EXPECT_EQ(missing.error().to_string(), "failed to open device /dev/uio9: No such file or directory (os error 2)");
}

TEST(UioDeviceTest, RefusesAccessesOutsideTheMapOrMisaligned) {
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
    EXPECT_EQ(page.read(4092), 0u);
    EXPECT_EQ(page.read(0), 0x11111111u);
}

}  // namespace
}  // namespace brovand_hal::uio
