#include "brovand_common/text.hpp"

#include "shortest_digits.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <string>
#include <system_error>

namespace brovand_common::text {
namespace {

using float_text::Digits;

// Positional layout of the digits; min_frac asks for at least one fractional
// digit (the Debug form's "70.0"). The length is known up front, so the text
// is written in place with one size change.
void layout_plain(std::string& out, const Digits& d, bool min_frac) {
    const int count = d.count;
    const int int_len = d.exp10 + 1;  // digits before the point; <= 0 means "0."
    std::size_t len = d.negative ? 1 : 0;
    if (int_len >= count) {
        len += static_cast<std::size_t>(int_len) + (min_frac ? 2 : 0);
    } else if (int_len > 0) {
        len += static_cast<std::size_t>(count) + 1;
    } else {
        len += 2 + static_cast<std::size_t>(-int_len + count);
    }
    const std::size_t old = out.size();
    out.resize_and_overwrite(old + len, [&](char* base, std::size_t) {
        char* p = base + old;
        if (d.negative) *p++ = '-';
        if (int_len >= count) {
            std::memcpy(p, d.buf, static_cast<std::size_t>(count));
            p += count;
            std::memset(p, '0', static_cast<std::size_t>(int_len - count));
            p += int_len - count;
            if (min_frac) {
                *p++ = '.';
                *p++ = '0';
            }
        } else if (int_len > 0) {
            std::memcpy(p, d.buf, static_cast<std::size_t>(int_len));
            p += int_len;
            *p++ = '.';
            std::memcpy(p, d.buf + int_len, static_cast<std::size_t>(count - int_len));
        } else {
            *p++ = '0';
            *p++ = '.';
            std::memset(p, '0', static_cast<std::size_t>(-int_len));
            p += -int_len;
            std::memcpy(p, d.buf, static_cast<std::size_t>(count));
        }
        // The requested size, not the second argument: GCC 12's library
        // passes the grown capacity there.
        return old + len;
    });
}

// Compact exponent layout: "1e16", "1.5e-5".
void layout_exp(std::string& out, const Digits& d) {
    if (d.negative) out.push_back('-');
    out.push_back(d.buf[0]);
    if (d.count > 1) {
        out.push_back('.');
        out.append(d.buf + 1, static_cast<std::size_t>(d.count - 1));
    }
    out.push_back('e');
    char eb[8];
    auto r = std::to_chars(eb, eb + sizeof eb, d.exp10);
    out.append(eb, r.ptr);
}

template <class F>
bool append_non_finite(std::string& out, F v) {
    if (std::isnan(v)) {
        out.append("NaN");
        return true;
    }
    if (std::isinf(v)) {
        out.append(v < 0 ? "-inf" : "inf");
        return true;
    }
    return false;
}

template <class F>
void append_display(std::string& out, F v) {
    if (append_non_finite(out, v)) return;
    char buf[48];
    Digits d;
    if (const auto text = float_text::positional_or_digits(v, buf, d); text.size != 0) {
        out.append(buf, text.size);
        return;
    }
    layout_plain(out, d, false);
}

template <class F>
void append_debug(std::string& out, F v) {
    if (append_non_finite(out, v)) return;
    const Digits d = float_text::shortest_digits(v);
    const F a = std::fabs(v);
    const bool exponential = (a != F(0) && a < F(1e-4)) || a >= F(1e16);
    if (exponential) {
        layout_exp(out, d);
    } else {
        layout_plain(out, d, true);
    }
}

template <class F>
void append_fixed(std::string& out, F v, unsigned decimals) {
    if (append_non_finite(out, v)) return;
    // Largest finite double has 309 integer digits; sign and point add two.
    constexpr std::size_t INT_ROOM = 320;
    constexpr unsigned STACK_DECIMALS = 128;
    const int precision = static_cast<int>(decimals);
    if (decimals <= STACK_DECIMALS) {
        char buf[INT_ROOM + STACK_DECIMALS];
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
        out.append(buf, r.ptr);
        return;
    }
    std::string tmp(INT_ROOM + decimals, '\0');
    auto r = std::to_chars(tmp.data(), tmp.data() + tmp.size(), v, std::chars_format::fixed, precision);
    out.append(tmp.data(), r.ptr);
}

// ---- UTF-8 ----------------------------------------------------------------

// Decodes one code point at s[i]. An invalid sequence yields valid = false
// and the length of its longest well-formed prefix (at least one byte), so
// each broken sequence is replaced by a single U+FFFD, as lossy UTF-8
// conversion does everywhere else.
struct Utf8Step {
    std::size_t len;
    bool valid;
};

Utf8Step decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
    const auto c0 = static_cast<unsigned char>(s[i]);
    if (c0 < 0x80) {
        cp = c0;
        return {1, true};
    }
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        need = 1;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        need = 2;
        if (c0 == 0xE0) lo = 0xA0;  // no overlong forms
        if (c0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        need = 3;
        if (c0 == 0xF0) lo = 0x90;
        if (c0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return {1, false};
    }
    cp = c0 & (0x7Fu >> (need + 1));
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return {k, false};
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char min = k == 1 ? lo : 0x80;
        const unsigned char max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) return {k, false};
        cp = (cp << 6) | (b & 0x3Fu);
    }
    return {need + 1, true};
}

