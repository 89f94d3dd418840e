#pragma once
// Exact text forms shared by every output of the daemon (logs, APIs, CSV,
// metrics) and the small parsers that read operator text. Operators and their
// tools compare these texts byte for byte, so each form is built once here:
//
//  - Display of floats: shortest digits that read back to the same value,
//    never an exponent, no trailing ".0" (5.0 -> "5", 1e21 -> "1000...0").
//  - Debug of floats: the same digits, integral values keep ".0", and very
//    large or small magnitudes use a compact exponent ("1e16", "1e-5").
//  - Fixed decimals: exact rounding of the binary value, ties to even.
//  - Debug forms of strings, options, lists, byte lists and records.
//  - Integer and float parsing with fixed error texts.
//  - Saturating float-to-integer casts (a plain C++ cast of an out-of-range
//    float is undefined behaviour).
//
// The append_* variants write into a caller-owned string and allocate nothing
// once that string has enough capacity.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace brovand_common::text {

// ---- floats ---------------------------------------------------------------

// Display form: "5", "5.01", "-1", "0.0000001", "-0", "NaN", "inf", "-inf".
[[nodiscard]] std::string display_f64(double v);
[[nodiscard]] std::string display_f32(float v);
void append_display_f64(std::string& out, double v);
void append_display_f32(std::string& out, float v);

// Debug form: "70.0", "61.5", "-0.0", "1e16", "1.5e-5", "NaN", "inf".
[[nodiscard]] std::string debug_f64(double v);
[[nodiscard]] std::string debug_f32(float v);
void append_debug_f64(std::string& out, double v);
void append_debug_f32(std::string& out, float v);

// Fixed number of decimals ("{:.2}"): 2.5 with 0 decimals -> "2",
// -0.0 with 2 -> "-0.00". NaN and infinities print as in Display.
[[nodiscard]] std::string fixed_f64(double v, unsigned decimals);
[[nodiscard]] std::string fixed_f32(float v, unsigned decimals);
void append_fixed_f64(std::string& out, double v, unsigned decimals);
void append_fixed_f32(std::string& out, float v, unsigned decimals);

// ---- debug forms ----------------------------------------------------------

// Quoted with escapes: \" \\ \n \r \t \0, other control characters as
// \u{1b}; printable non-ASCII stays as it is. Bytes that are not valid UTF-8
// appear as U+FFFD.
[[nodiscard]] std::string debug_str(std::string_view s);
void append_debug_str(std::string& out, std::string_view s);
// The same escapes, unquoted and leaving quotes and backslashes as they are:
// text from outside (a pool's message, a peer's error) stays on one line and
// sends no control sequence to a terminal.
void append_printable(std::string& out, std::string_view s);

// "Some(<inner>)" where inner is already in its debug form, and "None".
[[nodiscard]] std::string debug_some(std::string_view inner);
inline constexpr std::string_view DEBUG_NONE = "None";

// "[a, b]" from already formatted items.
[[nodiscard]] std::string debug_list(std::span<const std::string> items);
[[nodiscard]] std::string debug_list(std::span<const std::string_view> items);

// Bytes as two upper-case hex digits each: "[0A, FF]".
[[nodiscard]] std::string debug_hex_bytes(std::span<const std::uint8_t> bytes);
// The same with a "0x" before each byte, the form lists of bus addresses take
// in logs: "[0x20, 0x21]".
[[nodiscard]] std::string debug_hex_bytes_0x(std::span<const std::uint8_t> bytes);

// Record form: debug_struct("PowerTarget").field("watts", "3200").finish()
// gives "PowerTarget { watts: 3200 }"; with no fields, "PowerTarget".
class DebugStruct {
public:
    explicit DebugStruct(std::string_view name);
    DebugStruct& field(std::string_view name, std::string_view value_debug);
    [[nodiscard]] std::string finish();

private:
    std::string m_out;
    bool m_has_fields = false;
};
[[nodiscard]] inline DebugStruct debug_struct(std::string_view name) { return DebugStruct(name); }

// Debug form of a plain value, so options and lists of them compose:
// debug(std::optional<int>{1}) -> "Some(1)", debug(std::vector<double>{61.5, 70})
// -> "[61.5, 70.0]", debug(std::vector<std::string>{"mode"}) -> "[\"mode\"]".
[[nodiscard]] inline std::string debug(bool v) { return v ? "true" : "false"; }
[[nodiscard]] inline std::string debug(double v) { return debug_f64(v); }
[[nodiscard]] inline std::string debug(float v) { return debug_f32(v); }
[[nodiscard]] inline std::string debug(std::string_view v) { return debug_str(v); }
[[nodiscard]] inline std::string debug(const std::string& v) { return debug_str(v); }
[[nodiscard]] inline std::string debug(const char* v) { return debug_str(v); }
template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
[[nodiscard]] std::string debug(T v) {
    return std::to_string(v);
}
// Declared together first so options of lists and lists of options nest.
template <class T>
[[nodiscard]] std::string debug(const std::optional<T>& v);
template <class T>
[[nodiscard]] std::string debug(const std::vector<T>& v);
template <class T>
std::string debug(const std::optional<T>& v) {
    if (!v) return std::string(DEBUG_NONE);
    return debug_some(debug(*v));
}
template <class T>
std::string debug(const std::vector<T>& v) {
    std::vector<std::string> items;
    items.reserve(v.size());
    for (const auto& item : v) items.push_back(debug(item));
    return debug_list(std::span<const std::string>(items));
}

// ---- parsing --------------------------------------------------------------

enum class IntErrorKind { Empty, InvalidDigit, PosOverflow, NegOverflow };

