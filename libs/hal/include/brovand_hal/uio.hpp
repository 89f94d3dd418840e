#pragma once
// A register block of the programmable logic exposed by the kernel as
// /dev/uioN: the one way the daemon reads and writes FPGA registers. Every
// access is checked against the mapped length and 4-byte alignment; a refused
// access is logged and harmless (a read yields 0, a write does nothing).
//
// The map is always 4096 bytes (register map 0); its length is not read from
// sysfs. The device unmaps its page and then closes its descriptor when
// dropped: callers that reopen a block on every tick must not leak mappings.
//
// read_reg/write_reg are the hot path (work dispatch, nonce polling, fans):
// inline, two comparisons and one volatile access, no allocation and no
// system call. The logging of a refused access is kept out of line.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <brovand_common/fs.hpp>
#include <brovand_hal/error.hpp>
#include <brovand_hal/register_block.hpp>

namespace brovand_hal {
struct HwEnv;
}

namespace brovand_hal::uio {

inline constexpr std::uint32_t UIO_MAP_SIZE = 4096;

// offset + 4 <= size, without letting the sum wrap, and 4-byte aligned.
[[nodiscard]] constexpr bool access_allowed(std::uint32_t offset, std::uint32_t size) {
    return offset % 4 == 0 && static_cast<std::uint64_t>(offset) + 4 <= size;
}

class UioDevice final : public RegisterBlock {
public:
    // Opens "/dev/uio{uio}" (through the root), names it from
    // "/sys/class/uio/uio{uio}/name" (trimmed; "uio{uio}" when unreadable) and
    // maps its first 4096 bytes shared, read-write. DeviceOpen or MmapFailed
    // on failure, carrying the logical device path.
    [[nodiscard]] static HalResult<UioDevice> open(const brovand_common::fs::Root& root, std::uint8_t uio);
    [[nodiscard]] static HalResult<UioDevice> open(const HwEnv& env, std::uint8_t uio);

    UioDevice(UioDevice&& other) noexcept;
    UioDevice& operator=(UioDevice&& other) noexcept;
    UioDevice(const UioDevice&) = delete;
    UioDevice& operator=(const UioDevice&) = delete;
    ~UioDevice() override;

    // One volatile 32-bit load (relaxed atomic); 0 (and an ERROR event) when
    // the offset is outside the map or not 4-byte aligned.
    [[nodiscard]] std::uint32_t read_reg(std::uint32_t offset) const {
        if (!access_allowed(offset, m_size)) [[unlikely]] {
            refused_read(offset);
            return 0;
        }
        // The map starts on a page and the offset is 4-byte aligned: one whole
        // word load, which the device needs, not a byte-wise copy. Tasks on
        // other threads may touch the same register (the thermal task sets the
        // fan duty while the state publisher reads it back); the relaxed
        // atomic form keeps each access one untorn word and says so to the
        // compiler and the race checker, at the cost of a plain load.
        return __atomic_load_n(static_cast<const volatile std::uint32_t*>(m_base) + offset / 4, __ATOMIC_RELAXED);
    }
    // One volatile 32-bit store (relaxed atomic); skipped (with an ERROR
    // event) when refused.
    void write_reg(std::uint32_t offset, std::uint32_t value) const {
        if (!access_allowed(offset, m_size)) [[unlikely]] {
            refused_write(offset, value);
            return;
        }
        __atomic_store_n(static_cast<volatile std::uint32_t*>(m_base) + offset / 4, value, __ATOMIC_RELAXED);
    }

    // RegisterBlock: the same checked accesses.
    [[nodiscard]] std::uint32_t read32(std::uint32_t offset) const override { return read_reg(offset); }
    void write32(std::uint32_t offset, std::uint32_t value) const override { write_reg(offset, value); }
    [[nodiscard]] std::uint32_t size() const override { return m_size; }
    [[nodiscard]] std::string_view name() const override { return m_name; }

    [[nodiscard]] std::uint8_t number() const { return m_number; }
    // Start of the mapping (for log fields only).
    [[nodiscard]] const void* base() const { return m_base; }

private:
    UioDevice(std::string name, int fd, void* base, std::uint8_t number);
    void release() noexcept;
    [[gnu::cold, gnu::noinline]] void refused_read(std::uint32_t offset) const;
    [[gnu::cold, gnu::noinline]] void refused_write(std::uint32_t offset, std::uint32_t value) const;

    std::string m_name;
    int m_fd = -1;
    void* m_base = nullptr;
    // 0 whenever nothing is mapped (moved from or released), so the bounds
    // check alone refuses every access to a missing map.
    std::uint32_t m_size = UIO_MAP_SIZE;
    std::uint8_t m_number = 0;
};

// Opens UIO register blocks by device number: the seam through which the FPGA
// chain engines are reached (the simulated unit serves engine models).
class UioOpener {
public:
    virtual ~UioOpener() = default;
    // The 4096-byte block of "/dev/uio{uio}", or the open's error.
    [[nodiscard]] virtual HalResult<std::unique_ptr<RegisterBlock>> open(std::uint8_t uio) = 0;
};

}  // namespace brovand_hal::uio
