#pragma once
// Log-field renderings of bus traffic: one byte or 7-bit address as "0x0A",
// a byte sequence as "[55, AA, 04]".

#include <cstdint>
#include <span>
#include <string>

#include <fmt/format.h>

namespace brovand_hal::bus_hex {

[[nodiscard]] inline std::string byte(std::uint8_t b) { return fmt::format("0x{:02X}", b); }

[[nodiscard]] inline std::string list(std::span<const std::uint8_t> bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out += ", ";
        fmt::format_to(std::back_inserter(out), "{:02X}", bytes[i]);
    }
    out += ']';
    return out;
}

}  // namespace brovand_hal::bus_hex
