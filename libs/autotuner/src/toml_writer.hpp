#pragma once
// A small TOML emitter for the autotuner's state files: plain `key = value`
// lines, table and array-of-tables headers, basic strings with escapes and
// floats that always read back as floats (550.0, nan, inf). The caller emits
// a table's plain values before any header below it.

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include <brovand_common/text.hpp>

namespace brovand_autotuner::detail {

class TomlWriter {
public:
    void integer(std::string_view key, std::uint64_t v) { line(key, fmt::format("{}", v)); }
    void string(std::string_view key, std::string_view v) {
        std::string q = "\"";
        for (const char ch : v) {
            const auto c = static_cast<unsigned char>(ch);
            switch (ch) {
                case '"': q += "\\\""; break;
                case '\\': q += "\\\\"; break;
                case '\b': q += "\\b"; break;
                case '\t': q += "\\t"; break;
                case '\n': q += "\\n"; break;
                case '\f': q += "\\f"; break;
                case '\r': q += "\\r"; break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        q += fmt::format("\\u{:04X}", c);
                    } else {
                        q += ch;
                    }
            }
        }
        q += '"';
        line(key, q);
    }
    void floating(std::string_view key, double v) {
        if (std::isnan(v)) return line(key, "nan");
        if (std::isinf(v)) return line(key, v < 0 ? "-inf" : "inf");
        std::string t = brovand_common::text::display_f64(v);
        if (t.find('.') == std::string::npos) t += ".0";
        line(key, t);
    }
    void empty_array(std::string_view key) { line(key, "[]"); }
    void table(std::string_view name) { header(fmt::format("[{}]", name)); }
    void array_table(std::string_view name) { header(fmt::format("[[{}]]", name)); }

    [[nodiscard]] std::string take() { return std::move(m_out); }

private:
    void line(std::string_view key, std::string_view value) { fmt::format_to(std::back_inserter(m_out), "{} = {}\n", key, value); }
    void header(std::string_view h) {
        if (!m_out.empty()) m_out += '\n';
        m_out += h;
        m_out += '\n';
    }
    std::string m_out;
};

}  // namespace brovand_autotuner::detail
