/*
 * Parses JSON text into a decode::Node tree that carries byte spans, and converts between such
 * trees and nlohmann values. parse_document runs one Parser over the text: value() picks a branch
 * from the first byte and recurses through array() and object(). The Parser methods share one
 * cursor; a failing method records a message and a byte index and returns false, and its callers
 * return false at once, so the first error is the one reported. parse_tree also rejects text after
 * the document, and parse_value and parse_ordered_value build their nlohmann result from that
 * tree.
 */
#include <brovand_common/json_reader.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/text.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fmt/format.h>
#include <limits>
#include <nlohmann/json.hpp>

namespace brovand_common::json {

namespace {

using decode::Entry;
using decode::Kind;
using decode::Node;
using decode::Span;

// These texts are copied unchanged into ReadError::message. They are constants with static
// storage, which lets Parser hold the current message as a view until error() copies it.
constexpr std::string_view EOF_LIST = "EOF while parsing a list";
constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
constexpr std::string_view EOF_STRING = "EOF while parsing a string";
constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
constexpr std::string_view EXPECTED_COLON = "expected `:`";
constexpr std::string_view EXPECTED_LIST_COMMA_OR_END = "expected `,` or `]`";
constexpr std::string_view EXPECTED_OBJECT_COMMA_OR_END = "expected `,` or `}`";
constexpr std::string_view EXPECTED_IDENT = "expected ident";
constexpr std::string_view EXPECTED_VALUE = "expected value";
constexpr std::string_view INVALID_ESCAPE = "invalid escape";
constexpr std::string_view INVALID_NUMBER = "invalid number";
constexpr std::string_view NUMBER_OUT_OF_RANGE = "number out of range";
constexpr std::string_view INVALID_UNICODE = "invalid unicode code point";
constexpr std::string_view CONTROL_CHARACTER = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view KEY_MUST_BE_STRING = "key must be a string";
constexpr std::string_view LONE_SURROGATE = "lone leading surrogate in hex escape";
constexpr std::string_view TRAILING_COMMA = "trailing comma";
constexpr std::string_view TRAILING_CHARACTERS = "trailing characters";
constexpr std::string_view UNEXPECTED_END_OF_HEX = "unexpected end of hex escape";
constexpr std::string_view RECURSION_LIMIT = "recursion limit exceeded";
constexpr std::string_view VALUE_LIMIT = "value count limit exceeded";

// Encodes one code point as one to four UTF-8 bytes: the lead byte takes the top bits and each
// following byte takes six more. It checks neither for surrogates nor for values above 0x10FFFF,
// so escape() has to rule those out first. For example, 0x1F600 takes the last branch and becomes
// F0 9F 98 80.
void push_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Recursive descent over the text. Error positions follow the streaming
// reader the daemon's JSON texts have always been checked against: an error
// found on looking at a byte is reported with that byte counted as consumed
// ("peek" errors), an error found after consuming bytes at the point reached.
class Parser {
public:
    // The limit is capped at 2^20 so that it fits an int, and one is added because value() fails
    // when the decremented counter reaches zero. With max_depth 2 the counter starts at 3, so two
    // nested containers pass and a third fails; with max_depth 0 scalars still parse but no
    // container does.
    Parser(std::string_view s, const ParseLimits& limits)
        : m_s(s), m_depth(static_cast<int>(std::min<std::size_t>(limits.max_depth, 1U << 20U)) + 1),
          m_values_left(limits.max_values) {}

