#pragma once
// Command frame of the APW power supplies, as the reference catalog shows it.

#include <array>
#include <cstdint>

namespace brovand_api_types::psu_apw_protocol {

// 0x55 0xAA 0x04, the command, the data, and the checksum
// (0x04 + command + data) modulo 256.
[[nodiscard]] constexpr std::array<std::uint8_t, 6> build_frame(std::uint8_t command, std::uint8_t data) {
    const auto checksum = static_cast<std::uint8_t>((0x04U + command + data) & 0xFFU);
    return {0x55, 0xAA, 0x04, command, data, checksum};
}

}  // namespace brovand_api_types::psu_apw_protocol
