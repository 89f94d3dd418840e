/*
 * Formats integers as zero-padded hexadecimal text, either uppercase behind a 0x prefix or as
 * eight bare lowercase digits.
 */
#include <brovand_common/hex.hpp>

#include <fmt/format.h>

namespace brovand_common {

std::string hex2(std::uint64_t value) { return fmt::format("0x{:02X}", value); }
std::string hex4(std::uint64_t value) { return fmt::format("0x{:04X}", value); }
std::string hex8(std::uint64_t value) { return fmt::format("0x{:08X}", value); }

std::string lower_hex8(std::uint32_t value) {
    constexpr char DIGITS[] = "0123456789abcdef";
    std::string out(8, '0');
    // Fills from the right, lowest four bits first: 0x1A gives 0000001a.
    for (int i = 7; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = DIGITS[value & 0xF];
        value >>= 4;
    }
    return out;
}

}  // namespace brovand_common
