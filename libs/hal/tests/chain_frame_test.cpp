#include <brovand_hal/serial_chain.hpp>

#include <algorithm>
#include <array>
#include <random>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace brovand_hal::serial_chain {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ascii(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(ChainChecksum, Crc5KnownAnswers) {
    struct Case {
        Bytes input;
        std::uint8_t crc;
    };
    const Case cases[] = {
        {ascii("123456789"), 0x0F},
        {{0x52, 0x05, 0x00, 0x00}, 0x0A},
        {{0x53, 0x05, 0x00, 0x00}, 0x03},
        {{0x40, 0x05, 0x00, 0x00}, 0x1C},
        {{0x51, 0x09, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00}, 0x0B},
        {{0x51}, 0x17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex_bytes(c.input));
        EXPECT_EQ(crc5(c.input), c.crc);
    }
    static_assert(crc5(std::array<std::uint8_t, 4>{0x52, 0x05, 0x00, 0x00}) == 0x0A);
}

// The checksums bit by bit, as the chips define them; the table-driven
// versions must agree on every input.
std::uint8_t crc5_bitwise(std::span<const std::uint8_t> bytes) {
    std::uint8_t reg = 0x1F;
    for (const std::uint8_t byte : bytes) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool same = ((byte >> bit) & 1) == ((reg >> 4) & 1);
            reg = static_cast<std::uint8_t>(same ? (reg << 1) & 0x1F : ((reg << 1) ^ 0x05) & 0x1F);
        }
    }
    return reg;
}

std::uint16_t crc16_bitwise(std::span<const std::uint8_t> bytes) {
    std::uint16_t reg = 0xFFFF;
    for (const std::uint8_t byte : bytes) {
        reg = static_cast<std::uint16_t>(reg ^ (byte << 8));
        for (int i = 0; i < 8; ++i) {
            reg = static_cast<std::uint16_t>((reg & 0x8000) != 0 ? (reg << 1) ^ 0x1021 : reg << 1);
        }
    }
    return reg;
}

TEST(ChainChecksum, TablesAgreeWithTheBitRulesAndCrc5StaysInFiveBits) {
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) {
        Bytes payload(1 + i % 90);
        for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
        ASSERT_EQ(crc5(payload), crc5_bitwise(payload));
        ASSERT_LT(crc5(payload), 0x20);
        ASSERT_EQ(crc16_ccitt(payload), crc16_bitwise(payload));
    }
}

TEST(ChainChecksum, Crc16CcittFalseCheckValueSentHighByteFirst) {
    const Bytes check = ascii("123456789");
    const std::uint16_t crc = crc16_ccitt(check);
    EXPECT_EQ(crc, 0x29B1);
    EXPECT_EQ(static_cast<std::uint8_t>(crc >> 8), 0x29);
    EXPECT_EQ(static_cast<std::uint8_t>(crc), 0xB1);
}

