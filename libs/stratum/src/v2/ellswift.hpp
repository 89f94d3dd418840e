#pragma once
// secp256k1 operations of the Noise handshake: ElligatorSwift encoding and
// decoding (BIP-324's XSwiftEC and its inverse, over our own field
// arithmetic), the x-only ElligatorSwift Diffie-Hellman, and BIP-340 Schnorr
// verification (plus signing, for the test responder). Library types stay in
// the implementation.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace brovand_stratum::v2::ellswift {

using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes64 = std::array<std::uint8_t, 64>;

// The x coordinate (32 bytes, big-endian) that the field elements u and t
// (each 32 bytes big-endian, reduced mod p) decode to. Total: every (u, t)
// decodes to a point.
[[nodiscard]] Bytes32 xswiftec(const Bytes32& u, const Bytes32& t);

// A t with xswiftec(u, t) = x for branch `c` (0..7), when that branch has one.
[[nodiscard]] std::optional<Bytes32> xswiftec_inv(const Bytes32& x, const Bytes32& u, unsigned c);

// The x coordinate of a 64-byte encoding (u ‖ t).
[[nodiscard]] Bytes32 decode(const Bytes64& encoding);

// Text of an invalid secret key, as the key checks report it.
inline constexpr const char* INVALID_SECRET_KEY = "malformed or out-of-range secret key";

// Fails with INVALID_SECRET_KEY for zero or a value not below the group order.
[[nodiscard]] std::expected<void, std::string> check_secret_key(const Bytes32& secret);

// An encoding of secret·G; `aux` seeds the choice among the many encodings.
[[nodiscard]] std::expected<Bytes64, std::string> create(const Bytes32& secret, const Bytes32& aux);

// The shared secret of BIP-324's x-only ECDH: the tagged hash
// "bip324_ellswift_xonly_ecdh" over initiator encoding ‖ responder encoding ‖
// the shared x. `ours_is_initiator` says which of the two is ours.
[[nodiscard]] std::expected<Bytes32, std::string> xdh(const Bytes64& ours, const Bytes64& theirs, const Bytes32& secret,
                                                      bool ours_is_initiator);

// The shared x coordinate alone (secret · the point `theirs` encodes).
[[nodiscard]] std::expected<Bytes32, std::string> shared_x(const Bytes64& theirs, const Bytes32& secret);

// BIP-340 verification of `signature` over `message` (any length) by the
// x-only key. Errors: "malformed public key", "signature failed
// verification".
[[nodiscard]] std::expected<void, std::string> schnorr_verify(const Bytes32& xonly_key, std::span<const std::uint8_t> message,
                                                              const Bytes64& signature);

// The x-only public key of `secret`.
[[nodiscard]] std::expected<Bytes32, std::string> xonly_public_key(const Bytes32& secret);

// BIP-340 signature over a 32-byte message, for the test responder.
[[nodiscard]] std::expected<Bytes64, std::string> schnorr_sign(const Bytes32& secret, const Bytes32& message,
                                                               const Bytes32& aux);

}  // namespace brovand_stratum::v2::ellswift
