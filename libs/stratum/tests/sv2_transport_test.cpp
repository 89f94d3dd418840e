/*
 * Tests how FrameIntake turns a byte stream into whole frames, both through a Noise session and in
 * cleartext. Link performs a real handshake between an initiator and a simulated responder, then
 * encrypts frames with the responder's side. feed() appends the bytes in chosen pieces and drains
 * the intake after each one, as a reader on a socket would. Each encrypted case needs its own
 * Link, because the cipher state on both ends advances with every message and the bytes must be
 * read in the order they were encrypted.
 */
#include <brovand_stratum/v2/transport.hpp>

#include <brovand_stratum/sim/noise_responder.hpp>
#include <brovand_stratum/v2/framing.hpp>

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace brovand_stratum::v2::transport {
namespace {

using sim::NoiseResponder;
using sim::NoiseResponderKeys;

// Deterministic seed bytes that differ by tag: seed(1) starts 2, 9, 16 and seed(2) starts 3, 10,
// 17. The cast wraps the sum modulo 256.
std::array<std::uint8_t, 64> seed(std::uint8_t tag) {
    std::array<std::uint8_t, 64> s{};
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(tag + 7 * i + 1);
    return s;
}

// An initiator in transport mode and the responder that encrypts for it.
struct Link {
    // A fixed time, together with the fixed keys and seeds, makes the handshake independent of the
    // machine's clock and the same on each run.
    noise::NoiseInitiator initiator{[] { return std::uint64_t{1'700'000'000}; }};
    NoiseResponder responder{NoiseResponderKeys{[] {
                                                    noise::Bytes32 s{};
                                                    s.fill(0x22);
                                                    return s;
                                                }(),
                                                [] {
                                                    noise::Bytes32 s{};
                                                    s.fill(0x33);
                                                    return s;
                                                }(),
                                                0, 0, 0xffffffff}};
    // The steps depend on each other: the responder answers the initiator's first message, and the
    // initiator can decrypt frames only once it has processed that answer.
    Link() {
        auto m1 = initiator.handshake_start(seed(1));
        auto m2 = responder.respond(*m1, seed(2));
        EXPECT_TRUE(initiator.handshake_finish(*m2).has_value());
    }
    // Each call advances the responder's cipher, so results must be fed in call order. The payload
    // pattern depends on position and type, which exposes lost or swapped bytes; for type 0x16 and
    // length 100 the last byte is (99 * 31 + 0x16) mod 256 = 0x13.
    Bytes wire(std::uint8_t type, std::size_t payload_len) {
        Bytes payload(payload_len);
        for (std::size_t i = 0; i < payload_len; ++i) payload[i] = static_cast<std::uint8_t>(i * 31 + type);
        return *responder.encrypt_frame(framing::frame_bytes(type, std::move(payload)));
    }
};

Bytes plain_frame(std::uint8_t type, std::size_t payload_len) {
    Bytes payload(payload_len, static_cast<std::uint8_t>(type));
    return framing::frame_bytes(type, std::move(payload));
}

// Feeds `wire` in pieces of the given sizes (cycled) and collects the frames.
std::vector<Bytes> feed(FrameIntake& intake, noise::NoiseInitiator* noise, const Bytes& wire,
                        const std::vector<std::size_t>& pieces) {
    // `pieces` must not be empty and needs at least one nonzero size, or the offset would never
    // advance.
    std::vector<Bytes> out;
    std::size_t off = 0;
    std::size_t k = 0;
    while (off < wire.size()) {
        const std::size_t n = std::min(pieces[k++ % pieces.size()], wire.size() - off);
        intake.append(std::span(wire).subspan(off, n));
        off += n;
        // One piece can complete several frames, so next() is called until it yields none. An
        // error also ends this loop, after being recorded as a test failure.
        for (;;) {
            auto next = intake.next(noise);
            EXPECT_TRUE(next.has_value());
            if (!next || !*next) break;
            out.push_back(std::move(**next));
        }
    }
    return out;
}

TEST(Sv2FrameIntake, EncryptedFramesInAnySplit) {
    // Empty, small, one block exactly, just over one block (two Noise blocks).
    const std::vector<std::size_t> sizes = {0, 100, noise::MAX_BLOCK_PLAINTEXT, 70'000};
    // The fixed seed keeps the drawn split the same from run to run, and the + 1 keeps it from
    // being zero.
    std::mt19937 rng(7);
    // The first split exceeds the whole stream, so everything arrives at once; the second delivers
    // single bytes. An encrypted header takes 22 bytes, 6 of header and a 16-byte tag, so the
    // piece of 21 stops one short of it and 23 is one more than it.
    const std::vector<std::vector<std::size_t>> splits = {
        {1 << 20}, {1}, {21, 23}, {4096}, {static_cast<std::size_t>(rng() % 5000 + 1), 3, 777}};
    for (const auto& split : splits) {
        SCOPED_TRACE(split.front());
        Link link;
        Bytes wire;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const Bytes w = link.wire(static_cast<std::uint8_t>(0x15 + i), sizes[i]);
            wire.insert(wire.end(), w.begin(), w.end());
        }
        FrameIntake intake(1'048'576);
        const auto frames = feed(intake, &link.initiator, wire, split);
        ASSERT_EQ(frames.size(), sizes.size());
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            auto f = framing::Sv2Frame::from_bytes(frames[i]);
            ASSERT_TRUE(f.has_value());
            EXPECT_EQ(f->header().msg_type, 0x15 + i);
            EXPECT_EQ(f->payload().size(), sizes[i]);
            // An empty payload has no last byte, and sizes[i] - 1 would wrap around.
            if (!f->payload().empty()) {
                EXPECT_EQ(f->payload().back(), static_cast<std::uint8_t>((sizes[i] - 1) * 31 + 0x15 + i));
            }
        }
        // Nothing may be left over: every byte belonged to one of the four frames.
        EXPECT_EQ(intake.buffered(), 0u);
        EXPECT_FALSE(intake.pending_header().has_value());
    }
}

TEST(Sv2FrameIntake, CapIsCheckedOnTheHeaderAlone) {
    struct Case {
        std::uint32_t announced;
        std::size_t cap;
        bool refused;
    };
    // One byte over the cap is refused, exactly the cap is accepted, and a cap of 0 means no
    // limit.
    const Case cases[] = {{1'048'577, 1'048'576, true}, {1'048'576, 1'048'576, false}, {5'000'000, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.announced);
        Link link;
        Bytes header;
        // The six header bytes are built by hand, so a length can be announced without producing a
        // payload of that size.
        framing::write_u16(header, 0);
        framing::write_u8(header, 0x1f);
        framing::write_u24(header, c.announced);
        FrameIntake intake(c.cap);
        // Just the encrypted header is supplied. A refusal here shows that the intake decides
        // before it waits for, or stores, any payload.
        intake.append(*link.responder.encrypt(header));
        auto next = intake.next(&link.initiator);
        if (c.refused) {
            ASSERT_FALSE(next.has_value());
            EXPECT_EQ(next.error().kind, IntakeError::Kind::Oversized);
            EXPECT_EQ(next.error().payload_len, c.announced);
            EXPECT_EQ(next.error().cap, c.cap);
            EXPECT_EQ(next.error().msg_type, 0x1f);
        } else {
            ASSERT_TRUE(next.has_value());
            // Success with no frame means more input is needed; the decrypted header is kept
            // meanwhile, so it is not decrypted a second time.
            EXPECT_FALSE(next->has_value());
            ASSERT_TRUE(intake.pending_header().has_value());
            EXPECT_EQ(intake.pending_header()->payload_len, c.announced);
        }
    }
}

TEST(Sv2FrameIntake, DecryptFaults) {
    {
        Link link;
        Bytes wire = link.wire(0x21, 36);
        // Any changed ciphertext bit makes authentication fail, so the header is rejected before
        // its length field is used.
        wire[3] ^= 0x40;  // header ciphertext
        FrameIntake intake(0);
        intake.append(wire);
        auto next = intake.next(&link.initiator);
        ASSERT_FALSE(next.has_value());
        EXPECT_EQ(next.error().kind, IntakeError::Kind::HeaderDecrypt);
        EXPECT_FALSE(next.error().message.empty());
    }
    {
        Link link;
        Bytes wire = link.wire(0x21, 36);
        // The header is intact and decrypts, so the failure has to be reported for the payload
        // instead.
        wire.back() ^= 0x01;  // payload tag
        FrameIntake intake(0);
        intake.append(wire);
        auto next = intake.next(&link.initiator);
        ASSERT_FALSE(next.has_value());
        EXPECT_EQ(next.error().kind, IntakeError::Kind::PayloadDecrypt);
    }
}

TEST(Sv2FrameIntake, CleartextFrames) {
    Bytes wire = plain_frame(0x01, 6);
    const Bytes second = plain_frame(0x71, 0);
    wire.insert(wire.end(), second.begin(), second.end());
    FrameIntake intake(0);
    // A null initiator selects cleartext. The stream is 18 bytes: a 6-byte header with 6 payload
    // bytes, then a bare header. Pieces of 1 and 2 split both headers.
    const auto frames = feed(intake, nullptr, wire, {1, 2});
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], plain_frame(0x01, 6));
    EXPECT_EQ(frames[1], second);
}

}  // namespace
}  // namespace brovand_stratum::v2::transport
