#pragma once
// Log-field rendering of one byte or 7-bit address of bus traffic: "0x0A".
// A byte sequence is brovand_common::text::debug_hex_bytes.

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace brovand_hal::bus_hex {

[[nodiscard]] inline std::string byte(std::uint8_t b) { return fmt::format("0x{:02X}", b); }

}  // namespace brovand_hal::bus_hex