    bool value(Node& out);
    // After the document: only white space may follow.
    bool end() {
        // White space is skipped first, so the error points at the first byte that is not white
        // space after the document.
        if (peek_ws()) return peek_error(TRAILING_CHARACTERS);
        return true;
    }
    // Meaningful only after a method has returned false, since message and index are set there.
    // Line and column are worked out here by scanning the text, so successful parses do not pay
    // for it.
    [[nodiscard]] ReadError error() const {
        ReadError e;
        e.message = std::string(m_message);
        position_of(m_s, m_error_index, e.line, e.column);
        return e;
    }

private:
    // Skips white space and returns the next byte without consuming it.
    std::optional<char> peek_ws() {
        while (m_i < m_s.size() && (m_s[m_i] == ' ' || m_s[m_i] == '\n' || m_s[m_i] == '\t' || m_s[m_i] == '\r')) ++m_i;
        if (m_i == m_s.size()) return std::nullopt;
        return m_s[m_i];
    }
    // Always returns false, so a caller can record the error and leave in one return statement.
    // The message is kept as a view and must outlive the parser.
    bool fail_at(std::string_view message, std::size_t index) {
        m_message = message;
        m_error_index = index;
        return false;
    }
    bool fail(std::string_view message) { return fail_at(message, m_i); }
    // Counts the byte under the cursor as consumed without moving the cursor. In "[1 2]" the
    // cursor stands at index 3 when the comma is missed, so the error index is 4 and the column is
    // 4. At the end of the text there is no such byte, and the minimum keeps the index at the text
    // size.
    bool peek_error(std::string_view message) { return fail_at(message, std::min(m_s.size(), m_i + 1)); }

    bool ident(std::string_view rest);
    bool string(std::string& out);
    bool escape(std::string& out);
    bool hex4(std::uint32_t& out);
    bool number(Node& out, std::size_t start, bool positive);
    bool digits_then_fraction(bool& is_float, bool& nonzero);
    bool array(Node& out);
    bool object(Node& out);
    // Before each element of an array or object: consumes the comma that
    // separates it from the one before, or the `close` byte that ends the
    // container, and leaves the next byte unconsumed.
    enum class Next { element, end, error };
    Next next_element(char close, std::string_view eof, std::string_view expected_comma, bool& first);
    Next fail_next(std::string_view message) {
        peek_error(message);
        return Next::error;
    }

