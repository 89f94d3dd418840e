#pragma once
// Hexadecimal digits as operators and chips write them: either case.

#include <cstdint>
#include <optional>
#include <string_view>

namespace brovand_common {

// The value of one hexadecimal digit; -1 for any other byte.
[[nodiscard]] constexpr int hex_digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of a run of hexadecimal digits (no prefix, no sign): nothing
// when it is empty, holds another byte, or exceeds `max`.
[[nodiscard]] constexpr std::optional<std::uint64_t> parse_hex_digits(std::string_view digits,
                                                                      std::uint64_t max = UINT64_MAX) noexcept {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
        const int d = hex_digit_value(c);
        if (d < 0 || value > max / 16) return std::nullopt;
        value *= 16;
        if (static_cast<std::uint64_t>(d) > max - value) return std::nullopt;
        value += static_cast<std::uint64_t>(d);
    }
    return value;
}

}  // namespace brovand_common
