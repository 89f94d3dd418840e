/*
 * Plays the answering side of a Noise handshake and then encrypts and decrypts traffic for the
 * session. respond() takes the client's first message, builds the second, and leaves one key and
 * one nonce counter for each direction. encrypt() and decrypt() work on single blocks with those
 * keys and refuse to run before a handshake has succeeded. encrypt_frame() and decrypt_frame()
 * build on them, treating a 6-byte header and its payload as separate blocks. Blocks must be
 * processed in wire order, since both sides count nonces instead of sending them.
 */
#include <brovand_stratum/sim/noise_responder.hpp>

#include "../../src/v2/ellswift.hpp"
#include "../../src/v2/noise_crypto.hpp"

#include <brovand_common/sha256.hpp>

#include <cstring>

namespace brovand_stratum::sim {

namespace es = brovand_stratum::v2::ellswift;
namespace nc = brovand_stratum::v2::noise_crypto;
using v2noise::Bytes;

std::expected<v2noise::Bytes32, std::string> NoiseResponder::authority_public_key(const v2noise::Bytes32& secret) {
    return es::xonly_public_key(secret);
}

// The caller supplies the randomness: the first 32 bytes become the ephemeral secret, the last 32
// the auxiliary input for the encodings and the signature. Transport keys, counters and m_ready
// are set only at the very end, after each fallible step has passed.
std::expected<Bytes, std::string> NoiseResponder::respond(std::span<const std::uint8_t> message1,
                                                          std::span<const std::uint8_t, 64> random) {
    if (message1.size() != v2noise::MESSAGE1_SIZE) return std::unexpected(std::string("responder: message 1 must be 64 bytes"));
    v2noise::Bytes64 ie{};
    std::memcpy(ie.data(), message1.data(), 64);
    v2noise::Bytes32 e_secret{};
    v2noise::Bytes32 e_aux{};
    std::memcpy(e_secret.data(), random.data(), 32);
    std::memcpy(e_aux.data(), random.data() + 32, 32);

    // The transcript hash and the chaining key start out equal. From here m_h absorbs what is
    // sent, while ck advances only through hkdf2.
    m_h = brovand_common::sha256(v2noise::PROTOCOL_NAME);
    v2noise::Bytes32 ck = m_h;
    // The empty inputs stand for an empty prologue here and an empty message 1 payload below.
    // Hashing nothing still changes m_h, so dropping either call would make the two sides
    // disagree.
    nc::mix_hash(m_h, {});
    nc::mix_hash(m_h, ie);
    nc::mix_hash(m_h, {});

    auto e_enc = es::create(e_secret, e_aux);
    if (!e_enc) return std::unexpected(e_enc.error());
    v2noise::Bytes32 s_aux = e_aux;
    // One altered byte gives the static key's encoding a different auxiliary input from the
    // ephemeral one.
    s_aux[0] ^= 0x5a;
    auto s_enc = es::create(m_keys.static_secret, s_aux);
    if (!s_enc) return std::unexpected(s_enc.error());
    m_static_encoding = *s_enc;

    Bytes out(e_enc->begin(), e_enc->end());
    nc::mix_hash(m_h, *e_enc);
    auto ee = es::xdh(*e_enc, ie, e_secret, false);
    if (!ee) return std::unexpected(ee.error());
    auto [ck1, k1] = nc::hkdf2(ck, *ee);
    ck = ck1;
    // m_h is the associated data, so the ciphertext is mixed in only afterwards; the client must
    // follow the same order. Nonce 0 is fine because k1 encrypts just this one block.
    auto s_ct = nc::aead_encrypt(k1, nc::noise_nonce(0), m_h, *s_enc);
    if (!s_ct) return std::unexpected(s_ct.error());
    nc::mix_hash(m_h, *s_ct);
    out.insert(out.end(), s_ct->begin(), s_ct->end());

    auto es_shared = es::xdh(*s_enc, ie, m_keys.static_secret, false);
    if (!es_shared) return std::unexpected(es_shared.error());
    auto [ck2, k2] = nc::hkdf2(ck, *es_shared);
    ck = ck2;

    v2noise::Certificate cert{m_keys.version, m_keys.valid_from, m_keys.not_valid_after, {}};
    // The signature covers the version, the validity limits and the decoded static key, which
    // binds that key to the authority.
    const auto m = v2noise::certificate_message(cert.version, cert.valid_from, cert.not_valid_after,
                                                es::decode(*s_enc));
    auto sig = es::schnorr_sign(m_keys.authority_secret, m, e_aux);
    if (!sig) return std::unexpected(sig.error());
    cert.signature = *sig;
    const auto cert_bytes = cert.serialize();
    auto c_ct = nc::aead_encrypt(k2, nc::noise_nonce(0), m_h, cert_bytes);
    if (!c_ct) return std::unexpected(c_ct.error());
    nc::mix_hash(m_h, *c_ct);
    out.insert(out.end(), c_ct->begin(), c_ct->end());

    // The first key belongs to the initiator's sending direction, so it is the receiving key here.
    auto [k_init_send, k_resp_send] = nc::hkdf2(ck, {});
    m_recv_key = k_init_send;
    m_send_key = k_resp_send;
    m_send_nonce = 0;
    m_recv_nonce = 0;
    m_ready = true;
    return out;
}

// The counter moves only on success, so a failed call does not use up a nonce.
std::expected<Bytes, std::string> NoiseResponder::encrypt(std::span<const std::uint8_t> plaintext) {
    if (!m_ready) return std::unexpected(std::string("responder: no transport"));
    auto ct = nc::aead_encrypt(m_send_key, nc::noise_nonce(m_send_nonce), {}, plaintext);
    if (ct) ++m_send_nonce;
    return ct;
}

std::expected<Bytes, std::string> NoiseResponder::decrypt(std::span<const std::uint8_t> ciphertext) {
    if (!m_ready) return std::unexpected(std::string("responder: no transport"));
    auto pt = nc::aead_decrypt(m_recv_key, nc::noise_nonce(m_recv_nonce), {}, ciphertext);
    if (pt) ++m_recv_nonce;
    return pt;
}

// An empty payload still produces one block, holding just the authentication tag, because the loop
// body runs before its test.
std::expected<Bytes, std::string> NoiseResponder::encrypt_frame(std::span<const std::uint8_t> frame) {
    if (frame.size() < 6) return std::unexpected(std::string("responder: frame too short"));
    auto out = encrypt(frame.first(6));
    if (!out) return out;
    const auto payload = frame.subspan(6);
    std::size_t off = 0;
    do {
        const std::size_t n = std::min(v2noise::MAX_BLOCK_PLAINTEXT, payload.size() - off);
        auto block = encrypt(payload.subspan(off, n));
        if (!block) return block;
        out->insert(out->end(), block->begin(), block->end());
        off += n;
    } while (off < payload.size());
    return out;
}

// Returns the plain frame and the number of wire bytes it took. Pass a whole frame: decrypting the
// header advances the receive counter before the payload length is checked.
std::expected<std::pair<Bytes, std::size_t>, std::string> NoiseResponder::decrypt_frame(
    std::span<const std::uint8_t> wire) {
    if (wire.size() < v2noise::ENCRYPTED_HEADER_SIZE) return std::unexpected(std::string("responder: short header"));
    auto header = decrypt(wire.first(v2noise::ENCRYPTED_HEADER_SIZE));
    if (!header) return std::unexpected(header.error());
    // The length is 24 bits, little-endian: bytes 34 12 00 give 0x1234, or 4660.
    const std::size_t len = (*header)[3] | ((*header)[4] << 8) | ((*header)[5] << 16);
    const std::size_t ct_len = v2noise::encrypted_payload_size(len);
    if (wire.size() < v2noise::ENCRYPTED_HEADER_SIZE + ct_len) return std::unexpected(std::string("responder: short payload"));
    Bytes frame = *header;
    const auto ct = wire.subspan(v2noise::ENCRYPTED_HEADER_SIZE, ct_len);
    std::size_t off = 0;
    do {
        const std::size_t n = std::min(v2noise::MAX_BLOCK_SIZE, ct.size() - off);
        auto block = decrypt(ct.subspan(off, n));
        if (!block) return std::unexpected(block.error());
        frame.insert(frame.end(), block->begin(), block->end());
        off += n;
    } while (off < ct.size());
    return std::pair<Bytes, std::size_t>{std::move(frame), v2noise::ENCRYPTED_HEADER_SIZE + ct_len};
}

}  // namespace brovand_stratum::sim
