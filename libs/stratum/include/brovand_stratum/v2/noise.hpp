#pragma once
// The Noise NX initiator of one Stratum V2 (or Job Declaration) connection:
// "Noise_NX_Secp256k1+EllSwift_ChaChaPoly_SHA256", the daemon always the
// initiator. The handshake authenticates the server's static key through a
// certificate signed by the pool's authority key when one is pinned; without
// one the connection trusts on first use and says so. Afterwards the
// initiator holds one key and one nonce counter per direction for the
// encrypted frames.
//
// Encrypted frame on the wire: the 6-byte header as one block (22 bytes),
// then the payload as blocks of at most 65,519 plaintext bytes, each with its
// 16-byte tag and its own nonce (an empty payload is one 16-byte block).
//
// The owner sends and reads the handshake messages itself. One task owns an
// initiator; it is not shared.

#include <brovand_stratum/v2/auth.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brovand_stratum::v2::noise {

using Bytes = std::vector<std::uint8_t>;
using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes64 = std::array<std::uint8_t, 64>;

inline constexpr std::string_view PROTOCOL_NAME = "Noise_NX_Secp256k1+EllSwift_ChaChaPoly_SHA256";
inline constexpr std::size_t MESSAGE1_SIZE = 64;
inline constexpr std::size_t MESSAGE2_SIZE = 234;
inline constexpr std::size_t CERTIFICATE_SIZE = 74;
inline constexpr std::size_t TAG_SIZE = 16;
inline constexpr std::size_t ENCRYPTED_HEADER_SIZE = 22;
// One Noise message: 65,535 bytes, tag included.
inline constexpr std::size_t MAX_BLOCK_SIZE = 65'535;
inline constexpr std::size_t MAX_BLOCK_PLAINTEXT = MAX_BLOCK_SIZE - TAG_SIZE;

struct NoiseState {
    enum class Kind : std::uint8_t { Init, WaitingForResponse, Transport, Failed };
    Kind kind = Kind::Init;
    std::string reason;  // Failed only

    // "Init", "WaitingForResponse", "Transport", "Failed(\"reason\")".
    [[nodiscard]] std::string debug() const;
    friend bool operator==(const NoiseState&, const NoiseState&) = default;
};

// The server's certificate (SIGNATURE_NOISE_MESSAGE), little-endian fields.
struct Certificate {
    std::uint16_t version = 0;
    std::uint32_t valid_from = 0;
    std::uint32_t not_valid_after = 0;
    Bytes64 signature{};

    [[nodiscard]] static Certificate parse(std::span<const std::uint8_t, CERTIFICATE_SIZE> bytes);
    [[nodiscard]] std::array<std::uint8_t, CERTIFICATE_SIZE> serialize() const;
    friend bool operator==(const Certificate&, const Certificate&) = default;
};

// The digest the authority signs: SHA-256(version ‖ valid_from ‖
// not_valid_after ‖ the server static key's 32-byte x coordinate).
[[nodiscard]] Bytes32 certificate_message(std::uint16_t version, std::uint32_t valid_from,
                                          std::uint32_t not_valid_after, const Bytes32& server_static_x);

// Both bounds inclusive, no tolerance.
[[nodiscard]] std::expected<void, std::string> check_certificate_window(std::uint64_t valid_from,
                                                                        std::uint64_t not_valid_after,
                                                                        std::uint64_t now);

// BIP-340 check of the certificate by the authority key over the server's
// static key (its 64-byte ElligatorSwift encoding, as received).
[[nodiscard]] std::expected<void, std::string> check_certificate_signature(const Certificate& certificate,
                                                                           const auth::AuthorityKey& authority_key,
                                                                           const Bytes64& server_static_encoding);

// Bytes on the wire for a payload of `payload_len` plaintext bytes (tags included).
[[nodiscard]] std::size_t encrypted_payload_size(std::size_t payload_len);

// 64 bytes from the system's cryptographic generator for handshake_start.
[[nodiscard]] std::expected<std::array<std::uint8_t, 64>, std::string> random_handshake_seed();

