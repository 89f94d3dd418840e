#include <brovand_stratum/v2/noise.hpp>

#include <brovand_stratum/sim/noise_responder.hpp>

#include "../src/v2/noise_crypto.hpp"
#include "test_hex.hpp"

#include <brovand_common/sim/capture_subscriber.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace brovand_stratum::v2::noise;
using brovand_stratum::sim::NoiseResponder;
using brovand_stratum::sim::NoiseResponderKeys;
namespace nc = brovand_stratum::v2::noise_crypto;

constexpr std::uint64_t NOW = 1'700'000'000;

std::array<std::uint8_t, 64> seed(std::uint8_t tag) {
    std::array<std::uint8_t, 64> s{};
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(tag + 7 * i + 1);
    return s;
}

Bytes32 secret(std::uint8_t tag) {
    Bytes32 s{};
    s.fill(tag);
    return s;
}

NoiseResponderKeys keys(std::uint32_t valid_from = NOW - 10, std::uint32_t not_valid_after = NOW + 10) {
    return NoiseResponderKeys{secret(0x22), secret(0x33), 0, valid_from, not_valid_after};
}

Bytes32 authority(std::uint8_t tag = 0x33) { return *NoiseResponder::authority_public_key(secret(tag)); }

// Runs message 1 and message 2 between a fresh initiator and `responder`.
struct Pair {
    NoiseInitiator initiator{[] { return NOW; }};
    NoiseResponder responder;
    Bytes message2;

    explicit Pair(NoiseResponderKeys k, std::optional<Bytes32> pin) : responder(k) {
        initiator.set_authority_key(pin);
        auto m1 = initiator.handshake_start(seed(1));
        EXPECT_TRUE(m1.has_value());
        auto m2 = responder.respond(*m1, seed(2));
        EXPECT_TRUE(m2.has_value());
        message2 = *m2;
    }
};

TEST(Sv2Noise, AeadRfc8439Vector) {
    const auto key = stratum_test::array<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const auto nonce = stratum_test::array<12>("070000004041424344454647");
    const auto aad = stratum_test::bytes("50515253c0c1c2c3c4c5c6c7");
    const std::string text =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
        "would be it.";
    const Bytes plaintext(text.begin(), text.end());
    const std::string expected =
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e06"
        "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d265"
        "86cec64b6116"
        "1ae10b594f09e26a7e902ecbd0600691";
    auto ct = nc::aead_encrypt(key, nonce, aad, plaintext);
    ASSERT_TRUE(ct.has_value());
    EXPECT_EQ(brovand_stratum::hex::encode(*ct), expected);
    auto pt = nc::aead_decrypt(key, nonce, aad, *ct);
    ASSERT_TRUE(pt.has_value());
    EXPECT_EQ(*pt, plaintext);
    auto tampered = *ct;
    tampered.back() ^= 1;
    EXPECT_EQ(nc::aead_decrypt(key, nonce, aad, tampered).error(), "aead::Error");
    EXPECT_EQ(nc::noise_nonce(0x0102), stratum_test::array<12>("000000000201000000000000"));
}

