/*
 * Pins the SV2 wire format at byte level: the six-byte frame header, the writers for fixed and
 * length-prefixed values, and the bounds-checked Reader. Writers append to a buffer the caller
 * owns, while a Reader walks over existing bytes and keeps an offset, so the round-trip test can
 * feed one into the other. Many checks sit right at a length limit, and errors are compared by
 * their exact text.
 */
#include <brovand_stratum/v2/framing.hpp>

#include "test_hex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace brovand_stratum::v2::framing;

TEST(Sv2Framing, FrameHeaderLayoutAndLengthLimit) {
    // Empty payload: six bytes, zero length.
    auto empty = Sv2Frame::create(0x1c, {});
    ASSERT_TRUE(empty.has_value());
    // The type sits at byte 2, after two zero bytes, and the last three bytes hold the payload
    // length.
    EXPECT_EQ(*empty->to_bytes(), stratum_test::bytes("00001c000000"));

    // 300 bytes announce 2C 01 00 after the type byte.
    auto f300 = Sv2Frame::create(0x15, Bytes(300, 0xAB));
    ASSERT_TRUE(f300.has_value());
    const Bytes wire = *f300->to_bytes();
    ASSERT_EQ(wire.size(), 306U);
    // 300 is 0x00012C, written low byte first as 2c 01 00. The length counts the payload alone, so
    // the whole frame is 6 + 300 = 306 bytes.
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 6), stratum_test::bytes("0000152c0100"));
    EXPECT_EQ(wire[6], 0xAB);

    // The largest payload frames; one byte more is refused.
    auto max = Sv2Frame::create(0x22, Bytes(MAX_PAYLOAD_SIZE));
    ASSERT_TRUE(max.has_value());
    const Bytes max_wire = *max->to_bytes();
    // All three length bytes are ff, which is 16777215. One more would need a fourth byte, so
    // create has to refuse it.
    EXPECT_EQ(Bytes(max_wire.begin() + 3, max_wire.begin() + 6), stratum_test::bytes("ffffff"));
    auto over = Sv2Frame::create(0x22, Bytes(MAX_PAYLOAD_SIZE + 1));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), Sv2FrameError::payload_too_large(MAX_PAYLOAD_SIZE + 1));
    EXPECT_EQ(over.error().debug(), "PayloadTooLarge(16777216)");
}

TEST(Sv2Framing, FrameFromBytesNeedsHeaderAndWholePayload) {
    EXPECT_EQ(Sv2Frame::from_bytes(stratum_test::bytes("00001c00")).error().debug(), "BufferTooSmall");
    const Bytes wire = stratum_test::bytes("000021030000aabbcc");
    // Seven bytes hold the full header plus one payload byte. The length is already readable, so
    // the error can name the total needed, 6 + 3 = 9; the four-byte input above cannot even do
    // that.
    auto partial = Sv2Frame::from_bytes(std::span(wire).first(7));
    ASSERT_FALSE(partial.has_value());
    EXPECT_EQ(partial.error().debug(), "Incomplete { have: 7, need: 9 }");
    auto whole = Sv2Frame::from_bytes(wire);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->header(), (Sv2FrameHeader{3, 0, 0x21}));
    EXPECT_EQ(whole->payload(), stratum_test::bytes("aabbcc"));
    EXPECT_EQ(Sv2FrameError::invalid_message_type(0xff).debug(), "InvalidMessageType(255)");
}

