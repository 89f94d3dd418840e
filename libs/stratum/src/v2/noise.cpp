/*
 * Runs the initiating side of a Noise NX handshake and then encrypts and decrypts the traffic that
 * follows. handshake_start hashes the protocol name, an empty prologue and a fresh ElligatorSwift
 * key into a running hash; handshake_finish takes the server's reply through two key agreements,
 * decrypts its static key and certificate, and splits the chaining key into one key per direction.
 * The state goes from Init to WaitingForResponse to Transport, and the handshake and cipher calls
 * return an error in the wrong state. In transport each direction counts its own nonce, so blocks
 * must be decrypted in the order they were encrypted.
 */
#include <brovand_stratum/v2/noise.hpp>

#include "v2/ellswift.hpp"
#include "v2/noise_crypto.hpp"

#include <brovand_common/byte_order.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/sha256.hpp>

#include <fmt/format.h>

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstring>

namespace brovand_stratum::v2::noise {

namespace blog = brovand_common::log;
namespace nc = noise_crypto;

namespace {

constexpr std::string_view LOG_TARGET = "brovand_stratum::v2::noise";

// A clock set before 1970 gives 0. Cast directly, the negative count would wrap to a huge number
// and make a certificate look expired.
std::uint64_t system_unix_now() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return s.count() < 0 ? 0 : static_cast<std::uint64_t>(s.count());
}

// "[1, 2, 3, 4]"
std::string decimal_list(std::span<const std::uint8_t> bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(bytes[i]);
    }
    out += "]";
    return out;
}

// Copies exactly N bytes without checking the length, so the caller must pass at least N. The
// calls in handshake_finish rely on its size check and on the fixed ciphertext lengths.
template <std::size_t N>
std::array<std::uint8_t, N> to_array(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, N> out{};
    std::memcpy(out.data(), bytes.data(), N);
    return out;
}

// DecryptAndHash with a freshly mixed key: nonce 0, associated data h.
std::expected<Bytes, std::string> decrypt_and_hash(Bytes32& h, const Bytes32& k, std::span<const std::uint8_t> ct) {
    // The associated data is h as it was before this ciphertext. h takes in the ciphertext only
    // after the tag has verified, so a failed decryption leaves h unchanged.
    auto pt = nc::aead_decrypt(k, nc::noise_nonce(0), h, ct);
    if (!pt) return std::unexpected(fmt::format("AEAD: {}", pt.error()));
    nc::mix_hash(h, ct);
    return pt;
}

}  // namespace

std::string NoiseState::debug() const {
    switch (kind) {
        case Kind::Init: return "Init";
        case Kind::WaitingForResponse: return "WaitingForResponse";
        case Kind::Transport: return "Transport";
        case Kind::Failed: return fmt::format("Failed(\"{}\")", reason);
    }
    // Reached only for a value outside the four kinds above.
    return "Init";
}

// The fields are little-endian: version in bytes 0-1, valid_from in 2-5, not_valid_after in 6-9
// and the signature in 10-73. Bytes 0x34 0x12 at the start give version 0x1234.
Certificate Certificate::parse(std::span<const std::uint8_t, CERTIFICATE_SIZE> b) {
    Certificate c;
    c.version = static_cast<std::uint16_t>(b[0] | (b[1] << 8));
    c.valid_from = brovand_common::load_le32(b.data() + 2);
    c.not_valid_after = brovand_common::load_le32(b.data() + 6);
    std::memcpy(c.signature.data(), b.data() + 10, 64);
    return c;
}

// Exact inverse of parse. certificate_message hashes the first 10 bytes of this layout, so a
// change here also changes what signatures are checked against.
std::array<std::uint8_t, CERTIFICATE_SIZE> Certificate::serialize() const {
    std::array<std::uint8_t, CERTIFICATE_SIZE> out{};
    out[0] = static_cast<std::uint8_t>(version);
    out[1] = static_cast<std::uint8_t>(version >> 8);
    brovand_common::store_le32(out.data() + 2, valid_from);
    brovand_common::store_le32(out.data() + 6, not_valid_after);
    std::memcpy(out.data() + 10, signature.data(), 64);
    return out;
}

