#include <brovand_hal/fpga_chain.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>

#include <brovand_common/env.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/devmem.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/uio.hpp>

namespace blog = brovand_common::log;

namespace brovand_hal::fpga_chain {

namespace {

constexpr std::string_view TARGET = "brovand_hal::fpga_chain";
constexpr std::chrono::milliseconds RESET_PAUSE{1};
constexpr std::chrono::microseconds FLUSH_ALL_PAUSE{100};

using brovand_common::hex8;

// Resets one FIFO: `reset`, a pause, then IRQ_EN.
void pulse_fifo(const ChainBlocks& chain, const RegisterBlock& block, std::uint32_t ctrl_offset, std::uint32_t reset) {
    block.write32(ctrl_offset, reset);
    chain.clock().sleep(RESET_PAUSE);
    block.write32(ctrl_offset, FIFO_IRQ_EN);
}

// Am2Uio16 work time: only under the switch, with the read-back logged.
void set_work_time_am2(const ChainBlocks& chain, std::uint32_t value) {
    if (!write_work_time_mmio_enabled()) {
        BROVAND_WARN(TARGET,
                     "set_work_time is a no-op on am2 (WORK_TIME is inline in work frame) — ignoring write",
                     blog::field("chain_id", chain.chain_id()), blog::display("value", hex8(value)));
        return;
    }
    const std::uint32_t pre = chain.common().read32(WORK_TIME);
    chain.common().write32(WORK_TIME, value);
    const std::uint32_t post = chain.common().read32(WORK_TIME);
    BROVAND_WARN(TARGET,
                 "BROVA_AM2_WRITE_WORK_TIME_MMIO: am2 common+0x14 WORK_TIME experiment (XXX: contradicts Phase 4A "
                 "RO-flag reading)",
                 blog::field("chain_id", chain.chain_id()), blog::display("pre", hex8(pre)),
                 blog::display("wrote", hex8(value)), blog::display("post", hex8(post)),
                 blog::field("sticks", post == value));
}

void set_work_time_of(const ChainBlocks& chain, std::uint32_t value) {
    if (chain.layout() == FpgaChainLayout::Am1S9) {
        chain.common().write32(WORK_TIME, value);
        return;
    }
    set_work_time_am2(chain, value);
}

// The five-value test of the fence switch: the upper-case "ON" and "YES" are off.
bool fence_only_enabled() {
    const auto value = brovand_common::env::var(TX_FLUSH_FENCE_ONLY_ENV);
    if (!value) return false;
    for (std::string_view on : {"1", "on", "yes", "true", "TRUE"}) {
        if (*value == on) return true;
    }
    return false;
}

}  // namespace

// ---- ChainBlocks ---------------------------------------------------------------

ChainBlocks::ChainBlocks(Blocks blocks, FpgaChainLayout layout, std::uint8_t chain_id,
                         std::shared_ptr<HwClock> clock)
    : m_blocks(std::move(blocks)), m_layout(layout), m_chain_id(chain_id), m_clock(std::move(clock)) {}

std::uint32_t ChainBlocks::flush_rx_fifo() const {
    const RegisterBlock& rx = work_rx();
    std::uint32_t count = 0;
    while (count < FLUSH_RX_MAX_RESPONSES) {
        if ((rx.read32(WORK_RX_STAT_REG) & STAT_RX_EMPTY) != 0) break;
        // One nonce response is two words.
        (void)rx.read32(WORK_RX_FIFO);
        (void)rx.read32(WORK_RX_FIFO);
        ++count;
    }
    if (count != 0) {
        BROVAND_INFO(TARGET, "Flushed {} stale nonces from WORK_RX_FIFO", count, blog::field("chain_id", m_chain_id),
                     blog::field("flushed", count));
    }
    return count;
}

void ChainBlocks::flush_tx_fifo() const {
    pulse_fifo(*this, work_tx(), WORK_TX_CTRL_REG, FIFO_RST_TX);
    BROVAND_INFO(TARGET, "Flushed stale work from WORK_TX_FIFO", blog::field("chain_id", m_chain_id));
}

// ---- FpgaChain -----------------------------------------------------------------

HalResult<FpgaChain> FpgaChain::open(const HwEnv& env, std::uint8_t chain_id, std::uint8_t uio_base) {
    BROVAND_INFO(TARGET, "Opening FPGA chain", blog::field("chain_id", chain_id), blog::field("uio_base", uio_base));
    Blocks blocks;
    for (std::size_t i = 0; i < BLOCK_COUNT; ++i) {
        // Blocks opened before a failure are released with `blocks`.
        const auto number = static_cast<std::uint8_t>(uio_base + i);
        if (env.uio) {
            auto block = env.uio->open(number);
            if (!block) return std::unexpected(std::move(block.error()));
            blocks[i] = std::move(*block);
            continue;
        }
        auto device = uio::UioDevice::open(env, number);
        if (!device) return std::unexpected(std::move(device.error()));
        blocks[i] = std::make_unique<uio::UioDevice>(std::move(*device));
    }
    FpgaChain chain(std::move(blocks), FpgaChainLayout::Am1S9, chain_id, env.clock);
    BROVAND_INFO(TARGET, "FPGA chain opened", blog::field("chain_id", chain_id),
                 blog::display("version", hex8(chain.common().read32(VERSION))));
    return chain;
}

HalResult<FpgaChain> FpgaChain::open_am2(const HwEnv& env, std::uint8_t chain_id, std::uint8_t uio_base) {
    auto chain = open(env, chain_id, uio_base);
    if (!chain) return chain;
    chain->set_layout(FpgaChainLayout::Am2Uio16);
    BROVAND_INFO(TARGET, "Opened am2 FPGA chain via UIO", blog::field("chain_id", chain_id),
                 blog::field("uio_base", uio_base), blog::display("ctrl", hex8(chain->common().read32(AM2_CTRL))),
                 blog::display("build", hex8(chain->common().read32(BUILD_ID))));
    return chain;
}

FpgaChain FpgaChain::from_blocks(Blocks blocks, FpgaChainLayout layout, std::uint8_t chain_id,
                                 std::shared_ptr<HwClock> clock) {
    return FpgaChain(std::move(blocks), layout, chain_id, std::move(clock));
}

void FpgaChain::write_ctrl(std::uint32_t value) const {
    if (layout() == FpgaChainLayout::Am2Uio16 && (value & AM2_CTRL_IP_ENABLE) == 0) {
        BROVAND_ERROR(TARGET,
                      "refusing am2 CTRL write without IP_ENABLE — zeroing/disabling CTRL after UART traffic "
                      "permanently bricks the FPGA UART state machine (gap-swarm HAL-safety #5; see set_enabled). "
                      "reconfigure() routes here too.",
                      blog::field("chain_id", chain_id()), blog::display("value", hex8(value)));
        return;
    }
    common().write32(ctrl_offset(layout()), value);
}

void FpgaChain::reconfigure(std::uint32_t ctrl) const {
    reset_fifos();
    common().write32(BAUD_REG, BAUD_115200_CLASS);
    if (layout() == FpgaChainLayout::Am1S9) {
        set_work_time(AM1_RECONFIGURE_WORK_TIME);
        write_ctrl(common().read32(CTRL_REG) | CTRL_ERR_CNT_CLEAR);
    }
    write_ctrl(ctrl);
}

void FpgaChain::reset_fifos() const {
    pulse_fifo(*this, cmd_rx(), CMD_CTRL_REG, FIFO_RST_TX | FIFO_RST_RX);
    pulse_fifo(*this, work_rx(), WORK_RX_CTRL_REG, FIFO_RST_RX);
    work_tx().write32(WORK_TX_IRQ_THR, WORK_TX_IRQ_THR_RESET);
    pulse_fifo(*this, work_tx(), WORK_TX_CTRL_REG, FIFO_RST_TX);
}

void FpgaChain::set_work_time(std::uint32_t value) const { set_work_time_of(*this, value); }

void FpgaChain::reset_ip_core() const {
    if (layout() == FpgaChainLayout::Am2Uio16) {
        BROVAND_WARN(TARGET, "reset_ip_core ignored on am2: S9 ENABLE-bit BREAK semantics are not valid for S19j",
                     blog::field("chain_id", chain_id()));
        return;
    }
    const std::uint32_t v = common().read32(CTRL_REG);
    write_ctrl(v & ~CTRL_ENABLE);
    clock().sleep(RESET_PAUSE);
    write_ctrl(v | CTRL_ENABLE);
    clock().sleep(RESET_PAUSE);
}

// ---- DevmemFpgaChain -----------------------------------------------------------

HalResult<DevmemFpgaChain> DevmemFpgaChain::open(const HwEnv& env, std::uint8_t chain_id, std::uint64_t phys_base) {
    BROVAND_INFO(TARGET, "Opening FPGA chain via /dev/mem", blog::field("chain_id", chain_id),
                 blog::display("phys_base", fmt::format("0x{:X}", phys_base)));
    Blocks blocks;
    for (std::size_t i = 0; i < BLOCK_COUNT; ++i) {
        const std::uint64_t page = phys_base + i * BLOCK_SIZE;
        auto mapped = env.mem->map(page, BLOCK_SIZE, fmt::format("fpga-chain{} @ 0x{:X}", chain_id, page));
        if (!mapped) {
            const HalError& err = mapped.error();
            if (err.kind() == HalError::Kind::DeviceOpen && err.os_error()) {
                return std::unexpected(HalError::io(*err.os_error()));
            }
            if (err.kind() == HalError::Kind::MmapFailed) {
                return std::unexpected(HalError::other(fmt::format(
                    "mmap failed at 0x{:X}: {}", page, OsError::from_errno(err.errnum()).to_string())));
            }
            return std::unexpected(err);
        }
        blocks[i] = std::move(*mapped);
    }
    DevmemFpgaChain chain(std::move(blocks), FpgaChainLayout::Am2Uio16, chain_id, env.clock);
    BROVAND_INFO(TARGET, "FPGA chain opened (devmem)", blog::field("chain_id", chain_id),
                 blog::display("version", hex8(chain.common().read32(VERSION))));
    BROVAND_INFO(TARGET,
                 "Marked FPGA chain as am2 (CTRL at common+0x00, BUILD at common+0x04, inline WORK_TIME)",
                 blog::field("chain_id", chain_id), blog::display("ctrl", hex8(chain.common().read32(AM2_CTRL))),
                 blog::display("build", hex8(chain.common().read32(BUILD_ID))));
    return chain;
}

void DevmemFpgaChain::write_reg(std::uint8_t block_index, std::uint32_t offset, std::uint32_t value) const {
    if (block_index >= BLOCK_COUNT || !uio::access_allowed(offset, BLOCK_SIZE)) {
        BROVAND_ERROR(TARGET, "DevmemFpgaChain write_reg refused: block/offset out of bounds (skipping write)",
                      blog::field("chain_id", chain_id()), blog::field("block", block_index),
                      blog::display("offset", fmt::format("0x{:X}", offset)), blog::display("value", hex8(value)));
        return;
    }
    block(static_cast<Block>(block_index)).write32(offset, value);
}

// ---- FpgaChainTransport --------------------------------------------------------

const ChainBlocks& FpgaChainTransport::blocks() const {
    if (const auto* chain = uio()) return *chain;
    return *devmem();
}

std::uint32_t FpgaChainTransport::read_ctrl() const { return blocks().read_ctrl(); }

void FpgaChainTransport::write_ctrl(std::uint32_t value) const {
    if (const auto* chain = uio()) {
        chain->write_ctrl(value);
        return;
    }
    const DevmemFpgaChain& chain = *devmem();
    if (chain.layout() == FpgaChainLayout::Am2Uio16 && (value & AM2_CTRL_IP_ENABLE) == 0) {
        BROVAND_ERROR(TARGET,
                      "refusing am2 CTRL write without IP_ENABLE — zeroing/disabling CTRL after UART traffic "
                      "permanently bricks the FPGA UART state machine (gap-swarm HAL-safety #5; see set_enabled)",
                      blog::field("chain_id", chain.chain_id()), blog::display("value", hex8(value)));
        return;
    }
    chain.write_reg(0, ctrl_offset(chain.layout()), value);
}

void FpgaChainTransport::set_work_time(std::uint32_t value) const { set_work_time_of(blocks(), value); }

// ---- free functions ------------------------------------------------------------

bool write_work_time_mmio_enabled() {
    const auto value = brovand_common::env::var(WORK_TIME_MMIO_ENV);
    return value && brovand_common::text::is_truthy(*value);
}

void flush_tx_fifos_devmem(const HwEnv& env) {
    const bool fence_only = fence_only_enabled();
    constexpr std::uint32_t SPAN = WORK_TX_PAGE + BLOCK_SIZE;
    for (std::uint64_t base : DEVMEM_CHAIN_BASES) {
        auto mapped = env.mem->map(base, SPAN, fmt::format("fpga-chain @ 0x{:X}", base));
        if (!mapped) {
            // "/dev/mem" itself cannot be opened: nothing else can be reached.
            if (mapped.error().kind() == HalError::Kind::DeviceOpen) return;
            continue;
        }
        const RegisterBlock& page = **mapped;
        page.write32(WORK_TX_PAGE + WORK_TX_CTRL_REG, FIFO_RST_TX);
        if (fence_only) {
            std::atomic_thread_fence(std::memory_order_seq_cst);
        } else {
            env.clock->sleep(FLUSH_ALL_PAUSE);
        }
        page.write32(WORK_TX_PAGE + WORK_TX_CTRL_REG, FIFO_IRQ_EN);
    }
}

}  // namespace brovand_hal::fpga_chain