struct EncryptedFrame {
    Bytes header;   // 22 bytes
    Bytes payload;  // encrypted_payload_size(payload length) bytes
};

class NoiseInitiator {
public:
    // Seconds since the Unix epoch, for the certificate window.
    using UnixClock = std::function<std::uint64_t()>;

    NoiseInitiator();
    // Tests fix the certificate-window clock.
    explicit NoiseInitiator(UnixClock unix_now);

    // Pins the pool's authority key (before handshake_finish); nullopt: trust on first use.
    void set_authority_key(std::optional<auth::AuthorityKey> key) { m_authority_key = key; }

    // Message 1 from 64 random bytes (0..32 the ephemeral secret, 32..64 the
    // encoding's randomness). Only in Init.
    [[nodiscard]] std::expected<Bytes64, std::string> handshake_start(std::span<const std::uint8_t, 64> random);

    // Processes message 2 (its first 234 bytes). Only in WaitingForResponse.
    [[nodiscard]] std::expected<void, std::string> handshake_finish(std::span<const std::uint8_t> message2);

    // Plaintext + 16-byte tag, under the send key and nonce.
    [[nodiscard]] std::expected<Bytes, std::string> encrypt(std::span<const std::uint8_t> plaintext);
    // Ciphertext with its tag -> plaintext, under the receive key and nonce.
    [[nodiscard]] std::expected<Bytes, std::string> decrypt(std::span<const std::uint8_t> ciphertext);

    // A whole frame (header and payload, as Sv2Frame::to_bytes gives it)
    // encrypted for sending: "SV2: frame too short for header", "Noise
    // encrypt header failed: {}", "Noise encrypt payload failed: {}".
    [[nodiscard]] std::expected<EncryptedFrame, std::string> encrypt_frame(std::span<const std::uint8_t> frame);
    // An encrypted payload of encrypted_payload_size(n) bytes -> its n plaintext bytes.
    [[nodiscard]] std::expected<Bytes, std::string> decrypt_payload(std::span<const std::uint8_t> ciphertext);

    [[nodiscard]] const NoiseState& state() const { return m_state; }
    // The first 8 bytes of the server's static key as 16 hex digits, once known.
    [[nodiscard]] std::optional<std::string> server_key_fingerprint() const;
    [[nodiscard]] std::optional<std::uint64_t> handshake_duration_ms() const { return m_handshake_duration_ms; }
    // valid_from, not_valid_after of the last certificate read.
    [[nodiscard]] std::optional<std::pair<std::uint64_t, std::uint64_t>> certificate_validity() const {
        return m_cert_validity;
    }
    [[nodiscard]] const Bytes32& handshake_hash() const { return m_h; }
    [[nodiscard]] const Bytes32& chaining_key() const { return m_ck; }
    [[nodiscard]] std::uint64_t send_nonce() const { return m_send_nonce; }
    [[nodiscard]] std::uint64_t receive_nonce() const { return m_recv_nonce; }
    [[nodiscard]] std::uint64_t plaintext_bytes_sent() const { return m_bytes_sent; }
    [[nodiscard]] std::uint64_t plaintext_bytes_received() const { return m_bytes_received; }

private:
    UnixClock m_unix_now;
    NoiseState m_state;
    std::optional<std::chrono::steady_clock::time_point> m_started;
    std::optional<std::uint64_t> m_handshake_duration_ms;
    Bytes32 m_h{};
    Bytes32 m_ck{};
    std::optional<Bytes32> m_ephemeral_secret;
    std::optional<Bytes64> m_own_encoding;
    std::optional<auth::AuthorityKey> m_authority_key;
    std::optional<Bytes32> m_server_key_prefix;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> m_cert_validity;
    Bytes32 m_send_key{};
    Bytes32 m_recv_key{};
    std::uint64_t m_send_nonce = 0;
    std::uint64_t m_recv_nonce = 0;
    std::uint64_t m_bytes_sent = 0;
    std::uint64_t m_bytes_received = 0;
};

}  // namespace brovand_stratum::v2::noise
