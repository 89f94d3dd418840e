#pragma once
// Diagnostic access to the "miner-glitch-monitor" UIO block of the am2
// FPGA bitstreams that carry it (absent on stock hardware): arbitrary 32-bit
// words for diagnostic samples, the UART relay / glitch-status mirror words of
// physical chains 2 and 3, and one forced write to a mirror that shows whether
// the word is writable at all. Nothing in mining depends on it; callers treat
// an open failure as absent hardware.
//
// Besides the ordinary UIO block the monitor keeps its own descriptor on the
// device file and a second mapping of the first 4096 bytes through it; every
// access of this module goes through that second window. Both are released
// (unmapped, then closed) when the monitor is dropped.

#include <cstdint>
#include <memory>

#include <brovand_hal/error.hpp>
#include <brovand_hal/register_block.hpp>
#include <brovand_hal/uio.hpp>

namespace brovand_hal {
struct HwEnv;
}

namespace brovand_hal::glitch_monitor {

inline constexpr std::uint32_t GLITCH_STATUS_28 = 0x28;
inline constexpr std::uint32_t GLITCH_STATUS_2C = 0x2C;
inline constexpr std::uint32_t RELAY_MIRROR_CHAIN2 = 0x30;
inline constexpr std::uint32_t RELAY_MIRROR_CHAIN3 = 0x34;
inline constexpr std::uint32_t MIRROR_WRITE_VALUE = 2;
inline constexpr std::uint32_t GLITCH_MAP_LEN = 4096;

struct MirrorWriteOutcome {
    std::uint32_t offset = 0;
    std::uint32_t pre = 0;
    std::uint32_t wrote = MIRROR_WRITE_VALUE;
    std::uint32_t post = 0;
    friend bool operator==(const MirrorWriteOutcome&, const MirrorWriteOutcome&) = default;
};

class BraiinsGlitchMonitor {
public:
    // Opens the block as a UioDevice, then a second read-write descriptor on
    // "/dev/uio{uio_index}" and a second shared mapping of its first 4096
    // bytes. UioDevice::open's error unchanged, else DeviceOpen / MmapFailed
    // for the second handle.
    [[nodiscard]] static HalResult<BraiinsGlitchMonitor> open(const brovand_common::fs::Root& root,
                                                              std::uint8_t uio_index);
    [[nodiscard]] static HalResult<BraiinsGlitchMonitor> open(const HwEnv& env, std::uint8_t uio_index);

    // Over an already-open block and a word window of it (tests hand in a
    // register model as the window).
    BraiinsGlitchMonitor(uio::UioDevice uio, std::unique_ptr<RegisterBlock> words, std::uint8_t uio_index);

    BraiinsGlitchMonitor(BraiinsGlitchMonitor&&) noexcept = default;
    BraiinsGlitchMonitor& operator=(BraiinsGlitchMonitor&&) noexcept = default;

    // The word at `offset`: Other when not 4-byte aligned, RegisterOutOfBounds
    // when beyond the map. No log.
    [[nodiscard]] HalResult<std::uint32_t> read_word(std::uint32_t offset) const;
    // The relay mirror of physical chain 2 (0x30) or 3 (0x34); Other for any
    // other chain.
    [[nodiscard]] HalResult<std::uint32_t> read_uart_relay_status(std::uint8_t chain_phys_idx) const;
    // Reads the chain's mirror, writes 2, reads it back. A write that does not
    // stick is reported (WARN and post != wrote), never an error.
    [[nodiscard]] HalResult<MirrorWriteOutcome> mirror_write(std::uint8_t chain_phys_idx) const;

    [[nodiscard]] const uio::UioDevice& uio() const { return m_uio; }
    [[nodiscard]] std::uint8_t uio_index() const { return m_uio_index; }
    [[nodiscard]] std::uint32_t map_len() const { return m_map_len; }

private:
    [[nodiscard]] HalResult<void> check_offset(std::uint32_t offset) const;

    uio::UioDevice m_uio;
    std::unique_ptr<RegisterBlock> m_words;
    std::uint32_t m_map_len = GLITCH_MAP_LEN;
    std::uint8_t m_uio_index = 0;
};

}  // namespace brovand_hal::glitch_monitor
