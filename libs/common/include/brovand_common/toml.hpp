#pragma once
// TOML 1.0 reader producing the shared document tree, and the position report
// that both its syntax errors and the record decoders' errors are shown with.

#include <brovand_common/decode_tree.hpp>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brovand_common::toml {

// Key under which record readers see a date-time value when they meet it
// where a table is expected. It holds a character no bare key may contain and
// is not one a configuration would ever quote, so it cannot collide with a
// real key.
inline constexpr std::string_view DATETIME_MARKER = "$__brovand_toml_datetime";

// A document the reader refused: what is wrong, where, and the text it was
// found in (so the report can quote the line on its own).
struct ParseError {
    std::string message;
    decode::Span span;
    std::string source;

    // The full multi-line report, every line ending in "\n".
    [[nodiscard]] std::string report() const;
};

// Parses a whole document. On success the result is the root table: every
// key and value carries its byte span in `source`, tables list their keys in
// the order they first appear, `[[x]]` arrays set `array_of_tables`, `{...}`
// tables set `inline_table`, and date-times are Kind::DateTime holding their
// text as written. A table's span is the header that defined it (`[a.b]`,
// `[[a]]`), its braces when inline, or else the key that first named it; the
// root has none. Only valid UTF-8 is accepted; a leading byte order mark is
// skipped.
[[nodiscard]] std::expected<decode::Node, ParseError> parse(std::string_view source);

// Lays out an error for the operator. With a span and the source text:
//   TOML parse error at line L, column C
//   <gutter>|
//   L | <source line>
//   <gutter>|<C spaces><carets under the span, cut at the end of the line>
//   <message>
// The column counts characters (not bytes) from the start of the line.
// Without a span or source: the message, then "in `a.b`" when `key_path` is
// not empty. Every line ends in "\n".
[[nodiscard]] std::string format_report(std::string_view message,
                                        std::optional<decode::Span> span,
                                        std::span<const std::string> key_path,
                                        std::optional<std::string_view> source);

}  // namespace brovand_common::toml