TEST(Sv2Noise, CertificateWindowIsInclusive) {
    struct Case {
        std::uint64_t from, until, now;
        std::string error;
    };
    const Case cases[] = {
        {100, 200, 100, ""},
        {100, 200, 200, ""},
        {100, 200, 99, "certificate not yet valid (valid_from=100, now=99)"},
        {100, 199, 200, "certificate expired (not_valid_after=199, now=200)"},
        {100, 200, 0, "certificate not yet valid (valid_from=100, now=0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now);
        auto r = check_certificate_window(c.from, c.until, c.now);
        EXPECT_EQ(r.has_value(), c.error.empty());
        if (!r) {
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(Sv2Noise, WrongStatesAndBadSeed) {
    NoiseInitiator n;
    EXPECT_EQ(n.handshake_finish(Bytes(234)).error(), "Noise: handshake_finish called in wrong state: Init");
    EXPECT_EQ(n.encrypt(Bytes(1)).error(), "Noise: encrypt called in wrong state: Init");
    EXPECT_EQ(n.decrypt(Bytes(16)).error(), "Noise: decrypt called in wrong state: Init");
    EXPECT_FALSE(n.server_key_fingerprint().has_value());

    auto fresh = random_handshake_seed();
    ASSERT_TRUE(fresh.has_value());
    EXPECT_NE(*fresh, *random_handshake_seed());

    std::array<std::uint8_t, 64> zero_seed{};
    EXPECT_EQ(n.handshake_start(zero_seed).error(),
              "Noise: invalid secret key from RNG seed: malformed or out-of-range secret key");

    brovand_common::sim::CaptureSubscriber capture;
    auto m1 = n.handshake_start(seed(1));
    ASSERT_TRUE(m1.has_value());
    EXPECT_EQ(m1->size(), 64U);
    const auto started = capture.events();
    ASSERT_EQ(started.size(), 1U);
    EXPECT_EQ(started[0].message, fmt::format("Noise: handshake started (EllSwift), e_pub[0..4]=[{}, {}, {}, {}]",
                                              (*m1)[0], (*m1)[1], (*m1)[2], (*m1)[3]));
    EXPECT_EQ(n.state().debug(), "WaitingForResponse");
    EXPECT_EQ(n.handshake_start(seed(1)).error(), "Noise: handshake_start called in wrong state: WaitingForResponse");
    EXPECT_EQ(n.encrypt(Bytes(1)).error(), "Noise: encrypt called in wrong state: WaitingForResponse");
}

TEST(SimNoise, PinnedHandshakeThenFramesBothWays) {
    brovand_common::sim::CaptureSubscriber capture;
    Pair p(keys(), authority());
    Bytes long_message2 = p.message2;
    long_message2.resize(300, 0xee);  // bytes past 234 are ignored
    ASSERT_TRUE(p.initiator.handshake_finish(long_message2).has_value());

    EXPECT_EQ(p.initiator.state().debug(), "Transport");
    EXPECT_EQ(p.initiator.chaining_key(), Bytes32{});
    EXPECT_EQ(p.initiator.handshake_hash(), p.responder.handshake_hash());
    EXPECT_EQ(p.initiator.send_nonce(), 0U);
    EXPECT_EQ(p.initiator.receive_nonce(), 0U);
    EXPECT_EQ(p.initiator.server_key_fingerprint(),
              brovand_stratum::hex::encode(std::span(p.responder.static_encoding()).first(8)));
    EXPECT_TRUE(p.initiator.handshake_duration_ms().has_value());
    EXPECT_EQ(p.initiator.certificate_validity(), (std::pair<std::uint64_t, std::uint64_t>{NOW - 10, NOW + 10}));
    EXPECT_TRUE(capture.contains("Noise: server certificate VERIFIED via BIP340 Schnorr against pinned authority key"));
    EXPECT_TRUE(capture.contains("Noise: Noise_NX handshake COMPLETE — transport active"));
    const auto events = capture.events();
    const auto cert_line = fmt::format("Noise: server certificate v0, valid_from={}, not_valid_after={}, sig[0..4]=[",
                                       NOW - 10, NOW + 10);
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const auto& e) { return e.message.starts_with(cert_line); }));

    // Initiator -> responder: sizes on the wire and two nonces per frame.
    struct Case {
        std::size_t payload;
        std::size_t wire;
    };
    const Case cases[] = {{0, 38}, {100, 138}, {65'519, 22 + 65'535}, {70'000, 22 + 70'000 + 32}};
    std::uint64_t nonce = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        Bytes frame = {0, 0, 0x1a, static_cast<std::uint8_t>(c.payload), static_cast<std::uint8_t>(c.payload >> 8),
                       static_cast<std::uint8_t>(c.payload >> 16)};
        for (std::size_t i = 0; i < c.payload; ++i) frame.push_back(static_cast<std::uint8_t>(i * 31));
        auto enc = p.initiator.encrypt_frame(frame);
        ASSERT_TRUE(enc.has_value());
        EXPECT_EQ(enc->header.size(), ENCRYPTED_HEADER_SIZE);
        EXPECT_EQ(enc->header.size() + enc->payload.size(), c.wire);
        EXPECT_EQ(enc->payload.size(), encrypted_payload_size(c.payload));
        const std::uint64_t blocks = c.payload <= MAX_BLOCK_PLAINTEXT ? 1 : 2;
        nonce += 1 + blocks;
        EXPECT_EQ(p.initiator.send_nonce(), nonce);
        Bytes wire = enc->header;
        wire.insert(wire.end(), enc->payload.begin(), enc->payload.end());
        auto back = p.responder.decrypt_frame(wire);
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(back->first, frame);
        EXPECT_EQ(back->second, c.wire);
    }
    EXPECT_EQ(p.initiator.plaintext_bytes_sent(), 4 * 6 + 100 + 65'519 + 70'000U);

    // Responder -> initiator, read the way the session reads: header block, then the payload.
    Bytes frame = {0, 0, 0x15, 3, 0, 0, 0xaa, 0xbb, 0xcc};
    auto wire = p.responder.encrypt_frame(frame);
    ASSERT_TRUE(wire.has_value());
    auto header = p.initiator.decrypt(std::span(*wire).first(22));
    ASSERT_TRUE(header.has_value());
    ASSERT_EQ(header->size(), 6U);
    auto payload = p.initiator.decrypt_payload(std::span(*wire).subspan(22));
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(*payload, (Bytes{0xaa, 0xbb, 0xcc}));
    EXPECT_EQ(p.initiator.receive_nonce(), 2U);

    EXPECT_EQ(p.initiator.encrypt_frame(Bytes(5)).error(), "SV2: frame too short for header");
    EXPECT_EQ(p.initiator.send_nonce(), nonce);
}

