#pragma once
// The unit key shared with the bridge accessory, and its text form: RFC 4648
// base32 (letters in either case, "=" ignored wherever it stands).

#include <array>
#include <cstdint>
#include <expected>
#include <span>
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

// 64 characters of "0123456789abcdef", high half of each byte first.
[[nodiscard]] std::string hex_lower(const std::array<std::uint8_t, 32>& bytes);

// HMAC-SHA256 (RFC 2104) of `message` under `key`.
[[nodiscard]] std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key, std::string_view message);

// The pairing signature: HMAC-SHA256 of "device_id:miner_mac:ts" under the
// unit key, in lower-case hex. Nothing else is mixed in.
[[nodiscard]] std::string pair_signature(const UnitSecret& key, std::string_view device_id,
                                         std::string_view miner_mac, std::uint64_t ts);

// What the accessory expects in front of every heartbeat's signed text.
inline constexpr std::string_view HEARTBEAT_LABEL = "brova-hb1:";

// The heartbeat signature: HMAC-SHA256 of HEARTBEAT_LABEL + ts + ":" +
// hex(SHA-256(body)) under the unit key, in lower-case hex. `body` is the
// exact bytes sent.
[[nodiscard]] std::string heartbeat_signature(const UnitSecret& key, std::string_view ts, std::string_view body);

}  // namespace brovand_bridge::crypto
