#pragma once
// Permission checks of the authentication store: it holds the owner's
// password hash and session hashes, so neither it nor its directory may be
// readable by others.

#include <brovand_common/fs.hpp>

#include <cstdint>
#include <string_view>

namespace brovand_api::auth {

// Checks one path's permission bits (following symlinks) against `wanted`
// and, when any bit outside `wanted` is set, logs and sets them to `wanted`;
// a narrower mode is left alone. Reports through log events (target
// "auth_perms") only; `label` names the path in them.
void check_auth_file_permissions(const brovand_common::fs::Root& root, std::string_view path, std::uint32_t wanted,
                                 std::string_view label);

// The API start-up's check, before the first request: the store's directory
// (0o700) and the store (0o600) when they exist, and an ERROR event when the
// store's owner is not root. Owners are never changed.
void check_auth_store_permissions(const brovand_common::fs::Root& root);

}  // namespace brovand_api::auth
