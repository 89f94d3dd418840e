#pragma once
// The server side of the Noise NX handshake, written as its own code (the
// mirror of the initiator), for the pool and Job Declaration simulators: it
// answers message 1 with message 2, carrying its static key and a
// certificate signed by a test authority key, then encrypts and decrypts
// with the transport keys (frames as the initiator lays them out).

#include <brovand_stratum/v2/noise.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace brovand_stratum::sim {

namespace v2noise = brovand_stratum::v2::noise;

struct NoiseResponderKeys {
    v2noise::Bytes32 static_secret{};
    // Signs the certificate; its x-only public key is what clients pin.
    v2noise::Bytes32 authority_secret{};
    std::uint16_t version = 0;
    std::uint32_t valid_from = 0;
    std::uint32_t not_valid_after = 0xffffffff;
};

class NoiseResponder {
public:
    explicit NoiseResponder(NoiseResponderKeys keys) : m_keys(keys) {}

    // The authority's x-only public key for a URL or set_authority_key.
    [[nodiscard]] static std::expected<v2noise::Bytes32, std::string> authority_public_key(const v2noise::Bytes32& secret);

    // Message 2 (234 bytes) for message 1, from 64 random bytes (ephemeral
    // secret, encoding randomness); installs the transport keys.
    [[nodiscard]] std::expected<v2noise::Bytes, std::string> respond(std::span<const std::uint8_t> message1,
                                                                     std::span<const std::uint8_t, 64> random);

    [[nodiscard]] std::expected<v2noise::Bytes, std::string> encrypt(std::span<const std::uint8_t> plaintext);
    [[nodiscard]] std::expected<v2noise::Bytes, std::string> decrypt(std::span<const std::uint8_t> ciphertext);

    // A whole frame (header + payload) as the wire carries it.
    [[nodiscard]] std::expected<v2noise::Bytes, std::string> encrypt_frame(std::span<const std::uint8_t> frame);
    // One encrypted frame from the start of `wire` -> header+payload plaintext and the bytes it used.
    [[nodiscard]] std::expected<std::pair<v2noise::Bytes, std::size_t>, std::string> decrypt_frame(
        std::span<const std::uint8_t> wire);

    [[nodiscard]] const v2noise::Bytes64& static_encoding() const { return m_static_encoding; }
    [[nodiscard]] const v2noise::Bytes32& handshake_hash() const { return m_h; }
    [[nodiscard]] std::uint64_t send_nonce() const { return m_send_nonce; }
    [[nodiscard]] std::uint64_t receive_nonce() const { return m_recv_nonce; }

private:
    NoiseResponderKeys m_keys;
    v2noise::Bytes64 m_static_encoding{};
    v2noise::Bytes32 m_h{};
    v2noise::Bytes32 m_send_key{};
    v2noise::Bytes32 m_recv_key{};
    std::uint64_t m_send_nonce = 0;
    std::uint64_t m_recv_nonce = 0;
    bool m_ready = false;
};

}  // namespace brovand_stratum::sim
