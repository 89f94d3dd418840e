#pragma once
// How the catalogue documents are written: one JSON object, built in a
// string with room for its first members.

#include <brovand_common/json.hpp>

#include <string>
#include <utility>

namespace brovand_api::catalogs {

// A body of at least 128 bytes' room, written by `write` into one object.
template <class F>
[[nodiscard]] std::string document(F&& write) {
    std::string out;
    out.reserve(128);
    brovand_common::json::Writer w(out);
    w.begin_object();
    std::forward<F>(write)(w);
    w.end_object();
    return out;
}

}  // namespace brovand_api::catalogs
