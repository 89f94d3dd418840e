#pragma once
// Hexadecimal digits as operators and chips write them: either case.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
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

// "0x" and `value` in upper-case digits, at least two, four or eight of them
// ("0x0A", "0x1104", "0x00007A31"): how logs, events and reports show bus
// addresses, chip ids and register words. A wider value keeps every digit.
[[nodiscard]] std::string hex2(std::uint64_t value);
[[nodiscard]] std::string hex4(std::uint64_t value);
[[nodiscard]] std::string hex8(std::uint64_t value);
// A signed value would show its sign-extended bits: cast it first.
template <std::signed_integral T>
std::string hex2(T) = delete;
template <std::signed_integral T>
std::string hex4(T) = delete;
template <std::signed_integral T>
std::string hex8(T) = delete;

// `value` as eight lower-case digits and no prefix ("00007a31"): how shares
// and version bits go to a pool.
[[nodiscard]] std::string lower_hex8(std::uint32_t value);
template <std::signed_integral T>
std::string lower_hex8(T) = delete;

}  // namespace brovand_common
