#pragma once
// The hybrid run's handle of one FPGA chain IP (UIO or /dev/mem) and the
// register operations and snapshots the FPGA work path performs on it.
// None of them fails: refused accesses are logged where they happen.

#include <cstdint>
#include <string_view>

#include <brovand_hal/fpga_chain.hpp>

namespace brovand::s19j_hybrid_mining {

// The chain engine reached through its UIO devices or through /dev/mem; the
// transport keeps the am2 rule that CTRL is never written without IP_ENABLE.
using HybridFpgaChain = brovand_hal::fpga_chain::FpgaChainTransport;

// CTRL at common+0x00 on the am2 layout, common+0x08 on the legacy one.
[[nodiscard]] std::uint32_t read_fpga_chain_ctrl(const HybridFpgaChain& chain);
void write_fpga_chain_ctrl(const HybridFpgaChain& chain, std::uint32_t value);
// The am2 engine takes the work time inline in each frame: on that layout
// the register is only written under BROVA_AM2_WRITE_WORK_TIME_MMIO.
void set_fpga_chain_work_time(const HybridFpgaChain& chain, std::uint32_t value);
// max(1, 943718.4 / (f x 10^6) s in 10 ns ticks), for a chain at `freq_mhz`.
[[nodiscard]] std::uint32_t hybrid_work_time(double freq_mhz);

// One "am2_dispatch_snapshot" line of the common, work-tx and work-rx
// registers under `phase`.
void dump_work_tx_registers(const HybridFpgaChain& chain, std::string_view phase);
// With BROVA_AM2_WORK_TX_BOSMODE: WORK_TX_IRQ_THR then WORK_TX_CTRL_REG to
// 0, the idle values another firmware leaves. Otherwise nothing.
void configure_work_tx_mode(const HybridFpgaChain& chain, std::string_view phase);

}  // namespace brovand::s19j_hybrid_mining
