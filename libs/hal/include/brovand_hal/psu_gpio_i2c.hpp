#pragma once
// A software I2C master for the power supply's SMBus on am2 boards whose
// supply has no kernel adapter: two lines of the AXI GPIO block at
// 0x41220000 (SDA = bit 0 / GPIO 895, SCL = bit 1 / GPIO 896) driven
// open-drain. A line is released by making it an input (the pull-up takes it
// high) and pulled low by making it an output at 0; it is never driven high.
//
// Two line drivers: the sysfs GPIO files (one file write per change, slow)
// and the block's DATA/TRI registers through a /dev/mem page (fast enough for
// the nominal 10 kHz). Above them: the byte-level primitives (used by the
// Kovu transfers, which build their own transaction shapes) and complete
// write/read transactions.
//
// Also here: the Kovu interface-device transfers that carry APW12 frames over
// this master (per-byte behind a register pointer, or bulk), and their knobs.
//
// Not thread-safe: the owner (the APW12 session's transport) serialises
// calls. Every wait goes through the hardware clock of the environment.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <brovand_common/fs.hpp>
#include <brovand_hal/error.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/register_block.hpp>

namespace brovand_hal::psu_gpio_i2c {

inline constexpr std::uint32_t SDA_GPIO = 895;
inline constexpr std::uint32_t SCL_GPIO = 896;
inline constexpr std::uint64_t AXI_GPIO_PHYS_BASE = 0x41220000;
inline constexpr std::uint32_t AXI_GPIO_MAP_SIZE = 4096;
inline constexpr std::uint32_t REG_DATA = 0x0;
inline constexpr std::uint32_t REG_TRI = 0x4;
inline constexpr std::uint32_t SDA_MASK = 0x1;
inline constexpr std::uint32_t SCL_MASK = 0x2;
// The bus number carried by this master's I2C errors.
inline constexpr std::uint8_t BITBANG_BUS = 1;

inline constexpr std::uint64_t DEFAULT_HALF_PERIOD_US = 50;
inline constexpr std::uint64_t MAX_HALF_PERIOD_US = 100000;
// Below this a half period is busy-waited on the clock; from it on, slept.
inline constexpr std::uint64_t SPIN_LIMIT_US = 1000;

// BROVA_AM2_PSU_BITBANG_HALF_PERIOD_US, trimmed, 1..=100000; otherwise 50
// (an invalid value logs a WARN, a valid one an INFO).
[[nodiscard]] std::uint64_t half_period_from_env();

enum class BitBangBackendKind : std::uint8_t { Sysfs, Mmap };

class GpioBitBangI2c {
public:
    // Exports 895 and 896 (errors ignored), waits 50 ms, releases SDA then
    // SCL.
    [[nodiscard]] static GpioBitBangI2c open_sysfs(const HwEnv& env);
    // Maps the AXI GPIO page. DeviceOpen "/dev/mem (Wave-36 PSU AXI-GPIO
    // bit-bang backend)" when the node cannot be opened, Other "Wave-36 mmap
    // of AXI GPIO at 0x41220000 failed: ..." when the mapping fails.
    [[nodiscard]] static HalResult<GpioBitBangI2c> open_mmap(const HwEnv& env);

    GpioBitBangI2c(GpioBitBangI2c&&) noexcept;
    GpioBitBangI2c& operator=(GpioBitBangI2c&&) noexcept;
    GpioBitBangI2c(const GpioBitBangI2c&) = delete;
    GpioBitBangI2c& operator=(const GpioBitBangI2c&) = delete;
    // No bus action; a mapped page is unmapped.
    ~GpioBitBangI2c();

    [[nodiscard]] std::uint64_t half_period_us() const { return m_half_period_us; }
    [[nodiscard]] BitBangBackendKind backend() const;
    // The clock every wait of this master (and of the Kovu transfers over
    // it) goes through.
    [[nodiscard]] HwClock& clock() const { return *m_clock; }

