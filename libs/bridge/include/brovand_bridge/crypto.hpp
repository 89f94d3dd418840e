#pragma once
// The unit key shared with the bridge accessory, and its text form: RFC 4648
// base32 (letters in either case, "=" ignored wherever it stands).

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace brovand_bridge::crypto {

inline constexpr std::size_t UNIT_SECRET_LEN = 32;

// 32 bytes that never reach a log or a file. Wiped when destroyed.
class UnitSecret {
public:
    explicit UnitSecret(const std::array<std::uint8_t, UNIT_SECRET_LEN>& bytes) : m_bytes(bytes) {}
    UnitSecret(const UnitSecret&) = default;
    UnitSecret& operator=(const UnitSecret&) = default;
    ~UnitSecret();

    [[nodiscard]] const std::array<std::uint8_t, UNIT_SECRET_LEN>& expose() const { return m_bytes; }

    friend bool operator==(const UnitSecret&, const UnitSecret&) = default;

private:
    std::array<std::uint8_t, UNIT_SECRET_LEN> m_bytes;
};

struct DecodeError {
    enum class Kind { InvalidCharacter, TrailingBits, WrongLength };
    Kind kind = Kind::WrongLength;
    // The refused character (a Unicode code point), for InvalidCharacter.
    char32_t character = 0;
    // Bits left over (TrailingBits) or bytes decoded (WrongLength).
    std::size_t count = 0;

    // "invalid base32 character: ' '", "non-canonical base32: 4 trailing
    // bit(s) were non-zero", "decoded secret is 31 bytes, expected 32".
    [[nodiscard]] std::string message() const;

    friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// Decodes the text form; an invalid character is reported before leftover
// bits, and leftover bits before the length.
[[nodiscard]] std::expected<UnitSecret, DecodeError> decode_unit_secret(std::string_view text);

}  // namespace brovand_bridge::crypto