// Characters that show nothing or move the cursor: controls and the
// invisible format characters. They are escaped so a log line shows them.
bool needs_unicode_escape(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    switch (cp) {
    case 0xAD:
    case 0x61C:
    case 0x180E:
    case 0xFEFF:
        return true;
    default:
        break;
    }
    return (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) ||
           (cp >= 0x2066 && cp <= 0x206F) || (cp >= 0xFFF9 && cp <= 0xFFFB);
}

void append_unicode_escape(std::string& out, char32_t cp) {
    char hex[8];
    auto r = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(cp), 16);
    out.append("\\u{");
    out.append(hex, r.ptr);
    out.push_back('}');
}

// Length of the White_Space character at the start (or end) of s, 0 if none.
std::size_t space_len_front(std::string_view s) {
    if (s.empty()) return 0;
    const auto u = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = u(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c == 0xC2 && s.size() >= 2 && (u(1) == 0x85 || u(1) == 0xA0)) return 2;
    if (s.size() < 3) return 0;
    const unsigned char c1 = u(1);
    const unsigned char c2 = u(2);
    if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
    if (c == 0xE2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
        return 3;                                          // U+2000..200A, 2028, 2029, 202F
    if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
    return 0;
}

std::size_t space_len_back(std::string_view s) {
    if (s.empty()) return 0;
    const unsigned char last = static_cast<unsigned char>(s.back());
    if (last < 0x80) return space_len_front(s.substr(s.size() - 1));
    for (std::size_t n : {std::size_t{2}, std::size_t{3}}) {
        if (s.size() >= n && space_len_front(s.substr(s.size() - n)) == n) return n;
    }
    return 0;
}

template <class T>
std::expected<T, ParseIntError> parse_int_impl(std::string_view s) {
    using E = std::unexpected<ParseIntError>;
    if (s.empty()) return E(ParseIntError{IntErrorKind::Empty});
    bool negative = false;
    std::string_view digits = s;
    if (s.size() == 1 && (s[0] == '+' || s[0] == '-')) return E(ParseIntError{IntErrorKind::InvalidDigit});
    if (s[0] == '+') {
        digits.remove_prefix(1);
    } else if (s[0] == '-' && std::is_signed_v<T>) {
        negative = true;
        digits.remove_prefix(1);
    }
    // Digits are checked left to right; a bad digit wins over an overflow
    // only if it comes before the digit that overflows.
    T value = 0;
    for (char ch : digits) {
        if (ch < '0' || ch > '9') return E(ParseIntError{IntErrorKind::InvalidDigit});
        const T digit = static_cast<T>(ch - '0');
        T next;
        if (negative) {
            if (__builtin_mul_overflow(value, T(10), &next) || __builtin_sub_overflow(next, digit, &next))
                return E(ParseIntError{IntErrorKind::NegOverflow});
        } else {
            if (__builtin_mul_overflow(value, T(10), &next) || __builtin_add_overflow(next, digit, &next))
                return E(ParseIntError{IntErrorKind::PosOverflow});
        }
        value = next;
    }
    return value;
}

bool iequals(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

template <class F>
std::expected<F, ParseFloatError> parse_float_impl(std::string_view s) {
    using E = std::unexpected<ParseFloatError>;
    if (s.empty()) return E(ParseFloatError{FloatErrorKind::Empty});
    const bool negative = s[0] == '-';
    std::string_view body = s;
    if (s[0] == '-' || s[0] == '+') body.remove_prefix(1);
    if (body.empty()) return E(ParseFloatError{FloatErrorKind::Invalid});

    if (iequals(body, "inf") || iequals(body, "infinity"))
        return negative ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
    if (iequals(body, "nan"))
        return negative ? -std::numeric_limits<F>::quiet_NaN() : std::numeric_limits<F>::quiet_NaN();

    // Grammar: digits [ "." digits ] [ ("e"|"E") [sign] digits ], with at
    // least one digit before the exponent. Also tracks the decimal magnitude
    // of the leading non-zero digit, to tell overflow from underflow.
    std::size_t i = 0;
    std::int64_t lead_exp = 0;  // exponent of the first non-zero digit, before the explicit one
    bool seen_nonzero = false;
    std::size_t mantissa_digits = 0;
    std::int64_t int_digits_after_lead = 0;
    while (i < body.size() && is_digit(body[i])) {
        if (seen_nonzero) {
            ++int_digits_after_lead;
        } else if (body[i] != '0') {
            seen_nonzero = true;
        }
        ++i;
        ++mantissa_digits;
    }
    if (seen_nonzero) lead_exp = int_digits_after_lead;
    if (i < body.size() && body[i] == '.') {
        ++i;
        std::int64_t pos = 0;
        while (i < body.size() && is_digit(body[i])) {
            ++pos;
            if (!seen_nonzero && body[i] != '0') {
                seen_nonzero = true;
                lead_exp = -pos;
            }
            ++i;
            ++mantissa_digits;
        }
    }
    if (mantissa_digits == 0) return E(ParseFloatError{FloatErrorKind::Invalid});
    std::int64_t exp = 0;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        bool exp_neg = false;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
            exp_neg = body[i] == '-';
            ++i;
        }
        if (i == body.size()) return E(ParseFloatError{FloatErrorKind::Invalid});
        while (i < body.size() && is_digit(body[i])) {
            if (exp < 1'000'000'000) exp = exp * 10 + (body[i] - '0');
            ++i;
        }
        if (exp_neg) exp = -exp;
    }
    if (i != body.size()) return E(ParseFloatError{FloatErrorKind::Invalid});

    F value{};
    // from_chars takes "-" but not "+", and the grammar above is what it reads.
    const char* first = negative ? s.data() : body.data();
    auto r = std::from_chars(first, s.data() + s.size(), value, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        const bool overflow = seen_nonzero && lead_exp + exp >= 0;
        value = overflow ? std::numeric_limits<F>::infinity() : F(0);
        if (negative) value = -value;
    } else if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) {
        return E(ParseFloatError{FloatErrorKind::Invalid});
    }
    return value;
}

}  // namespace

