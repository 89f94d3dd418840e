#pragma once
// Byte renderings of the supply drivers' log fields and error texts.

#include <cstdint>
#include <span>
#include <string>

#include <brovand_common/lossy_utf8.hpp>
#include <fmt/format.h>

namespace brovand_hal::psu {

// "0x0A".
[[nodiscard]] inline std::string hex_byte(std::uint8_t b) { return fmt::format("0x{:02X}", b); }

using brovand_common::text::lossy_utf8;

}  // namespace brovand_hal::psu
