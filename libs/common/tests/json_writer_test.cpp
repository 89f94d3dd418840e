/*
 * Pins the exact bytes produced when numbers, strings, records and generic nlohmann values are
 * written as JSON. The number tests call the append functions through two small helpers, while the
 * writer tests chain calls that append straight to a caller-owned string. Calls must follow the
 * document's structure: a key or member inside an object, then a value or a nested container, and
 * an end for each begin. Options select indentation and a plus sign on positive exponents. The
 * generic tests pass whole nlohmann values through the same number and string forms, alone or
 * nested inside a record.
 */
#include "brovand_common/json.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace json = brovand_common::json;

namespace {

// Starts from an empty string for each call, because append_f64 adds to its target and does not
// replace it.
std::string f64(double v, bool plus = false) {
    std::string s;
    json::append_f64(s, v, plus);
    return s;
}

std::string f32(float v, bool plus = false) {
    std::string s;
    json::append_f32(s, v, plus);
    return s;
}

// JSON has no form for infinities or NaN, so the tests expect null for both.
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// Checks the shortest digits that identify the double, and the switch between positional and
// exponent layout. A whole number keeps ".0" in positional layout, so 512.0 stays recognisable as
// a float, but 1e16 gets none.
TEST(JsonNumber, F64Forms) {
    struct Case {
        double v;
        const char* text;
        const char* plus_text;  // with positive exponents signed
    };
    const Case cases[] = {
        {512.0, "512.0", "512.0"},
        {1400.0, "1400.0", "1400.0"},
        {98.25, "98.25", "98.25"},
        {0.0, "0.0", "0.0"},
        {-0.0, "-0.0", "-0.0"},
        {-1.0, "-1.0", "-1.0"},
        {1.5, "1.5", "1.5"},
        {0.1, "0.1", "0.1"},
        {0.000116, "0.000116", "0.000116"},
        // First-digit exponent -5 is the lowest positional one.
        {1e-5, "0.00001", "0.00001"},
        {1.5e-5, "0.000015", "0.000015"},
        {1e-6, "1e-6", "1e-6"},
        {1e-7, "1e-7", "1e-7"},
        {1.5e-7, "1.5e-7", "1.5e-7"},
        // First-digit exponent 15 is the highest positional one.
        {1e15, "1000000000000000.0", "1000000000000000.0"},
        {1234567890123456.7, "1234567890123456.8", "1234567890123456.8"},
        // The largest odd integer a double holds, then the first power above.
        {9007199254740991.0, "9007199254740991.0", "9007199254740991.0"},
        {9007199254740992.0, "9007199254740992.0", "9007199254740992.0"},
        {1e16, "1e16", "1e+16"},
        {2e16, "2e16", "2e+16"},
        {1.5e16, "1.5e16", "1.5e+16"},
        {1e21, "1e21", "1e+21"},
        {-1e21, "-1e21", "-1e+21"},
        {123456789012345680.0, "1.2345678901234568e17", "1.2345678901234568e+17"},
        {1234567.89, "1234567.89", "1234567.89"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308", "1.7976931348623157e+308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324", "5e-324"},
        {NaN, "null", "null"},
        {INF, "null", "null"},
        {-INF, "null", "null"},
        // A f32 widened to f64 shows the binary value's full expansion.
        {static_cast<double>(0.1f), "0.10000000149011612", "0.10000000149011612"},
        {static_cast<double>(65.3f), "65.30000305175781", "65.30000305175781"},
        {static_cast<double>(1.8f), "1.7999999523162842", "1.7999999523162842"},
        {static_cast<double>(85.3f), "85.30000305175781", "85.30000305175781"},
        {static_cast<double>(0.75f), "0.75", "0.75"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(f64(c.v), c.text);
        // The flag only touches positive exponents: 1e16 becomes 1e+16, while 1e-7 and positional
        // numbers stay as they are.
        EXPECT_EQ(f64(c.v, true), c.plus_text);
    }
}

// Floats need their own shortest form. 0.1f prints as 0.1 here, but widened to double first it
// would print as 0.10000000149011612. The positional range also differs from f64: 1e-6f is written
// out in full, while the double 1e-6 uses an exponent.
TEST(JsonNumber, F32Forms) {
    struct Case {
        float v;
        const char* text;
        const char* plus_text;
    };
    const Case cases[] = {
        {0.1f, "0.1", "0.1"},
        {650.0f, "650.0", "650.0"},
        {1.0f, "1.0", "1.0"},
        {41.5f, "41.5", "41.5"},
        {72.5f, "72.5", "72.5"},
        {1.3f, "1.3", "1.3"},
        {-0.0f, "-0.0", "-0.0"},
        // f32 positional range: first-digit exponent -6..12.
        {1e-6f, "0.000001", "0.000001"},
        {1e-7f, "1e-7", "1e-7"},
        {0.0001f, "0.0001", "0.0001"},
        {16777215.0f, "16777215.0", "16777215.0"},
        {16777216.0f, "16777216.0", "16777216.0"},
        {1e12f, "1000000000000.0", "1000000000000.0"},
        {1e13f, "1e13", "1e+13"},
        {1.5e13f, "1.5e13", "1.5e+13"},
        {std::numeric_limits<float>::max(), "3.4028235e38", "3.4028235e+38"},
        {std::numeric_limits<float>::quiet_NaN(), "null", "null"},
        {-std::numeric_limits<float>::infinity(), "null", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(f32(c.v), c.text);
        EXPECT_EQ(f32(c.v, true), c.plus_text);
    }
}

TEST(JsonNumber, ShortestFormsReadBackBitForBit) {
    // Spread over the whole exponent range, both layouts and both types.
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 20000; ++i) {
        // An xorshift step. Starting from a fixed nonzero value, it gives the same sequence on
        // each run, so a failure can be repeated, and the state never becomes zero.
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        double d;
        // Copies the bits as they are, so the sample covers odd exponents and subnormals that
        // converting an integer would never reach.
        std::memcpy(&d, &x, sizeof d);
        float f;
        // The float takes the upper half of the state, so one step supplies both types.
        const auto bits32 = static_cast<std::uint32_t>(x >> 32);
        std::memcpy(&f, &bits32, sizeof f);
        // Random bits can form NaN or infinity. Those are written as null, which strtod cannot
        // read back.
        if (std::isfinite(d)) {
            const std::string t = f64(d);
            const double back = std::strtod(t.c_str(), nullptr);
            // Compares bytes because == treats -0.0 and 0.0 as equal and would miss a lost sign.
            ASSERT_EQ(std::memcmp(&back, &d, sizeof d), 0) << t;
        }
        if (std::isfinite(f)) {
            const std::string t = f32(f);
            const float back = std::strtof(t.c_str(), nullptr);
            ASSERT_EQ(std::memcmp(&back, &f, sizeof f), 0) << t;
        }
    }
}

TEST(JsonWriter, IntegersAndScalars) {
    std::string out;
    json::Writer w(out);
    // The 8-bit integers must come out as numbers, not characters. An empty optional is written as
    // null and a filled one as its value, so null() and the empty optional<int> give the two nulls
    // in the result.
    w.begin_array()
        .value(std::uint8_t{255})
        .value(std::int8_t{-128})
        .value(std::uint16_t{65535})
        .value(-1)
        .value(std::numeric_limits<std::int64_t>::min())
        .value(std::numeric_limits<std::uint64_t>::max())
        .value(true)
        .value(false)
        .null()
        .value(std::optional<int>{})
        .value(std::optional<float>{2.5f})
        .value("s")
        .end_array();
    EXPECT_EQ(out,
              "[255,-128,65535,-1,-9223372036854775808,18446744073709551615,"
              "true,false,null,null,2.5,\"s\"]");
}

TEST(JsonWriter, StringEscapes) {
    struct Case {
        // A std::string and not a C string, since one case contains a NUL byte and needs its
        // explicit length of 3.
        std::string in;
        const char* out;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"", R"("")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x0b\x1b", R"("\u000b\u001b")"},
        {"/ \x7f", "\"/ \x7f\""},
        {"°C — ⏎ 🙂", "\"°C — ⏎ 🙂\""},
        {"end\\", R"("end\\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        std::string out;
        // The temporary writer lasts for one full expression, which is enough for a complete
        // document. The text remains in out.
        json::Writer(out).value(c.in);
        EXPECT_EQ(out, c.out);
    }
    // Keys use the same escapes.
    std::string out;
    json::Writer(out).begin_object().member("k\"\n", 1).end_object();
    EXPECT_EQ(out, R"({"k\"\n":1})");
}

// Members must appear in the order of the calls, with no sorting. A NaN value still writes its key
// with null, so the set of keys in a record does not depend on the readings.
TEST(JsonWriter, CompactRecordKeepsCallOrderAndNullKeys) {
    std::string out;
    json::Writer w(out);
    w.begin_object()
        .member("timestamp_ms", std::uint64_t{123})
        .member("schema_version", 1u)
        .member("actor", "rest_dashboard")
        .key("event")
        .begin_object()
        .member("event", "overtemp_shutdown")
        .member("max_temp_c", std::numeric_limits<float>::quiet_NaN())
        .member("threshold_c", 95.0f)
        .key("list")
        .begin_array()
        .end_array()
        .key("obj")
        .begin_object()
        .end_object()
        .end_object()
        .end_object();
    EXPECT_EQ(out,
              R"({"timestamp_ms":123,"schema_version":1,"actor":"rest_dashboard",)"
              R"("event":{"event":"overtemp_shutdown","max_temp_c":null,"threshold_c":95.0,)"
              R"("list":[],"obj":{}}})");
}

TEST(JsonWriter, PrettyLayout) {
    std::string out;
    // Both options are set together here: the indentation shows in the layout, and the plus sign
    // in 2e+16.
    json::Writer w(out, json::Options{.pretty = true, .exponent_plus = true});
    // Nests objects and arrays inside each other so that commas, line breaks and two-space indents
    // are tested at several depths. Empty containers stay on one line as [] or {}, even where
    // their neighbours are spread out.
    w.begin_object()
        .member("version", 2)
        .member("ambient_temp_c", std::optional<float>{})
        .member("estimated_power_w", 2e16)
        .key("chips")
        .begin_array()
        .begin_object()
        .member("chip_index", 0)
        .key("vf_curve")
        .begin_array()
        .end_array()
        .end_object()
        .begin_array()
        .value(1)
        .begin_object()
        .end_object()
        .end_array()
        .end_array()
        .key("stats")
        .begin_object()
        .member("avg_freq_mhz", 0.0)
        .end_object()
        .key("empty")
        .begin_object()
        .end_object()
        .end_object();
    EXPECT_EQ(out,
              "{\n"
              "  \"version\": 2,\n"
              "  \"ambient_temp_c\": null,\n"
              "  \"estimated_power_w\": 2e+16,\n"
              "  \"chips\": [\n"
              "    {\n"
              "      \"chip_index\": 0,\n"
              "      \"vf_curve\": []\n"
              "    },\n"
              "    [\n"
              "      1,\n"
              "      {}\n"
              "    ]\n"
              "  ],\n"
              "  \"stats\": {\n"
              "    \"avg_freq_mhz\": 0.0\n"
              "  },\n"
              "  \"empty\": {}\n"
              "}");
}

// At the top level there is no parent container, so no comma, indent or line break may be added in
// either layout.
TEST(JsonWriter, EmptyTopLevelContainersAndScalars) {
    struct Case {
        bool pretty;
        int kind;  // 0 object, 1 array, 2 scalar
        const char* out;
    };
    const Case cases[] = {
        {false, 0, "{}"}, {true, 0, "{}"}, {false, 1, "[]"},
        {true, 1, "[]"},  {true, 2, "1.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        std::string out;
        json::Writer w(out, json::Options{.pretty = c.pretty});
        if (c.kind == 0) w.begin_object().end_object();
        if (c.kind == 1) w.begin_array().end_array();
        if (c.kind == 2) w.value(1.0);
        EXPECT_EQ(out, c.out);
    }
}

TEST(JsonWriter, AppendsAndReusesBuffer) {
    std::string buf = "prefix ";
    // The writer appends after what the string already holds, so a caller who reuses a buffer has
    // to clear it first.
    json::Writer(buf).begin_array().value(1).end_array();
    EXPECT_EQ(buf, "prefix [1]");

    // A cleared buffer keeps its capacity: later documents of the same size
    // neither move nor grow it.
    buf.clear();
    // Grows the buffer once with a 200-character value, well beyond any small-string storage,
    // before the address and capacity are recorded.
    json::Writer(buf).begin_object().member("a", std::string(200, 'x')).end_object();
    const auto* data = buf.data();
    const auto capacity = buf.capacity();
    for (int i = 0; i < 3; ++i) {
        buf.clear();
        json::Writer(buf).begin_object().member("a", std::string(200, 'y')).end_object();
        // An unchanged address and capacity show that writing goes straight into the caller's
        // buffer, without swapping in another string or reallocating.
        EXPECT_EQ(buf.data(), data);
        EXPECT_EQ(buf.capacity(), capacity);
    }
    // Two braces, four bytes for the quoted key and its colon, and 202 for the quoted value make
    // 208.
    EXPECT_EQ(buf.size(), 2 + 4 + 202u);
}

TEST(JsonGeneric, SortedAndOrderedObjects) {
    const char* text = R"({"a":1,"_x":[true,null],"ASICModel":"BM1362","b":{"z":1,"y":-2}})";
    const auto sorted = nlohmann::json::parse(text);
    const auto ordered = nlohmann::ordered_json::parse(text);
    // nlohmann::json sorts keys by byte value, so the uppercase A comes before the underscore,
    // which comes before the lowercase a. Nested objects are sorted too, hence y ahead of z.
    EXPECT_EQ(json::to_string(sorted),
              R"({"ASICModel":"BM1362","_x":[true,null],"a":1,"b":{"y":-2,"z":1}})");
    // The ordered type keeps insertion order, so compact output must reproduce the input exactly.
    EXPECT_EQ(json::to_string(ordered), text);
    EXPECT_EQ(json::to_string(sorted, true),
              "{\n"
              "  \"ASICModel\": \"BM1362\",\n"
              "  \"_x\": [\n"
              "    true,\n"
              "    null\n"
              "  ],\n"
              "  \"a\": 1,\n"
              "  \"b\": {\n"
              "    \"y\": -2,\n"
              "    \"z\": 1\n"
              "  }\n"
              "}");
}

// Generic values have to look the same as values written through Writer: 512.0 keeps its fraction,
// NaN and infinity become null, and a widened float shows its full double digits.
TEST(JsonGeneric, NumbersAndStringsUseOurForms) {
    nlohmann::ordered_json j;
    j["f"] = 512.0;
    j["big"] = 1e21;
    j["nan"] = NaN;
    j["inf"] = -INF;
    j["temp"] = static_cast<double>(85.3f);
    j["u"] = std::numeric_limits<std::uint64_t>::max();
    j["i"] = std::numeric_limits<std::int64_t>::min();
    j["s"] = "a/\x01\xc3\xa9";
    j["empty_a"] = nlohmann::ordered_json::array();
    j["empty_o"] = nlohmann::ordered_json::object();
    // JSON has no binary type, so the bytes are written as an array of numbers, [1,255].
    j["bin"] = nlohmann::ordered_json::binary({1, 255});
    EXPECT_EQ(json::to_string(j),
              R"({"f":512.0,"big":1e21,"nan":null,"inf":null,"temp":85.30000305175781,)"
              R"("u":18446744073709551615,"i":-9223372036854775808,"s":"a/\u0001é",)"
              R"("empty_a":[],"empty_o":{},"bin":[1,255]})");

    // Generic values nest inside a record and honour the writer's options.
    std::string out;
    // The plus sign is set on the writer and not passed to json::write, so 2e+16 in the result
    // shows that nested output follows the writer's options.
    json::Writer w(out, json::Options{.pretty = false, .exponent_plus = true});
    // The key has to be written first, because json::write then supplies only the value for it.
    // The member that follows gets its comma as usual, so the writer's state stays correct after
    // the nested value.
    w.begin_object().key("extra");
    json::write(w, nlohmann::json{{"v", 2e16}});
    w.member("after", 1).end_object();
    EXPECT_EQ(out, R"({"extra":{"v":2e+16},"after":1})");
}
