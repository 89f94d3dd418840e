#include <brovand_hal/error.hpp>

#include <cerrno>

#include <gtest/gtest.h>

namespace brovand_hal {
namespace {

TEST(HalErrorTest, DisplayTextsOfEveryVariant) {
    struct Case {
        HalError error;
        std::string_view display;
    };
    const Case cases[] = {
        {HalError::device_open("/dev/uio3", OsError::from_errno(ENOENT)),
         "failed to open device /dev/uio3: No such file or directory (os error 2)"},
        {HalError::mmap_failed("/dev/uio3", EACCES), "mmap failed for /dev/uio3: EACCES: Permission denied"},
        {HalError::register_out_of_bounds("fan-control", 0x1C, 4096),
         "register offset 0x001C out of bounds for fan-control (size=4096)"},
        {HalError::register_out_of_bounds("b", 0x12345, 8), "register offset 0x12345 out of bounds for b (size=8)"},
        {HalError::i2c(1, 0x5, "write failed"), "I2C error on bus 1 addr 0x05: write failed"},
        {HalError::gpio("x"), "GPIO error: x"},
        {HalError::fan("x"), "fan controller error: x"},
        {HalError::watchdog("x"), "watchdog error: x"},
        {HalError::xadc("x"), "XADC error: x"},
        {HalError::platform("x"), "platform error: x"},
        {HalError::psu_over_current(), "PSU over-current protection latched"},
        {HalError::psu_unsupported("x"), "PSU unsupported: x"},
        {HalError::psu_protocol("fixed"), "PSU protocol error: fixed"},
        {HalError::psu_protocol_owned("built"), "PSU protocol error: built"},
        {HalError::psu_telemetry_unavailable("x"), "PSU telemetry unavailable: x"},
        {HalError::io(OsError::from_errno(EIO)), "I/O error: Input/output error (os error 5)"},
        {HalError::not_implemented("x"), "not implemented: x"},
        {HalError::other("X"), "X"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        EXPECT_EQ(c.error.to_string(), c.display);
        EXPECT_EQ(fmt::format("{}", c.error), c.display);
    }
}

TEST(HalErrorTest, DebugFormsNameTheVariantAndItsFields) {
    EXPECT_EQ(HalError::device_open("/dev/uio3", OsError::from_errno(ENOENT)).debug(),
              "DeviceOpen { path: \"/dev/uio3\", source: Os { code: 2, kind: NotFound, message: \"No such file or "
              "directory\" } }");
    EXPECT_EQ(HalError::mmap_failed("/dev/uio3", EACCES).debug(),
              "MmapFailed { device: \"/dev/uio3\", source: EACCES }");
    EXPECT_EQ(HalError::register_out_of_bounds("d", 28, 4096).debug(),
              "RegisterOutOfBounds { device: \"d\", offset: 28, size: 4096 }");
    EXPECT_EQ(HalError::i2c(1, 5, "x").debug(), "I2c { bus: 1, addr: 5, detail: \"x\" }");
    EXPECT_EQ(HalError::gpio("a \"b\"").debug(), "Gpio(\"a \\\"b\\\"\")");
    EXPECT_EQ(HalError::psu_over_current().debug(), "PsuOverCurrent");
    EXPECT_EQ(HalError::io(OsError::custom("boom")).debug(), "Io(Custom { kind: Other, error: \"boom\" })");
}

}  // namespace
}  // namespace brovand_hal
