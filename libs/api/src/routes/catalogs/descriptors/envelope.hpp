#pragma once
// What the descriptor documents share. Each document is written with the
// members of every object already in byte order of their keys, so the
// envelope members ("_source", "interop", "note", "notes", "read_only",
// "schema") fall among the content members by that order.

#include "routes/catalogs/document.hpp"

#include <brovand_common/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brovand_api::rest::descriptor {

using brovand_common::json::Writer;

// An f32 as the double nearest it (the writer prints a non-finite one as
// null).
[[nodiscard]] inline double widened(float v) { return static_cast<double>(v); }
[[nodiscard]] inline std::optional<double> widened(std::optional<float> v) {
    if (!v) return std::nullopt;
    return static_cast<double>(*v);
}

// Member `key`: an array of texts.
template <class Range>
void texts(Writer& w, std::string_view key, const Range& items) {
    w.key(key).begin_array();
    for (std::string_view s : items) w.value(s);
    w.end_array();
}

// Member `key`: an array of objects, one for each of `rows`, its members
// written by `row(w, element)`.
template <class Range, class Row>
void objects(Writer& w, std::string_view key, const Range& rows, Row row) {
    w.key(key).begin_array();
    for (const auto& r : rows) {
        w.begin_object();
        row(w, r);
        w.end_object();
    }
    w.end_array();
}

// A row of a table of two texts.
struct TextPair {
    std::string_view first;
    std::string_view second;
};

// Member `key`: an array of objects, one for each of `rows`, whose two
// members `keys` (in byte order) hold the row's two texts.
template <class Range>
void text_pairs(Writer& w, std::string_view key, std::pair<std::string_view, std::string_view> keys,
                const Range& rows) {
    objects(w, key, rows, [&keys](Writer& o, const TextPair& r) {
        o.member(keys.first, r.first).member(keys.second, r.second);
    });
}

// The last two envelope members of a read-only document: "read_only" true
// and "schema", the shared record `name` at version 1.
inline void read_only_schema(Writer& w, std::string_view name) {
    w.member("read_only", true);
    w.member("schema", "brovand-api-types::" + std::string(name) + " v1");
}

using catalogs::document;

}  // namespace brovand_api::rest::descriptor