struct ParseIntError {
    IntErrorKind kind;
    // "cannot parse integer from empty string", "invalid digit found in
    // string", "number too large to fit in target type", "number too small to
    // fit in target type".
    [[nodiscard]] std::string_view message() const;
    friend bool operator==(const ParseIntError&, const ParseIntError&) = default;
};

// Decimal integer: optional "+" (or "-" for signed types), then digits only;
// no whitespace, no radix prefix, no separators.
template <class T>
[[nodiscard]] std::expected<T, ParseIntError> parse_int(std::string_view s);

extern template std::expected<std::uint8_t, ParseIntError> parse_int<std::uint8_t>(std::string_view);
extern template std::expected<std::uint16_t, ParseIntError> parse_int<std::uint16_t>(std::string_view);
extern template std::expected<std::uint32_t, ParseIntError> parse_int<std::uint32_t>(std::string_view);
extern template std::expected<std::uint64_t, ParseIntError> parse_int<std::uint64_t>(std::string_view);
extern template std::expected<std::int8_t, ParseIntError> parse_int<std::int8_t>(std::string_view);
extern template std::expected<std::int16_t, ParseIntError> parse_int<std::int16_t>(std::string_view);
extern template std::expected<std::int32_t, ParseIntError> parse_int<std::int32_t>(std::string_view);
extern template std::expected<std::int64_t, ParseIntError> parse_int<std::int64_t>(std::string_view);

enum class FloatErrorKind { Empty, Invalid };

struct ParseFloatError {
    FloatErrorKind kind;
    // "cannot parse float from empty string", "invalid float literal".
    [[nodiscard]] std::string_view message() const;
    friend bool operator==(const ParseFloatError&, const ParseFloatError&) = default;
};

// Decimal float with optional sign: "1", "1.", ".5", "1e5", "2.5E-3", and
// "inf", "infinity", "nan" in any letter case. No whitespace, no hex. Values
// beyond the range give infinity or zero, as the nearest representable value.
[[nodiscard]] std::expected<double, ParseFloatError> parse_f64(std::string_view s);
[[nodiscard]] std::expected<float, ParseFloatError> parse_f32(std::string_view s);

// ---- small text helpers ---------------------------------------------------

// Environment switch test: on only for exactly "1", "on", "ON", "yes", "YES",
// "true", "TRUE".
[[nodiscard]] bool is_truthy(std::string_view value);

// Remove Unicode White_Space from the ends of UTF-8 text (U+0009..U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000). U+200B and U+FEFF are not white space.
[[nodiscard]] std::string_view trim(std::string_view s);
// A tool's or a file's text made fit to quote in an answer: printable ASCII,
// newlines and tabs kept, every other byte "?", at most `limit` bytes kept
// and the cut said ("... (N more bytes)").
[[nodiscard]] std::string printable_excerpt(std::string_view s, std::size_t limit);
[[nodiscard]] std::string_view trim_start(std::string_view s);
[[nodiscard]] std::string_view trim_end(std::string_view s);

// Strict UTF-8: overlong forms, surrogates and code points past U+10FFFF are
// invalid. The position is that of the first byte that does not start a
// valid sequence, or npos when the whole text is valid.
[[nodiscard]] std::size_t find_invalid_utf8(std::string_view s) noexcept;
[[nodiscard]] inline bool is_valid_utf8(std::string_view s) noexcept {
    return find_invalid_utf8(s) == std::string_view::npos;
}

}  // namespace brovand_common::text

namespace brovand_common::num {

// Float to integer with saturation: values beyond the range give the nearest
// bound, NaN gives 0, everything else truncates toward zero. u8(300.7) is
// 255, u8(-1.5) is 0.
template <std::integral T, std::floating_point F>
[[nodiscard]] constexpr T saturating_cast(F v) {
    if (v != v) return 0;
    // Both bounds are compared in F: min is a power of two (or zero) and so
    // exact; max + 1 is a power of two and exact too, so "v >= max + 1" is the
    // overflow test without rounding trouble.
    constexpr F lo = static_cast<F>(std::numeric_limits<T>::min());
    constexpr F hi_excl = static_cast<F>(std::numeric_limits<T>::max() / 2 + 1) * F(2);
    if (v <= lo) return std::numeric_limits<T>::min();
    if (v >= hi_excl) return std::numeric_limits<T>::max();
    return static_cast<T>(v);
}

// Round to the nearest integer, halves away from zero (0.5 -> 1, -2.5 -> -3).
[[nodiscard]] double round_f64(double v);
[[nodiscard]] float round_f32(float v);

// a + b held at the type's bound instead of wrapping (counters that must
// never roll over to zero).
template <std::integral T>
[[nodiscard]] constexpr T saturating_add(T a, std::type_identity_t<T> b) noexcept {
    T sum{};
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    if constexpr (std::is_signed_v<T>) {
        return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
    } else {
        return std::numeric_limits<T>::max();
    }
}

// Two's-complement wrapping arithmetic.
template <std::integral T>
[[nodiscard]] constexpr T wrapping_add(T a, T b) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
}
template <std::integral T>
[[nodiscard]] constexpr T wrapping_sub(T a, T b) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(static_cast<U>(a) - static_cast<U>(b)));
}
template <std::integral T>
[[nodiscard]] constexpr T wrapping_mul(T a, T b) {
    using U = std::make_unsigned_t<T>;
    // Promote through unsigned int so narrow types do not multiply as signed int.
    using W = std::conditional_t<(sizeof(U) < sizeof(unsigned)), unsigned, U>;
    return static_cast<T>(static_cast<U>(static_cast<W>(static_cast<U>(a)) * static_cast<W>(static_cast<U>(b))));
}

}  // namespace brovand_common::num