// ---- floats ---------------------------------------------------------------

void append_display_f64(std::string& out, double v) { append_display(out, v); }
void append_display_f32(std::string& out, float v) { append_display(out, v); }
void append_debug_f64(std::string& out, double v) { append_debug(out, v); }
void append_debug_f32(std::string& out, float v) { append_debug(out, v); }
void append_fixed_f64(std::string& out, double v, unsigned decimals) { append_fixed(out, v, decimals); }
void append_fixed_f32(std::string& out, float v, unsigned decimals) { append_fixed(out, v, decimals); }

std::string display_f64(double v) {
    std::string s;
    append_display_f64(s, v);
    return s;
}
std::string display_f32(float v) {
    std::string s;
    append_display_f32(s, v);
    return s;
}
std::string debug_f64(double v) {
    std::string s;
    append_debug_f64(s, v);
    return s;
}
std::string debug_f32(float v) {
    std::string s;
    append_debug_f32(s, v);
    return s;
}
std::string fixed_f64(double v, unsigned decimals) {
    std::string s;
    append_fixed_f64(s, v, decimals);
    return s;
}
std::string fixed_f32(float v, unsigned decimals) {
    std::string s;
    append_fixed_f32(s, v, decimals);
    return s;
}

// ---- debug forms ----------------------------------------------------------