// The signed message is the SHA-256 of 42 bytes: the 10 bytes of version and window, then the
// server's 32-byte static x coordinate. The signature field is left at zero and is not hashed.
Bytes32 certificate_message(std::uint16_t version, std::uint32_t valid_from, std::uint32_t not_valid_after,
                            const Bytes32& server_static_x) {
    Certificate c{version, valid_from, not_valid_after, {}};
    const auto bytes = c.serialize();
    brovand_common::Sha256 h;
    h.update(std::span<const std::uint8_t>(bytes.data(), 10)).update(server_static_x);
    return h.finalize();
}

// Both ends of the window are inclusive. With valid_from=100 and not_valid_after=200, the times
// 100 and 200 pass while 99 and 201 fail. A window whose start lies after its end rejects every
// time.
std::expected<void, std::string> check_certificate_window(std::uint64_t valid_from, std::uint64_t not_valid_after,
                                                          std::uint64_t now) {
    if (now < valid_from) {
        return std::unexpected(fmt::format("certificate not yet valid (valid_from={}, now={})", valid_from, now));
    }
    if (now > not_valid_after) {
        return std::unexpected(fmt::format("certificate expired (not_valid_after={}, now={})", not_valid_after, now));
    }
    return {};
}

// Rebuilds the signed message from the certificate's own fields and the static key decoded from
// the handshake, so a certificate issued for another server key does not verify.
std::expected<void, std::string> check_certificate_signature(const Certificate& certificate,
                                                             const auth::AuthorityKey& authority_key,
                                                             const Bytes64& server_static_encoding) {
    const auto m = certificate_message(certificate.version, certificate.valid_from, certificate.not_valid_after,
                                       ellswift::decode(server_static_encoding));
    auto ok = ellswift::schnorr_verify(authority_key, m, certificate.signature);
    if (!ok) {
        // The verifier's error text is compared word for word to tell a bad authority key from a
        // bad signature. If that text changes, a bad key falls through to the second message.
        if (ok.error() == "malformed public key") return std::unexpected(fmt::format("invalid authority key: {}", ok.error()));
        return std::unexpected(fmt::format("signature verification failed: {}", ok.error()));
    }
    return {};
}

// Size of a payload after it is cut into blocks that each carry a tag. The division rounds up:
// MAX_BLOCK_PLAINTEXT bytes need one tag, and one byte more needs two.
std::size_t encrypted_payload_size(std::size_t payload_len) {
    // An empty payload is still sent as one block that holds just a tag, which matches the
    // do-while loop in encrypt_frame.
    if (payload_len == 0) return TAG_SIZE;
    const std::size_t blocks = (payload_len + MAX_BLOCK_PLAINTEXT - 1) / MAX_BLOCK_PLAINTEXT;
    return payload_len + blocks * TAG_SIZE;
}

// The first 32 bytes become the ephemeral secret key and the last 32 the extra randomness for its
// encoding, see handshake_start.
std::expected<std::array<std::uint8_t, 64>, std::string> random_handshake_seed() {
    std::array<std::uint8_t, 64> seed{};
    if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
        // OpenSSL queues errors per thread; clearing the queue keeps this one from showing up in a
        // later, unrelated call.
        ERR_clear_error();
        return std::unexpected(std::string("Noise: system random generator failed"));
    }
    return seed;
}

NoiseInitiator::NoiseInitiator() : NoiseInitiator(system_unix_now) {}

// The clock is used only for the certificate window. It may be empty, in which case
// handshake_finish reads the system clock.
NoiseInitiator::NoiseInitiator(UnixClock unix_now) : m_unix_now(std::move(unix_now)) {}

