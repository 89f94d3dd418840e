#pragma once
// Streaming JSON writer producing the exact text that the daemon's tools,
// dashboards and stored files expect: serde_json's number forms, escapes and
// pretty layout. It appends to a caller-owned buffer and keeps no per-level
// state, so once the buffer has grown writing a document allocates nothing.
//
// Keys come out in the order they are written: records write their fields in
// declaration order; generic values (nlohmann) come out in their container's
// order (sorted by bytes for nlohmann::json, insertion order for ordered_json).

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

namespace brovand_common::json {

struct Options {
    // Two-space indentation, one member or element per line, `"k": v`,
    // empty containers as `{}` / `[]`, no newline after the document.
    bool pretty = false;
    // Positive exponents written with a sign ("2e+16"); the tuning-profile
    // files use this form. Off: "2e16".
    bool exponent_plus = false;
};

// Number forms on their own, appended to `out`. Non-finite values append
// "null". f64 is positional for a first-digit exponent of -5..15, f32 for
// -6..12; integral positional values keep ".0" ("512.0"); otherwise
// exponent form without ".0" ("1e21", "1.5e-7").
void append_f64(std::string& out, double v, bool exponent_plus = false);
void append_f32(std::string& out, float v, bool exponent_plus = false);
// A JSON string literal with its quotes: \" \\ \b \f \n \r \t by name, other
// control characters as \u00xx (lower-case hex), everything else raw.
void append_string(std::string& out, std::string_view s);

// Writes JSON into `out`, appending to what is already there; clear the
// buffer between documents to reuse its capacity. The caller issues a
// well-formed sequence of calls: inside an object every value is preceded by
// key(). The writer does not check the structure. Top-level values get no
// separator, so JSON lines append their own "\n".
class Writer {
public:
    explicit Writer(std::string& out, Options options = {}) : m_out(&out), m_options(options) {}

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view k);

    Writer& value(bool v);
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    Writer& value(T v) {
        if constexpr (std::is_signed_v<T>) {
            return value_i64(static_cast<std::int64_t>(v));
        } else {
            return value_u64(static_cast<std::uint64_t>(v));
        }
    }
    // A lone char is almost always a mistake for a number or a string.
    Writer& value(char) = delete;
    Writer& value(double v);
    // f32 in its own shortest form (0.1f -> "0.1"). To write the widened
    // value (0.1f -> "0.10000000149011612") pass static_cast<double>(v).
    Writer& value(float v);
    Writer& value(std::string_view v);
    Writer& value(const char* v) { return value(std::string_view(v)); }
    Writer& value(const std::string& v) { return value(std::string_view(v)); }
    Writer& null();
    // An empty optional is written as null.
    template <class T>
    Writer& value(const std::optional<T>& v) {
        if (!v) return null();
        return value(*v);
    }

    // key(k) followed by value(v).
    template <class T>
    Writer& member(std::string_view k, const T& v) {
        key(k);
        return value(v);
    }

    [[nodiscard]] const Options& options() const { return m_options; }
    [[nodiscard]] std::string& buffer() { return *m_out; }

private:
    Writer& value_i64(std::int64_t v);
    Writer& value_u64(std::uint64_t v);
    // Separator and, in pretty form, line break and indentation before an
    // array element or object key.
    void before_item();
    // Before a scalar or container: an array element needs before_item(),
    // an object value follows its key directly.
    void before_value() {
        if (!m_after_key) before_item();
        m_after_key = false;
    }
    void newline_indent();
    // Opens or closes an object or array with `bracket`.
    Writer& open(char bracket);
    Writer& close(char bracket);

    std::string* m_out;
    Options m_options;
    std::size_t m_depth = 0;
    // True once the innermost open container holds an item (or a complete
    // top-level value was written): the next item needs a comma.
    bool m_has_item = false;
    bool m_after_key = false;
};

// Generic values printed with our number and string rules. nlohmann's
// `binary` is written as an array of its bytes, a `discarded` value as null.
void write(Writer& w, const nlohmann::json& v);
void write(Writer& w, const nlohmann::ordered_json& v);

[[nodiscard]] std::string to_string(const nlohmann::json& v, bool pretty = false);
[[nodiscard]] std::string to_string(const nlohmann::ordered_json& v, bool pretty = false);

}  // namespace brovand_common::json
