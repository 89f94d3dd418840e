#pragma once
// Document tree shared by the TOML and JSON readers and read by the record
// decoders: every item keeps the byte range it occupies in the source text,
// and tables keep their keys in document order.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brovand_common::decode {

// Byte offsets [start, end) into the source text.
struct Span {
    std::size_t start = 0;
    std::size_t end = 0;
    friend bool operator==(const Span&, const Span&) = default;
};

enum class Kind : std::uint8_t {
    Null,      // JSON null only
    Bool,
    Integer,   // signed 64-bit, or unsigned 64-bit above INT64_MAX (JSON only)
    Float,
    String,
    Array,     // also TOML arrays of tables (see Node::array_of_tables)
    Table,     // TOML table / inline table / document root, JSON object
    DateTime,  // TOML date-time; text holds its TOML text
};

struct Entry;

struct Node {
    Kind kind = Kind::Null;
    std::optional<Span> span;
    bool boolean = false;
    std::int64_t integer = 0;
    bool integer_is_u64 = false;  // integer above INT64_MAX: value in u64
    std::uint64_t u64 = 0;
    double number = 0.0;
    std::string text;             // String and DateTime
    std::vector<Node> items;      // Array
    std::vector<Entry> entries;   // Table, in document order
    bool array_of_tables = false; // TOML [[x]]
    bool inline_table = false;    // TOML { ... }
};

struct Entry {
    std::string key;
    std::optional<Span> key_span;
    Node value;
};

}  // namespace brovand_common::decode
