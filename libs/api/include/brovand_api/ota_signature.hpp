#pragma once
// Verification of a firmware update bundle (a sysupgrade tar file or a
// directory with its extracted contents): the ed25519 signature of its
// manifest and the manifest's consistency, read-only. Shared by the update
// route of the web API and the daemon's "--verify-bundle" command.

#include <brovand_common/fs.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brovand_api::ota_signature {

struct VerificationReport {
    std::string bundle_path;
};

// Verifies the bundle at `bundle_path`. With `pinned_key_file` (a logical
// path under `root`) the key embedded in the bundle must also equal it. The
// error is the reason, for operators.
[[nodiscard]] std::expected<VerificationReport, std::string> verify_bundle(
    const brovand_common::fs::Root& root, std::string_view bundle_path,
    std::optional<std::string_view> pinned_key_file);

}  // namespace brovand_api::ota_signature
