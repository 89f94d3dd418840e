// The operator-facing layout of a reading error: the offending line quoted
// with carets under the item, or the bare message and key path when there is
// nothing to point at.

#include <brovand_common/toml.hpp>

#include <algorithm>
#include <fmt/format.h>

namespace brovand_common::toml {

namespace {

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U; }

std::size_t decimal_digits(std::size_t n) {
    std::size_t digits = 1;
    while (n >= 10) {
        n /= 10;
        ++digits;
    }
    return digits;
}

}  // namespace

std::string format_report(std::string_view message, std::optional<decode::Span> span,
                          std::span<const std::string> key_path,
                          std::optional<std::string_view> source) {
    std::string out;
    if (!span || !source) {
        out.append(message);
        out.push_back('\n');
        if (!key_path.empty()) {
            out.append("in `");
            for (std::size_t i = 0; i < key_path.size(); ++i) {
                if (i != 0) out.push_back('.');
                out.append(key_path[i]);
            }
            out.append("`\n");
        }
        return out;
    }

    const std::string_view text = *source;
    const std::size_t start = std::min(span->start, text.size());
    const std::size_t end = std::max(start, std::min(span->end, text.size()));

    const std::size_t line_start = [&] {
        const std::size_t nl = text.rfind('\n', start == 0 ? std::string_view::npos : start - 1);
        return (start == 0 || nl == std::string_view::npos) ? 0 : nl + 1;
    }();
    std::size_t line_end = text.find('\n', start);
    if (line_end == std::string_view::npos) line_end = text.size();
    // A CRLF file quotes its lines without the carriage return.
    if (line_end > line_start && text[line_end - 1] == '\r' && line_end - 1 >= start) --line_end;

    const std::size_t line = 1 + static_cast<std::size_t>(
                                     std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
    std::size_t column = 1;
    for (std::size_t i = line_start; i < start; ++i) {
        if (!is_utf8_continuation(text[i])) ++column;
    }
    const std::size_t carets = std::max<std::size_t>(1, std::min(end, line_end) - std::min(start, line_end));
    const std::string gutter(decimal_digits(line) + 1, ' ');

    out = fmt::format("TOML parse error at line {}, column {}\n", line, column);
    out += gutter;
    out += "|\n";
    out += fmt::format("{} | {}\n", line, text.substr(line_start, line_end - line_start));
    out += gutter;
    out += '|';
    out.append(column, ' ');
    out.append(carets, '^');
    out += '\n';
    out.append(message);
    out += '\n';
    return out;
}

std::string ParseError::report() const { return format_report(message, span, {}, source); }

}  // namespace brovand_common::toml