// Returns the 64-byte encoding that is sent as the first message. If it fails, the state stays
// Init and the hash values are set afresh on the next call, so it can be called again with a new
// seed.
std::expected<Bytes64, std::string> NoiseInitiator::handshake_start(std::span<const std::uint8_t, 64> random) {
    if (m_state.kind != NoiseState::Kind::Init) {
        return std::unexpected(fmt::format("Noise: handshake_start called in wrong state: {}", m_state.debug()));
    }
    m_started = std::chrono::steady_clock::now();
    // The name is longer than 32 bytes, so h starts as its hash.
    m_h = brovand_common::sha256(PROTOCOL_NAME);
    // The chaining key must be copied before the prologue is mixed in, since the two values part
    // ways from here.
    m_ck = m_h;
    // Mixing in nothing is not a no-op: h becomes SHA-256(h). The server has to do the same, or
    // the first decryption fails.
    nc::mix_hash(m_h, {});  // empty prologue

    const auto secret = to_array<32>(random.first<32>());
    const auto aux = to_array<32>(random.last<32>());
    if (auto ok = ellswift::check_secret_key(secret); !ok) {
        return std::unexpected(fmt::format("Noise: invalid secret key from RNG seed: {}", ok.error()));
    }
    auto encoding = ellswift::create(secret, aux);
    if (!encoding) return std::unexpected(fmt::format("Noise: invalid secret key from RNG seed: {}", encoding.error()));
    // Both the secret and the exact encoding are kept, because the key agreements in
    // handshake_finish take the encoding as input as well.
    m_ephemeral_secret = secret;
    m_own_encoding = *encoding;
    nc::mix_hash(m_h, *encoding);
    nc::mix_hash(m_h, {});  // empty payload

    m_state = {NoiseState::Kind::WaitingForResponse, {}};
    BROVAND_INFO(LOG_TARGET, "Noise: handshake started (EllSwift), e_pub[0..4]={}",
                 decimal_list(std::span(*encoding).first(4)));
    return *encoding;
}

