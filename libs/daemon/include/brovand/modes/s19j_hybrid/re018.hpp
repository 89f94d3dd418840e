#pragma once
// The RE-018 cold wake of a BM1362 chain on the am2 board: a fixed command
// script at 115200 baud (port wake, modem-control check, broadcast setup,
// address walk, core registers, PLL, per-chip configuration) that reports
// how many chips answered. The chip side stays at 115200.

#include <cstdint>

#include <brovand_common/fs.hpp>
#include <brovand_hal/error.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/serial_chain.hpp>

namespace brovand::s19j_hybrid_mining {

// The PLL0 word the sequence applies, from its switches (0x40A80265, 50 MHz,
// without the override; 0x50800141 for a refused or unparsable override).
[[nodiscard]] std::uint32_t re018_pll_word();

// The greatest chip count of the walk, the late poll and the final poll.
[[nodiscard]] brovand_hal::HalResult<std::uint32_t> re018_cold_wake_sequence(
    const brovand_common::fs::Root& root, brovand_hal::serial_chain::SerialChainBackend& chain,
    brovand_hal::HwClock& clock, std::uint8_t expected_chips);

}  // namespace brovand::s19j_hybrid_mining
