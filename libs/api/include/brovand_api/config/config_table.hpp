#pragma once
// The configuration file as the API edits it: one tree of TOML tables (the
// shared document tree of the TOML reader) whose tables keep their keys in
// ascending byte order, with small helpers to look keys up by exact name and
// to insert, replace and remove them without disturbing that order.

#include <brovand_common/decode_tree.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace brovand_api::rest {

using TomlValue = brovand_common::decode::Node;
using TomlKind = brovand_common::decode::Kind;

[[nodiscard]] TomlValue toml_table();
[[nodiscard]] TomlValue toml_string(std::string value);
[[nodiscard]] TomlValue toml_integer(std::int64_t value);
[[nodiscard]] TomlValue toml_float(double value);
[[nodiscard]] TomlValue toml_bool(bool value);

[[nodiscard]] inline bool is_table(const TomlValue& v) { return v.kind == TomlKind::Table; }
[[nodiscard]] inline bool is_string(const TomlValue& v) { return v.kind == TomlKind::String; }
[[nodiscard]] inline bool is_integer(const TomlValue& v) { return v.kind == TomlKind::Integer && !v.integer_is_u64; }

// The value under `key` of a table, or null when the key is absent or
// `table` is no table.
[[nodiscard]] const TomlValue* table_get(const TomlValue& table, std::string_view key);
[[nodiscard]] TomlValue* table_get(TomlValue& table, std::string_view key);
// Inserts or replaces `key` in its sorted place; returns the stored value.
TomlValue& table_set(TomlValue& table, std::string_view key, TomlValue value);
// The value under `key`, inserting an empty table when the key is absent.
TomlValue& table_entry_or_table(TomlValue& table, std::string_view key);
// Whether the key was there.
bool table_remove(TomlValue& table, std::string_view key);

// Puts every table of the tree into ascending key order (a freshly parsed
// file lists its keys in file order).
void sort_table_keys(TomlValue& value);

// Parses configuration text into a sorted root table. The error is
// "TOML parse error at line L, column C: <reason>": the line of the file
// itself is left out, since it may hold a password.
[[nodiscard]] std::expected<TomlValue, std::string> parse_config_text(std::string_view text);

// The tree as TOML text: in every table plain values first, then sub-tables
// under their own headers and arrays of tables as [[...]] blocks. The error
// is the reason a value cannot be written.
[[nodiscard]] std::expected<std::string, std::string> config_to_toml(const TomlValue& root);

}  // namespace brovand_api::rest
