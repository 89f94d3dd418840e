#include <brovand_api/config/config_table.hpp>

#include <brovand_common/text.hpp>
#include <brovand_common/toml.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace brovand_api::rest {

namespace {

using brovand_common::decode::Entry;

auto lower_bound_key(std::vector<Entry>& entries, std::string_view key) {
    return std::lower_bound(entries.begin(), entries.end(), key,
                            [](const Entry& e, std::string_view k) { return std::string_view(e.key) < k; });
}

bool is_bare_key(std::string_view key) {
    if (key.empty()) return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

void append_basic_string(std::string& out, std::string_view s) {
    out.push_back('"');
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    fmt::format_to(std::back_inserter(out), "\\u{:04X}", static_cast<unsigned>(c));
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

void append_key(std::string& out, std::string_view key) {
    if (is_bare_key(key)) {
        out += key;
    } else {
        append_basic_string(out, key);
    }
}

bool is_array_of_tables(const TomlValue& v) {
    return v.kind == TomlKind::Array && !v.items.empty() &&
           std::all_of(v.items.begin(), v.items.end(), [](const TomlValue& item) { return is_table(item); });
}

std::expected<void, std::string> append_inline(std::string& out, const TomlValue& v) {
    switch (v.kind) {
        case TomlKind::Null: return std::unexpected(std::string("unsupported None value"));
        case TomlKind::Bool: out += v.boolean ? "true" : "false"; return {};
        case TomlKind::Integer:
            if (v.integer_is_u64) return std::unexpected(std::string("u64 value was too large"));
            fmt::format_to(std::back_inserter(out), "{}", v.integer);
            return {};
        case TomlKind::Float:
            if (std::isnan(v.number)) {
                out += std::signbit(v.number) ? "-nan" : "nan";
            } else if (std::isinf(v.number)) {
                out += v.number < 0 ? "-inf" : "inf";
            } else {
                // Always with a fraction or exponent, so it reads back as a float.
                brovand_common::text::append_debug_f64(out, v.number);
            }
            return {};
        case TomlKind::String: append_basic_string(out, v.text); return {};
        case TomlKind::DateTime: out += v.text; return {};
        case TomlKind::Array: {
            out.push_back('[');
            for (std::size_t i = 0; i < v.items.size(); ++i) {
                if (i > 0) out += ", ";
                if (auto ok = append_inline(out, v.items[i]); !ok) return ok;
            }
            out.push_back(']');
            return {};
        }
        case TomlKind::Table: {
            if (v.entries.empty()) {
                out += "{}";
                return {};
            }
            out += "{ ";
            for (std::size_t i = 0; i < v.entries.size(); ++i) {
                if (i > 0) out += ", ";
                append_key(out, v.entries[i].key);
                out += " = ";
                if (auto ok = append_inline(out, v.entries[i].value); !ok) return ok;
            }
            out += " }";
            return {};
        }
    }
    return {};
}

std::expected<void, std::string> append_table_body(std::string& out, const TomlValue& table, const std::string& path) {
    for (const Entry& e : table.entries) {
        if (is_table(e.value) || is_array_of_tables(e.value)) continue;
        append_key(out, e.key);
        out += " = ";
        if (auto ok = append_inline(out, e.value); !ok) return ok;
        out.push_back('\n');
    }
    for (const Entry& e : table.entries) {
        std::string child = path;
        if (!child.empty()) child.push_back('.');
        append_key(child, e.key);
        if (is_table(e.value)) {
            if (!out.empty()) out.push_back('\n');
            out += '[' + child + "]\n";
            if (auto ok = append_table_body(out, e.value, child); !ok) return ok;
        } else if (is_array_of_tables(e.value)) {
            for (const TomlValue& item : e.value.items) {
                if (!out.empty()) out.push_back('\n');
                out += "[[" + child + "]]\n";
                if (auto ok = append_table_body(out, item, child); !ok) return ok;
            }
        }
    }
    return {};
}

// Line and column (both from 1, the column in characters) of a byte offset.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    std::size_t column = 1;
    for (std::size_t i = line_start; i < offset; ++i) {
        // Continuation bytes do not start a character.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
    }
    return {line, column};
}

}  // namespace

TomlValue toml_table() {
    TomlValue v;
    v.kind = TomlKind::Table;
    return v;
}

TomlValue toml_string(std::string value) {
    TomlValue v;
    v.kind = TomlKind::String;
    v.text = std::move(value);
    return v;
}

TomlValue toml_integer(std::int64_t value) {
    TomlValue v;
    v.kind = TomlKind::Integer;
    v.integer = value;
    return v;
}

TomlValue toml_float(double value) {
    TomlValue v;
    v.kind = TomlKind::Float;
    v.number = value;
    return v;
}

TomlValue toml_bool(bool value) {
    TomlValue v;
    v.kind = TomlKind::Bool;
    v.boolean = value;
    return v;
}

const TomlValue* table_get(const TomlValue& table, std::string_view key) {
    if (!is_table(table)) return nullptr;
    for (const Entry& e : table.entries) {
        if (e.key == key) return &e.value;
    }
    return nullptr;
}

TomlValue* table_get(TomlValue& table, std::string_view key) {
    return const_cast<TomlValue*>(table_get(static_cast<const TomlValue&>(table), key));
}

TomlValue& table_set(TomlValue& table, std::string_view key, TomlValue value) {
    if (TomlValue* existing = table_get(table, key)) {
        *existing = std::move(value);
        return *existing;
    }
    auto at = lower_bound_key(table.entries, key);
    Entry entry;
    entry.key = std::string(key);
    entry.value = std::move(value);
    return table.entries.insert(at, std::move(entry))->value;
}

TomlValue& table_entry_or_table(TomlValue& table, std::string_view key) {
    if (TomlValue* existing = table_get(table, key)) return *existing;
    return table_set(table, key, toml_table());
}

bool table_remove(TomlValue& table, std::string_view key) {
    auto& entries = table.entries;
    auto it = std::find_if(entries.begin(), entries.end(), [key](const Entry& e) { return e.key == key; });
    if (it == entries.end()) return false;
    entries.erase(it);
    return true;
}

void sort_table_keys(TomlValue& value) {
    if (value.kind == TomlKind::Table) {
        std::stable_sort(value.entries.begin(), value.entries.end(),
                         [](const Entry& a, const Entry& b) { return a.key < b.key; });
        for (Entry& e : value.entries) sort_table_keys(e.value);
    } else if (value.kind == TomlKind::Array) {
        for (TomlValue& item : value.items) sort_table_keys(item);
    }
}

std::expected<TomlValue, std::string> parse_config_text(std::string_view text) {
    auto parsed = brovand_common::toml::parse(text);
    if (!parsed) {
        const auto& err = parsed.error();
        const auto [line, column] = line_column(err.source.empty() ? text : std::string_view(err.source), err.span.start);
        return std::unexpected(fmt::format("TOML parse error at line {}, column {}: {}", line, column, err.message));
    }
    TomlValue root = std::move(*parsed);
    sort_table_keys(root);
    return root;
}

std::expected<std::string, std::string> config_to_toml(const TomlValue& root) {
    if (!is_table(root)) return std::unexpected(std::string("the document root is not a table"));
    std::string out;
    if (auto ok = append_table_body(out, root, {}); !ok) return std::unexpected(std::move(ok.error()));
    return out;
}

}  // namespace brovand_api::rest
