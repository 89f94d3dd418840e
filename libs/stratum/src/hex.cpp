#include <brovand_stratum/hex.hpp>

#include <brovand_common/hex.hpp>

#include <fmt/format.h>

namespace brovand_stratum::hex {

namespace {

constexpr char DIGITS[] = "0123456789abcdef";

using brovand_common::hex_digit_value;

std::expected<void, HexError> decode_raw(std::string_view text, std::uint8_t* out) {
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_digit_value(text[i]);
        if (hi < 0) return std::unexpected(HexError{HexError::Kind::InvalidCharacter, text[i], i});
        const int lo = hex_digit_value(text[i + 1]);
        if (lo < 0) return std::unexpected(HexError{HexError::Kind::InvalidCharacter, text[i + 1], i + 1});
        out[i / 2] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    return {};
}

}  // namespace

std::string HexError::message() const {
    if (kind == Kind::OddLength) return "Odd number of digits";
    return fmt::format("Invalid character '{}' at position {}", character, index);
}

void append(std::string& out, std::span<const std::uint8_t> bytes) {
    const std::size_t at = out.size();
    out.resize(at + 2 * bytes.size());
    char* p = out.data() + at;
    for (std::uint8_t b : bytes) {
        *p++ = DIGITS[b >> 4];
        *p++ = DIGITS[b & 0x0f];
    }
}

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    append(out, bytes);
    return out;
}

std::expected<std::vector<std::uint8_t>, HexError> decode(std::string_view text) {
    if (text.size() % 2 != 0) return std::unexpected(HexError{HexError::Kind::OddLength, 0, 0});
    std::vector<std::uint8_t> out(text.size() / 2);
    auto r = decode_raw(text, out.data());
    if (!r) return std::unexpected(r.error());
    return out;
}

std::expected<bool, HexError> decode_into(std::string_view text, std::span<std::uint8_t> out) {
    if (text.size() % 2 != 0) return std::unexpected(HexError{HexError::Kind::OddLength, 0, 0});
    if (text.size() != 2 * out.size()) return false;
    auto r = decode_raw(text, out.data());
    if (!r) return std::unexpected(r.error());
    return true;
}

}  // namespace brovand_stratum::hex