TEST(ChainCommandFrame, LengthsPreambleAndBroadcastValueOrder) {
    const Bytes short_frame = command_frame(Bytes{0x52, 0x05, 0x00, 0x00});
    EXPECT_EQ(short_frame, (Bytes{0x55, 0xAA, 0x52, 0x05, 0x00, 0x00, 0x0A}));

    const auto payload = register_write_all_payload(0x18, 0x12345678);
    const Bytes long_frame = command_frame(payload);
    ASSERT_EQ(long_frame.size(), 11u);
    EXPECT_EQ(long_frame[3], 9);
    EXPECT_EQ(Bytes(long_frame.begin() + 6, long_frame.begin() + 10), (Bytes{0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(command_frame(register_write_all_payload(0x18, 0)),
              (Bytes{0x55, 0xAA, 0x51, 0x09, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00, 0x0B}));
    EXPECT_EQ(hex_bytes(Bytes{0x55, 0xAA, 0x52, 0x05}), "55 AA 52 05");
}

// ---- reply cutting --------------------------------------------------------------

std::vector<Bytes> take_all(ReplyBuffer& rx, std::uint32_t body_len) {
    std::vector<Bytes> out;
    for (;;) {
        Bytes body(body_len);
        if (!rx.take_frame(body_len, body)) return out;
        out.push_back(body);
    }
}

TEST(ChainReplyBuffer, SplitPreambleKeepsOnlyItsFirstHalf) {
    ReplyBuffer rx;
    rx.append(Bytes{0x00, 0xAA});
    Bytes body(7);
    EXPECT_FALSE(rx.take_frame(7, body));
    EXPECT_EQ(Bytes(rx.bytes().begin(), rx.bytes().end()), Bytes{0xAA});
    rx.append(Bytes{0x55, 1, 2, 3, 4, 5, 6, 7});
    ASSERT_EQ(rx.take_frame(7, body), 7u);
    EXPECT_EQ(body, (Bytes{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(rx.len(), 0u);
}

TEST(ChainReplyBuffer, GarbageBeforeAnIncompleteReplyIsDroppedThePreambleKept) {
    ReplyBuffer rx;
    rx.append(Bytes{0x12, 0x34, 0xAA, 0x55});
    Bytes body(7);
    EXPECT_FALSE(rx.take_frame(7, body));
    EXPECT_EQ(Bytes(rx.bytes().begin(), rx.bytes().end()), (Bytes{0xAA, 0x55}));
}

TEST(ChainReplyBuffer, CopiesAtMostTheOutputCapacityButConsumesTheWholeBody) {
    ReplyBuffer rx;
    rx.append(Bytes{0xAA, 0x55, 1, 2, 3, 4, 5, 6, 7, 0xAA, 0x55});
    Bytes small(3);
    ASSERT_EQ(rx.take_frame(7, small), 3u);
    EXPECT_EQ(small, (Bytes{1, 2, 3}));
    EXPECT_EQ(rx.len(), 2u);
}

TEST(ChainReplyBuffer, GrowsOnlyWhenAChunkDoesNotFitAndNeverShrinks) {
    ReplyBuffer rx;
    EXPECT_EQ(rx.capacity(), 1024u);
    rx.append(Bytes(1000, 0xAA));
    rx.append(Bytes(100, 0xAA));
    EXPECT_EQ(rx.capacity(), 1000u + 100 + 256);
    rx.clear();
    EXPECT_EQ(rx.capacity(), 1356u);
}

// A stream of replies (body 9) with garbage, false preambles (AA 55 too short
// to be a reply, directly followed by a real one) and a preamble split over
// chunk boundaries; what each way of feeding it yields.
struct ResyncStream {
    Bytes bytes;
    std::vector<Bytes> clean_bodies;  // replies with no false preamble ahead
    std::vector<Bytes> all_bodies;    // every real reply
};

ResyncStream make_stream(std::uint32_t body_len, int replies, unsigned seed) {
    std::mt19937 rng(seed);
    ResyncStream s;
    for (int r = 0; r < replies; ++r) {
        Bytes body(body_len);
        for (auto& b : body) b = static_cast<std::uint8_t>(0x01 + rng() % 0x50);  // never AA
        const int kind = static_cast<int>(rng() % 4);
        if (kind == 1) {
            for (int g = 0; g < 5; ++g) s.bytes.push_back(static_cast<std::uint8_t>(rng() % 0x50));
        } else if (kind == 2) {
            s.bytes.insert(s.bytes.end(), {0xAA, 0x55, 0x01, 0x02});  // false preamble
        }
        s.bytes.push_back(0xAA);
        s.bytes.push_back(0x55);
        s.bytes.insert(s.bytes.end(), body.begin(), body.end());
        s.all_bodies.push_back(body);
        if (kind != 2) s.clean_bodies.push_back(body);
    }
    return s;
}

std::vector<Bytes> feed(const Bytes& stream, std::uint32_t body_len, const std::vector<std::size_t>& cuts) {
    ReplyBuffer rx;
    std::vector<Bytes> out;
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        rx.append(std::span(stream).subspan(at, cut - at));
        at = cut;
        for (auto& b : take_all(rx, body_len)) out.push_back(std::move(b));
    }
    return out;
}

TEST(ChainReplyBuffer, SameBodiesFedWholeByteByByteAndInRandomChunks) {
    const ResyncStream s = make_stream(9, 200, 11);
    std::vector<std::size_t> whole{s.bytes.size()};
    std::vector<std::size_t> bytewise;
    for (std::size_t i = 1; i <= s.bytes.size(); ++i) bytewise.push_back(i);
    const auto reference = feed(s.bytes, 9, whole);
    EXPECT_EQ(feed(s.bytes, 9, bytewise), reference);
    std::mt19937 rng(3);
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<std::size_t> cuts;
        for (std::size_t at = 0; at < s.bytes.size();) {
            at = std::min(s.bytes.size(), at + 1 + rng() % 40);
            cuts.push_back(at);
        }
        ASSERT_EQ(feed(s.bytes, 9, cuts), reference) << "trial " << trial;
    }
    // Every reply without a false preamble ahead of it comes out; a false
    // preamble costs at most the one reply it overlaps.
    for (const Bytes& clean : s.clean_bodies) {
        EXPECT_NE(std::find(reference.begin(), reference.end(), clean), reference.end());
    }
    EXPECT_GE(reference.size(), s.clean_bodies.size());
    EXPECT_LE(reference.size(), s.all_bodies.size());
}

}  // namespace
}  // namespace brovand_hal::serial_chain
