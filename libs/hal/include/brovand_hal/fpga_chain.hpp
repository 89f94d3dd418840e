#pragma once
// The FPGA chain engine of the Zynq bitstreams: one hash chain is four
// 4096-byte register blocks (common, cmd-rx, work-rx, work-tx) reached either
// as four UIO devices or as four consecutive /dev/mem pages. This header
// carries the engine's register map, the chain handles and the operations
// every user shares (open, guarded control writes, FIFO resets, work time,
// flushes). Chip drivers push command and work words straight into the
// blocks (`cmd_rx()`, `work_tx()`, ...).
//
// No operation takes a lock: the owner of a chain serialises all access to
// it. Register accesses never fail; a refused one is logged by the block.

#include <array>
#include <cstdint>
#include <memory>
#include <variant>

#include <brovand_hal/error.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/register_block.hpp>

namespace brovand_hal {
struct HwEnv;
}

namespace brovand_hal::fpga_chain {

// ---- register map -----------------------------------------------------------

inline constexpr std::uint32_t BLOCK_SIZE = 4096;
// Page offsets of the blocks from a chain's physical base.
inline constexpr std::uint32_t COMMON_PAGE = 0x0000;
inline constexpr std::uint32_t CMD_RX_PAGE = 0x1000;
inline constexpr std::uint32_t WORK_RX_PAGE = 0x2000;
inline constexpr std::uint32_t WORK_TX_PAGE = 0x3000;

// Block indices, in block order.
enum class Block : std::uint8_t { Common = 0, CmdRx = 1, WorkRx = 2, WorkTx = 3 };
inline constexpr std::size_t BLOCK_COUNT = 4;

// common block
inline constexpr std::uint32_t VERSION = 0x00;    // Am1S9: engine version
inline constexpr std::uint32_t AM2_CTRL = 0x00;   // Am2Uio16: control register
inline constexpr std::uint32_t BUILD_ID = 0x04;   // bitstream build time stamp
inline constexpr std::uint32_t CTRL_REG = 0x08;   // Am1S9: control register
inline constexpr std::uint32_t STAT_REG = 0x0C;
inline constexpr std::uint32_t BAUD_REG = 0x10;   // baud = 200 MHz / (16 * (N + 1))
inline constexpr std::uint32_t WORK_TIME = 0x14;
inline constexpr std::uint32_t ERR_COUNTER = 0x18;

// cmd-rx block
inline constexpr std::uint32_t CMD_RX_FIFO = 0x00;
inline constexpr std::uint32_t CMD_TX_FIFO = 0x04;
inline constexpr std::uint32_t CMD_CTRL_REG = 0x08;
inline constexpr std::uint32_t CMD_STAT_REG = 0x0C;

// work-rx block
inline constexpr std::uint32_t WORK_RX_FIFO = 0x00;
inline constexpr std::uint32_t WORK_RX_CTRL_REG = 0x08;
inline constexpr std::uint32_t WORK_RX_STAT_REG = 0x0C;

// work-tx block
inline constexpr std::uint32_t WORK_TX_FIFO = 0x04;
inline constexpr std::uint32_t WORK_TX_CTRL_REG = 0x08;
inline constexpr std::uint32_t WORK_TX_STAT_REG = 0x0C;
inline constexpr std::uint32_t WORK_TX_IRQ_THR = 0x10;
inline constexpr std::uint32_t WORK_TX_LAST_ID = 0x14;

// Am1S9 CTRL_REG bits.
inline constexpr std::uint32_t CTRL_BM139X = 1u << 4;
inline constexpr std::uint32_t CTRL_ENABLE = 1u << 3;
inline constexpr std::uint32_t CTRL_MIDSTATE_CNT_SHIFT = 1;
inline constexpr std::uint32_t CTRL_MIDSTATE_CNT_MASK = 0x3u << CTRL_MIDSTATE_CNT_SHIFT;
inline constexpr std::uint32_t CTRL_ERR_CNT_CLEAR = 1u << 0;
// Am2Uio16 CTRL: never cleared once the chain's UART has carried traffic.
inline constexpr std::uint32_t AM2_CTRL_IP_ENABLE = 1u << 1;

// FIFO control words (CMD_CTRL_REG, WORK_RX_CTRL_REG, WORK_TX_CTRL_REG).
inline constexpr std::uint32_t FIFO_IRQ_EN = 1u << 2;
inline constexpr std::uint32_t FIFO_RST_TX = 1u << 1;
inline constexpr std::uint32_t FIFO_RST_RX = 1u << 0;

// FIFO status bits (CMD_STAT_REG, WORK_RX_STAT_REG, WORK_TX_STAT_REG).
inline constexpr std::uint32_t STAT_IRQ_PEND = 1u << 4;
inline constexpr std::uint32_t STAT_TX_FULL = 1u << 3;
inline constexpr std::uint32_t STAT_TX_EMPTY = 1u << 2;
inline constexpr std::uint32_t STAT_RX_FULL = 1u << 1;
inline constexpr std::uint32_t STAT_RX_EMPTY = 1u << 0;

// BAUD_REG divisors in use.
inline constexpr std::uint32_t BAUD_115200_CLASS = 0x6C;  // ~114 679 baud
inline constexpr std::uint32_t BAUD_1M = 0x0B;            // 1 041 667 baud
inline constexpr std::uint32_t BAUD_1_5625M = 0x07;
inline constexpr std::uint32_t BAUD_3_125M = 0x03;

// WORK_TX_IRQ_THR as the FIFO reset leaves it.
inline constexpr std::uint32_t WORK_TX_IRQ_THR_RESET = 0x738;
// WORK_TIME that reconfigure writes on Am1S9.
inline constexpr std::uint32_t AM1_RECONFIGURE_WORK_TIME = 0x00040507;
// At most this many two-word responses per nonce flush.
inline constexpr std::uint32_t FLUSH_RX_MAX_RESPONSES = 1001;

// Physical bases of the three chain engines the flush-all addresses.
inline constexpr std::array<std::uint64_t, 3> DEVMEM_CHAIN_BASES = {0x43C00000, 0x43C10000, 0x43C20000};

inline constexpr std::string_view WORK_TIME_MMIO_ENV = "BROVA_AM2_WRITE_WORK_TIME_MMIO";
inline constexpr std::string_view TX_FLUSH_FENCE_ONLY_ENV = "BROVA_FPGA_TX_FLUSH_FENCE_ONLY";

// First CMD_TX_FIFO word of a chip command: command byte, frame length, chip
// address, register address, first byte in bits 7..0.
[[nodiscard]] constexpr std::uint32_t command_word(std::uint8_t command, std::uint8_t length, std::uint8_t chip,
                                                   std::uint8_t reg) {
    return static_cast<std::uint32_t>(command) | static_cast<std::uint32_t>(length) << 8 |
           static_cast<std::uint32_t>(chip) << 16 | static_cast<std::uint32_t>(reg) << 24;
}
// A register value as it travels in CMD_TX_FIFO and CMD_RX_FIFO: most
// significant byte first, i.e. the value with its four bytes reversed.
[[nodiscard]] constexpr std::uint32_t value_word(std::uint32_t value) {
    return (value >> 24) | ((value >> 8) & 0x0000FF00u) | ((value << 8) & 0x00FF0000u) | (value << 24);
}

// ---- chains -------------------------------------------------------------------

// Stored in one byte: Am1S9 = 0, Am2Uio16 = 1.
enum class FpgaChainLayout : std::uint8_t { Am1S9 = 0, Am2Uio16 = 1 };

// Offset of the control register in the common block.
[[nodiscard]] constexpr std::uint32_t ctrl_offset(FpgaChainLayout layout) {
    return layout == FpgaChainLayout::Am2Uio16 ? AM2_CTRL : CTRL_REG;
}

using Blocks = std::array<std::unique_ptr<RegisterBlock>, BLOCK_COUNT>;

// What both ways of reaching an engine hold: the four blocks in block order,
// the layout, the daemon's chain number and the clock the resets sleep on.
class ChainBlocks {
public:
    ChainBlocks(Blocks blocks, FpgaChainLayout layout, std::uint8_t chain_id, std::shared_ptr<HwClock> clock);

