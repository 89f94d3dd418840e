#include <brovand_common/byte_order.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

using namespace brovand_common;

TEST(ByteOrder, StoresPlaceTheirByteOrderAndLoadsReadItBack) {
    struct Case {
        const char* name;
        void (*store)(std::uint8_t*, std::uint32_t);
        std::uint32_t (*load)(const std::uint8_t*);
        std::array<std::uint8_t, 6> bytes;  // guard, the word, guard
    };
    const Case cases[] = {
        {"little-endian", store_le32, load_le32, {0xEE, 0x78, 0x56, 0x34, 0x12, 0xEE}},
        {"big-endian", store_be32, load_be32, {0xEE, 0x12, 0x34, 0x56, 0x78, 0xEE}},
    };
    for (const auto& c : cases) {
        std::array<std::uint8_t, 6> buf{0xEE, 0, 0, 0, 0, 0xEE};
        c.store(buf.data() + 1, 0x12345678u);
        EXPECT_EQ(buf, c.bytes) << c.name;
        EXPECT_EQ(c.load(c.bytes.data() + 1), 0x12345678u) << c.name;
    }
}

// Frame and header builders use them in constant expressions.
constexpr std::uint32_t be_round_trip(std::uint32_t v) {
    std::uint8_t b[4]{};
    store_be32(b, v);
    return load_be32(b);
}
static_assert(be_round_trip(0xA1B2C3D4u) == 0xA1B2C3D4u);
constexpr std::array<std::uint8_t, 4> WORD{0x78, 0x56, 0x34, 0x12};
static_assert(load_le32(WORD.data()) == 0x12345678u);
static_assert(load_be32(WORD.data()) == 0x78563412u);

}  // namespace
