#pragma once
// The chip layer's UART transport: the command checksum under the chip
// layer's name (the link layer frames commands with it too, so the one
// implementation lives there) and the opening of chain UARTs.

#include <cstdint>
#include <expected>
#include <span>

#include <brovand_asic/error.hpp>
#include <brovand_hal/serial.hpp>
#include <brovand_hal/serial_chain.hpp>

namespace brovand_common::fs {
class Root;
}

namespace brovand_asic::uart_trans {

// CRC-5 of a command payload (0x00..0x1F); see brovand_hal::serial_chain.
[[nodiscard]] constexpr std::uint8_t crc5(std::span<const std::uint8_t> bytes) noexcept {
    return brovand_hal::serial_chain::crc5(bytes);
}

// Opens a chain UART (path bytes resolved through `root`) at `baud` and
// switches its descriptor to non-blocking, so reads return at once when no
// byte waits. A path that is not UTF-8 is refused before anything is opened;
// the open's own error comes back as Hal; a failed fcntl closes the port.
[[nodiscard]] std::expected<brovand_hal::serial::SerialPort, AsicError> open_port(
    const brovand_common::fs::Root& root, std::span<const std::uint8_t> path, std::uint32_t baud);

}  // namespace brovand_asic::uart_trans
