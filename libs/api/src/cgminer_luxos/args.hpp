#pragma once
// Reading LuxOS command arguments: "key=value" pieces and the integer and
// boolean texts the commands accept.

#include <brovand_common/text.hpp>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brovand_api::cgminer_luxos::args {

// Key and value, each trimmed, of an argument holding "=".
[[nodiscard]] inline std::optional<std::pair<std::string, std::string>> keyed(std::string_view argument) {
    const std::size_t eq = argument.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return std::pair{std::string(brovand_common::text::trim(argument.substr(0, eq))),
                     std::string(brovand_common::text::trim(argument.substr(eq + 1)))};
}

template <class T>
[[nodiscard]] std::optional<T> parse_digits(std::string_view text) {
    if (text.empty()) return std::nullopt;
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Digits with an optional leading "+".
template <class T>
[[nodiscard]] std::optional<T> parse_unsigned(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
    return parse_digits<T>(text);
}

// Digits with an optional leading "+" or "-".
[[nodiscard]] inline std::optional<std::int64_t> parse_signed(std::string_view text) {
    bool negative = false;
    if (text.starts_with('+') || text.starts_with('-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
    const auto magnitude = parse_digits<std::uint64_t>(text);
    if (!magnitude) return std::nullopt;
    constexpr std::uint64_t LIMIT = static_cast<std::uint64_t>(INT64_MAX);
    if (!negative && *magnitude > LIMIT) return std::nullopt;
    if (negative && *magnitude > LIMIT + 1) return std::nullopt;
    if (negative) return *magnitude == LIMIT + 1 ? INT64_MIN : -static_cast<std::int64_t>(*magnitude);
    return static_cast<std::int64_t>(*magnitude);
}

}  // namespace brovand_api::cgminer_luxos::args
