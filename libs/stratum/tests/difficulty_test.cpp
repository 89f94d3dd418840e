/*
 * Pins the conversion between a pool difficulty and a 256-bit share target, in both directions,
 * with exact hex values. The conversion divides a number made only of one bits, and that division
 * is also tested by itself with divisors chosen for their carries. The targets are written with
 * the most significant byte first.
 */
#include <brovand_stratum/v1/difficulty.hpp>

#include "test_hex.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

using namespace brovand_stratum::v1::difficulty;
using stratum_test::array;
using stratum_test::hex;

const std::string ALL_FF(64, 'f');
const std::string ALL_00(64, '0');
// 32 zero bits and then 224 one bits, which is 2^224 - 1, the target for difficulty 1.
const std::string DIFF_ONE = "00000000" + std::string(56, 'f');

// Each row is converted to a target and that target back again.
TEST(Difficulty, WorkedExamplesBothWays) {
    constexpr double INF = std::numeric_limits<double>::infinity();
    // `back` can differ from `difficulty`, because several inputs share a target: 0.5 gives the
    // target of 1 and so reads back as 1, while zero and negative numbers give the easiest target,
    // 2^-32.
    struct Case {
        double difficulty;
        std::string target;
        double back;
    };
    // For a power of two the result can be checked by eye: 65536 is 2^16, so 224 - 16 = 208 one
    // bits remain, or 52 digits of f after 12 zeros. Infinities of either sign and NaN give the
    // zero target, which no ordinary hash meets, and it reads back as infinity.
    const Case cases[] = {
        {1, DIFF_ONE, 1.0},
        {2, "000000007fffffffffffffffffffffffffffffffffffffffffffffffffffffff", 2.0},
        {1000, "00000000004189374bc6a7ef9db22d0e5604189374bc6a7ef9db22d0e5604189", 1000.0},
        {65536, "000000000000ffffffffffffffffffffffffffffffffffffffffffffffffffff", 65536.0},
        {4294967296.0, "0000000000000000ffffffffffffffffffffffffffffffffffffffffffffffff", 4294967296.0},
        {1000000000000.0, "00000000000000000119799812dea11197f27f0f6e885c8ba7eb31f476caf741", 1000000000000.0},
        {1024.5, "00000000003ff800ffe004000000000000000000000000000000000000000000", 1024.5},
        {0.5, DIFF_ONE, 1.0},
        {0, ALL_FF, 0x1p-32},
        {-3, ALL_FF, 0x1p-32},
        {std::numeric_limits<double>::quiet_NaN(), ALL_00, INF},
        {INF, ALL_00, INF},
        {-INF, ALL_00, INF},
        // 2^64 itself divides by 2^64 - 1.
        {0x1p64, "0000000000000000000000010000000000000001000000000000000100000000", 0x1p64},
        // Above 2^179 the quotient falls below 2^45.
        {0x1p180, ALL_00, INF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.difficulty);
        const Target target = difficulty_to_target(c.difficulty);
        // The target must match in all 32 bytes, while the way back allows the few units of
        // rounding of `EXPECT_DOUBLE_EQ`.
        EXPECT_EQ(hex(target), c.target);
        EXPECT_DOUBLE_EQ(target_to_difficulty(target), c.back);
    }
}

// Quotients checked against arbitrary-precision integer division; the
// divisors near 2^63 and 2^64 carry out of a 64-bit remainder, the case a
// long division without a 128-bit type gets wrong first.
TEST(Difficulty, AllOnesDividedIsExactLongDivision) {
    // `bits` is how many one bits the dividend has, so the dividend is 2^bits - 1.
    struct Case {
        unsigned bits;
        std::uint64_t divisor;
        std::string quotient;
    };
    // Dividing by 256 drops 8 of 256 one bits and leaves 62 digits of f. With 224 bits and divisor
    // 3, each f becomes 5. Zero bits make the dividend 0, so the quotient is 0 as well.
    const Case cases[] = {
        {256, 1, ALL_FF},
        {256, 256, "00" + std::string(62, 'f')},
        {232, 128, "00000001" + std::string(56, 'f')},
        {224, 3, "00000000" + std::string(56, '5')},
        {224, 0xffffffffffffffffULL, "0000000000000000000000010000000000000001000000000000000100000000"},
        {240, 0x8000000000000001ULL, "00000000000000000001fffffffffffffffc0000000000000007ffffffffffff"},
        {64, 0xffffffffffffffffULL, std::string(63, '0') + "1"},
        {0, 5, ALL_00},
        // Past 256 bits the number stays 2^256 - 1.
        {300, 7, "2492492492492492492492492492492492492492492492492492492492492492"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits / " << c.divisor);
        EXPECT_EQ(hex(all_ones_divided(c.bits, c.divisor)), c.quotient);
    }
}

// The exact comparisons fix the scale: difficulty is 2^224 divided by the target. For the first
// target, ffff followed by 52 zeros, that is 65536 / 65535, slightly above 1.
TEST(Difficulty, TargetToDifficultyReadsEightSignificantBytes) {
    // The traditional difficulty-1 target.
    EXPECT_EQ(target_to_difficulty(array<32>("00000000ffff" + std::string(52, '0'))), 1.0000152590218967);
    // Fewer than eight bytes after the first non-zero one.
    EXPECT_EQ(target_to_difficulty(array<32>(std::string(62, '0') + "01")), 0x1p224);
    // The same target of 1 again, with 2^224 written in decimal.
    EXPECT_EQ(target_to_difficulty(array<32>(std::string(62, '0') + "01")), 2.695994666715064e67);
    // Bytes past the first eight significant ones do not count.
    EXPECT_EQ(target_to_difficulty(array<32>("00000000ffffffffffffffff" + std::string(40, '0'))),
              target_to_difficulty(array<32>("00000000ffffffffffffffff" + std::string(40, 'f'))));
}

}  // namespace
