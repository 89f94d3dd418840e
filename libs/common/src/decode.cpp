#include <brovand_common/decode.hpp>

#include <brovand_common/json.hpp>
#include <brovand_common/text.hpp>
#include <brovand_common/toml.hpp>

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace brovand_common::decode {

namespace {

// ---- JSON positions ---------------------------------------------------------
//
// A JSON error is reported at the point the streaming reader of the JSON text
// had reached when it failed. Errors raised by a scalar reader stand right
// after the scalar (or at the opening bracket of a container it refused).
// Errors raised by a record or list reader get the position of the point
// where the reading stopped, after the container's closing step ran: it skips
// white space and consumes a closing bracket that follows directly.

bool json_positions(const Context& ctx) {
    return ctx.format == Format::Json && !ctx.buffered && !ctx.source.empty();
}

std::size_t skip_ws(std::string_view s, std::size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t' || s[i] == '\r')) ++i;
    return i;
}

std::size_t end_map_index(std::string_view s, std::size_t cur) {
    const std::size_t i = skip_ws(s, cur);
    if (i < s.size() && s[i] == '}') return i + 1;
    return i;
}

std::size_t end_seq_index(std::string_view s, std::size_t cur) {
    const std::size_t i = skip_ws(s, cur);
    if (i < s.size() && s[i] == ']') return i + 1;
    if (i < s.size() && s[i] == ',') return skip_ws(s, i + 1);
    return i;
}

// Position of an error found on looking at the byte at index i.
std::size_t peek_index(std::string_view s, std::size_t i) { return std::min(s.size(), i + 1); }

void fill_offset(const Context& ctx, ReadError& err, std::size_t index) {
    if (json_positions(ctx) && !err.offset) err.offset = index;
}

void fill_after_map_item(const Context& ctx, ReadError& err, const std::optional<Span>& item) {
    if (json_positions(ctx) && item) fill_offset(ctx, err, end_map_index(ctx.source, item->end));
}

void fill_after_seq_item(const Context& ctx, ReadError& err, std::size_t cur) {
    if (json_positions(ctx)) fill_offset(ctx, err, end_seq_index(ctx.source, cur));
}

bool is_container(const Node& n) { return n.kind == Kind::Array || n.kind == Kind::Table; }

// A scalar is consumed before it is refused; a container is refused on
// sight of its opening bracket.
void set_item_offset(const Context& ctx, ReadError& err, const Node& node) {
    if (!json_positions(ctx) || !node.span) return;
    err.offset = is_container(node) ? node.span->start : node.span->end;
}

// Where a value seen at the first byte of `node` is refused without being read.
void set_peek_offset(const Context& ctx, ReadError& err, std::size_t index) {
    if (json_positions(ctx)) err.offset = peek_index(ctx.source, index);
}

ReadError message_error(std::string message) {
    ReadError e;
    e.message = std::move(message);
    return e;
}

std::string float_text(const Context& ctx, double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    if (ctx.is_json()) {
        std::string out;
        json::append_f64(out, v);
        return out;
    }
    std::string out = text::display_f64(v);
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

std::string unknown_variant_message(std::string_view name, const std::vector<std::string_view>& names) {
    if (names.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
    return fmt::format("unknown variant `{}`, expected {}", name, key_list(names));
}

std::string with_elements(const detail::RecordMeta& meta) {
    const std::size_t n = meta.fields.size();
    return fmt::format("{} with {} element{}", meta.expected, n, n == 1 ? "" : "s");
}

std::string in_sequence(std::size_t n) { return fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s"); }

ReadError invalid_length(std::size_t count, std::string_view expected) {
    return message_error(fmt::format("invalid length {}, expected {}", count, expected));
}

// A TOML date-time where a table is expected: a table with one key.
Node datetime_as_table(const Node& node) {
    Node table;
    table.kind = Kind::Table;
    table.span = node.span;
    Entry e;
    e.key = std::string(datetime_marker());
    e.key_span = node.span;
    e.value.kind = Kind::String;
    e.value.span = node.span;
    e.value.text = node.text;
    table.entries.push_back(std::move(e));
    return table;
}

std::optional<std::size_t> find_name(const std::vector<std::string_view>& names, std::string_view key) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == key) return i;
    }
    return std::nullopt;
}

std::optional<std::size_t> match_field(const detail::RecordMeta& meta, std::string_view key) {
    for (std::size_t i = 0; i < meta.fields.size(); ++i) {
        const auto& f = meta.fields[i];
        if (f.name == key) return i;
        if (std::find(f.aliases.begin(), f.aliases.end(), key) != f.aliases.end()) return i;
    }
    return std::nullopt;
}

std::string unknown_field_message(std::string_view key, const detail::RecordMeta& meta) {
    std::vector<std::string_view> names;
    for (const auto& f : meta.fields) {
        names.push_back(f.name);
        names.insert(names.end(), f.aliases.begin(), f.aliases.end());
    }
    if (names.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
    return fmt::format("unknown field `{}`, expected {}", key, key_list(names));
}

ReadError missing_field(std::string_view name) { return message_error(fmt::format("missing field `{}`", name)); }
ReadError duplicate_field(std::string_view name) { return message_error(fmt::format("duplicate field `{}`", name)); }

float to_f32(double v) {
    if (std::isnan(v)) {
        return std::signbit(v) ? -std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::quiet_NaN();
    }
    // Halfway between the largest float and 2^128 and beyond rounds to
    // infinity; converting such a double directly is undefined in C++.
    if (std::fabs(v) >= 0x1.ffffffp127) {
        return v < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(v);
}

const char* toml_kind_name(const Node& n) {
    switch (n.kind) {
        case Kind::String: return "string";
        case Kind::Integer: return "integer";
        case Kind::Float: return "float";
        case Kind::Bool: return "boolean";
        case Kind::DateTime: return "datetime";
        case Kind::Array: return "array";
        case Kind::Table: return n.inline_table ? "inline table" : "table";
        case Kind::Null: break;
    }
    return "null";
}

ReadStatus read_keyed(const Context& ctx, const Node& table, const detail::RecordMeta& meta, void* out) {
    std::vector<bool> seen(meta.fields.size(), false);
    for (const Entry& e : table.entries) {
        const std::optional<std::size_t> idx = match_field(meta, e.key);
        if (!idx) {
            if (meta.unknown == UnknownKeys::Skip) continue;
            ReadError err = message_error(unknown_field_message(e.key, meta));
            if (!ctx.buffered) err.span = e.key_span;
            fill_after_map_item(ctx, err, e.key_span);
            return std::unexpected(std::move(err));
        }
        if (seen[*idx]) {
            ReadError err = duplicate_field(meta.fields[*idx].name);
            fill_after_map_item(ctx, err, e.key_span);
            return std::unexpected(std::move(err));
        }
        seen[*idx] = true;
        ReadStatus st = meta.fields[*idx].read_into(ctx, e.value, out);
        if (!st) {
            if (!ctx.buffered) st.error().path.insert(st.error().path.begin(), e.key);
            fill_after_map_item(ctx, st.error(), e.value.span);
            return st;
        }
    }
    for (std::size_t i = 0; i < meta.fields.size(); ++i) {
        if (seen[i] || !meta.fields[i].required) continue;
        ReadError err = missing_field(meta.fields[i].name);
        if (table.span) fill_offset(ctx, err, table.span->end);
        return std::unexpected(std::move(err));
    }
    return {};
}

ReadStatus read_positional(const Context& ctx, const Node& array, const detail::RecordMeta& meta, void* out) {
    const auto& items = array.items;
    const std::size_t n = meta.fields.size();
    // End of what has been read so far, for JSON positions.
    auto cur_after = [&](std::size_t k) -> std::size_t {
        if (k > 0 && items[k - 1].span) return items[k - 1].span->end;
        return array.span ? array.span->start + 1 : 0;
    };
    for (std::size_t k = 0; k < n; ++k) {
        if (k < items.size()) {
            ReadStatus st = meta.fields[k].read_into(ctx, items[k], out);
            if (!st) {
                fill_after_seq_item(ctx, st.error(), cur_after(k + 1));
                return st;
            }
        } else if (meta.fields[k].required) {
            ReadError err = invalid_length(k, with_elements(meta));
            fill_after_seq_item(ctx, err, cur_after(items.size()));
            return std::unexpected(std::move(err));
        }
    }
    if (items.size() <= n) return {};
    if (ctx.buffered) return std::unexpected(invalid_length(items.size(), in_sequence(n)));
    switch (ctx.format) {
        case Format::Toml:
            // Elements beyond the last key are not looked at.
            return {};
        case Format::JsonValue:
            return std::unexpected(invalid_length(items.size(), "fewer elements in array"));
        case Format::Json: {
            // The reader expected the closing bracket after the last key.
            ReadError err = message_error("trailing characters");
            if (json_positions(ctx)) {
                std::size_t i = skip_ws(ctx.source, cur_after(n));
                if (i < ctx.source.size() && ctx.source[i] == ',') i = skip_ws(ctx.source, i + 1);
                err.offset = peek_index(ctx.source, i);
            }
            return std::unexpected(std::move(err));
        }
    }
    return {};
}

// The tag's value: a variant name.
ReadResult<std::size_t> read_variant_name(const Context& ctx, const Node& node,
                                          const std::vector<std::string_view>& names) {
    if (node.kind != Kind::String) return std::unexpected(invalid_type(ctx, node, "variant identifier"));
    if (auto i = find_name(names, node.text)) return *i;
    return std::unexpected(unknown_variant(ctx, node, names));
}

ReadResult<std::size_t> plain_enum_toml(const Context& ctx, const Node& node,
                                        const std::vector<std::string_view>& names) {
    if (node.kind == Kind::String) {
        if (auto i = find_name(names, node.text)) return *i;
        return std::unexpected(unknown_variant(ctx, node, names));
    }
    if (node.kind != Kind::Table) return std::unexpected(message_error("wanted string or table"));
    if (node.entries.empty()) return std::unexpected(message_error("wanted exactly 1 element, found 0 elements"));
    if (node.entries.size() > 1) {
        return std::unexpected(message_error("wanted exactly 1 element, more than 1 element"));
    }
    const Entry& e = node.entries.front();
    const std::optional<std::size_t> idx = find_name(names, e.key);
    if (!idx) {
        ReadError err = message_error(unknown_variant_message(e.key, names));
        if (!ctx.buffered) err.span = e.key_span;
        return std::unexpected(std::move(err));
    }
    const Node& v = e.value;
    std::optional<std::string> fault;
    if (v.kind == Kind::Table) {
        if (!v.entries.empty()) fault = "expected empty table";
    } else if (v.kind == Kind::Array) {
        // Only an array of tables is reported as an array; an inline array
        // with content counts as a non-empty table.
        if (!v.items.empty()) fault = v.array_of_tables ? "expected empty array" : "expected empty table";
    } else {
        fault = fmt::format("expected table, found {}", toml_kind_name(v));
    }
    if (fault) {
        ReadError err = message_error(std::move(*fault));
        if (!ctx.buffered) err.span = v.span;
        return std::unexpected(std::move(err));
    }
    return *idx;
}

ReadResult<std::size_t> plain_enum_json(const Context& ctx, const Node& node,
                                        const std::vector<std::string_view>& names) {
    if (node.kind == Kind::String) {
        if (auto i = find_name(names, node.text)) return *i;
        return std::unexpected(unknown_variant(ctx, node, names));
    }
    const bool text = ctx.format == Format::Json;
    if (node.kind != Kind::Table) {
        if (!text) return std::unexpected(invalid_type(ctx, node, "string or map"));
        ReadError err = message_error("expected value");
        if (node.span) set_peek_offset(ctx, err, node.span->start);
        return std::unexpected(std::move(err));
    }
    // {"Name": null}
    if (!text && node.entries.size() != 1) {
        return std::unexpected(message_error("invalid value: map, expected map with a single key"));
    }
    if (node.entries.empty()) {
        ReadError err = message_error("expected value");
        if (node.span) set_peek_offset(ctx, err, skip_ws(ctx.source, node.span->start + 1));
        return std::unexpected(std::move(err));
    }
    const Entry& e = node.entries.front();
    const std::optional<std::size_t> idx = find_name(names, e.key);
    if (!idx) {
        ReadError err = message_error(unknown_variant_message(e.key, names));
        if (json_positions(ctx) && e.key_span) err.offset = e.key_span->end;
        return std::unexpected(std::move(err));
    }
    if (e.value.kind != Kind::Null) {
        ReadError err = invalid_type(ctx, e.value, "unit");
        detail::fill_span(ctx, err, e.value);
        return std::unexpected(std::move(err));
    }
    if (node.entries.size() > 1) {
        ReadError err = message_error("expected value");
        if (json_positions(ctx) && e.value.span) err.offset = skip_ws(ctx.source, e.value.span->end);
        return std::unexpected(std::move(err));
    }
    return *idx;
}

}  // namespace

std::string_view datetime_marker() { return toml::DATETIME_MARKER; }

std::string found_text(const Context& ctx, const Node& node) {
    switch (node.kind) {
        case Kind::Null:
            return ctx.is_json() ? "null" : "unit value";
        case Kind::Bool:
            return node.boolean ? "boolean `true`" : "boolean `false`";
        case Kind::Integer:
            return node.integer_is_u64 ? fmt::format("integer `{}`", node.u64)
                                       : fmt::format("integer `{}`", node.integer);
        case Kind::Float:
            return fmt::format("floating point `{}`", float_text(ctx, node.number));
        case Kind::String:
            return "string " + text::debug_str(node.text);
        case Kind::Array:
            return "sequence";
        case Kind::Table:
        case Kind::DateTime:
            return "map";
    }
    return "map";
}

std::string key_list(const std::vector<std::string_view>& names) {
    switch (names.size()) {
        case 0: return "";
        case 1: return fmt::format("`{}`", names[0]);
        case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
        default: break;
    }
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

ReadError invalid_type(const Context& ctx, const Node& node, std::string_view expected) {
    ReadError err = message_error(fmt::format("invalid type: {}, expected {}", found_text(ctx, node), expected));
    set_item_offset(ctx, err, node);
    return err;
}

ReadError invalid_value(const Context& ctx, const Node& node, std::string_view expected) {
    ReadError err = message_error(fmt::format("invalid value: {}, expected {}", found_text(ctx, node), expected));
    set_item_offset(ctx, err, node);
    return err;
}

ReadError unknown_variant(const Context& ctx, const Node& node, const std::vector<std::string_view>& names) {
    ReadError err = message_error(unknown_variant_message(node.text, names));
    set_item_offset(ctx, err, node);
    return err;
}

ReadError custom_error(std::string message) { return message_error(std::move(message)); }

namespace detail {

void fill_span(const Context& ctx, ReadError& err, const Node& node) {
    if (!ctx.buffered && !err.span) err.span = node.span;
}

ReadStatus read_record(const Context& ctx, const Node& node, const RecordMeta& meta, void* out) {
    switch (node.kind) {
        case Kind::Table:
            return read_keyed(ctx, node, meta, out);
        case Kind::DateTime:
            return read_keyed(ctx, datetime_as_table(node), meta, out);
        case Kind::Array:
            if (!ctx.positional_records) return std::unexpected(invalid_type(ctx, node, meta.expected));
            return read_positional(ctx, node, meta, out);
        default:
            return std::unexpected(invalid_type(ctx, node, meta.expected));
    }
}

ReadStatus read_record_at(const Context& ctx, const Node& node, const RecordMeta& meta, void* out) {
    ReadStatus st = read_record(ctx, node, meta, out);
    if (!st) fill_span(ctx, st.error(), node);
    return st;
}

ReadResult<std::size_t> read_plain_enum(const Context& ctx, const Node& node,
                                        const std::vector<std::string_view>& names) {
    if (ctx.format == Format::Toml) return plain_enum_toml(ctx, node, names);
    return plain_enum_json(ctx, node, names);
}

ReadResult<TaggedPick> read_tag(const Context& ctx, const Node& node, const TaggedMeta& meta) {
    if (node.kind == Kind::DateTime) return read_tag(ctx, datetime_as_table(node), meta);
    TaggedPick pick;
    if (node.kind == Kind::Table) {
        pick.rest.kind = Kind::Table;
        pick.rest.span = node.span;
        const Entry* tag = nullptr;
        for (const Entry& e : node.entries) {
            if (e.key != meta.tag) {
                pick.rest.entries.push_back(e);
                continue;
            }
            if (tag) {
                ReadError err = duplicate_field(meta.tag);
                fill_after_map_item(ctx, err, e.key_span);
                return std::unexpected(std::move(err));
            }
            tag = &e;
            ReadResult<std::size_t> idx = read_variant_name(ctx, e.value, meta.names);
            if (!idx) {
                fill_span(ctx, idx.error(), e.value);
                if (!ctx.buffered) idx.error().path.insert(idx.error().path.begin(), e.key);
                return std::unexpected(std::move(idx.error()));
            }
            pick.index = *idx;
        }
        if (!tag) {
            ReadError err = missing_field(meta.tag);
            if (node.span) fill_offset(ctx, err, node.span->end);
            return std::unexpected(std::move(err));
        }
        return pick;
    }
    if (node.kind == Kind::Array) {
        if (node.items.empty()) {
            ReadError err = missing_field(meta.tag);
            if (node.span) fill_after_seq_item(ctx, err, node.span->start + 1);
            return std::unexpected(std::move(err));
        }
        ReadResult<std::size_t> idx = read_variant_name(ctx, node.items.front(), meta.names);
        if (!idx) {
            fill_span(ctx, idx.error(), node.items.front());
            return std::unexpected(std::move(idx.error()));
        }
        pick.index = *idx;
        pick.rest.kind = Kind::Array;
        pick.rest.span = node.span;
        pick.rest.items.assign(node.items.begin() + 1, node.items.end());
        return pick;
    }
    return std::unexpected(invalid_type(ctx, node, meta.expected));
}

ReadError untagged_mismatch(std::string_view name) {
    return message_error(fmt::format("data did not match any variant of untagged enum {}", name));
}

ReadResult<bool> read_bool(const Context& ctx, const Node& node) {
    if (node.kind == Kind::Bool) return node.boolean;
    return std::unexpected(invalid_type(ctx, node, "a boolean"));
}

ReadResult<std::int64_t> read_signed(const Context& ctx, const Node& node, std::int64_t lo, std::int64_t hi,
                                     std::string_view expected) {
    if (node.kind != Kind::Integer) return std::unexpected(invalid_type(ctx, node, expected));
    if (node.integer_is_u64 || node.integer < lo || node.integer > hi) {
        return std::unexpected(invalid_value(ctx, node, expected));
    }
    return node.integer;
}

ReadResult<std::uint64_t> read_unsigned(const Context& ctx, const Node& node, std::uint64_t hi,
                                        std::string_view expected) {
    if (node.kind != Kind::Integer) return std::unexpected(invalid_type(ctx, node, expected));
    if (node.integer_is_u64) {
        if (node.u64 <= hi) return node.u64;
        return std::unexpected(invalid_value(ctx, node, expected));
    }
    if (node.integer < 0 || static_cast<std::uint64_t>(node.integer) > hi) {
        return std::unexpected(invalid_value(ctx, node, expected));
    }
    return static_cast<std::uint64_t>(node.integer);
}

ReadResult<double> read_f64(const Context& ctx, const Node& node) {
    if (node.kind == Kind::Float) return node.number;
    if (node.kind == Kind::Integer) {
        return node.integer_is_u64 ? static_cast<double>(node.u64) : static_cast<double>(node.integer);
    }
    return std::unexpected(invalid_type(ctx, node, "f64"));
}

ReadResult<float> read_f32(const Context& ctx, const Node& node) {
    if (node.kind == Kind::Float) return to_f32(node.number);
    // Integers round straight to single precision, not through a double.
    if (node.kind == Kind::Integer) {
        return node.integer_is_u64 ? static_cast<float>(node.u64) : static_cast<float>(node.integer);
    }
    return std::unexpected(invalid_type(ctx, node, "f32"));
}

ReadResult<std::string> read_string(const Context& ctx, const Node& node) {
    if (node.kind == Kind::String) return node.text;
    return std::unexpected(invalid_type(ctx, node, "a string"));
}

ReadStatus check_list(const Context& ctx, const Node& node) {
    if (node.kind == Kind::Array) return {};
    return std::unexpected(invalid_type(ctx, node, "a sequence"));
}

void fill_element_error(const Context& ctx, ReadError& err, const Node& /*list*/, const Node& element,
                        std::size_t index) {
    if (element.span) fill_after_seq_item(ctx, err, element.span->end);
    // JSON answers name the element ("pools[2].url"); TOML reports keep
    // naming keys only.
    if (ctx.is_json() && !ctx.buffered) err.path.insert(err.path.begin(), "[" + std::to_string(index) + "]");
}

}  // namespace detail

}  // namespace brovand_common::decode
