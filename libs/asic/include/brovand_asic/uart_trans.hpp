#pragma once
// The chip protocol's command checksum under the chip layer's name. The link
// layer frames commands with it too, so the one implementation lives there.

#include <cstdint>
#include <span>

#include <brovand_hal/serial_chain.hpp>

namespace brovand_asic::uart_trans {

// CRC-5 of a command payload (0x00..0x1F); see brovand_hal::serial_chain.
[[nodiscard]] constexpr std::uint8_t crc5(std::span<const std::uint8_t> bytes) noexcept {
    return brovand_hal::serial_chain::crc5(bytes);
}

}  // namespace brovand_asic::uart_trans