namespace {

// Invalid UTF-8 becomes U+FFFD, control and invisible characters escapes;
// quoted text also escapes its quote and backslash.
void append_escaped(std::string& out, std::string_view s, bool quoted) {
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp = 0;
        const Utf8Step step = decode_utf8(s, i, cp);
        const std::size_t n = step.len;
        if (!step.valid) {
            out.append("\xEF\xBF\xBD");  // U+FFFD
            i += n;
            continue;
        }
        switch (cp) {
        case '"':
            if (quoted) out.push_back('\\');
            out.push_back('"');
            break;
        case '\\':
            if (quoted) out.push_back('\\');
            out.push_back('\\');
            break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\0': out.append("\\0"); break;
        default:
            if (needs_unicode_escape(cp)) {
                append_unicode_escape(out, cp);
            } else {
                out.append(s.substr(i, n));
            }
        }
        i += n;
    }
}

}  // namespace

void append_debug_str(std::string& out, std::string_view s) {
    out.push_back('"');
    append_escaped(out, s, true);
    out.push_back('"');
}

void append_printable(std::string& out, std::string_view s) {
    const bool plain = std::all_of(s.begin(), s.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x20 && b < 0x7F;
    });
    if (plain) {
        out.append(s);
    } else {
        append_escaped(out, s, false);
    }
}

std::string debug_str(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    append_debug_str(out, s);
    return out;
}

std::string debug_some(std::string_view inner) {
    std::string out;
    out.reserve(inner.size() + 6);
    out.append("Some(");
    out.append(inner);
    out.push_back(')');
    return out;
}

namespace {
template <class S>
std::string join_list(std::span<const S> items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.append(", ");
        out.append(items[i]);
    }
    out.push_back(']');
    return out;
}
}  // namespace

std::string debug_list(std::span<const std::string> items) { return join_list(items); }
std::string debug_list(std::span<const std::string_view> items) { return join_list(items); }

namespace {

std::string hex_byte_list(std::span<const std::uint8_t> bytes, std::string_view prefix) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.append(", ");
        out.append(prefix);
        out.push_back(HEX[bytes[i] >> 4]);
        out.push_back(HEX[bytes[i] & 0xF]);
    }
    out.push_back(']');
    return out;
}

}  // namespace

std::string debug_hex_bytes(std::span<const std::uint8_t> bytes) { return hex_byte_list(bytes, ""); }

std::string debug_hex_bytes_0x(std::span<const std::uint8_t> bytes) { return hex_byte_list(bytes, "0x"); }

DebugStruct::DebugStruct(std::string_view name) : m_out(name) {}

DebugStruct& DebugStruct::field(std::string_view name, std::string_view value_debug) {
    m_out.append(m_has_fields ? ", " : " { ");
    m_out.append(name);
    m_out.append(": ");
    m_out.append(value_debug);
    m_has_fields = true;
    return *this;
}