    [[nodiscard]] const RegisterBlock& common() const { return *m_blocks[0]; }
    [[nodiscard]] const RegisterBlock& cmd_rx() const { return *m_blocks[1]; }
    [[nodiscard]] const RegisterBlock& work_rx() const { return *m_blocks[2]; }
    [[nodiscard]] const RegisterBlock& work_tx() const { return *m_blocks[3]; }
    [[nodiscard]] const RegisterBlock& block(Block which) const { return *m_blocks[static_cast<std::size_t>(which)]; }

    [[nodiscard]] FpgaChainLayout layout() const { return m_layout; }
    [[nodiscard]] std::uint8_t chain_id() const { return m_chain_id; }
    [[nodiscard]] HwClock& clock() const { return *m_clock; }

    // The control register of the layout, and BUILD_ID.
    [[nodiscard]] std::uint32_t read_ctrl() const { return common().read32(ctrl_offset(m_layout)); }
    [[nodiscard]] std::uint32_t read_build_id() const { return common().read32(BUILD_ID); }

    // Drains stale nonces from WORK_RX_FIFO: at most FLUSH_RX_MAX_RESPONSES
    // responses, so a FIFO that never reports empty cannot hold the caller.
    // Returns the count and logs it when not 0.
    std::uint32_t flush_rx_fifo() const;
    // Discards queued work: WORK_TX_CTRL_REG = RST_TX_FIFO, 1 ms, IRQ_EN.
    void flush_tx_fifo() const;

protected:
    void set_layout(FpgaChainLayout layout) { m_layout = layout; }

private:
    Blocks m_blocks;
    FpgaChainLayout m_layout;
    std::uint8_t m_chain_id;
    std::shared_ptr<HwClock> m_clock;
};

// One chain reached through its four UIO devices.
class FpgaChain : public ChainBlocks {
public:
    // Opens /dev/uio{uio_base} .. /dev/uio{uio_base + 3} as common, cmd-rx,
    // work-rx and work-tx; layout Am1S9. The first block that fails to open
    // ends the open with its error, and the blocks opened before it are
    // released.
    [[nodiscard]] static HalResult<FpgaChain> open(const HwEnv& env, std::uint8_t chain_id, std::uint8_t uio_base);
    // open, then layout Am2Uio16.
    [[nodiscard]] static HalResult<FpgaChain> open_am2(const HwEnv& env, std::uint8_t chain_id,
                                                       std::uint8_t uio_base);
    // A chain over blocks opened elsewhere (register models in simulations).
    [[nodiscard]] static FpgaChain from_blocks(Blocks blocks, FpgaChainLayout layout, std::uint8_t chain_id,
                                               std::shared_ptr<HwClock> clock);

