#pragma once
// Command and FIFO helpers shared by the BM1387 driver's sources.

#include <cstdint>
#include <string>
#include <string_view>

#include <brovand_asic/drivers/bm1387.hpp>
#include <brovand_hal/fpga_chain.hpp>

namespace brovand_asic::drivers::bm1387::detail {

inline constexpr std::string_view TARGET = "brovand_asic::drivers::bm1387";

[[nodiscard]] inline unsigned chain_field(const Chain& chain) { return chain.chain_id(); }

// Word 0 of a write to all chips, to chip `chip`, and of a read of `chip`.
[[nodiscard]] constexpr std::uint32_t write_all_word(std::uint8_t reg) {
    return brovand_hal::fpga_chain::command_word(CMD_WRITE_ALL, 0x09, 0, reg);
}
[[nodiscard]] constexpr std::uint32_t write_one_word(std::uint8_t chip, std::uint8_t reg) {
    return brovand_hal::fpga_chain::command_word(CMD_WRITE_ONE, 0x09, chip, reg);
}
[[nodiscard]] constexpr std::uint32_t read_word(std::uint8_t chip, std::uint8_t reg) {
    return brovand_hal::fpga_chain::command_word(CMD_READ, 0x05, chip, reg);
}

void write_all(const Chain& chain, std::uint8_t reg, std::uint32_t value);
void write_one(const Chain& chain, std::uint8_t chip, std::uint8_t reg, std::uint32_t value);

// Empties the reply FIFO, then sends the read of `reg` of `chip`. False when
// the reply FIFO never emptied (nothing sent): the caller takes that as no
// reply.
[[nodiscard]] bool send_read(const Chain& chain, std::uint8_t chip, std::uint8_t reg);
// CMD_STAT_REG reports a reply waiting.
[[nodiscard]] bool reply_waiting(const Chain& chain);
// WORK_RX_STAT_REG reports a nonce response waiting.
[[nodiscard]] bool nonce_waiting(const Chain& chain);
// Reads the first reply word and the second only while one is still
// waiting; the register value (first word byte-reversed).
[[nodiscard]] std::uint32_t take_reply_value(const Chain& chain);
// Discards nonce responses until the FIFO is empty, at most
// NONCE_DRAIN_CAP (one WARN when it is hit). The count discarded.
std::uint32_t drain_nonce_fifo(const Chain& chain);

// The eight command bytes of two FIFO words in wire order:
// "[58 09 00 0C 00 68 02 21]".
[[nodiscard]] std::string wire_text(std::uint32_t w0, std::uint32_t w1);

}  // namespace brovand_asic::drivers::bm1387::detail