std::string DebugStruct::finish() {
    if (m_has_fields) m_out.append(" }");
    m_has_fields = false;
    return std::move(m_out);
}

// ---- parsing --------------------------------------------------------------

std::string_view ParseIntError::message() const {
    switch (kind) {
    case IntErrorKind::Empty: return "cannot parse integer from empty string";
    case IntErrorKind::InvalidDigit: return "invalid digit found in string";
    case IntErrorKind::PosOverflow: return "number too large to fit in target type";
    case IntErrorKind::NegOverflow: return "number too small to fit in target type";
    }
    return "invalid digit found in string";
}

template <class T>
std::expected<T, ParseIntError> parse_int(std::string_view s) {
    return parse_int_impl<T>(s);
}

template std::expected<std::uint8_t, ParseIntError> parse_int<std::uint8_t>(std::string_view);
template std::expected<std::uint16_t, ParseIntError> parse_int<std::uint16_t>(std::string_view);
template std::expected<std::uint32_t, ParseIntError> parse_int<std::uint32_t>(std::string_view);
template std::expected<std::uint64_t, ParseIntError> parse_int<std::uint64_t>(std::string_view);
template std::expected<std::int8_t, ParseIntError> parse_int<std::int8_t>(std::string_view);
template std::expected<std::int16_t, ParseIntError> parse_int<std::int16_t>(std::string_view);
template std::expected<std::int32_t, ParseIntError> parse_int<std::int32_t>(std::string_view);
template std::expected<std::int64_t, ParseIntError> parse_int<std::int64_t>(std::string_view);

std::string_view ParseFloatError::message() const {
    return kind == FloatErrorKind::Empty ? "cannot parse float from empty string" : "invalid float literal";
}

std::expected<double, ParseFloatError> parse_f64(std::string_view s) { return parse_float_impl<double>(s); }
std::expected<float, ParseFloatError> parse_f32(std::string_view s) { return parse_float_impl<float>(s); }

// ---- small text helpers ---------------------------------------------------

bool is_truthy(std::string_view value) {
    return value == "1" || value == "on" || value == "ON" || value == "yes" || value == "YES" || value == "true" ||
           value == "TRUE";
}

std::string_view trim_start(std::string_view s) {
    while (std::size_t n = space_len_front(s)) s.remove_prefix(n);
    return s;
}

std::string_view trim_end(std::string_view s) {
    while (std::size_t n = space_len_back(s)) s.remove_suffix(n);
    return s;
}

std::string printable_excerpt(std::string_view s, std::size_t limit) {
    const std::string_view kept = s.substr(0, std::min(s.size(), limit));
    std::string out;
    out.reserve(kept.size() + 24);
    for (const char c : kept) {
        const auto u = static_cast<unsigned char>(c);
        out += (u == '\n' || u == '\t' || (u >= 0x20 && u < 0x7F)) ? c : '?';
    }
    if (kept.size() < s.size()) out += "... (" + std::to_string(s.size() - kept.size()) + " more bytes)";
    return out;
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::size_t find_invalid_utf8(std::string_view s) noexcept {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto b0 = static_cast<std::uint8_t>(s[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint8_t lo = 0x80;
        std::uint8_t hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            return i;
        }
        if (n - i < len) return i;
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<std::uint8_t>(s[i + k]);
            const std::uint8_t min = k == 1 ? lo : std::uint8_t{0x80};
            const std::uint8_t max = k == 1 ? hi : std::uint8_t{0xBF};
            if (b < min || b > max) return i;
        }
        i += len;
    }
    return std::string_view::npos;
}

}  // namespace brovand_common::text

namespace brovand_common::num {

double round_f64(double v) { return std::round(v); }
float round_f32(float v) { return std::round(v); }

}  // namespace brovand_common::num
