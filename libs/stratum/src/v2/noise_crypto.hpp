#pragma once
// The symmetric pieces of the Noise handshake and transport: ChaCha20-Poly1305
// (RFC 8439), HMAC-SHA256 and Noise's two-output HKDF. Shared by the initiator
// and the test responder; OpenSSL stays in the implementation.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace brovand_stratum::v2::noise_crypto {

using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 12>;

inline constexpr std::size_t TAG_SIZE = 16;
// The AEAD library's failure text.
inline constexpr const char* AEAD_ERROR = "aead::Error";

// Noise's nonce form: 4 zero bytes, then the counter little-endian.
[[nodiscard]] Nonce noise_nonce(std::uint64_t counter);

// Ciphertext followed by the 16-byte tag.
[[nodiscard]] std::expected<Bytes, std::string> aead_encrypt(const Key& key, const Nonce& nonce,
                                                             std::span<const std::uint8_t> ad,
                                                             std::span<const std::uint8_t> plaintext);
// Input is ciphertext and tag (at least 16 bytes); AEAD_ERROR on a bad tag.
[[nodiscard]] std::expected<Bytes, std::string> aead_decrypt(const Key& key, const Nonce& nonce,
                                                             std::span<const std::uint8_t> ad,
                                                             std::span<const std::uint8_t> ciphertext);

[[nodiscard]] Key hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// t = HMAC(ck, ikm); o1 = HMAC(t, 0x01); o2 = HMAC(t, o1 ‖ 0x02).
[[nodiscard]] std::pair<Key, Key> hkdf2(const Key& ck, std::span<const std::uint8_t> ikm);

// h = SHA-256(h ‖ data).
void mix_hash(Key& h, std::span<const std::uint8_t> data);

}  // namespace brovand_stratum::v2::noise_crypto
