#pragma once
// JSON reading: JSON text to the shared document tree (with spans, keys in
// document order, repeated keys kept), typed records through the decode
// readers, and generic values for handlers that take arbitrary JSON.
//
// Errors read as the daemon's JSON tools have always shown them: the message
// followed by " at line L column C", where L counts from 1 and C is the
// number of bytes of line L the reader had consumed when it failed ("missing
// field `b` at line 1 column 7" for {"a":1}). Errors found in values that
// were already parsed (from_value) carry no position.

#include <brovand_common/decode.hpp>
#include <brovand_common/decode_tree.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace brovand_common::json {

struct ReadError {
    std::string message;
    // Keys from the document root to the failing value (typed reads only).
    std::vector<std::string> path;
    // 0 when no position is known.
    std::size_t line = 0;
    std::size_t column = 0;

    // "<message> at line L column C", or the message alone without a position.
    [[nodiscard]] std::string text() const;
    friend bool operator==(const ReadError&, const ReadError&) = default;
};

// A parsed document. `trailing` holds the error for text after the value:
// a typed read reports it only when the value itself reads without error.
struct Document {
    decode::Node root;
    std::optional<ReadError> trailing;
};

// How much of a tree one document may build: levels of nesting and values
// (every scalar, array and object counts once). Past either the read fails
// with "recursion limit exceeded" or "value count limit exceeded".
struct ParseLimits {
    std::size_t max_depth = 127;
    std::size_t max_values = static_cast<std::size_t>(-1);
};

// Parses JSON text into the tree: objects become tables with every entry in
// document order (repeated keys included), integers are signed 64-bit or,
// above INT64_MAX, unsigned 64-bit; other numbers are doubles; "-0" is the
// float -0.0. Nesting deeper than 127 levels is refused.
[[nodiscard]] std::expected<Document, ReadError> parse_document(std::string_view text);
[[nodiscard]] std::expected<Document, ReadError> parse_document(std::string_view text, const ParseLimits& limits);
// The same with trailing text refused outright.
[[nodiscard]] std::expected<decode::Node, ReadError> parse_tree(std::string_view text);

// Line and column of an error reported at byte index `index` of `text`.
void position_of(std::string_view text, std::size_t index, std::size_t& line, std::size_t& column);

// Turns a reader error into the JSON error for `text` (empty: no position).
[[nodiscard]] ReadError from_decode_error(decode::ReadError err, std::string_view text);

// Reads JSON text as T with the decode readers (records, enums, primitives).
template <class T>
[[nodiscard]] std::expected<T, ReadError> from_str(std::string_view text) {
    auto doc = parse_document(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    const decode::Context ctx{decode::Format::Json, text, false};
    auto r = decode::read<T>(ctx, doc->root);
    if (!r) return std::unexpected(from_decode_error(std::move(r.error()), text));
    if (doc->trailing) return std::unexpected(std::move(*doc->trailing));
    return std::move(*r);
}

// Generic values. A key given twice keeps its last value (in the position of
// its first appearance for ordered_json).
[[nodiscard]] std::expected<nlohmann::json, ReadError> parse_value(std::string_view text);
[[nodiscard]] std::expected<nlohmann::ordered_json, ReadError> parse_ordered_value(std::string_view text);

// nlohmann's own exception text for text it does not take as one JSON
// document ("[json.exception.parse_error.101] parse error at line 1, ..."),
// found without exceptions; nullopt when the text parses.
[[nodiscard]] std::optional<std::string> nlohmann_parse_error(std::string_view text);

// The tree of an already parsed value (no spans; object keys in the value's order).
[[nodiscard]] decode::Node to_tree(const nlohmann::json& value);
[[nodiscard]] decode::Node to_tree(const nlohmann::ordered_json& value);

// Reads an already parsed value as T; errors have no position.
template <class T, class Json>
[[nodiscard]] std::expected<T, ReadError> from_value(const Json& value) {
    const decode::Node root = to_tree(value);
    const decode::Context ctx{decode::Format::JsonValue, {}, false};
    auto r = decode::read<T>(ctx, root);
    if (!r) return std::unexpected(from_decode_error(std::move(r.error()), {}));
    return std::move(*r);
}

}  // namespace brovand_common::json
