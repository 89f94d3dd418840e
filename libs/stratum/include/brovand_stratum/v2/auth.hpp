#pragma once
// The pool's authority key carried in an SV2 URL, and the two tests that let
// a Job Declaration connection run without Noise.
//
// URL form: stratum2+tcp://host:port/<base58check key>. The key decodes to a
// 34-byte payload (u16 version 1, little-endian, then the 32-byte x-only
// secp256k1 key) followed by a 4-byte double-SHA-256 checksum.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace brovand_stratum::v2::auth {

using AuthorityKey = std::array<std::uint8_t, 32>;

struct AuthorityKeyError {
    enum class Kind : std::uint8_t { Missing, Base58Check, Payload };
    Kind kind = Kind::Missing;
    std::string reason;

    // "no authority key in SV2 URL", "invalid base58check authority key: {}",
    // "invalid authority key payload: {}".
    [[nodiscard]] std::string message() const;
    friend bool operator==(const AuthorityKeyError&, const AuthorityKeyError&) = default;
};

// The x-only authority key of an SV2 URL.
[[nodiscard]] std::expected<AuthorityKey, AuthorityKeyError> parse_authority_key(std::string_view url);

// Base58check: the payload without its checksum, or the reason ("invalid
// base58 character: {}", "decoded payload shorter than checksum",
// "base58check checksum mismatch").
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> decode_base58check(std::string_view text);

// "localhost" exactly, an IPv4 address in 127/8, or ::1.
[[nodiscard]] bool is_loopback_host(std::string_view host);

// BROVA_SV2_INSECURE_NO_NOISE, read on each call; logs the loud warning when on.
[[nodiscard]] bool insecure_no_noise();

}  // namespace brovand_stratum::v2::auth
