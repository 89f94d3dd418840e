#pragma once
// Reads one key of an in-memory TOML document the way the configuration root
// does, and lays a failure out as the operator sees it.

#include <brovand_common/decode.hpp>
#include <brovand_common/toml.hpp>

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>

namespace brovand_autotuner::config::testing {

inline const brovand_common::decode::Context TOML_CTX{brovand_common::decode::Format::Toml, {}, false};

// The value of root key `key` read as T; an absent key reads as an empty
// table. The error's path starts at `key`, as under the root record.
template <class T>
std::expected<T, brovand_common::decode::ReadError> read_key(std::string_view doc, std::string_view key) {
    namespace d = brovand_common::decode;
    auto root = brovand_common::toml::parse(doc);
    EXPECT_TRUE(root.has_value()) << doc;
    if (!root) return std::unexpected(d::custom_error("syntax"));
    for (const d::Entry& e : root->entries) {
        if (e.key != key) continue;
        auto r = d::read<T>(TOML_CTX, e.value);
        if (!r) r.error().path.insert(r.error().path.begin(), e.key);
        return r;
    }
    d::Node empty;
    empty.kind = d::Kind::Table;
    return d::read<T>(TOML_CTX, empty);
}

// The message of the failure, or "" when the read succeeded.
template <class T>
std::string message_of(std::string_view doc, std::string_view key) {
    auto r = read_key<T>(doc, key);
    return r ? std::string() : r.error().message;
}

// The full report of the failure, or "" when the read succeeded.
template <class T>
std::string report_of(std::string_view doc, std::string_view key) {
    auto r = read_key<T>(doc, key);
    if (r) return {};
    return brovand_common::toml::format_report(r.error().message, r.error().span, r.error().path, doc);
}

}  // namespace brovand_autotuner::config::testing
