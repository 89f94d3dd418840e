#pragma once
// What the descriptor documents share. Each document is written with the
// members of every object already in byte order of their keys; the envelope
// members ("_source", "interop", "note", "notes", "read_only", "schema")
// are declared once per document and fall among its content members by
// that order.

#include "routes/catalogs/document.hpp"

#include <brovand_common/json.hpp>

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brovand_api::rest::descriptor {

using brovand_common::json::Writer;

// The members a document carries beside its content: the shared records it
// was distilled from, why it is published, what it touches and the record
// it follows. An empty text leaves its member out.
struct Envelope {
    // "_source": "brovand-api-types::" + source.
    std::string_view source = {};
    std::string_view interop = {};
    std::string_view note = {};
    std::string_view notes = {};
    // "read_only"; a few documents leave it out.
    std::optional<bool> read_only = true;
    // "schema": "brovand-api-types::" + schema + " v1".
    std::string_view schema = {};
};

// The top level of a document: each content member, written through key()
// or member() in byte order of the keys, comes after the envelope members
// whose keys sort before it; finish() writes the envelope members left.
// Below the top level the document writes to the Writer that key() returns.
class Body {
public:
    Body(Writer& w, const Envelope& envelope) : m_w(w), m_envelope(envelope) {}

    Writer& key(std::string_view k) {
        envelope_before(k);
        return m_w.key(k);
    }
    template <class T>
    Writer& member(std::string_view k, const T& v) {
        return key(k).value(v);
    }
    void finish() { envelope_before(std::nullopt); }

private:
    // The envelope members not yet written whose keys sort before `k`
    // (all of them without one).
    void envelope_before(std::optional<std::string_view> k);

    Writer& m_w;
    const Envelope& m_envelope;
    std::size_t m_next = 0;
};

// An f32 as the double nearest it (the writer prints a non-finite one as
// null).
[[nodiscard]] inline double widened(float v) { return static_cast<double>(v); }
[[nodiscard]] inline std::optional<double> widened(std::optional<float> v) {
    if (!v) return std::nullopt;
    return static_cast<double>(*v);
}

// The helpers below write member `key` of `out`: a document's Body or a
// Writer inside an object.

// Member `key`: an object whose members `fill(w)` writes.
template <class Out, class Fill>
void object(Out& out, std::string_view key, Fill fill) {
    Writer& w = out.key(key);
    w.begin_object();
    fill(w);
    w.end_object();
}

// Member `key`: an array of texts.
template <class Out, class Range>
void texts(Out& out, std::string_view key, const Range& items) {
    Writer& w = out.key(key);
    w.begin_array();
    for (std::string_view s : items) w.value(s);
    w.end_array();
}

// Member `key`: an array of objects, one for each of `rows`, its members
// written by `row(w, element)`.
template <class Out, class Range, class Row>
void objects(Out& out, std::string_view key, const Range& rows, Row row) {
    Writer& w = out.key(key);
    w.begin_array();
    for (const auto& r : rows) {
        w.begin_object();
        row(w, r);
        w.end_object();
    }
    w.end_array();
}

// Members `count_key`, how many `rows` there are, and `key`, their objects
// as objects() writes them; `count_key` sorts before `key`.
template <class Out, class Range, class Row>
void counted_objects(Out& out, std::string_view count_key, std::string_view key, const Range& rows, Row row) {
    out.member(count_key, std::size(rows));
    objects(out, key, rows, row);
}

// A row of a table of two texts.
struct TextPair {
    std::string_view first;
    std::string_view second;
};

// Member `key`: an array of objects, one for each of `rows`, whose two
// members `keys` (in byte order) hold the row's two texts.
template <class Out, class Range>
void text_pairs(Out& out, std::string_view key, std::pair<std::string_view, std::string_view> keys,
                const Range& rows) {
    objects(out, key, rows, [&keys](Writer& o, const TextPair& r) {
        o.member(keys.first, r.first).member(keys.second, r.second);
    });
}

using catalogs::document;

// A document with `envelope`, its content written by `write(body)`.
template <class F>
[[nodiscard]] std::string document(const Envelope& envelope, F&& write) {
    return catalogs::document([&envelope, &write](Writer& w) {
        Body body(w, envelope);
        std::forward<F>(write)(body);
        body.finish();
    });
}

}  // namespace brovand_api::rest::descriptor
