#include "envelope.hpp"

#include <array>

namespace brovand_api::rest::descriptor {

namespace {

constexpr std::string_view SHARED_RECORDS = "brovand-api-types::";

// The envelope members in byte order of their keys.
constexpr std::array<std::string_view, 6> KEYS = {"_source", "interop", "note", "notes", "read_only", "schema"};

void write_member(Writer& w, const Envelope& e, std::size_t index) {
    const std::string_view key = KEYS[index];
    switch (index) {
        case 0:
            if (!e.source.empty()) w.member(key, std::string(SHARED_RECORDS) + std::string(e.source));
            break;
        case 1:
            if (!e.interop.empty()) w.member(key, e.interop);
            break;
        case 2:
            if (!e.note.empty()) w.member(key, e.note);
            break;
        case 3:
            if (!e.notes.empty()) w.member(key, e.notes);
            break;
        case 4:
            if (e.read_only) w.member(key, *e.read_only);
            break;
        default: w.member(key, std::string(SHARED_RECORDS) + std::string(e.schema) + " v1"); break;
    }
}

}  // namespace

void Body::envelope_before(std::optional<std::string_view> k) {
    while (m_next < KEYS.size() && (!k || KEYS[m_next] < *k)) write_member(m_w, m_envelope, m_next++);
}

}  // namespace brovand_api::rest::descriptor