TEST(Sv2Framing, EncodersWriteLittleEndianAndRefuseOrCutLongValues) {
    // The integers are chosen so that their bytes count up from 01 to 0f in the output, which
    // makes any byte-order slip visible. 1.0F is 0x3f800000 and so ends up as 00 00 80 3f.
    Bytes out;
    write_u8(out, 0x01);
    write_u16(out, 0x0302);
    write_u32(out, 0x07060504);
    write_u64(out, 0x0f0e0d0c0b0a0908ULL);
    write_f32(out, 1.0F);
    write_bool(out, true);
    EXPECT_EQ(out, stratum_test::bytes("01" "0203" "04050607" "08090a0b0c0d0e0f" "0000803f" "01"));

    struct Case {
        std::size_t len;
        bool ok;
        std::string prefix_hex;  // the length prefix when written
    };
    const Case b0_255[] = {{0, true, "00"}, {255, true, "ff"}, {256, false, ""}};
    for (const auto& c : b0_255) {
        SCOPED_TRACE(c.len);
        Bytes b;
        auto r = write_b0_255(b, Bytes(c.len, 7));
        ASSERT_EQ(r.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(b.size(), c.len + 1);
            EXPECT_EQ(Bytes(b.begin(), b.begin() + 1), stratum_test::bytes(c.prefix_hex));
        } else {
            EXPECT_EQ(r.error(), "B0_255 value too long");
            // A refused value must leave the buffer untouched; a stray length byte would shift
            // everything written after it.
            EXPECT_TRUE(b.empty());
        }
    }
    Bytes s;
    EXPECT_EQ(write_str0_255(s, std::string(256, 'x')).error(), "STR0_255 value too long");
    EXPECT_TRUE(s.empty());

    Bytes k;
    ASSERT_TRUE(write_b0_64k(k, Bytes(65'535, 1)).has_value());
    EXPECT_EQ(k.size(), 65'537U);
    EXPECT_EQ(k[0], 0xff);
    EXPECT_EQ(k[1], 0xff);
    Bytes k2;
    EXPECT_EQ(write_b0_64k(k2, Bytes(65'536, 1)).error(), "B0_64K value too long");

    Bytes seq;
    ASSERT_TRUE(write_seq0_255_u256(seq, std::vector<U256>{}).has_value());
    EXPECT_EQ(seq, stratum_test::bytes("00"));
    Bytes seq2;
    // The element count is a single byte, so 256 entries is the first count that does not fit.
    EXPECT_EQ(write_seq0_255_u256(seq2, std::vector<U256>(256)).error(), "SEQ0_255[U256] too long");

    // Cutting writers.
    Bytes cut;
    write_str0_255_cut(cut, std::string(300, 'w'));
    // The cutting writer shortens 300 characters to 255 and reports no error; the prefix byte
    // brings the total to 256. Below, 40 bytes become 32 plus a prefix in the same way.
    EXPECT_EQ(cut.size(), 256U);
    EXPECT_EQ(cut[0], 0xff);
    Bytes en;
    write_b0_32_cut(en, Bytes(40, 9));
    EXPECT_EQ(en.size(), 33U);
    EXPECT_EQ(en[0], 32);
}

TEST(Sv2Framing, ReaderBoundsAndValues) {
    const Bytes twelve(12, 0);
    Reader r(twelve);
    ASSERT_TRUE(r.read_u64().has_value());
    ASSERT_TRUE(r.read_u16().has_value());
    auto short_read = r.read_u32();
    ASSERT_FALSE(short_read.has_value());
    // The reads of 8 and 2 bytes leave the offset at 10 with 2 of the 12 bytes left, too few for a
    // u32.
    EXPECT_EQ(short_read.error(), "SV2 buffer too short: need 4 bytes at 10, have 2");
    EXPECT_EQ(r.offset(), 10U);  // unchanged by the failure

    // Round trip of every fixed width and the variable forms.
    Bytes w;
    write_u8(w, 0xfe);
    write_u16(w, 0xbeef);
    write_u32(w, 0xdeadbeef);
    write_u64(w, 0x0123456789abcdefULL);
    U256 h{};
    // Different first and last bytes would reveal a U256 written in reverse.
    h[0] = 1;
    h[31] = 0xff;
    write_u256(w, h);
    write_bool(w, false);
    ASSERT_TRUE(write_b0_255(w, Bytes{1, 2, 3}).has_value());
    ASSERT_TRUE(write_b0_64k(w, Bytes(300, 5)).has_value());
    const std::vector<U256> items{h, U256{}};
    ASSERT_TRUE(write_seq0_255_u256(w, items).has_value());
    // The format has no type tags, so the reads must repeat the exact order of the writes above.
    // Nothing left at the end shows that each read consumed just what its writer produced.
    Reader rr(w);
    EXPECT_EQ(*rr.read_u8(), 0xfe);
    EXPECT_EQ(*rr.read_u16(), 0xbeef);
    EXPECT_EQ(*rr.read_u32(), 0xdeadbeefU);
    EXPECT_EQ(*rr.read_u64(), 0x0123456789abcdefULL);
    EXPECT_EQ(*rr.read_u256(), h);
    EXPECT_EQ(*rr.read_bool(), false);
    EXPECT_EQ(*rr.read_b0_255(), (Bytes{1, 2, 3}));
    EXPECT_EQ(*rr.read_b0_64k(), Bytes(300, 5));
    EXPECT_EQ(*rr.read_seq0_255_u256(), items);
    EXPECT_EQ(rr.remaining(), 0U);

    const Bytes bad_bool{2};
    Reader rb(bad_bool);
    EXPECT_EQ(rb.read_bool().error(), "invalid SV2 bool value 2");

    // A body that does not fit has consumed its prefix; the error names the body.
    const Bytes short_body{5, 1, 2};
    Reader rs(short_body);
    EXPECT_EQ(rs.read_b0_255().error(), "SV2 buffer too short: need 5 bytes at 1, have 2");
    // A count of 2 needs 2 * 32 = 64 bytes. The size is checked for the whole sequence at once, so
    // the error names 64 rather than the 32 of the first element.
    const Bytes short_seq{2, 0};
    Reader rq(short_seq);
    EXPECT_EQ(rq.read_seq0_255_u256().error(), "SV2 buffer too short: need 64 bytes at 1, have 1");
}

TEST(Sv2Framing, CompactSize) {
    struct Case {
        std::string hex;
        bool ok;
        std::uint64_t value;
        std::string error;
        // Stays 0 on failure: when the bytes after the marker are missing, the marker itself is
        // given back as well.
        std::size_t consumed;
    };
    // Values up to fc are their own single byte. The markers fd, fe and ff announce 2, 4 or 8
    // little-endian bytes, so fd fd 00 gives 0x00fd = 253 and consumes 3.
    const Case cases[] = {
        {"fc", true, 252, "", 1},
        {"fdfd00", true, 253, "", 3},
        {"fd01", false, 0, "truncated CompactSize u16", 0},
        {"fe01020304", true, 0x04030201, "", 5},
        {"fe010203", false, 0, "truncated CompactSize u32", 0},
        {"ff0102030405060708", true, 0x0807060504030201ULL, "", 9},
        {"ff01", false, 0, "truncated CompactSize u64", 0},
        {"", false, 0, "SV2 buffer too short: need 1 bytes at 0, have 0", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        const Bytes b = stratum_test::bytes(c.hex);
        Reader r(b);
        auto v = r.read_compact_size();
        ASSERT_EQ(v.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*v, c.value);
        } else {
            EXPECT_EQ(v.error(), c.error);
        }
        EXPECT_EQ(r.offset(), c.consumed);
    }
}

}  // namespace
