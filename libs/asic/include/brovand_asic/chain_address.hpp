#pragma once
// Chip address assignment: before a chain's driver configures its chips,
// every chip gets its own address. The chain is first silenced with three
// Chain Inactive broadcasts; then each chip, in chain order, takes the next
// address. No chip answers any of these commands.
//
// Over the FPGA command block only the BM1387 dialect goes out and the
// addresses are 4 apart. Over a serial link both dialects go out (a chip
// ignores the other family's codes) and the addresses are spread evenly over
// the 8-bit space (256 / chip count apart). Both block their caller, sleeping
// on the chain's HwClock, and need exclusive use of the chain.

#include <array>
#include <cstdint>

#include <brovand_asic/chain.hpp>

namespace brovand_asic::chain {

// Payloads without preamble and CRC.
inline constexpr std::array<std::uint8_t, 4> CHAIN_INACTIVE_BM1387 = {0x55, 0x05, 0x00, 0x00};
inline constexpr std::array<std::uint8_t, 4> CHAIN_INACTIVE_BM139X = {0x53, 0x05, 0x00, 0x00};
inline constexpr std::uint8_t SET_ADDRESS_BM1387 = 0x41;
inline constexpr std::uint8_t SET_ADDRESS_BM139X = 0x40;
// The commands as CMD_TX_FIFO words; Set Address carries the address in
// bits 16..23.
inline constexpr std::uint32_t CHAIN_INACTIVE_BM1387_WORD = 0x555;
inline constexpr std::uint32_t SET_ADDRESS_BM1387_WORD = 0x541;
inline constexpr std::uint32_t CHAIN_INACTIVE_BM139X_WORD = 0x553;
inline constexpr std::uint32_t SET_ADDRESS_BM139X_WORD = 0x540;
// Address spacing on the FPGA path for a BM1387 chain (its nonces carry the
// address, read back as index = address / 4).
inline constexpr std::uint32_t FPGA_ADDRESS_SPACING = 4;

// Set Address payload for one chip.
[[nodiscard]] constexpr std::array<std::uint8_t, 4> set_address_payload(std::uint8_t command, std::uint8_t addr) {
    return {command, 0x05, addr, 0x00};
}

// Address spacing on the serial path: 256 / chip_count (4 for no chips).
[[nodiscard]] constexpr std::uint16_t serial_address_spacing(std::uint8_t chip_count) {
    return chip_count == 0 ? 4 : static_cast<std::uint16_t>(256 / chip_count);
}

// FPGA path. NoChipsDetected before anything is sent when the chain has no
// chips; otherwise succeeds. A BM1387 chain (or one whose chip is unknown)
// gets the BM1387 commands at spacing 4. A later family ignores those: its
// chain also gets its own commands, at 256 / chip_count as every per-chip
// write addresses it.
[[nodiscard]] drivers::AsicResult<void> assign_addresses(const ChainView& chain);

// Serial path over `link`. NoChipsDetected before anything is sent when the
// chain has no chips; a failed send is logged and skipped, so it otherwise
// succeeds.
[[nodiscard]] drivers::AsicResult<void> assign_addresses_serial(const ChainView& chain,
                                                                brovand_hal::serial_chain::SerialChainBackend& link);

}  // namespace brovand_asic::chain