TEST(SimNoise, DecryptEdgesKeepTheNonceOnFailure) {
    Pair p(keys(), std::nullopt);
    ASSERT_TRUE(p.initiator.handshake_finish(p.message2).has_value());

    EXPECT_EQ(p.initiator.decrypt(Bytes(15)).error(), "Noise: ciphertext too short (15 bytes, need at least 16 for AEAD tag)");
    auto empty = p.responder.encrypt({});
    ASSERT_TRUE(empty.has_value());
    ASSERT_EQ(empty->size(), 16U);
    auto tampered = *empty;
    tampered[3] ^= 0x40;
    EXPECT_EQ(p.initiator.decrypt(tampered).error(), "Noise: decrypt failed (nonce=0, likely auth tag mismatch): aead::Error");
    EXPECT_EQ(p.initiator.receive_nonce(), 0U);
    auto ok = p.initiator.decrypt(*empty);
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(ok->empty());
    EXPECT_EQ(p.initiator.receive_nonce(), 1U);
}

TEST(SimNoise, ShortOrCorruptMessage2) {
    Pair p(keys(), authority());
    const Bytes short_m2(p.message2.begin(), p.message2.begin() + 233);
    EXPECT_EQ(p.initiator.handshake_finish(short_m2).error(), "Noise: server message too short (233 bytes, need >= 234)");
    EXPECT_TRUE(p.initiator.handshake_finish(p.message2).has_value());  // still able to take the real one

    Pair q(keys(), authority());
    Bytes corrupt = q.message2;
    corrupt[100] ^= 1;
    EXPECT_EQ(q.initiator.handshake_finish(corrupt).error(),
              "Noise: server static key decryption failed: AEAD: aead::Error");
    EXPECT_EQ(q.initiator.handshake_finish(q.message2).error(), "Noise: missing ephemeral secret");
    EXPECT_TRUE(q.initiator.server_key_fingerprint() == std::nullopt);

    Pair r(keys(), authority());
    Bytes bad_cert = r.message2;
    bad_cert[200] ^= 1;
    EXPECT_EQ(r.initiator.handshake_finish(bad_cert).error(), "Noise: certificate decryption failed: AEAD: aead::Error");
    EXPECT_EQ(r.initiator.server_key_fingerprint()->size(), 16U);
}

TEST(SimNoise, PinnedKeyRefusesForeignSignerAndStaleWindow_TofuAcceptsBoth) {
    struct Case {
        std::string name;
        NoiseResponderKeys keys;
        std::string pinned_error;
        std::string failed_reason;
    };
    auto foreign = keys();
    foreign.authority_secret = secret(0x44);
    const std::vector<Case> cases = {
        {"foreign signer", foreign,
         "SV2 certificate signature INVALID: signature verification failed: signature failed verification — aborting "
         "handshake (TOFU disabled when authority key is set)",
         "signature verification failed"},
        {"expired", keys(NOW - 100, NOW - 1),
         fmt::format("SV2 certificate REJECTED (validity window): certificate expired (not_valid_after={}, now={}) — "
                     "aborting handshake (authority key pinned)",
                     NOW - 1, NOW),
         "certificate validity check failed"},
        {"not yet valid", keys(NOW + 1, NOW + 100),
         fmt::format("SV2 certificate REJECTED (validity window): certificate not yet valid (valid_from={}, now={}) — "
                     "aborting handshake (authority key pinned)",
                     NOW + 1, NOW),
         "certificate validity check failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        brovand_common::sim::CaptureSubscriber capture;
        Pair pinned(c.keys, authority());
        EXPECT_EQ(pinned.initiator.handshake_finish(pinned.message2).error(), c.pinned_error);
        EXPECT_EQ(pinned.initiator.state(), (NoiseState{NoiseState::Kind::Failed, c.failed_reason}));
        EXPECT_EQ(pinned.initiator.encrypt(Bytes(1)).error(),
                  fmt::format("Noise: encrypt called in wrong state: Failed(\"{}\")", c.failed_reason));
        EXPECT_FALSE(pinned.initiator.handshake_duration_ms().has_value());

        capture.clear();
        Pair tofu(c.keys, std::nullopt);
        ASSERT_TRUE(tofu.initiator.handshake_finish(tofu.message2).has_value());
        EXPECT_EQ(tofu.initiator.state().kind, NoiseState::Kind::Transport);
        const auto warns = capture.events();
        const bool warned = std::any_of(warns.begin(), warns.end(), [](const auto& e) {
            return e.level == brovand_common::log::Level::Warn &&
                   e.message.starts_with("Noise: SV2 server certificate NOT authenticated");
        });
        EXPECT_TRUE(warned);
    }

    // A pinned key that is not a curve point.
    Bytes32 not_a_point{};
    not_a_point.fill(0xff);
    Pair bad_pin(keys(), not_a_point);
    EXPECT_EQ(bad_pin.initiator.handshake_finish(bad_pin.message2).error(),
              "SV2 certificate signature INVALID: invalid authority key: malformed public key — aborting handshake "
              "(TOFU disabled when authority key is set)");
}

}  // namespace