// Reads 234 bytes: the server's ephemeral encoding in 0-63, its encrypted static key in 64-143 (64
// plus a 16-byte tag) and the encrypted certificate in 144-233 (74 plus the tag). The steps must
// run in this order, since each one feeds h and the chaining key of the next.
std::expected<void, std::string> NoiseInitiator::handshake_finish(std::span<const std::uint8_t> message2) {
    if (m_state.kind != NoiseState::Kind::WaitingForResponse) {
        return std::unexpected(fmt::format("Noise: handshake_finish called in wrong state: {}", m_state.debug()));
    }
    // Checked before the ephemeral values are taken, so a short message leaves the handshake as it
    // was and the call can be repeated.
    if (message2.size() < MESSAGE2_SIZE) {
        return std::unexpected(
            fmt::format("Noise: server message too short ({} bytes, need >= {})", message2.size(), MESSAGE2_SIZE));
    }
    // From here on the ephemeral values are spent, whatever happens.
    if (!m_ephemeral_secret) return std::unexpected(std::string("Noise: missing ephemeral secret"));
    const Bytes32 secret = *m_ephemeral_secret;
    // After this a second call stops at the missing secret, and handshake_start refuses as well
    // because the state is no longer Init. A failed handshake therefore needs a new
    // NoiseInitiator.
    m_ephemeral_secret.reset();
    if (!m_own_encoding) return std::unexpected(std::string("Noise: missing our EllSwift encoding"));
    const Bytes64 own = *m_own_encoding;
    m_own_encoding.reset();
    if (auto ok = ellswift::check_secret_key(secret); !ok) {
        return std::unexpected(fmt::format("Noise: stored ephemeral secret is invalid: {}", ok.error()));
    }

    // <- e, ee
    const Bytes64 re = to_array<64>(message2.subspan(0, 64));
    // Must come before the first decryption, which uses h as associated data.
    nc::mix_hash(m_h, re);
    auto ee = ellswift::xdh(own, re, secret, true);
    if (!ee) return std::unexpected(fmt::format("Noise: ee DH failed: {}", ee.error()));
    // The first output is the next chaining key; the second encrypts just the one field that
    // follows. As each such key is used once, decrypt_and_hash can use nonce 0 every time.
    auto [ck1, k1] = nc::hkdf2(m_ck, *ee);
    m_ck = ck1;

    // s
    auto rs_plain = decrypt_and_hash(m_h, k1, message2.subspan(64, 80));
    if (!rs_plain) return std::unexpected(fmt::format("Noise: server static key decryption failed: {}", rs_plain.error()));
    // 80 bytes of ciphertext less the 16-byte tag leave exactly the 64 that to_array copies.
    const Bytes64 rs = to_array<64>(*rs_plain);
    // These are the leading bytes of the encoding as it was sent, not of the decoded x coordinate.
    // server_key_fingerprint reads them.
    m_server_key_prefix = to_array<32>(std::span<const std::uint8_t>(rs).first(32));

    // es
    auto es = ellswift::xdh(own, rs, secret, true);
    if (!es) return std::unexpected(fmt::format("Noise: es DH failed: {}", es.error()));
    auto [ck2, k2] = nc::hkdf2(m_ck, *es);
    m_ck = ck2;

    // certificate payload
    auto cert_plain = decrypt_and_hash(m_h, k2, message2.subspan(144, 90));
    if (!cert_plain) return std::unexpected(fmt::format("Noise: certificate decryption failed: {}", cert_plain.error()));
    const Certificate cert = Certificate::parse(std::span<const std::uint8_t, CERTIFICATE_SIZE>(cert_plain->data(), CERTIFICATE_SIZE));
    BROVAND_INFO(LOG_TARGET, "Noise: server certificate v{}, valid_from={}, not_valid_after={}, sig[0..4]={}",
                 cert.version, cert.valid_from, cert.not_valid_after,
                 decimal_list(std::span(cert.signature).first(4)));
    // Kept whether or not the window is checked below, so that it can be reported.
    m_cert_validity = std::pair<std::uint64_t, std::uint64_t>{cert.valid_from, cert.not_valid_after};

    // Both checks run only when an authority key was set. If either fails, the state becomes
    // Failed, and encrypt and decrypt refuse from then on.
    if (m_authority_key) {
        const std::uint64_t now = m_unix_now ? m_unix_now() : system_unix_now();
        // The window comes first, so a certificate that is both expired and wrongly signed is
        // reported as expired.
        if (auto window = check_certificate_window(cert.valid_from, cert.not_valid_after, now); !window) {
            BROVAND_ERROR(LOG_TARGET,
                          "Noise: SV2 certificate validity check failed — aborting (authority key pinned): {}",
                          window.error());
            m_state = {NoiseState::Kind::Failed, "certificate validity check failed"};
            return std::unexpected(fmt::format(
                "SV2 certificate REJECTED (validity window): {} — aborting handshake (authority key pinned)",
                window.error()));
        }
        if (auto sig = check_certificate_signature(cert, *m_authority_key, rs); !sig) {
            BROVAND_ERROR(LOG_TARGET,
                          "Noise: SV2 certificate signature INVALID — aborting (TOFU disabled when authority key is "
                          "set): {}",
                          sig.error());
            m_state = {NoiseState::Kind::Failed, "signature verification failed"};
            return std::unexpected(fmt::format(
                "SV2 certificate signature INVALID: {} — aborting handshake (TOFU disabled when authority key is set)",
                sig.error()));
        }
        BROVAND_INFO(LOG_TARGET, "Noise: server certificate VERIFIED via BIP340 Schnorr against pinned authority key");
    } else {
        BROVAND_WARN(LOG_TARGET,
                     "Noise: SV2 server certificate NOT authenticated (no authority key pinned in pool URL) — "
                     "operating in TOFU mode; an active network attacker could MITM this session. Add the pool's "
                     "authority key to the SV2 URL to enable verification.");
    }

    // Split
    auto [send, recv] = nc::hkdf2(m_ck, {});
    // The two outputs above are our send key and receive key in that order; the server uses them
    // the other way round. The chaining key has no further use and is wiped.
    m_ck.fill(0);
    if (m_started) {
        const auto elapsed = std::chrono::steady_clock::now() - *m_started;
        m_handshake_duration_ms =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
        m_started.reset();
    }
    m_send_key = send;
    m_recv_key = recv;
    m_send_nonce = 0;
    m_recv_nonce = 0;
    // Set last, when both keys and both counters are in place, because this is what lets encrypt
    // and decrypt run.
    m_state = {NoiseState::Kind::Transport, {}};
    BROVAND_INFO(LOG_TARGET, "Noise: transport keys set, ChaChaPoly1305 encryption active");
    BROVAND_INFO(LOG_TARGET, "Noise: Noise_NX handshake COMPLETE — transport active");
    return {};
}

// Hex of the first 8 stored bytes, so 16 lowercase digits; a byte 0xAB gives "ab". It is available
// once the static key has been decrypted, even if a later step of the handshake failed.
std::optional<std::string> NoiseInitiator::server_key_fingerprint() const {
    if (!m_server_key_prefix) return std::nullopt;
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        out.push_back(HEX[(*m_server_key_prefix)[i] >> 4]);
        out.push_back(HEX[(*m_server_key_prefix)[i] & 0xf]);
    }
    return out;
}

