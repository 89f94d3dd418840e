#pragma once
// The I2C character device seam: one open "/dev/i2c-N" and the handful of
// requests the hardware layer makes of it. Every call returns 0 or a positive
// count on success and -errno on failure, like the system calls it stands
// for, so that the bus code above builds the exact error texts itself.
// Production opens the node through the root and issues the ioctls; tests
// attach a simulated adapter with device models.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include <brovand_common/fs.hpp>

namespace brovand_hal::i2c {

// Message flags of I2C_RDWR.
inline constexpr std::uint16_t I2C_M_RD = 0x0001;
inline constexpr std::uint16_t I2C_M_TEN = 0x0010;

struct I2cMessage {
    std::uint16_t addr = 0;
    std::uint16_t flags = 0;
    // Bytes to send, or the buffer a read fills.
    std::span<std::uint8_t> buf;
};

class I2cDevice {
public:
    virtual ~I2cDevice() = default;
    // ioctl I2C_RETRIES.
    virtual int set_retries(int retries) = 0;
    // ioctl I2C_TIMEOUT, in units of 10 ms.
    virtual int set_timeout(int ticks) = 0;
    // ioctl I2C_SLAVE_FORCE (force) or I2C_SLAVE.
    virtual int select(std::uint16_t addr, bool force) = 0;
    // One read(2) from the selected address: bytes read or -errno.
    virtual long read(std::span<std::uint8_t> buf) = 0;
    // One write(2) to the selected address: bytes written or -errno.
    virtual long write(std::span<const std::uint8_t> bytes) = 0;
    // ioctl I2C_RDWR with the messages as one combined transfer: 0 or -errno.
    virtual int rdwr(std::span<I2cMessage> messages) = 0;
};

class I2cDeviceOpener {
public:
    virtual ~I2cDeviceOpener() = default;
    // Opens "/dev/i2c-{bus}" read-write: the device, or the errno (positive)
    // of the failed open.
    [[nodiscard]] virtual std::expected<std::unique_ptr<I2cDevice>, int> open(std::uint8_t bus) = 0;
};

// The kernel's I2C nodes under `root`.
[[nodiscard]] std::shared_ptr<I2cDeviceOpener> host_i2c_devices(brovand_common::fs::Root root);

}  // namespace brovand_hal::i2c