    // Writes the control register; on Am2Uio16 a value without IP_ENABLE is
    // refused (logged, nothing written).
    void write_ctrl(std::uint32_t value) const;
    // FIFO reset, BAUD_REG = 0x6C, on Am1S9 WORK_TIME and ERR_CNT_CLEAR, then
    // write_ctrl(ctrl).
    void reconfigure(std::uint32_t ctrl) const;
    // Command FIFO 3 then 4, nonce FIFO 1 then 4, WORK_TX_IRQ_THR 0x738, work
    // FIFO 2 then 4, 1 ms between each reset and its IRQ_EN.
    void reset_fifos() const;
    // WORK_TIME on Am1S9; on Am2Uio16 only under BROVA_AM2_WRITE_WORK_TIME_MMIO.
    void set_work_time(std::uint32_t value) const;
    // Pulses ENABLE on Am1S9; refused (logged) on Am2Uio16.
    void reset_ip_core() const;

private:
    using ChainBlocks::ChainBlocks;
};

// One chain reached through "/dev/mem" (always Am2Uio16).
class DevmemFpgaChain : public ChainBlocks {
public:
    // Maps the four pages at phys_base, +0x1000, +0x2000, +0x3000. "/dev/mem"
    // that cannot be opened: the Io variant; a page that cannot be mapped:
    // "mmap failed at 0x<page>: <system error>", earlier pages released.
    [[nodiscard]] static HalResult<DevmemFpgaChain> open(const HwEnv& env, std::uint8_t chain_id,
                                                         std::uint64_t phys_base);

    // block 0..3 in block order; refused (logged, nothing written) when the
    // block index or the offset does not name an aligned word of the page.
    void write_reg(std::uint8_t block, std::uint32_t offset, std::uint32_t value) const;

private:
    using ChainBlocks::ChainBlocks;
};

// A chain's engine reached either way.
class FpgaChainTransport {
public:
    explicit FpgaChainTransport(FpgaChain chain) : m_chain(std::move(chain)) {}
    explicit FpgaChainTransport(DevmemFpgaChain chain) : m_chain(std::move(chain)) {}

    [[nodiscard]] std::uint32_t read_ctrl() const;
    // The IP_ENABLE guard on both forms.
    void write_ctrl(std::uint32_t value) const;
    void set_work_time(std::uint32_t value) const;

    [[nodiscard]] const ChainBlocks& blocks() const;
    [[nodiscard]] bool is_uio() const { return std::holds_alternative<FpgaChain>(m_chain); }
    // The held chain; nullptr for the other form.
    [[nodiscard]] const FpgaChain* uio() const { return std::get_if<FpgaChain>(&m_chain); }
    [[nodiscard]] const DevmemFpgaChain* devmem() const { return std::get_if<DevmemFpgaChain>(&m_chain); }

private:
    std::variant<FpgaChain, DevmemFpgaChain> m_chain;
};

// BROVA_AM2_WRITE_WORK_TIME_MMIO: on for "1", "on", "ON", "yes", "YES",
// "true", "TRUE" exactly.
[[nodiscard]] bool write_work_time_mmio_enabled();

// Resets the work FIFOs of the three chain engines at DEVMEM_CHAIN_BASES
// (WORK_TX_CTRL_REG = 2, a 100 us pause or, under
// BROVA_FPGA_TX_FLUSH_FENCE_ONLY, a full memory barrier, then 4). Skips a
// chain whose pages cannot be mapped; never fails.
void flush_tx_fifos_devmem(const HwEnv& env);

}  // namespace brovand_hal::fpga_chain
