#include "brovand_common/text.hpp"
#include "brovand_common/hex.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace brovand_common::text;
namespace num = brovand_common::num;

constexpr double NAN64 = std::numeric_limits<double>::quiet_NaN();
constexpr double INF64 = std::numeric_limits<double>::infinity();
constexpr float NAN32 = std::numeric_limits<float>::quiet_NaN();
constexpr float INF32 = std::numeric_limits<float>::infinity();

// ---- floats -----------------------------------------------------------------

TEST(TextFloat, F64DisplayAndDebug) {
    struct Case {
        double v;
        const char* display;
        const char* debug;
    };
    const Case cases[] = {
        {5.0, "5", "5.0"},
        {5.01, "5.01", "5.01"},
        {-1.0, "-1", "-1.0"},
        {70.0, "70", "70.0"},
        {61.5, "61.5", "61.5"},
        {0.0, "0", "0.0"},
        {-0.0, "-0", "-0.0"},
        {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
        {1e21, "1000000000000000000000", "1e21"},
        {1e-7, "0.0000001", "1e-7"},
        {-1.5e-7, "-0.00000015", "-1.5e-7"},
        // Debug switches to the exponent at 1e16 and below 1e-4.
        {1e15, "1000000000000000", "1000000000000000.0"},
        // The largest odd integer a double holds, then the first power above.
        {9007199254740991.0, "9007199254740991", "9007199254740991.0"},
        {9007199254740992.0, "9007199254740992", "9007199254740992.0"},
        {1e16, "10000000000000000", "1e16"},
        {0.0001, "0.0001", "0.0001"},
        {0.00001, "0.00001", "1e-5"},
        {123456789012345680.0, "123456789012345680", "1.2345678901234568e17"},
        {5e-324, "0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                 "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                 "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                 "000000000000000000000000000000000005",
         "5e-324"},
        {NAN64, "NaN", "NaN"},
        {-NAN64, "NaN", "NaN"},
        {INF64, "inf", "inf"},
        {-INF64, "-inf", "-inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        EXPECT_EQ(display_f64(c.v), c.display);
        EXPECT_EQ(debug_f64(c.v), c.debug);
    }
    // The largest double: 309 integer digits, shortest digits then zeros.
    const std::string max = display_f64(std::numeric_limits<double>::max());
    EXPECT_EQ(max.size(), 309u);
    EXPECT_EQ(max.substr(0, 18), "179769313486231570");
    EXPECT_EQ(max.find_first_not_of('0', 17), std::string::npos);
}

TEST(TextFloat, F32UsesItsOwnShortestDigits) {
    struct Case {
        float v;
        const char* display;
        const char* debug;
    };
    const Case cases[] = {
        {0.1f, "0.1", "0.1"},
        {21.0f, "21", "21.0"},
        {65.3f, "65.3", "65.3"},
        {650.0f, "650", "650.0"},
        {16777215.0f, "16777215", "16777215.0"},
        {16777216.0f, "16777216", "16777216.0"},
        {1234.5f, "1234.5", "1234.5"},
        {0.0001f, "0.0001", "0.0001"},
        {1e16f, "10000000000000000", "1e16"},
        {1e-5f, "0.00001", "1e-5"},
        {std::numeric_limits<float>::max(), "340282350000000000000000000000000000000", "3.4028235e38"},
        {-0.0f, "-0", "-0.0"},
        {NAN32, "NaN", "NaN"},
        {-INF32, "-inf", "-inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        EXPECT_EQ(display_f32(c.v), c.display);
        EXPECT_EQ(debug_f32(c.v), c.debug);
    }
}

TEST(TextFloat, FixedDecimalsRoundTheExactBinaryValueTiesToEven) {
    struct Case {
        double v;
        unsigned decimals;
        const char* want;
    };
    const Case cases[] = {
        {2.5, 0, "2"},     // exact tie: to even
        {0.5, 0, "0"},     //
        {1.5, 0, "2"},     //
        {0.25, 1, "0.2"},  //
        {0.375, 2, "0.38"},
        {0.125, 2, "0.12"},
        {2.675, 2, "2.67"},  // binary value lies below the half
        {1.005, 2, "1.00"},  //
        {-0.0, 2, "-0.00"},
        {-0.001, 2, "-0.00"},
        {1234567.89, 0, "1234568"},
        {95.5, 2, "95.50"},
        {-3.14159, 3, "-3.142"},
        {1e21, 0, "1000000000000000000000"},
        {0.1, 20, "0.10000000000000000555"},
        {NAN64, 2, "NaN"},
        {INF64, 2, "inf"},
        {-INF64, 0, "-inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(fixed_f64(c.v, c.decimals), c.want);
    }

    struct Case32 {
        float v;
        unsigned decimals;
        const char* want;
    };
    const Case32 cases32[] = {
        {0.00005f, 4, "0.0000"},  // the f32 value is just below 0.00005
        {0.1f, 10, "0.1000000015"},
        {95.5f, 2, "95.50"},
        {-0.0f, 1, "-0.0"},
        {NAN32, 4, "NaN"},
    };
    for (const auto& c : cases32) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(fixed_f32(c.v, c.decimals), c.want);
    }

    // Beyond the stack buffer: still exact, all digits present.
    const std::string many = fixed_f64(-std::numeric_limits<double>::max(), 200);
    EXPECT_EQ(many.size(), 1 + 309 + 1 + 200u);
    EXPECT_EQ(many.substr(0, 4), "-179");
}

TEST(TextFloat, AppendVariantsExtendTheCallerString) {
    std::string out = "x=";
    append_display_f64(out, 5.0);
    out += ",";
    append_display_f32(out, 0.1f);
    out += ",";
    append_debug_f64(out, 70.0);
    out += ",";
    append_debug_f32(out, 1e16f);
    out += ",";
    append_fixed_f64(out, 95.5, 2);
    out += ",";
    append_fixed_f32(out, 1.25f, 1);
    EXPECT_EQ(out, "x=5,0.1,70.0,1e16,95.50,1.2");
}

// ---- debug forms ------------------------------------------------------------

TEST(TextDebug, StringEscapes) {
    struct Case {
        std::string in;
        const char* want;
    };
    const Case cases[] = {
        {"a\"b\\c\n", R"("a\"b\\c\n")"},
        {"", R"("")"},
        {"it's", R"("it's")"},
        {std::string("\r\t\0x", 4), R"("\r\t\0x")"},
        {"\x1b[0m\x7f\x01", R"("\u{1b}[0m\u{7f}\u{1}")"},
        {"\xC2\x85", R"("\u{85}")"},                          // C1 control
        {"\xE2\x80\x8B|\xEF\xBB\xBF", R"("\u{200b}|\u{feff}")"},  // invisible format characters
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        // Broken UTF-8: one replacement per maximal ill-formed subsequence.
        {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
        {"\xE2\x82" "x", "\"\xEF\xBF\xBD" "x\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // encoded surrogate
        {"\xE2\x82", "\"\xEF\xBF\xBD\""},                              // truncated at the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(debug_str(c.in), c.want);
    }
    std::string out = "k=";
    append_debug_str(out, "v");
    EXPECT_EQ(out, "k=\"v\"");
}

TEST(TextDebug, OptionsListsBytesAndRecords) {
    EXPECT_EQ(debug(std::optional<int>(1)), "Some(1)");
    EXPECT_EQ(debug(std::optional<int>()), "None");
    EXPECT_EQ(debug(std::optional<std::string>("0x10")), "Some(\"0x10\")");
    EXPECT_EQ(debug(std::optional<double>(70.0)), "Some(70.0)");
    EXPECT_EQ(debug(std::vector<std::string>{"mode", "pool"}), R"(["mode", "pool"])");
    EXPECT_EQ(debug(std::vector<double>{61.5, 70.0}), "[61.5, 70.0]");
    EXPECT_EQ(debug(std::vector<int>{}), "[]");
    EXPECT_EQ(debug(std::vector<std::uint8_t>{0, 255}), "[0, 255]");
    EXPECT_EQ(debug(std::vector<std::optional<bool>>{true, std::nullopt}), "[Some(true), None]");
    EXPECT_EQ(debug(std::optional<std::vector<int>>(std::vector<int>{1, 2})), "Some([1, 2])");
    EXPECT_EQ(debug(std::int8_t{-5}), "-5");

    const std::uint8_t bytes[] = {0x0A, 0xFF, 0x00};
    EXPECT_EQ(debug_hex_bytes(bytes), "[0A, FF, 00]");
    EXPECT_EQ(debug_hex_bytes({}), "[]");

    EXPECT_EQ(debug_struct("PowerTarget").field("watts", "3200").finish(), "PowerTarget { watts: 3200 }");
    EXPECT_EQ(debug_struct("Pair").field("a", debug_str("x")).field("b", debug(std::optional<int>())).finish(),
              R"(Pair { a: "x", b: None })");
    EXPECT_EQ(debug_struct("Unit").finish(), "Unit");
}

TEST(TextDebug, HexByteListsPlainAndPrefixed) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        const char* plain;
        const char* prefixed;
    };
    const Case cases[] = {
        {{}, "[]", "[]"},
        {{0x00}, "[00]", "[0x00]"},
        {{0x20, 0x21}, "[20, 21]", "[0x20, 0x21]"},
        {{0x0A, 0xAB, 0xFF}, "[0A, AB, FF]", "[0x0A, 0xAB, 0xFF]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(debug_hex_bytes(c.bytes), c.plain);
        EXPECT_EQ(debug_hex_bytes_0x(c.bytes), c.prefixed);
    }
}

// ---- parsing ----------------------------------------------------------------

template <class T>
std::string parse_int_text(std::string_view s) {
    auto r = parse_int<T>(s);
    if (!r) return std::string(r.error().message());
    return "=" + std::to_string(+*r);
}

TEST(TextParse, IntegersGiveTheFixedTexts) {
    constexpr const char* EMPTY = "cannot parse integer from empty string";
    constexpr const char* DIGIT = "invalid digit found in string";
    constexpr const char* LARGE = "number too large to fit in target type";
    constexpr const char* SMALL = "number too small to fit in target type";
    struct Case {
        std::string (*parse)(std::string_view);
        const char* in;
        const char* want;
    };
    const Case cases[] = {
        {parse_int_text<std::uint8_t>, "", EMPTY},
        {parse_int_text<std::int32_t>, "", EMPTY},
        {parse_int_text<std::uint8_t>, "+", DIGIT},
        {parse_int_text<std::int8_t>, "-", DIGIT},
        {parse_int_text<std::uint8_t>, "-", DIGIT},
        {parse_int_text<std::uint8_t>, " 7", DIGIT},
        {parse_int_text<std::uint8_t>, "7 ", DIGIT},
        {parse_int_text<std::uint8_t>, "-5", DIGIT},
        {parse_int_text<std::uint64_t>, "-0", DIGIT},
        {parse_int_text<std::int32_t>, "+-5", DIGIT},
        {parse_int_text<std::int32_t>, "--5", DIGIT},
        {parse_int_text<std::uint32_t>, "0x10", DIGIT},
        {parse_int_text<std::uint32_t>, "1_000", DIGIT},
        {parse_int_text<std::uint32_t>, "\xD9\xA3", DIGIT},  // a non-ASCII digit
        {parse_int_text<std::uint8_t>, "+7", "=7"},
        {parse_int_text<std::uint8_t>, "255", "=255"},
        {parse_int_text<std::uint8_t>, "0000000000000000000255", "=255"},
        {parse_int_text<std::uint8_t>, "256", LARGE},
        // Digits are checked left to right: overflow before a bad digit wins.
        {parse_int_text<std::uint8_t>, "999a", LARGE},
        {parse_int_text<std::uint8_t>, "99a9", DIGIT},
        {parse_int_text<std::int8_t>, "-128", "=-128"},
        {parse_int_text<std::int8_t>, "-129", SMALL},
        {parse_int_text<std::int8_t>, "127", "=127"},
        {parse_int_text<std::int8_t>, "128", LARGE},
        {parse_int_text<std::int8_t>, "-0", "=0"},
        {parse_int_text<std::uint16_t>, "65535", "=65535"},
        {parse_int_text<std::uint16_t>, "65536", LARGE},
        {parse_int_text<std::int16_t>, "-32769", SMALL},
        {parse_int_text<std::uint32_t>, "4294967295", "=4294967295"},
        {parse_int_text<std::uint32_t>, "4294967296", LARGE},
        {parse_int_text<std::int32_t>, "2147483648", LARGE},
        {parse_int_text<std::int32_t>, "-2147483648", "=-2147483648"},
        {parse_int_text<std::uint64_t>, "18446744073709551615", "=18446744073709551615"},
        {parse_int_text<std::uint64_t>, "18446744073709551616", LARGE},
        {parse_int_text<std::int64_t>, "-9223372036854775808", "=-9223372036854775808"},
        {parse_int_text<std::int64_t>, "-9223372036854775809", SMALL},
        {parse_int_text<std::int64_t>, "9223372036854775808", LARGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(c.parse(c.in), c.want);
    }
}

TEST(TextParse, Floats) {
    constexpr const char* EMPTY = "cannot parse float from empty string";
    constexpr const char* INVALID = "invalid float literal";
    struct Case {
        const char* in;
        std::optional<double> want;  // bit-exact; NaN compared by class
        const char* error = nullptr;
    };
    const Case cases[] = {
        {"", std::nullopt, EMPTY},
        {"abc", std::nullopt, INVALID},
        {"+", std::nullopt, INVALID},
        {"-", std::nullopt, INVALID},
        {".", std::nullopt, INVALID},
        {" 1", std::nullopt, INVALID},
        {"1 ", std::nullopt, INVALID},
        {"1e", std::nullopt, INVALID},
        {"1e+", std::nullopt, INVALID},
        {"e5", std::nullopt, INVALID},
        {".e1", std::nullopt, INVALID},
        {"1_0", std::nullopt, INVALID},
        {"0x1p3", std::nullopt, INVALID},
        {"nan(1)", std::nullopt, INVALID},
        {"infinit", std::nullopt, INVALID},
        {"1.", 1.0},
        {".5", 0.5},
        {"+7", 7.0},
        {"1e5", 1e5},
        {"1E+5", 1e5},
        {"2.5e-3", 2.5e-3},
        {"0.1", 0.1},
        {"-0", -0.0},
        {"00012.50", 12.5},
        {"4.9e-324", 5e-324},
        {"1e400", INF64},
        {"-1e400", -INF64},
        {"1e-400", 0.0},
        {"-1e-400", -0.0},
        {"0e999999999999999999999", 0.0},
        {"0.000000000000000000000000000001e330", 1e300},
        {"inf", INF64},
        {"-Infinity", -INF64},
        {"+INF", INF64},
        {"NaN", NAN64},
        {"-nan", NAN64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto r = parse_f64(c.in);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        } else if (std::isnan(*c.want)) {
            ASSERT_TRUE(r);
            EXPECT_TRUE(std::isnan(*r));
        } else {
            ASSERT_TRUE(r);
            EXPECT_EQ(std::bit_cast<std::uint64_t>(*r), std::bit_cast<std::uint64_t>(*c.want)) << *r;
        }
    }
}

TEST(TextParse, F32RoundsOnceToFloat) {
    struct Case {
        const char* in;
        float want;
    };
    const Case cases[] = {
        {"0.1", 0.1f},
        {"65.3", 65.3f},
        {"3.4028235e38", std::numeric_limits<float>::max()},
        {"3.4028236e38", INF32},  // past the midpoint to 2^128
        {"1e39", INF32},
        {"1e-50", 0.0f},
        // Rounding through double first would land on the tie and go even
        // (1.0f); the exact value is just above it.
        {"1.000000059604644775390625000001", std::nextafter(1.0f, 2.0f)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto r = parse_f32(c.in);
        ASSERT_TRUE(r);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(*r), std::bit_cast<std::uint32_t>(c.want)) << *r;
    }
    EXPECT_EQ(parse_f32("").error().message(), "cannot parse float from empty string");
    EXPECT_EQ(parse_f32("1,5").error().message(), "invalid float literal");
}

// ---- casts --------------------------------------------------------------------

TEST(TextCast, FloatToIntSaturates) {
    EXPECT_EQ(num::saturating_cast<std::uint8_t>(300.7), 255);
    EXPECT_EQ(num::saturating_cast<std::uint8_t>(-1.5), 0);
    EXPECT_EQ(num::saturating_cast<std::uint8_t>(NAN64), 0);
    EXPECT_EQ(num::saturating_cast<std::uint8_t>(254.99), 254);
    EXPECT_EQ(num::saturating_cast<std::uint8_t>(INF64), 255);
    EXPECT_EQ(num::saturating_cast<std::uint8_t>(-INF64), 0);
    EXPECT_EQ(num::saturating_cast<std::int8_t>(-128.9), -128);
    EXPECT_EQ(num::saturating_cast<std::int8_t>(127.9), 127);
    EXPECT_EQ(num::saturating_cast<std::int8_t>(128.0), 127);
    EXPECT_EQ(num::saturating_cast<std::int8_t>(-1.9), -1);
    EXPECT_EQ(num::saturating_cast<std::int32_t>(NAN32), 0);
    // 2^31 and 2^32 are exact floats just out of range.
    EXPECT_EQ(num::saturating_cast<std::int32_t>(2147483648.0f), INT32_MAX);
    EXPECT_EQ(num::saturating_cast<std::int32_t>(-2147483648.0f), INT32_MIN);
    EXPECT_EQ(num::saturating_cast<std::uint32_t>(4294967296.0f), UINT32_MAX);
    EXPECT_EQ(num::saturating_cast<std::uint32_t>(4294967040.0f), 4294967040u);
    EXPECT_EQ(num::saturating_cast<std::int64_t>(9223372036854775808.0), INT64_MAX);
    EXPECT_EQ(num::saturating_cast<std::int64_t>(-9.3e18), INT64_MIN);
    EXPECT_EQ(num::saturating_cast<std::uint64_t>(18446744073709551616.0), UINT64_MAX);
    EXPECT_EQ(num::saturating_cast<std::uint64_t>(18446744073709549568.0), 18446744073709549568u);
    static_assert(num::saturating_cast<std::uint16_t>(70000.0) == 65535);
}

TEST(TextCast, RoundHalfAwayFromZeroAndWrapping) {
    EXPECT_EQ(num::round_f64(0.5), 1.0);
    EXPECT_EQ(num::round_f64(-2.5), -3.0);
    EXPECT_EQ(num::round_f64(2.5), 3.0);
    EXPECT_EQ(num::round_f64(2.4999999999999996), 2.0);
    EXPECT_TRUE(std::signbit(num::round_f64(-0.4)));
    EXPECT_EQ(num::round_f32(-1.5f), -2.0f);

    EXPECT_EQ(num::saturating_add<std::uint64_t>(UINT64_MAX - 1, 1), UINT64_MAX);
    EXPECT_EQ(num::saturating_add<std::uint64_t>(UINT64_MAX, 1), UINT64_MAX);
    EXPECT_EQ(num::saturating_add<std::uint32_t>(UINT32_MAX, UINT32_MAX), UINT32_MAX);
    EXPECT_EQ(num::saturating_add<std::int64_t>(INT64_MAX, 1), INT64_MAX);
    EXPECT_EQ(num::saturating_add<std::int64_t>(INT64_MIN, -1), INT64_MIN);
    EXPECT_EQ(num::saturating_add<std::int64_t>(-5, 3), -2);
    static_assert(num::saturating_add(std::uint8_t{200}, 100) == 255);

    EXPECT_EQ(num::wrapping_add<std::uint8_t>(250, 10), 4);
    EXPECT_EQ(num::wrapping_add<std::int8_t>(127, 1), -128);
    EXPECT_EQ(num::wrapping_sub<std::uint32_t>(0, 1), UINT32_MAX);
    EXPECT_EQ(num::wrapping_sub<std::int64_t>(INT64_MIN, 1), INT64_MAX);
    EXPECT_EQ(num::wrapping_mul<std::uint16_t>(65535, 65535), 1);
    EXPECT_EQ(num::wrapping_mul<std::int64_t>(INT64_MIN, -1), INT64_MIN);
}

// ---- switches and trimming --------------------------------------------------

TEST(TextSwitch, TruthyOnlyForTheExactForms) {
    for (const char* on : {"1", "on", "ON", "yes", "YES", "true", "TRUE"}) {
        SCOPED_TRACE(on);
        EXPECT_TRUE(is_truthy(on));
    }
    for (const char* off : {"", "0", "2", "True", "On", "Yes", "tRUE", " 1", "1 ", "yes\n", "y", "enabled"}) {
        SCOPED_TRACE(off);
        EXPECT_FALSE(is_truthy(off));
    }
}

TEST(TextUtf8, FirstInvalidByte) {
    constexpr auto npos = std::string_view::npos;
    struct Case {
        std::string_view in;
        std::size_t bad;
    };
    const Case cases[] = {
        {"", npos},
        {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", npos},  // U+00E9 U+20AC U+1F600
        {"\xF4\x8F\xBF\xBF", npos},                         // U+10FFFF
        {"ab\x80", 2},                                        // lone continuation byte
        {"a\xC0\xAF", 1},                                     // overlong
        {"\xE0\x80\xAF", 0},                                  // overlong
        {"x\xED\xA0\x80", 1},                                 // surrogate U+D800
        {"\xF4\x90\x80\x80", 0},                              // past U+10FFFF
        {"ok\xE2\x82", 2},                                     // truncated
        {"\xC3\xA9\xFF", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
        EXPECT_EQ(find_invalid_utf8(c.in), c.bad);
        EXPECT_EQ(is_valid_utf8(c.in), c.bad == npos);
    }
}

TEST(TextTrim, UnicodeWhiteSpace) {
    struct Case {
        std::string in;
        std::string both;
        std::string start;
        std::string end;
    };
    const Case cases[] = {
        {"  a b  ", "a b", "a b  ", "  a b"},
        {"\t\n\v\f\r a \r", "a", "a \r", "\t\n\v\f\r a"},
        {"", "", "", ""},
        {" \t ", "", "", ""},
        {"\xC2\xA0x\xE3\x80\x80", "x", "x\xE3\x80\x80", "\xC2\xA0x"},                 // U+00A0, U+3000
        {"\xC2\x85\xE1\x9A\x80x\xE2\x80\x80\xE2\x80\x8A", "x", "x\xE2\x80\x80\xE2\x80\x8A",  // U+0085 U+1680 | U+2000 U+200A
         "\xC2\x85\xE1\x9A\x80x"},
        {"\xE2\x80\xA8\xE2\x80\xA9x\xE2\x80\xAF\xE2\x81\x9F", "x", "x\xE2\x80\xAF\xE2\x81\x9F",  // U+2028 U+2029 | U+202F U+205F
         "\xE2\x80\xA8\xE2\x80\xA9x"},
        // Not white space: zero-width space, BOM, and neighbours of the
        // ranges above that share their leading bytes.
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B",
         "\xE2\x80\x8Bx\xE2\x80\x8B"},
        {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
        {" x\xE2\x80\xB0 ", "x\xE2\x80\xB0", "x\xE2\x80\xB0 ", " x\xE2\x80\xB0"},  // U+2030
        {" caf\xC3\xA9\xC2", "caf\xC3\xA9\xC2", "caf\xC3\xA9\xC2", " caf\xC3\xA9\xC2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(debug_str(c.in));
        EXPECT_EQ(trim(c.in), c.both);
        EXPECT_EQ(trim_start(c.in), c.start);
        EXPECT_EQ(trim_end(c.in), c.end);
    }
}

// ---- hexadecimal digits ---------------------------------------------------

TEST(HexDigits, RunsAreBoundedAndCarryNoPrefixOrSign) {
    constexpr std::uint64_t MAX64 = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::string_view digits;
        std::uint64_t max;
        std::optional<std::uint64_t> want;
    };
    const Case cases[] = {
        {"", MAX64, std::nullopt},
        {"0", 0, 0},
        {"1", 0, std::nullopt},
        {"fF", 0xFF, 0xFF},
        {"100", 0xFF, std::nullopt},
        {"00000000000000ff", 0xFF, 0xFF},  // leading zeros never overflow
        {"ffffffff", 0xFFFFFFFF, 0xFFFFFFFF},
        {"100000000", 0xFFFFFFFF, std::nullopt},
        {"FFFFFFFFFFFFFFFF", MAX64, MAX64},
        {"10000000000000000", MAX64, std::nullopt},
        {"1g", MAX64, std::nullopt},
        {"+1", MAX64, std::nullopt},
        {"0x1", MAX64, std::nullopt},
        {" 1", MAX64, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.digits));
        EXPECT_EQ(brovand_common::parse_hex_digits(c.digits, c.max), c.want);
    }
    EXPECT_EQ(brovand_common::hex_digit_value('9'), 9);
    EXPECT_EQ(brovand_common::hex_digit_value('a'), 10);
    EXPECT_EQ(brovand_common::hex_digit_value('F'), 15);
    EXPECT_EQ(brovand_common::hex_digit_value('g'), -1);
    EXPECT_EQ(brovand_common::hex_digit_value('\0'), -1);
}

TEST(HexDigits, PrefixedFormsPadToTheirWidthAndKeepWiderValues) {
    EXPECT_EQ(brovand_common::hex2(10u), "0x0A");
    EXPECT_EQ(brovand_common::hex2(0xABu), "0xAB");
    EXPECT_EQ(brovand_common::hex2(0x1FFu), "0x1FF");
    EXPECT_EQ(brovand_common::hex4(0x1104u), "0x1104");
    EXPECT_EQ(brovand_common::hex8(0x7A31u), "0x00007A31");
    EXPECT_EQ(brovand_common::hex8(0x1'0000'0000u), "0x100000000");
}

TEST(HexDigits, LowerFormIsEightLowerCaseDigitsWithoutPrefix) {
    EXPECT_EQ(brovand_common::lower_hex8(0u), "00000000");
    EXPECT_EQ(brovand_common::lower_hex8(0x7A31u), "00007a31");
    EXPECT_EQ(brovand_common::lower_hex8(0xDEADBEEFu), "deadbeef");
}

}  // namespace
