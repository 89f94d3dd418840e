/*
 * Checks how JSON text becomes typed records, enums, untagged choices and generic trees, and that
 * refusals carry exact messages and positions. A sample type is paired with a decode_spec overload
 * that describes its keys or alternatives, and from_str or from_value is then called with just
 * that type as template argument. Table-driven tests feed short inputs through the readers and
 * compare the full error text, so a changed word or column fails. The specs are function-local
 * statics built on first use, and the tests share no other state. Separate checks cover nlohmann's
 * own parse messages and the scanner that tells string bytes from structure.
 */
#include <brovand_common/json_reader.hpp>
#include <brovand_common/json_scan.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovand_common::json {
namespace {

using decode::field;
using decode::Need;
using decode::RecordSpec;
using decode::UnknownKeys;

// The strict sample: both keys are required and unknown keys are refused, so one small type can
// provoke missing, unknown and duplicate field errors.
struct Pair {
    std::uint32_t a = 0;
    std::uint32_t b = 0;
};

// The parameter carries no data and only selects the overload. Because std::type_identity<Pair>
// names Pair, argument-dependent lookup finds this function in Pair's namespace, even from
// templates defined earlier. The static is built once, so the returned reference stays valid
// between calls.
const RecordSpec<Pair>& decode_spec(std::type_identity<Pair>) {
    static const RecordSpec<Pair> spec = decode::record<Pair>(
        "Pair", UnknownKeys::Refuse, {field<&Pair::a>("a", Need::Required), field<&Pair::b>("b", Need::Required)});
    return spec;
}

// Mixes integer widths, a string, an optional and both floating types, so that range and null
// handling can be checked for each kind of target.
struct Chip {
    std::uint8_t chain_id = 0;
    std::uint16_t voltage_mv = 0;
    std::uint64_t nonces = 0;
    std::string name;
    std::optional<float> ambient_c;
    double power_w = 0.0;
    float temp_c = 0.0F;
};

// No field is marked Need::Required and unknown keys are skipped, so an object may leave out
// voltage_mv or carry an extra nested value and still be accepted.
const RecordSpec<Chip>& decode_spec(std::type_identity<Chip>) {
    static const RecordSpec<Chip> spec = decode::record<Chip>(
        "Chip", UnknownKeys::Skip,
        {field<&Chip::chain_id>("chain_id"), field<&Chip::voltage_mv>("voltage_mv"), field<&Chip::nonces>("nonces"),
         field<&Chip::name>("name"), field<&Chip::ambient_c>("ambient_c"), field<&Chip::power_w>("power_w"),
         field<&Chip::temp_c>("temp_c")});
    return spec;
}

// Puts a Chip one level down, so that an error inside it has a path of two keys, such as inner
// then chain_id.
struct Outer {
    Chip inner;
};

const RecordSpec<Outer>& decode_spec(std::type_identity<Outer>) {
    static const RecordSpec<Outer> spec =
        decode::record<Outer>("Outer", UnknownKeys::Skip, {field<&Outer::inner>("inner")});
    return spec;
}

// The persistent log ring's cursor: keyed or [active_index, offsets, sequence].
struct LogRingCursor {
    std::uint64_t active_index = 0;
    std::vector<std::uint64_t> offsets;
    std::uint64_t sequence = 0;
};

// The order of this field list matters as well as the names: the array form is matched by
// position, so [5, [10], 7] puts 5 in active_index and [10] in offsets. Reordering the entries
// would change what a positional array means.
const RecordSpec<LogRingCursor>& decode_spec(std::type_identity<LogRingCursor>) {
    static const RecordSpec<LogRingCursor> spec = decode::record<LogRingCursor>(
        "LogRingCursor", UnknownKeys::Skip,
        {field<&LogRingCursor::active_index>("active_index", Need::Required),
         field<&LogRingCursor::offsets>("offsets", Need::Required),
         field<&LogRingCursor::sequence>("sequence", Need::Required)});
    return spec;
}

enum class Grade { A, B, C, D };

// The names are matched case-sensitively, so "a" is not Grade::A. The unknown variant message
// lists the names in the order given here.
const decode::PlainEnumSpec<Grade>& decode_spec(std::type_identity<Grade>) {
    static const decode::PlainEnumSpec<Grade> spec(
        {{"A", Grade::A}, {"B", Grade::B}, {"C", Grade::C}, {"D", Grade::D}});
    return spec;
}

struct PoolRequest {
    std::string url;
    std::string worker;
    std::optional<std::uint8_t> priority;
};

// Only url and worker are required. The priority key may be absent or null, but a number must
// still fit std::uint8_t.
const RecordSpec<PoolRequest>& decode_spec(std::type_identity<PoolRequest>) {
    static const RecordSpec<PoolRequest> spec = decode::record<PoolRequest>(
        "PoolRequest", UnknownKeys::Skip,
        {field<&PoolRequest::url>("url", Need::Required), field<&PoolRequest::worker>("worker", Need::Required),
         field<&PoolRequest::priority>("priority")});
    return spec;
}

struct MultiplePools {
    std::vector<PoolRequest> pools;
};

const RecordSpec<MultiplePools>& decode_spec(std::type_identity<MultiplePools>) {
    static const RecordSpec<MultiplePools> spec = decode::record<MultiplePools>(
        "Multiple", UnknownKeys::Skip, {field<&MultiplePools::pools>("pools", Need::Required)});
    return spec;
}

// Has no default constructor, so a value can only come from one of the two accepted shapes. Both
// constructors end in the same vector, and code that uses the result need not know which shape was
// sent.
struct PoolConfigRequest {
    std::vector<PoolRequest> pools;
    explicit PoolConfigRequest(PoolRequest one) : pools{std::move(one)} {}
    explicit PoolConfigRequest(MultiplePools many) : pools(std::move(many.pools)) {}
};

// Each alternative names a type that is decoded by its own spec and then handed to the matching
// PoolConfigRequest constructor. The two shapes have different required keys, url and worker
// against pools.
const decode::UntaggedSpec<PoolConfigRequest>& decode_spec(std::type_identity<PoolConfigRequest>) {
    static const decode::UntaggedSpec<PoolConfigRequest> spec(
        "PoolConfigRequest", {decode::alternative<PoolConfigRequest, PoolRequest>(),
                              decode::alternative<PoolConfigRequest, MultiplePools>()});
    return spec;
}

// Reduces a typed read to one string, so a table can mix refusals with accepted inputs. Success
// gives the marker "<ok>" and drops the decoded value; tests that need the value call from_str
// themselves.
template <class T>
std::string error_text(std::string_view text) {
    auto r = from_str<T>(text);
    if (r) return "<ok>";
    return r.error().text();
}

TEST(JsonReader, SyntaxErrorsWithPositions) {
    struct Case {
        std::string input;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"x", "expected value at line 1 column 1"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {R"("\q")", "invalid escape at line 1 column 3"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
        {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\u12x4")", "invalid escape at line 1 column 7"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"01", "invalid number at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"-a", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"+1", "expected value at line 1 column 1"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-1e400", "number out of range at line 1 column 6"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"[1,\n2,\n}", "expected value at line 3 column 1"},
        {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto r = parse_tree(c.input);
        // The assertion must stop the test here, since the next line reads error(), which has
        // meaning only when the parse failed.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(), c.text);
        // The generic path reports the same text.
        auto v = parse_value(c.input);
        ASSERT_FALSE(v.has_value());
        EXPECT_EQ(v.error().text(), c.text);
    }
    // 127 nested arrays are accepted while the table's 128 are refused at the 128th bracket, which
    // fixes both sides of the default depth limit.
    std::string deep = std::string(127, '[') + std::string(127, ']');
    EXPECT_TRUE(parse_tree(deep).has_value());

    // Tighter limits for untrusted bodies; both bounds are inclusive, and
    // every value counts (containers, members, elements).
    const ParseLimits tight{.max_depth = 2, .max_values = 4};
    // Meets both limits exactly: two levels of arrays, and four values made up of the outer array,
    // the inner array, 1 and 2.
    EXPECT_TRUE(parse_document("[[1,2]]", tight).has_value());
    EXPECT_EQ(parse_document("[[[1]]]", tight).error().text(), "recursion limit exceeded at line 1 column 3");
    // The array itself is the first value, so 1, 2 and 3 use up the limit and the element 4 in
    // column 8 is the fifth value.
    EXPECT_EQ(parse_document("[1,2,3,4]", tight).error().text(), "value count limit exceeded at line 1 column 8");
    // Empty containers count too: the object, {}, [] and 0 make four, and the value of "d" in
    // column 26 is one too many.
    EXPECT_EQ(parse_document(R"({"a":{},"b":[],"c":0,"d":1})", tight).error().text(),
              "value count limit exceeded at line 1 column 26");
}

// Covers the edges where a number changes representation: signed integer, unsigned integer, then
// floating point. The tree keeps a separate member for each, so a check must read the one that
// matches.
TEST(JsonReader, NumbersAndStrings) {
    auto t = parse_tree(R"([9223372036854775807, 9223372036854775808, -9223372036854775808, -0, 1.5e3,
                           18446744073709551616, 1e-400, "\u00e9\ud83d\ude00\n\/"])");
    ASSERT_TRUE(t.has_value());
    const auto& it = t->items;
    EXPECT_EQ(it[0].integer, INT64_MAX);
    // One above INT64_MAX no longer fits the signed member, so the value is flagged and kept
    // exactly in u64.
    EXPECT_TRUE(it[1].integer_is_u64);
    EXPECT_EQ(it[1].u64, 9223372036854775808ULL);
    EXPECT_EQ(it[2].integer, INT64_MIN);
    // An integer cannot hold a negative zero, so -0 becomes a float and keeps its sign. The same
    // rule makes -0 an invalid type for integer fields.
    EXPECT_EQ(it[3].kind, decode::Kind::Float);
    EXPECT_TRUE(std::signbit(it[3].number));
    EXPECT_EQ(it[4].number, 1500.0);
    // 18446744073709551616 is one more than UINT64_MAX, so it falls back to a float instead of
    // failing.
    EXPECT_EQ(it[5].kind, decode::Kind::Float);
    // Underflow is not an error: 1e-400 reads as zero, whereas 1e400 in the syntax table is
    // refused as out of range.
    EXPECT_EQ(it[6].number, 0.0);
    EXPECT_EQ(it[7].text, "\xc3\xa9\xf0\x9f\x98\x80\n/");
}

// The position depends on the kind of fault. An unknown or duplicate key is reported at the
// closing quote of the key, a missing field at the brace that ends the object, and an integer out
// of range at its last digit: 4294967296, one past the u32 maximum, fills columns 6 to 15. Arrays
// are accepted by position, so [1,2] is a valid Pair and [1] is too short.
TEST(JsonReader, RecordErrorsWithPositions) {
    struct Case {
        const char* input;
        std::string text;
    };
    const std::vector<Case> cases = {
        {R"({"a":1})", "missing field `b` at line 1 column 7"},
        {R"({"x":1})", "unknown field `x`, expected `a` or `b` at line 1 column 4"},
        {"{\n  \"x\" : 1\n}", "unknown field `x`, expected `a` or `b` at line 2 column 6"},
        {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
        {R"({"a":"x","b":1})", "invalid type: string \"x\", expected u32 at line 1 column 8"},
        {R"({"a":[1],"b":1})", "invalid type: sequence, expected u32 at line 1 column 5"},
        {R"({"a":null,"b":1})", "invalid type: null, expected u32 at line 1 column 9"},
        {R"({"a":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
        {R"({"a":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 8"},
        {R"("ab")", "invalid type: string \"ab\", expected struct Pair at line 1 column 4"},
        {"[1]", "invalid length 1, expected struct Pair with 2 elements at line 1 column 3"},
        {"[1, 2, 3]", "trailing characters at line 1 column 8"},
        {"[1,2]", "<ok>"},
        // A fault in the value is found before the text after it.
        {R"({"a":1} x)", "missing field `b` at line 1 column 7"},
        {R"({"a":1,"b":2} x)", "trailing characters at line 1 column 15"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(error_text<Pair>(c.input), c.text);
    }
}

TEST(JsonReader, FieldTypesAndNull) {
    // Each value here sits at an edge that must still be accepted: the largest u8 and u64, null
    // for an optional, an integer for a double, and an unknown key whose nested value has to be
    // skipped whole.
    auto ok = from_str<Chip>(R"({"chain_id": 255, "nonces": 18446744073709551615, "ambient_c": null,
                                 "power_w": 1400, "temp_c": 1e300, "extra": {"any": [null]}})");
    ASSERT_TRUE(ok.has_value()) << ok.error().text();
    EXPECT_EQ(ok->chain_id, 255);
    EXPECT_EQ(ok->nonces, UINT64_MAX);
    EXPECT_FALSE(ok->ambient_c.has_value());
    EXPECT_EQ(ok->power_w, 1400.0);
    // 1e300 fits a double but not a float, and narrowing gives infinity without an error. Integer
    // fields differ: they refuse a value outside their range.
    EXPECT_TRUE(std::isinf(ok->temp_c));

    struct Case {
        const char* input;
        const char* text;
        // Keys from the outermost object inwards. The path is held apart from text(), which names
        // only the type and position.
        std::vector<std::string> path;
    };
    // A whole number written with a fraction, such as 80.0, is still refused for an integer field.
    // Null is refused too unless the field is an optional, as name and power_w show. When inner
    // itself has the wrong type, the path stops at inner.
    const std::vector<Case> cases = {
        {R"({"inner": {"chain_id": 256}})", "invalid value: integer `256`, expected u8 at line 1 column 26",
         {"inner", "chain_id"}},
        {R"({"inner": {"chain_id": -1}})", "invalid value: integer `-1`, expected u8 at line 1 column 25",
         {"inner", "chain_id"}},
        {R"({"inner": {"chain_id": -0}})", "invalid type: floating point `-0.0`, expected u8 at line 1 column 25",
         {"inner", "chain_id"}},
        {R"({"inner": {"voltage_mv": 80.0}})", "invalid type: floating point `80.0`, expected u16 at line 1 column 29",
         {"inner", "voltage_mv"}},
        {R"({"inner": {"nonces": 18446744073709551616}})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 41", {"inner", "nonces"}},
        {R"({"inner": {"name": null}})", "invalid type: null, expected a string at line 1 column 23",
         {"inner", "name"}},
        {R"({"inner": {"power_w": null}})", "invalid type: null, expected f64 at line 1 column 26",
         {"inner", "power_w"}},
        {R"({"inner": 5})", "invalid type: integer `5`, expected struct Chip at line 1 column 11", {"inner"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto r = from_str<Outer>(c.input);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(), c.text);
        EXPECT_EQ(r.error().path, c.path);
    }
}

TEST(JsonReader, LogRingCursorInBothForms) {
    // The newline after the object and the unknown key "note" must both be tolerated.
    auto keyed = from_str<LogRingCursor>(R"({"active_index":1,"offsets":[10,20],"sequence":7,"note":"x"})" "\n");
    ASSERT_TRUE(keyed.has_value());
    EXPECT_EQ(keyed->active_index, 1U);
    EXPECT_EQ(keyed->offsets, (std::vector<std::uint64_t>{10, 20}));
    EXPECT_EQ(keyed->sequence, 7U);

    // The same record without keys: elements are taken in the order of the field list in the spec.
    auto positional = from_str<LogRingCursor>("[5, [10], 7]");
    ASSERT_TRUE(positional.has_value());
    EXPECT_EQ(positional->active_index, 5U);
    EXPECT_EQ(positional->offsets, (std::vector<std::uint64_t>{10}));

    struct Case {
        const char* input;
        const char* text;
    };
    // Faults inside offsets are positioned at the element, so -1 is reported in column 33 and not
    // at the start of the list.
    const std::vector<Case> cases = {
        {R"({"active_index":0,"offsets":[0,0]})", "missing field `sequence` at line 1 column 34"},
        {R"({"active_index":0,"active_index":1,"offsets":[],"sequence":0})",
         "duplicate field `active_index` at line 1 column 32"},
        {R"({"active_index":0,"offsets":[0,-1],"sequence":0})",
         "invalid value: integer `-1`, expected u64 at line 1 column 33"},
        {R"({"active_index":0,"offsets":[0,0],"sequence":0}x)", "trailing characters at line 1 column 48"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(error_text<LogRingCursor>(c.input), c.text);
    }
}

TEST(JsonReader, EnumsAndUntagged) {
    EXPECT_EQ(from_str<Grade>(R"("C")").value(), Grade::C);
    // The leading space counts, so the closing quote of "a" is in column 4.
    EXPECT_EQ(error_text<Grade>(R"( "a")"), "unknown variant `a`, expected one of `A`, `B`, `C`, `D` at line 1 column 4");
    // A number where a variant name should stand gives the plain "expected value" message, not an
    // invalid type message.
    EXPECT_EQ(error_text<Grade>("5"), "expected value at line 1 column 1");

    // Matches the single-request shape, whose constructor wraps it in a vector of one. The null
    // priority counts as absent.
    auto single = from_str<PoolConfigRequest>(R"({"url":"u","worker":"w","priority":null})");
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(single->pools.size(), 1U);
    // The attempts' errors are dropped, and the message has no position.
    EXPECT_EQ(error_text<PoolConfigRequest>(R"({"pools":[{"url":"u"}]})"),
              "data did not match any variant of untagged enum PoolConfigRequest");
    // Both shapes fail: 300 exceeds the u8 maximum of 255, and there is no "pools" key for the
    // other one.
    EXPECT_EQ(error_text<PoolConfigRequest>(R"({"url":"u","worker":"w","priority":300})"),
              "data did not match any variant of untagged enum PoolConfigRequest");
}

// Generic reads accept repeated keys, unlike typed records, which report a duplicate field.
TEST(JsonReader, GenericValuesKeepTheLastDuplicate) {
    auto sorted = parse_value(R"({"b": 1, "a": [true, null, -2, 2.5], "b": 3})");
    ASSERT_TRUE(sorted.has_value());
    EXPECT_EQ(*sorted, nlohmann::json::parse(R"({"a": [true, null, -2, 2.5], "b": 3})"));

    auto ordered = parse_ordered_value(R"({"z": 1, "a": 2, "z": 3})");
    ASSERT_TRUE(ordered.has_value());
    // The repeated key keeps the place of its first appearance but takes its last value, so z
    // stays ahead of a and holds 3.
    EXPECT_EQ(ordered->dump(), R"({"z":3,"a":2})");

    // Typed reads from an already parsed value have no position.
    auto r = from_value<Pair>(nlohmann::json::parse(R"({"a": 1})"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "missing field `b`");
    // A parsed array has a known length, so the message can name all 3 elements. Reading the same
    // text directly as a Pair reports trailing characters at the third element instead.
    EXPECT_EQ(from_value<Pair>(nlohmann::json::parse("[1, 2, 3]")).error().text(),
              "invalid length 3, expected fewer elements in array");
}

TEST(JsonReader, NlohmannParseErrorOnlyForTextThatDoesNotParse) {
    // Every kind of value is taken without stopping the scan.
    EXPECT_EQ(nlohmann_parse_error(R"({"a": [true, null, -2, 18446744073709551615, 2.5, "s"], "b": {}})"),
              std::nullopt);
    // Here the column is one past the end of the input, 2 for a single brace, while the reader's
    // own message for the same text says column 1.
    EXPECT_EQ(nlohmann_parse_error("{"),
              "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing object "
              "key - unexpected end of input; expected string literal");
    // One document only: text after the value is an error too.
    EXPECT_EQ(nlohmann_parse_error("1 2"),
              "[json.exception.parse_error.101] parse error at line 1, column 3: syntax error while parsing value - "
              "unexpected number literal; expected end of input");
}

// Concatenates the bytes that lie outside strings and compares them with the expected structure.
// The quotes themselves count as part of the string, so {"a":[1,2]} leaves {:[1,2]}.
TEST(JsonStringScan, OnlyBytesOutsideStringsAreStructure) {
    struct Case {
        std::string_view text;
        std::string_view structure;
    };
    const Case cases[] = {
        {R"({"a":[1,2]})", "{:[1,2]}"},
        // An escaped quote leaves the string open.
        {R"(["}\"{","]"])", "[,]"},
        // An escaped backslash does not escape the quote after it.
        {R"(["\\","x"])", "[,]"},
        // An unterminated string takes the rest.
        {R"(["{]})", "["},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The scanner remembers from byte to byte whether a string is open, so each case needs a
        // fresh one. The unterminated case would otherwise spill into the next text.
        StringScan strings;
        std::string structure;
        for (const char ch : c.text) {
            // Call in_string exactly once for each byte and in order, because the call also
            // advances the state.
            if (!strings.in_string(ch)) structure.push_back(ch);
        }
        EXPECT_EQ(structure, c.structure);
    }
}

}  // namespace
}  // namespace brovand_common::json
