#pragma once
// Pieces the verifier, the certificate reader and the version reader share.

#include <brovand_common/decode_tree.hpp>
#include <brovand_common/fs.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brovand_api::ota_signature::detail {

// Lowercase hex of raw bytes.
[[nodiscard]] std::string lower_hex(std::string_view bytes);

// The value of `key` in a JSON object tree; with the key given twice, the
// last one, as a generic JSON value keeps it. Null for a non-object.
[[nodiscard]] const brovand_common::decode::Node* last_member(const brovand_common::decode::Node& object,
                                                              std::string_view key);

// The whole file; the error is the operating system's text.
[[nodiscard]] std::expected<std::string, std::string> read_whole(const brovand_common::fs::Root& root,
                                                                 std::string_view path);

// Whether `path` names a regular file, links followed.
[[nodiscard]] bool is_regular_file(const brovand_common::fs::Root& root, std::string_view path);

// The first entry of an extracted bundle, in listing order, that is a
// directory (links followed) with a UTF-8 name beginning "sysupgrade-".
// None when there is no such entry; the error is the listing's OS text.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> find_payload_dir(
    const brovand_common::fs::Root& root, std::string_view bundle_path);

}  // namespace brovand_api::ota_signature::detail
