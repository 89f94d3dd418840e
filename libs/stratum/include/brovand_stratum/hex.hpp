#pragma once
// Hexadecimal text as the Stratum wire carries it: lower-case on output, either
// case on input, two digits a byte.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brovand_stratum::hex {

struct HexError {
    enum class Kind : std::uint8_t { OddLength, InvalidCharacter };
    Kind kind = Kind::OddLength;
    // InvalidCharacter: the byte and its index in the text.
    char character = 0;
    std::size_t index = 0;

    // "Odd number of digits" / "Invalid character 'g' at position 1".
    [[nodiscard]] std::string message() const;
    friend bool operator==(const HexError&, const HexError&) = default;
};

// Lower-case, two digits a byte.
[[nodiscard]] std::string encode(std::span<const std::uint8_t> bytes);
void append(std::string& out, std::span<const std::uint8_t> bytes);

[[nodiscard]] std::expected<std::vector<std::uint8_t>, HexError> decode(std::string_view text);
// Decodes into exactly `out.size()` bytes; a text of another length is an
// OddLength error when odd, else the returned flag says the length differed.
[[nodiscard]] std::expected<bool, HexError> decode_into(std::string_view text, std::span<std::uint8_t> out);

}  // namespace brovand_stratum::hex