    // The text is not copied, so it must stay alive as long as the parser. m_i never passes its
    // size, which the remaining-length subtraction in hex4() relies on.
    std::string_view m_s;
    std::size_t m_i = 0;
    // Nesting levels left plus one. It is restored only when a container closes successfully;
    // after an error it stays lowered, which does no harm because parsing stops there.
    int m_depth;
    // Every value counts, containers and members alike, so a body of small
    // items cannot grow a tree far larger than itself.
    std::size_t m_values_left;
    std::string_view m_message;
    std::size_t m_error_index = 0;
};

// Parses one value of any kind at the cursor, after white space. `out` should be a fresh Node,
// because strings, items and entries are appended to it and fields that do not apply are left
// alone.
bool Parser::value(Node& out) {
    const std::optional<char> p = peek_ws();
    if (!p) return peek_error(EOF_VALUE);
    // Charged before the value is parsed, so a container counts before its members do: "[1,2]"
    // uses three. Object keys are not charged.
    if (m_values_left == 0) return peek_error(VALUE_LIMIT);
    --m_values_left;
    // Taken after white space and before the first byte is consumed, so that the span and the
    // number literal include a leading '-'.
    const std::size_t start = m_i;
    switch (*p) {
        case 'n':
            ++m_i;
            if (!ident("ull")) return false;
            out.kind = Kind::Null;
            break;
        case 't':
            ++m_i;
            if (!ident("rue")) return false;
            out.kind = Kind::Bool;
            out.boolean = true;
            break;
        case 'f':
            ++m_i;
            if (!ident("alse")) return false;
            out.kind = Kind::Bool;
            out.boolean = false;
            break;
        case '-':
            ++m_i;
            if (!number(out, start, false)) return false;
            break;
        case '"':
            ++m_i;
            if (!string(out.text)) return false;
            out.kind = Kind::String;
            break;
        case '[':
            // Checked before descending, which bounds the recursion of value(), array() and
            // object(), and with it the stack use, whatever the text holds. The bracket is not yet
            // consumed, hence the peek error.
            if (--m_depth == 0) return peek_error(RECURSION_LIMIT);
            ++m_i;
            if (!array(out)) return false;
            ++m_depth;
            break;
        case '{':
            if (--m_depth == 0) return peek_error(RECURSION_LIMIT);
            ++m_i;
            if (!object(out)) return false;
            ++m_depth;
            break;
        default:
            if (is_digit(*p)) {
                if (!number(out, start, true)) return false;
                break;
            }
            return peek_error(EXPECTED_VALUE);
    }
    // Half open and without surrounding white space. In " [1, 2] " the array spans 1 to 7 and the
    // element 2 spans 5 to 6.
    out.span = Span{start, m_i};
    return true;
}

// Matches the rest of a literal whose first letter value() has consumed. It does not look at what
// follows: "nullx" passes here, and the x is then rejected by end() or next_element(). A wrong
// byte is consumed before failing, so "nulx" is reported at column 4.
bool Parser::ident(std::string_view rest) {
    for (char expected : rest) {
        if (m_i == m_s.size()) return fail(EOF_VALUE);
        if (m_s[m_i++] != expected) return fail(EXPECTED_IDENT);
    }
    return true;
}

// Reads up to the closing quote; the opening one must already be consumed. Unescaped runs are
// copied as whole segments, and only escapes are decoded piece by piece. Both object keys and
// string values come through here.
bool Parser::string(std::string& out) {
    std::size_t segment = m_i;
    for (;;) {
        if (m_i == m_s.size()) return fail(EOF_STRING);
        // Unsigned, because bytes of 0x80 and above could be negative as plain char and would then
        // fail the control character test below.
        const auto c = static_cast<unsigned char>(m_s[m_i]);
        if (c == '"') {
            out.append(m_s.substr(segment, m_i - segment));
            ++m_i;
            // Checked once over the whole decoded string, so invalid raw bytes are reported just
            // after the closing quote and not where they stand. Escapes cannot cause this failure,
            // as escape() appends complete, valid sequences.
            if (!text::is_valid_utf8(out)) return fail(INVALID_UNICODE);
            return true;
        }
        if (c == '\\') {
            out.append(m_s.substr(segment, m_i - segment));
            ++m_i;
            if (!escape(out)) return false;
            // The next run starts after the escape, so its raw bytes are not copied as well.
            segment = m_i;
            continue;
        }
        ++m_i;
        // The byte has been consumed by now, so a raw line feed puts the error at column 0 of the
        // following line.
        if (c < 0x20) return fail(CONTROL_CHARACTER);
    }
}

bool Parser::hex4(std::uint32_t& out) {
    // With fewer than four bytes left the cursor jumps to the end, so the error is placed at the
    // end of the text even if one of the remaining bytes is no hex digit.
    if (m_s.size() - m_i < 4) {
        m_i = m_s.size();
        return fail(EOF_STRING);
    }
    std::uint32_t v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
        const int h = hex_digit_value(m_s[m_i + static_cast<std::size_t>(k)]);
        if (h < 0) ok = false;
        v = (v << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    // All four bytes are consumed before a bad digit is reported, so the error position is the
    // same whichever of them was wrong. `out` is written only on success.
    m_i += 4;
    if (!ok) return fail(INVALID_ESCAPE);
    out = v;
    return true;
}

bool Parser::escape(std::string& out) {
    if (m_i == m_s.size()) return fail(EOF_STRING);
    const char ch = m_s[m_i++];
    switch (ch) {
        case '"': out += '"'; return true;
        case '\\': out += '\\'; return true;
        case '/': out += '/'; return true;
        case 'b': out += '\b'; return true;
        case 'f': out += '\f'; return true;
        case 'n': out += '\n'; return true;
        case 'r': out += '\r'; return true;
        case 't': out += '\t'; return true;
        case 'u': break;
        default: return fail(INVALID_ESCAPE);
    }
    std::uint32_t n = 0;
    if (!hex4(n)) return false;
    // A trailing surrogate in first place has no leading one to pair with, and encoding it alone
    // would give invalid UTF-8.
    if (n >= 0xDC00 && n <= 0xDFFF) return fail(LONE_SURROGATE);
    if (n < 0xD800 || n > 0xDBFF) {
        push_utf8(out, n);
        return true;
    }
    // A leading surrogate must be followed by an escaped trailing one.
    if (m_i == m_s.size()) return fail(EOF_STRING);
    if (m_s[m_i++] != '\\') return fail(UNEXPECTED_END_OF_HEX);
    if (m_i == m_s.size()) return fail(EOF_STRING);
    if (m_s[m_i++] != 'u') return fail(UNEXPECTED_END_OF_HEX);
    std::uint32_t n2 = 0;
    if (!hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(LONE_SURROGATE);
    // Each surrogate carries ten bits of the code point less 0x10000. For D83D DE00 that is 0x3D
    // << 10 | 0x200 = 0xF600, plus 0x10000 gives 0x1F600. The largest pair, DBFF DFFF, gives
    // 0x10FFFF, so push_utf8() stays in range.
    push_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
}

// Fraction and exponent after the integer digits; sets is_float when present.
bool Parser::digits_then_fraction(bool& is_float, bool& nonzero) {
    if (m_i < m_s.size() && m_s[m_i] == '.') {
        is_float = true;
        ++m_i;
        const std::size_t first = m_i;
        while (m_i < m_s.size() && is_digit(m_s[m_i])) {
            if (m_s[m_i] != '0') nonzero = true;
            ++m_i;
        }
        // At least one digit must follow the point, so "1." and "1.e5" both fail.
        if (m_i == first) return m_i < m_s.size() ? peek_error(INVALID_NUMBER) : peek_error(EOF_VALUE);
    }
    if (m_i < m_s.size() && (m_s[m_i] == 'e' || m_s[m_i] == 'E')) {
        is_float = true;
        ++m_i;
        bool positive_exp = true;
        if (m_i < m_s.size() && (m_s[m_i] == '+' || m_s[m_i] == '-')) positive_exp = m_s[m_i++] == '+';
        if (m_i == m_s.size()) return fail(EOF_VALUE);
        if (!is_digit(m_s[m_i++])) return fail(INVALID_NUMBER);
        std::int64_t exp = m_s[m_i - 1] - '0';
        while (m_i < m_s.size() && is_digit(m_s[m_i])) {
            exp = exp * 10 + (m_s[m_i++] - '0');
            // Stopping as soon as the exponent passes the 32-bit range also keeps the 64-bit
            // accumulator from overflowing on a long run of digits. "0e9999999999" and
            // "1e-9999999999" go on to be evaluated, while "1e9999999999" fails here.
            if (exp > std::numeric_limits<std::int32_t>::max()) {
                // An exponent beyond any float: out of range unless it makes the value zero.
                if (nonzero && positive_exp) return fail(NUMBER_OUT_OF_RANGE);
                while (m_i < m_s.size() && is_digit(m_s[m_i])) ++m_i;
                break;
            }
        }
    }
    return true;
}

// Parses a number whose '-' sign, if it has one, is already consumed; `start` is the index of the
// literal including the sign. Integers that fit 64 bits are built exactly from their digits, and
// the rest become doubles.
bool Parser::number(Node& out, std::size_t start, bool positive) {
    if (m_i == m_s.size()) return fail(EOF_VALUE);
    const char first = m_s[m_i++];
    std::uint64_t significand = 0;
    bool overflow = false;
    bool nonzero = false;
    if (first == '0') {
        // A leading zero must stand alone, so "01" fails at the 1 while "0", "0.5" and "0e1" pass.
        if (m_i < m_s.size() && is_digit(m_s[m_i])) return peek_error(INVALID_NUMBER);
    } else if (is_digit(first)) {
        significand = static_cast<std::uint64_t>(first - '0');
        nonzero = true;
        while (m_i < m_s.size() && is_digit(m_s[m_i])) {
            const auto digit = static_cast<std::uint64_t>(m_s[m_i] - '0');
            // Tests exactly whether significand * 10 + digit still fits, without computing it.
            // After 1844674407370955161 a 5 gives the largest 64-bit value and passes, while a 6
            // sets overflow. The remaining digits are then only skipped, since the value will be
            // read from the literal.
            if (!overflow && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
            if (!overflow) significand = significand * 10 + digit;
            ++m_i;
        }
    } else {
        return fail(INVALID_NUMBER);
    }
    // An integer too large for 64 unsigned bits is handled as a float, not refused.
    bool is_float = overflow;
    if (!digits_then_fraction(is_float, nonzero)) return false;

    if (!is_float) {
        out.kind = Kind::Integer;
        if (positive) {
            // Values up to 2^63 - 1 go into `integer`; from there up to 2^64 - 1 they go into
            // `u64` with the flag set. Readers of the Node must test the flag first, as
            // to_generic() does.
            if (significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                out.integer = static_cast<std::int64_t>(significand);
            } else {
                out.integer_is_u64 = true;
                out.u64 = significand;
            }
            return true;
        }
        constexpr std::uint64_t MIN_MAGNITUDE = std::uint64_t{1} << 63;
        if (significand != 0 && significand <= MIN_MAGNITUDE) {
            // The magnitude 2^63 has no positive int64 counterpart, so negating it would overflow;
            // the minimum is therefore given directly.
            out.integer = significand == MIN_MAGNITUDE ? std::numeric_limits<std::int64_t>::min()
                                                       : -static_cast<std::int64_t>(significand);
            return true;
        }
        // "-0" and negatives beyond the 64-bit range are floats.
        out.kind = Kind::Float;
        // Keeps the sign of "-0" as -0.0, which an integer could not hold. -9223372036854775809
        // also ends up here and is rounded to the nearest double.
        out.number = -static_cast<double>(significand);
        return true;
    }

    const std::string_view literal = m_s.substr(start, m_i - start);
    double v = 0.0;
    const auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
    if (ec == std::errc::result_out_of_range) {
        // Overflow or underflow: strtod tells them apart (infinity or a tiny value).
        const std::string copy(literal);
        // strtod needs a terminated string, which a view into the text is not. For 1e400 it
        // returns infinity, refused below; for 1e-400 it returns zero or a tiny value, which is
        // accepted.
        v = std::strtod(copy.c_str(), nullptr);
    } else if (ec != std::errc() || ptr != literal.data() + literal.size()) {
        return fail(INVALID_NUMBER);
    }
    if (std::isinf(v)) return fail(NUMBER_OUT_OF_RANGE);
    out.kind = Kind::Float;
    out.number = v;
    return true;
}

// Used by both array() and object(). `first` is true until an element has been announced and is
// cleared here, so the caller sets it once before its loop.
Parser::Next Parser::next_element(char close, std::string_view eof, std::string_view expected_comma, bool& first) {
    std::optional<char> p = peek_ws();
    if (!p) return fail_next(eof);
    if (*p == close) {
        ++m_i;
        return Next::end;
    }
    // A comma before the first element is not consumed here. It is passed on as the start of an
    // element, so "[,1]" fails in value() with "expected value" and "{,}" fails in object() on the
    // key check.
    if (*p == ',' && !first) {
        ++m_i;
        p = peek_ws();
    } else if (!first) {
        return fail_next(expected_comma);
    }
    first = false;
    // The text can end here only after a comma, hence the message about a missing value and not
    // the one for an open container.
    if (!p) return fail_next(EOF_VALUE);
    // The closing byte was handled above for the case without a comma, so meeting it here means a
    // comma came just before it.
    if (*p == close) return fail_next(TRAILING_COMMA);
    return Next::element;
}

bool Parser::array(Node& out) {
    out.kind = Kind::Array;
    bool first = true;
    for (;;) {
        const Next next = next_element(']', EOF_LIST, EXPECTED_LIST_COMMA_OR_END, first);
        // Maps the two ways of stopping to the result: true at the closing bracket, false when an
        // error has been recorded.
        if (next != Next::element) return next == Next::end;
        Node item;
        if (!value(item)) return false;
        out.items.push_back(std::move(item));
    }
}

// Entries are appended in text order and repeated keys are all kept. Resolving duplicates is left
// to the user of the tree, such as to_generic().
bool Parser::object(Node& out) {
    out.kind = Kind::Table;
    bool first = true;
    for (;;) {
        const Next next = next_element('}', EOF_OBJECT, EXPECTED_OBJECT_COMMA_OR_END, first);
        if (next != Next::element) return next == Next::end;
        // Indexing is valid because next_element() reports an element only when a byte is waiting
        // at the cursor.
        if (m_s[m_i] != '"') return peek_error(KEY_MUST_BE_STRING);
        Entry e;
        const std::size_t key_start = m_i++;
        if (!string(e.key)) return false;
        // The key span includes both quotes, while e.key holds the decoded text without them.
        e.key_span = Span{key_start, m_i};
        std::optional<char> p = peek_ws();
        if (!p) return peek_error(EOF_OBJECT);
        if (*p != ':') return peek_error(EXPECTED_COLON);
        ++m_i;
        if (!value(e.value)) return false;
        out.entries.push_back(std::move(e));
    }
}

template <class J>
J to_generic(const Node& n) {
    switch (n.kind) {
        case Kind::Null: return J(nullptr);
        case Kind::Bool: return J(n.boolean);
        case Kind::Integer:
            // Non-negative integers are unsigned, as nlohmann's own parser makes them.
            if (n.integer_is_u64) return J(n.u64);
            if (n.integer >= 0) return J(static_cast<std::uint64_t>(n.integer));
            return J(n.integer);
        case Kind::Float: return J(n.number);
        case Kind::String:
        // The parser above makes no DateTime nodes; in a tree that has them they turn into plain
        // strings.
        case Kind::DateTime: return J(n.text);
        case Kind::Array: {
            J out = J::array();
            for (const Node& item : n.items) out.push_back(to_generic<J>(item));
            return out;
        }
        case Kind::Table: {
            J out = J::object();
            // Assigning again keeps the last value of a repeated key.
            for (const Entry& e : n.entries) out[e.key] = to_generic<J>(e.value);
            return out;
        }
    }
    return J(nullptr);
}

// The reverse of to_generic(), for both nlohmann types, whose value_t is the same enum. There is
// no source text behind these nodes, so their spans are not set.
template <class J>
Node from_generic(const J& v) {
    Node n;
    switch (v.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            n.kind = Kind::Null;
            break;
        case nlohmann::json::value_t::boolean:
            n.kind = Kind::Bool;
            n.boolean = v.template get<bool>();
            break;
        case nlohmann::json::value_t::number_integer:
            n.kind = Kind::Integer;
            n.integer = v.template get<std::int64_t>();
            break;
        case nlohmann::json::value_t::number_unsigned: {
            n.kind = Kind::Integer;
            const auto u = v.template get<std::uint64_t>();
            // Follows the same split as Parser::number(): values that fit int64 go into `integer`,
            // and just the larger ones use `u64`. A number thus has the same form whether it was
            // parsed or converted.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                n.integer_is_u64 = true;
                n.u64 = u;
            } else {
                n.integer = static_cast<std::int64_t>(u);
            }
            break;
        }
        case nlohmann::json::value_t::number_float:
            n.kind = Kind::Float;
            n.number = v.template get<double>();
            break;
        case nlohmann::json::value_t::string:
            n.kind = Kind::String;
            n.text = v.template get<std::string>();
            break;
        case nlohmann::json::value_t::array:
            n.kind = Kind::Array;
            for (const auto& item : v) n.items.push_back(from_generic(item));
            break;
        case nlohmann::json::value_t::binary:
            n.kind = Kind::Array;
            // The tree has no binary kind, so each byte becomes an integer from 0 to 255, and the
            // binary subtype is dropped.
            for (std::uint8_t b : v.get_binary()) {
                Node item;
                item.kind = Kind::Integer;
                item.integer = b;
                n.items.push_back(std::move(item));
            }
            break;
        case nlohmann::json::value_t::object:
            n.kind = Kind::Table;
            // Entries follow the iteration order of the source: sorted by key for nlohmann::json,
            // insertion order for ordered_json.
            for (auto it = v.begin(); it != v.end(); ++it) {
                Entry e;
                e.key = it.key();
                e.value = from_generic(it.value());
                n.entries.push_back(std::move(e));
            }
            break;
    }
    return n;
}

template <class J>
std::expected<J, ReadError> parse_generic(std::string_view text) {
    auto tree = parse_tree(text);
    if (!tree) return std::unexpected(std::move(tree.error()));
    return to_generic<J>(*tree);
}

}  // namespace

std::string ReadError::text() const {
    if (line == 0) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

void position_of(std::string_view text, std::size_t index, std::size_t& line, std::size_t& column) {
    index = std::min(index, text.size());
    const std::string_view head = text.substr(0, index);
    const std::size_t nl = head.rfind('\n');
    const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    line = 1 + static_cast<std::size_t>(std::count(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
    column = index - line_start;
}

ReadError from_decode_error(decode::ReadError err, std::string_view text) {
    ReadError out;
    out.message = std::move(err.message);
    out.path = std::move(err.path);
    // The offset is resolved against `text`, so the caller must pass the text that the offset
    // refers to. Without an offset or a text, line and column keep their initial values.
    if (err.offset && !text.empty()) position_of(text, *err.offset, out.line, out.column);
    return out;
}

std::expected<Document, ReadError> parse_document(std::string_view text) { return parse_document(text, ParseLimits{}); }

std::expected<Document, ReadError> parse_document(std::string_view text, const ParseLimits& limits) {
    Parser parser(text, limits);
    Document doc;
    if (!parser.value(doc.root)) return std::unexpected(parser.error());
    // Text after a valid value does not fail the call. The error is stored next to the finished
    // root, and the caller decides whether it matters; parse_tree() treats it as a failure.
    if (!parser.end()) doc.trailing = parser.error();
    return doc;
}

std::expected<decode::Node, ReadError> parse_tree(std::string_view text) {
    auto doc = parse_document(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    if (doc->trailing) return std::unexpected(std::move(*doc->trailing));
    return std::move(doc->root);
}

std::expected<nlohmann::json, ReadError> parse_value(std::string_view text) {
    return parse_generic<nlohmann::json>(text);
}

std::expected<nlohmann::ordered_json, ReadError> parse_ordered_value(std::string_view text) {
    return parse_generic<nlohmann::ordered_json>(text);
}

// Runs nlohmann's own parser just for its verdict, without building a value. Returns the text of
// its exception, or an empty optional when it accepts the input.
std::optional<std::string> nlohmann_parse_error(std::string_view text) {
    // Accepts every value and keeps only the first parse error.
    struct ErrorSink final : nlohmann::json_sax<nlohmann::json> {
        std::optional<std::string> error;
        bool null() override { return true; }
        bool boolean(bool) override { return true; }
        bool number_integer(number_integer_t) override { return true; }
        bool number_unsigned(number_unsigned_t) override { return true; }
        bool number_float(number_float_t, const string_t&) override { return true; }
        bool string(string_t&) override { return true; }
        bool binary(binary_t&) override { return true; }
        bool start_object(std::size_t) override { return true; }
        bool key(string_t&) override { return true; }
        bool end_object() override { return true; }
        bool start_array(std::size_t) override { return true; }
        bool end_array() override { return true; }
        bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
            error = ex.what();
            // Returning false makes sax_parse stop, so no later error can replace this one.
            return false;
        }
    } sink;
    (void)nlohmann::json::sax_parse(text, &sink);
    return std::move(sink.error);
}

decode::Node to_tree(const nlohmann::json& value) { return from_generic(value); }
decode::Node to_tree(const nlohmann::ordered_json& value) { return from_generic(value); }

}  // namespace brovand_common::json