// Encrypts one block without associated data. The nonce moves on after each success, so no two
// blocks under this key share one, and m_bytes_sent counts plaintext without tags.
std::expected<Bytes, std::string> NoiseInitiator::encrypt(std::span<const std::uint8_t> plaintext) {
    if (m_state.kind != NoiseState::Kind::Transport) {
        return std::unexpected(fmt::format("Noise: encrypt called in wrong state: {}", m_state.debug()));
    }
    auto ct = nc::aead_encrypt(m_send_key, nc::noise_nonce(m_send_nonce), {}, plaintext);
    if (!ct) return std::unexpected(fmt::format("Noise: encrypt failed (nonce={}): {}", m_send_nonce, ct.error()));
    ++m_send_nonce;
    m_bytes_sent += plaintext.size();
    return ct;
}

std::expected<Bytes, std::string> NoiseInitiator::decrypt(std::span<const std::uint8_t> ciphertext) {
    if (m_state.kind != NoiseState::Kind::Transport) {
        return std::unexpected(fmt::format("Noise: decrypt called in wrong state: {}", m_state.debug()));
    }
    // Reports the actual size, which the general AEAD error further down would not.
    if (ciphertext.size() < TAG_SIZE) {
        return std::unexpected(fmt::format("Noise: ciphertext too short ({} bytes, need at least 16 for AEAD tag)",
                                           ciphertext.size()));
    }
    auto pt = nc::aead_decrypt(m_recv_key, nc::noise_nonce(m_recv_nonce), {}, ciphertext);
    // The counter stays where it is on failure. The peer's counter does not wait, so a lost or
    // reordered block makes the following ones fail too.
    if (!pt) {
        return std::unexpected(
            fmt::format("Noise: decrypt failed (nonce={}, likely auth tag mismatch): {}", m_recv_nonce, pt.error()));
    }
    ++m_recv_nonce;
    m_bytes_received += pt->size();
    return pt;
}

// Encrypts the 6-byte header as a block of its own, 22 bytes with its tag, so the receiver can
// learn the payload length first. Each block uses one nonce. If a payload block fails, the
// header's nonce is already spent and the peer can no longer follow the stream.
std::expected<EncryptedFrame, std::string> NoiseInitiator::encrypt_frame(std::span<const std::uint8_t> frame) {
    if (frame.size() < 6) return std::unexpected(std::string("SV2: frame too short for header"));
    EncryptedFrame out;
    auto header = encrypt(frame.first(6));
    if (!header) return std::unexpected(fmt::format("Noise encrypt header failed: {}", header.error()));
    out.header = std::move(*header);
    const auto payload = frame.subspan(6);
    out.payload.reserve(encrypted_payload_size(payload.size()));
    std::size_t off = 0;
    // The body runs once even for an empty payload, which yields the block with just a tag that
    // encrypted_payload_size counts.
    do {
        const std::size_t n = std::min(MAX_BLOCK_PLAINTEXT, payload.size() - off);
        auto block = encrypt(payload.subspan(off, n));
        if (!block) return std::unexpected(fmt::format("Noise encrypt payload failed: {}", block.error()));
        out.payload.insert(out.payload.end(), block->begin(), block->end());
        off += n;
    } while (off < payload.size());
    return out;
}

// Reverse of the payload part of encrypt_frame. The cuts fall at MAX_BLOCK_SIZE, which works
// because only the last block may be shorter. An empty input is an error, since even an empty
// payload has a tag. After an error the blocks already decrypted are discarded, though their
// nonces are used up.
std::expected<Bytes, std::string> NoiseInitiator::decrypt_payload(std::span<const std::uint8_t> ciphertext) {
    Bytes out;
    std::size_t off = 0;
    do {
        const std::size_t n = std::min(MAX_BLOCK_SIZE, ciphertext.size() - off);
        auto block = decrypt(ciphertext.subspan(off, n));
        if (!block) return std::unexpected(block.error());
        out.insert(out.end(), block->begin(), block->end());
        off += n;
    } while (off < ciphertext.size());
    return out;
}

}  // namespace brovand_stratum::v2::noise
