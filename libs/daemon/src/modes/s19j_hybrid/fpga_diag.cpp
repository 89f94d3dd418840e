/*
 * Gives the hybrid run its low-level access to the FPGA chain blocks: control and work-time
 * registers, a register snapshot for the log, and an optional idle setting for WORK_TX. The
 * snapshot only reads, so it can be taken around a dispatch without changing the control
 * registers, while the idle setting overwrites two of them. The work time is computed separately
 * from the chip frequency and then written through its setter.
 */
#include <brovand/modes/s19j_hybrid/fpga_diag.hpp>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include <brovand/modes/s19j_hybrid/switches.hpp>
#include <brovand_common/log.hpp>

namespace blog = brovand_common::log;
namespace fc = brovand_hal::fpga_chain;

namespace brovand::s19j_hybrid_mining {

namespace {

blog::Field hex(std::string_view name, std::uint32_t v) { return blog::display(name, fmt::format("0x{:08X}", v)); }

}  // namespace

std::uint32_t read_fpga_chain_ctrl(const HybridFpgaChain& chain) { return chain.read_ctrl(); }

void write_fpga_chain_ctrl(const HybridFpgaChain& chain, std::uint32_t value) { chain.write_ctrl(value); }

void set_fpga_chain_work_time(const HybridFpgaChain& chain, std::uint32_t value) { chain.set_work_time(value); }

// The constants reduce to 94371840 divided by the frequency in MHz, with the fraction cut off: 500
// MHz gives 188743.68, hence 188743. A higher frequency means a shorter work time.
std::uint32_t hybrid_work_time(double freq_mhz) {
    const double ticks = 943718.4 / (freq_mhz * 1e6) * 1e8;
    // A frequency of 0 makes the quotient infinite. That, NaN and values too large for 32 bits all
    // become the longest work time, since converting them to an integer would be undefined.
    if (!std::isfinite(ticks) || ticks >= 4294967295.0) return 0xFFFFFFFF;
    // A quotient below 1 would be cut to 0, so the register value is kept at 1 or more.
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(ticks));
}

void dump_work_tx_registers(const HybridFpgaChain& chain, std::string_view phase) {
    const fc::ChainBlocks& b = chain.blocks();
    // Read whether or not the line is logged: the reads are part of the
    // snapshot's timing on the bus.
    const std::uint32_t raw00 = b.common().read32(0x00);
    const std::uint32_t raw04 = b.common().read32(0x04);
    const std::uint32_t raw08 = b.common().read32(0x08);
    const std::uint32_t raw10 = b.common().read32(0x10);
    const std::uint32_t raw14 = b.common().read32(0x14);
    const std::uint32_t raw18 = b.common().read32(0x18);
    const std::uint32_t tx_ctrl = b.work_tx().read32(fc::WORK_TX_CTRL_REG);
    const std::uint32_t tx_stat = b.work_tx().read32(fc::WORK_TX_STAT_REG);
    const std::uint32_t tx_thr = b.work_tx().read32(fc::WORK_TX_IRQ_THR);
    const std::uint32_t tx_last = b.work_tx().read32(fc::WORK_TX_LAST_ID);
    const std::uint32_t rx_stat = b.work_rx().read32(fc::WORK_RX_STAT_REG);
    BROVAND_INFO(TARGET, "am2_dispatch_snapshot", blog::text("phase", phase), hex("raw00", raw00),
                 hex("raw04", raw04), hex("raw08", raw08), hex("raw10", raw10), hex("raw14", raw14),
                 hex("raw18", raw18), hex("tx_ctrl", tx_ctrl), hex("tx_stat", tx_stat), hex("tx_thr", tx_thr),
                 hex("tx_last", tx_last), hex("rx_stat", rx_stat), blog::field("tx_full", (tx_stat & 0x08) != 0),
                 blog::field("rx_empty", (rx_stat & 0x01) != 0));
}

// Does nothing unless the switch is set. Call it after a TX FIFO flush, because the flush writes
// the control register and would undo the zero set here.
void configure_work_tx_mode(const HybridFpgaChain& chain, std::string_view phase) {
    if (!env_flag("BROVA_AM2_WORK_TX_BOSMODE")) return;
    const brovand_hal::RegisterBlock& tx = chain.blocks().work_tx();
    tx.write32(fc::WORK_TX_IRQ_THR, 0);
    tx.write32(fc::WORK_TX_CTRL_REG, 0);
    // The values are read back from the hardware, so the line shows what the registers hold and
    // not what was written.
    BROVAND_INFO(TARGET, "BROVA_AM2_WORK_TX_BOSMODE=1 - using bosminer-observed idle WORK_TX control values",
                 blog::text("phase", phase), hex("tx_ctrl", tx.read32(fc::WORK_TX_CTRL_REG)),
                 hex("tx_thr", tx.read32(fc::WORK_TX_IRQ_THR)), hex("tx_stat", tx.read32(fc::WORK_TX_STAT_REG)));
}

}  // namespace brovand::s19j_hybrid_mining
