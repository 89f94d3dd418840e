#pragma once
// Byte renderings of the supply drivers' log fields and error texts.

#include <cstdint>
#include <span>
#include <string>

#include <fmt/format.h>

namespace brovand_hal::psu {

// "0x0A".
[[nodiscard]] inline std::string hex_byte(std::uint8_t b) { return fmt::format("0x{:02X}", b); }

// Bytes as UTF-8 text, each maximal invalid subsequence replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::span<const std::uint8_t> bytes);

}  // namespace brovand_hal::psu
