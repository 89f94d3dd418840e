#pragma once
// A register block of the programmable logic exposed by the kernel as
// /dev/uioN: the one way the daemon reads and writes FPGA registers. Every
// access is checked against the mapped length and 4-byte alignment; a refused
// access is logged and harmless (a read yields 0, a write does nothing).
//
// The map is always 4096 bytes (register map 0); its length is not read from
// sysfs. The device unmaps its page and closes its descriptor when dropped:
// callers that reopen a block on every tick must not leak mappings.

#include <cstdint>
#include <string>

#include <brovand_common/fs.hpp>
#include <brovand_hal/error.hpp>

namespace brovand_hal::uio {

inline constexpr std::uint32_t UIO_MAP_SIZE = 4096;

class UioDevice {
public:
    // Opens "/dev/uio{uio}" (through the root), names it from
    // "/sys/class/uio/uio{uio}/name" (trimmed; "uio{uio}" when unreadable) and
    // maps its first 4096 bytes shared, read-write. DeviceOpen or MmapFailed
    // on failure, carrying the logical device path.
    [[nodiscard]] static HalResult<UioDevice> open(const brovand_common::fs::Root& root, std::uint8_t uio);

    UioDevice(UioDevice&& other) noexcept;
    UioDevice& operator=(UioDevice&& other) noexcept;
    UioDevice(const UioDevice&) = delete;
    UioDevice& operator=(const UioDevice&) = delete;
    ~UioDevice();

    // One volatile 32-bit load; 0 (and an ERROR event) when the offset is
    // outside the map or not 4-byte aligned.
    [[nodiscard]] std::uint32_t read_reg(std::uint32_t offset) const;
    // One volatile 32-bit store; skipped (with an ERROR event) when refused.
    void write_reg(std::uint32_t offset, std::uint32_t value) const;

    [[nodiscard]] const std::string& name() const { return m_name; }
    [[nodiscard]] std::uint32_t size() const { return m_size; }
    [[nodiscard]] std::uint8_t number() const { return m_number; }

private:
    UioDevice(std::string name, int fd, void* base, std::uint8_t number);
    void release() noexcept;

    std::string m_name;
    int m_fd = -1;
    void* m_base = nullptr;
    std::uint32_t m_size = UIO_MAP_SIZE;
    std::uint8_t m_number = 0;
};

}  // namespace brovand_hal::uio