    // Conditions and bits; see the timing of each in the implementation.
    void start();
    void stop();
    void write_bit(bool bit);
    // True when SDA is high.
    [[nodiscard]] bool read_bit();
    // True when the slave acknowledged (SDA low in the ninth clock).
    [[nodiscard]] bool write_byte(std::uint8_t value);
    // Sends ACK after the byte when `ack`, NACK otherwise.
    [[nodiscard]] std::uint8_t read_byte(bool ack);

    // START, address+W, the bytes, STOP. I2c errors (bus 1): "PSU GPIO I2C:
    // NACK on address", "PSU GPIO I2C: NACK on data" (remaining bytes not
    // sent); STOP is always sent first.
    [[nodiscard]] HalResult<void> write(std::uint8_t addr, std::span<const std::uint8_t> bytes);
    // START, address+R, the bytes with ACK after all but the last, STOP.
    // "PSU GPIO I2C: NACK on read address". An empty buffer returns 0 with no
    // bus activity.
    [[nodiscard]] HalResult<std::size_t> read(std::uint8_t addr, std::span<std::uint8_t> buffer);

    // One half period: spun on the clock below 1 ms, slept from 1 ms on.
    void wait_half_period();

private:
    GpioBitBangI2c(brovand_common::fs::Root root, std::shared_ptr<HwClock> clock, std::uint64_t half_period_us,
                   std::unique_ptr<RegisterBlock> regs);

    void release_sda();
    void release_scl();
    void drive_sda_low();
    void drive_scl_low();
    [[nodiscard]] bool sample_sda() const;
    void set_bits(std::uint32_t reg, std::uint32_t mask, bool set);

    brovand_common::fs::Root m_root;
    std::shared_ptr<HwClock> m_clock;
    std::uint64_t m_half_period_us = DEFAULT_HALF_PERIOD_US;
    // Null for the sysfs backend.
    std::unique_ptr<RegisterBlock> m_regs;
};

// ---- Kovu interface-device transfers -----------------------------------------

// Register written before each frame byte in the per-byte form.
inline constexpr std::uint8_t KOVU_BYTE_REG = 0x11;

// BROVA_AM2_KOVU_BOSMINER_BULK, untrimmed, "1" or "true" in any case.
[[nodiscard]] bool kovu_bulk_enabled();
// BROVA_AM2_PSU_KOVU_INTER_TXN_GAP_MS, untrimmed decimal clamped to 1..=500;
// default 8.
[[nodiscard]] std::uint64_t kovu_inter_txn_gap_ms();
// BROVA_AM2_KOVU_POST_WRITE_SETTLE_MS, trimmed decimal; default 350.
[[nodiscard]] std::uint64_t kovu_post_write_settle_ms();
// BROVA_AM2_KOVU_REPLY_REG, trimmed hex with "0x"/"0X" prefixes; default 0.
[[nodiscard]] std::uint8_t kovu_reply_reg();

// Sends one APW12 frame: per byte as [addr+W, 0x11, byte] transactions with
// the inter-transaction gap, then selects the reply register; or, with the
// bulk switch, as one transaction.
[[nodiscard]] HalResult<void> write_apw12_kovu_frame(GpioBitBangI2c& master, std::uint8_t addr,
                                                     std::span<const std::uint8_t> frame);
// Sends a frame byte by byte without the register prefix: one [addr+W, b]
// transaction per byte with the inter-transaction gap, no reply-register
// select afterwards. Used for the Kovu cold-wake follow-up frame.
[[nodiscard]] HalResult<void> write_apw12_kovu_frame_bare(GpioBitBangI2c& master, std::uint8_t addr,
                                                          std::span<const std::uint8_t> frame);
// Collects a reply that the device hands out in pieces, aligned on the
// preamble 55 AA. Returns the number of bytes the caller may use.
[[nodiscard]] HalResult<std::size_t> read_kovu_reply(GpioBitBangI2c& master, std::uint8_t addr,
                                                     std::span<std::uint8_t> buffer);

}  // namespace brovand_hal::psu_gpio_i2c