// ---- sending a frame through the connection's writer ------------------------

#include <brovand_stratum/v2/noise_send.hpp>

#include <brovand_common/sim/run_until.hpp>

#include <boost/asio/io_context.hpp>

namespace {

namespace rt = brovand_common::runtime;

// Records what it is asked to write; fails the k-th write (1-based) when set.
class RecordingWriter final : public FrameWriter {
public:
    explicit RecordingWriter(int fail_at = 0) : m_fail_at(fail_at) {}
    rt::Task<std::expected<void, std::string>> write_all(std::span<const std::uint8_t> bytes) override {
        ++m_calls;
        if (m_calls == m_fail_at) co_return std::unexpected(std::string("Broken pipe (os error 32)"));
        writes.emplace_back(bytes.begin(), bytes.end());
        co_return std::expected<void, std::string>{};
    }
    std::vector<Bytes> writes;

private:
    int m_fail_at;
    int m_calls = 0;
};

std::expected<void, std::string> send(NoiseInitiator& n, FrameWriter& w, Bytes frame) {
    boost::asio::io_context io;
    auto r = brovand_common::sim::run_until(io, send_encrypted_frame(n, w, std::move(frame)));
    if (!r || !r->has_value()) return std::unexpected(std::string("task did not finish"));
    return std::move(**r);
}

TEST(SimNoise, SendWritesHeaderThenPayloadAndSpendsNoncesOnFailure) {
    brovand_common::sim::CaptureSubscriber capture;
    Pair p(keys(), std::nullopt);
    ASSERT_TRUE(p.initiator.handshake_finish(p.message2).has_value());

    RecordingWriter ok;
    const Bytes frame = {0, 0, 0x1c, 2, 0, 0, 0x01, 0x02};
    ASSERT_TRUE(send(p.initiator, ok, frame).has_value());
    ASSERT_EQ(ok.writes.size(), 2U);
    EXPECT_EQ(ok.writes[0].size(), 22U);
    EXPECT_EQ(ok.writes[1].size(), 18U);
    Bytes wire = ok.writes[0];
    wire.insert(wire.end(), ok.writes[1].begin(), ok.writes[1].end());
    EXPECT_EQ(p.responder.decrypt_frame(wire)->first, frame);
    const auto sent = capture.with_message("SV2: sent encrypted frame");
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].field("header_bytes"), "22");
    EXPECT_EQ(sent[0].field("payload_bytes"), "18");
    EXPECT_EQ(sent[0].field("plaintext_bytes"), "8");

    RecordingWriter short_frame;
    EXPECT_EQ(send(p.initiator, short_frame, Bytes(5)).error(), "SV2: frame too short for header");
    EXPECT_TRUE(short_frame.writes.empty());
    EXPECT_EQ(p.initiator.send_nonce(), 2U);

    RecordingWriter header_fails(1);
    EXPECT_EQ(send(p.initiator, header_fails, frame).error(), "Failed to write encrypted header: Broken pipe (os error 32)");
    EXPECT_EQ(p.initiator.send_nonce(), 4U);  // both blocks were encrypted before the write
    RecordingWriter payload_fails(2);
    EXPECT_EQ(send(p.initiator, payload_fails, frame).error(),
              "Failed to write encrypted payload: Broken pipe (os error 32)");
    EXPECT_EQ(payload_fails.writes.size(), 1U);
    EXPECT_EQ(p.initiator.send_nonce(), 6U);
}

}  // namespace
