#pragma once
// The UART relay of BM1397/BM1398 hash boards: register 0x34 of every chip
// passes the serial link on down the chain. A chain taken over hot needs the
// relay open before the FPGA and the board can talk.
//
// With a model configured the command goes out through the chain's host UART
// (registers mapped through /dev/mem), at 115200 and then at 3125000 baud
// until one rate takes all eleven bytes. Without a model it goes through the
// FPGA command block, which adds preamble and CRC itself. The write never
// fails its caller: the outcome is logged.

#include <array>
#include <cstdint>
#include <string_view>

#include <brovand_asic/chain.hpp>
#include <brovand_asic/uart_trans.hpp>

namespace brovand_hal {
struct HwEnv;
}

namespace brovand_asic::drivers::bm1398 {

inline constexpr std::uint8_t UART_RELAY_REG = 0x34;
inline constexpr std::uint32_t UART_RELAY_VALUE = 0x000F0000;

// Broadcast register write 51 09 00 34 with the value most significant byte
// first, framed with 55 AA and its CRC-5.
inline constexpr std::array<std::uint8_t, 11> UART_RELAY_FRAME = [] {
    std::array<std::uint8_t, 11> f = {0x55, 0xAA, 0x51, 0x09, 0x00, UART_RELAY_REG, 0x00, 0x0F, 0x00, 0x00, 0x00};
    f[10] = uart_trans::crc5(std::span<const std::uint8_t>(f).subspan(2, 8));
    return f;
}();

// The rates tried on the host UART, in order.
inline constexpr std::array<std::uint32_t, 2> UART_RELAY_BAUDS = {115200, 3125000};
// THRE polls per byte before a rate is given up.
inline constexpr std::uint32_t UART_RELAY_THRE_POLLS = 1'000'000;

// The host UART of a chain: "/dev/ttyS2" for chain 2, "/dev/ttyS3" for
// chain 3, "/dev/ttyS1" for every other chain.
[[nodiscard]] std::string_view uart_relay_serial_path(std::uint8_t chain_id);

// Opens the chain's relay; see above.
void write_uart_relay(const brovand_hal::HwEnv& env, const chain::ChainView& chain, bool model_configured);

}  // namespace brovand_asic::drivers::bm1398
