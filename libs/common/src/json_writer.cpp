#include "brovand_common/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "shortest_digits.hpp"

namespace brovand_common::json {

namespace {

using float_text::Digits;

char* write_exponent(char* out, int e, bool plus) {
    if (e < 0) {
        *out++ = '-';
        e = -e;
    } else if (plus) {
        *out++ = '+';
    }
    return std::to_chars(out, out + 4, e).ptr;
}

// Lays the digits out the way serde_json (through Ryu) prints them. With d
// digits and value = digits * 10^k, kk = d + k is the position of the decimal
// point: kk <= max_point means positional with an integer part, min_point < kk
// <= 0 positional below 1, otherwise exponent form.
char* layout(char* out, const Digits& s, int min_point, int max_point, bool plus) {
    if (s.negative) *out++ = '-';
    const int length = s.count;
    const int kk = s.exp10 + 1;
    const int k = kk - length;
    if (0 <= k && kk <= max_point) {
        // 1234e7 -> 12340000000.0
        std::memcpy(out, s.buf, static_cast<std::size_t>(length));
        out += length;
        for (int i = length; i < kk; ++i) *out++ = '0';
        *out++ = '.';
        *out++ = '0';
    } else if (0 < kk && kk <= max_point) {
        // 1234e-2 -> 12.34
        std::memcpy(out, s.buf, static_cast<std::size_t>(kk));
        out += kk;
        *out++ = '.';
        std::memcpy(out, s.buf + kk, static_cast<std::size_t>(length - kk));
        out += length - kk;
    } else if (min_point < kk && kk <= 0) {
        // 1234e-6 -> 0.001234
        *out++ = '0';
        *out++ = '.';
        for (int i = kk; i < 0; ++i) *out++ = '0';
        std::memcpy(out, s.buf, static_cast<std::size_t>(length));
        out += length;
    } else {
        // 1e30, 1234e30 -> 1.234e33
        *out++ = s.buf[0];
        if (length > 1) {
            *out++ = '.';
            std::memcpy(out, s.buf + 1, static_cast<std::size_t>(length - 1));
            out += length - 1;
        }
        *out++ = 'e';
        out = write_exponent(out, kk - 1, plus);
    }
    return out;
}

template <class F>
void append_float(std::string& out, F v, int min_point, int max_point, bool plus) {
    if (!std::isfinite(v)) {
        out.append("null", 4);
        return;
    }
    char buf[48];
    Digits d;
    if (const auto text = float_text::positional_or_digits(v, buf, d); text.size != 0) {
        // Positional text is chosen only well inside both point limits, so
        // it is the layout below but for the ".0" an integer takes.
        std::size_t n = text.size;
        if (!text.has_point) {
            buf[n++] = '.';
            buf[n++] = '0';
        }
        out.append(buf, n);
        return;
    }
    char* end = layout(buf, d, min_point, max_point, plus);
    out.append(buf, static_cast<std::size_t>(end - buf));
}

// 0: written raw; otherwise the letter after the backslash ('u' for \u00xx).
constexpr std::array<char, 256> ESCAPE = [] {
    std::array<char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
    t['\b'] = 'b';
    t['\f'] = 'f';
    t['\n'] = 'n';
    t['\r'] = 'r';
    t['\t'] = 't';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}();

constexpr char HEX[] = "0123456789abcdef";

template <class J>
void write_generic(Writer& w, const J& v) {
    using nlohmann::detail::value_t;
    switch (v.type()) {
        case value_t::null:
        case value_t::discarded:
            w.null();
            return;
        case value_t::object:
            w.begin_object();
            for (const auto& [k, x] : v.template get_ref<const typename J::object_t&>()) {
                w.key(k);
                write_generic(w, x);
            }
            w.end_object();
            return;
        case value_t::array:
            w.begin_array();
            for (const auto& x : v.template get_ref<const typename J::array_t&>()) write_generic(w, x);
            w.end_array();
            return;
        case value_t::string:
            w.value(std::string_view(v.template get_ref<const typename J::string_t&>()));
            return;
        case value_t::boolean:
            w.value(v.template get<bool>());
            return;
        case value_t::number_integer:
            w.value(v.template get<std::int64_t>());
            return;
        case value_t::number_unsigned:
            w.value(v.template get<std::uint64_t>());
            return;
        case value_t::number_float:
            w.value(v.template get<double>());
            return;
        case value_t::binary:
            w.begin_array();
            for (const auto byte : v.get_binary()) w.value(byte);
            w.end_array();
            return;
    }
}

template <class J>
std::string generic_to_string(const J& v, bool pretty) {
    std::string out;
    Writer w(out, Options{.pretty = pretty});
    write_generic(w, v);
    return out;
}

// Plain decimal digits, a leading '-' when negative; 64 bits fit in 20.
template <class I>
void append_decimal_integer(std::string& out, I v) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

}  // namespace

void append_f64(std::string& out, double v, bool exponent_plus) {
    append_float(out, v, -5, 16, exponent_plus);
}

void append_f32(std::string& out, float v, bool exponent_plus) {
    append_float(out, v, -6, 13, exponent_plus);
}

void append_string(std::string& out, std::string_view s) {
    out.push_back('"');
    const char* p = s.data();
    const char* end = p + s.size();
    const char* run = p;
    for (; p < end; ++p) {
        const char esc = ESCAPE[static_cast<unsigned char>(*p)];
        if (esc == 0) continue;
        out.append(run, static_cast<std::size_t>(p - run));
        run = p + 1;
        if (esc == 'u') {
            const auto c = static_cast<unsigned char>(*p);
            const char u[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
            out.append(u, 6);
        } else {
            const char e[2] = {'\\', esc};
            out.append(e, 2);
        }
    }
    out.append(run, static_cast<std::size_t>(end - run));
    out.push_back('"');
}

void Writer::newline_indent() {
    m_out->push_back('\n');
    m_out->append(2 * m_depth, ' ');
}

void Writer::before_item() {
    if (m_depth == 0) return;
    if (m_has_item) m_out->push_back(',');
    if (m_options.pretty) newline_indent();
}

Writer& Writer::open(char bracket) {
    before_value();
    m_out->push_back(bracket);
    ++m_depth;
    m_has_item = false;
    return *this;
}

Writer& Writer::close(char bracket) {
    --m_depth;
    if (m_has_item && m_options.pretty) newline_indent();
    m_out->push_back(bracket);
    m_has_item = true;
    return *this;
}

Writer& Writer::begin_object() { return open('{'); }
Writer& Writer::end_object() { return close('}'); }
Writer& Writer::begin_array() { return open('['); }
Writer& Writer::end_array() { return close(']'); }

Writer& Writer::key(std::string_view k) {
    before_item();
    append_string(*m_out, k);
    if (m_options.pretty) {
        m_out->append(": ", 2);
    } else {
        m_out->push_back(':');
    }
    m_has_item = true;
    m_after_key = true;
    return *this;
}

Writer& Writer::value(bool v) {
    before_value();
    if (v) {
        m_out->append("true", 4);
    } else {
        m_out->append("false", 5);
    }
    m_has_item = true;
    return *this;
}

Writer& Writer::value_i64(std::int64_t v) {
    before_value();
    append_decimal_integer(*m_out, v);
    m_has_item = true;
    return *this;
}

Writer& Writer::value_u64(std::uint64_t v) {
    before_value();
    append_decimal_integer(*m_out, v);
    m_has_item = true;
    return *this;
}

Writer& Writer::value(double v) {
    before_value();
    append_f64(*m_out, v, m_options.exponent_plus);
    m_has_item = true;
    return *this;
}

Writer& Writer::value(float v) {
    before_value();
    append_f32(*m_out, v, m_options.exponent_plus);
    m_has_item = true;
    return *this;
}

Writer& Writer::value(std::string_view v) {
    before_value();
    append_string(*m_out, v);
    m_has_item = true;
    return *this;
}

Writer& Writer::null() {
    before_value();
    m_out->append("null", 4);
    m_has_item = true;
    return *this;
}

void write(Writer& w, const nlohmann::json& v) { write_generic(w, v); }
void write(Writer& w, const nlohmann::ordered_json& v) { write_generic(w, v); }

std::string to_string(const nlohmann::json& v, bool pretty) { return generic_to_string(v, pretty); }
std::string to_string(const nlohmann::ordered_json& v, bool pretty) {
    return generic_to_string(v, pretty);
}

}  // namespace brovand_common::json
