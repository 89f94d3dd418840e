#pragma once
// Verification of a firmware update bundle (a sysupgrade tar file or a
// directory with its extracted contents): the Ed25519 signature of its
// manifest under the release key pinned on the unit, directly or through a
// two-level release certificate, and the payload digests the signed manifest
// declares. Read-only and stateless. Shared by the upgrade route of the web
// API, the daemon's "--verify-bundle" command and restore-to-stock.
//
// Byte strings (keys, signatures, file contents) are held in std::string.
// Paths are logical paths resolved under the given root; error texts name
// them as given.

#include <brovand_common/fs.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brovand_common::clock {
class Clock;
}

namespace brovand_api::ota_signature {

// The only trust anchor: without this file every bundle is refused.
inline constexpr std::string_view PINNED_RELEASE_KEY_PATH = "/etc/brovaos/release_ed25519.pub";
// Intermediates revoked on this unit, one key (hex) or serial per line.
inline constexpr std::string_view REVOKED_INTERMEDIATES_PATH = "/etc/brovaos/ota_revoked_intermediates";

// Where a verification reads its files and its time. A null clock reads the
// system clock.
struct VerifyContext {
    brovand_common::fs::Root root;
    const brovand_common::clock::Clock* clock = nullptr;
};

struct VerifiedBundle {
    std::string manifest_path;
    std::string signature_path;
    std::string public_key_path;
    std::string kernel_path;
    std::string root_path;
};

// Verifies the bundle at `bundle_path`: a regular file is read as a tar
// archive, anything else as an extracted directory. `pinned_key_path` is the
// pinned release key file; none (or a path naming no regular file) refuses
// every bundle. The error is the first failing step's text. Blocking.
[[nodiscard]] std::expected<VerifiedBundle, std::string> verify_bundle(
    const VerifyContext& context, std::string_view bundle_path, std::optional<std::string_view> pinned_key_path);

// ---- Ed25519 -----------------------------------------------------------------

// RFC 8032 verification of `message` itself (no pre-hash), after the key's
// length and point encoding and the signature's length are checked.
// Failures: "public key must decode to 32 bytes", "Invalid public key: ...",
// "Invalid signature: ...", "Ed25519 verification failed: ...".
[[nodiscard]] std::expected<void, std::string> verify_ed25519_signature(std::string_view public_key,
                                                                        std::string_view message,
                                                                        std::string_view signature);

// The same check under a key the caller supplies (restore-to-stock's stock
// manifest), with the "manifest" wording: "manifest public key must decode to
// 32 bytes", "Invalid manifest public key: ...", "Invalid manifest signature:
// ...", "Manifest signature verification failed: ...".
[[nodiscard]] std::expected<void, std::string> verify_detached_manifest(std::string_view message,
                                                                        std::string_view signature,
                                                                        std::string_view public_key);
// The name restore-to-stock knows the detached check by.
[[nodiscard]] std::expected<void, std::string> verify_manifest_chain(std::string_view message,
                                                                     std::string_view signature,
                                                                     std::string_view public_key);

// Whether 32 bytes are the encoding of a point on edwards25519 (RFC 8032
// section 5.1.3); the error says why not.
[[nodiscard]] std::expected<void, std::string> check_ed25519_point(std::string_view public_key);

// A key file's key bytes: the last 32 bytes of a PEM public key's base64
// body, or the bytes unchanged when they are not such a PEM text (a raw
// 32-byte key passes through). Never fails.
[[nodiscard]] std::string normalize_public_key(std::string_view file_bytes);

// The trust decision for "MANIFEST.sig": the embedded key must equal the
// pinned one, then the manifest verifies single-level or, when it carries
// "ota_intermediate_cert", through the two-level certificate.
[[nodiscard]] std::expected<void, std::string> verify_manifest_signature(
    const VerifyContext& context, std::string_view manifest, std::string_view signature,
    std::string_view embedded_key, std::optional<std::string_view> pinned_key_path);

// ---- payload digests ---------------------------------------------------------------

// SHA-256 of a file as 64 lowercase hex digits, read in 64 KiB pieces.
[[nodiscard]] std::expected<std::string, std::string> hash_payload_file(const brovand_common::fs::Root& root,
                                                                        std::string_view path,
                                                                        std::string_view label);

// The digests the manifest declares at payloads.kernel.sha256 and
// payloads.rootfs.sha256 must both exist and equal the computed ones.
[[nodiscard]] std::expected<void, std::string> check_payload_digests(std::string_view manifest,
                                                                     std::string_view kernel_sha256,
                                                                     std::string_view root_sha256);

// ---- tar scanner -----------------------------------------------------------------

struct TarBundleScan {
    std::string manifest_name;
    std::string signature_name;
    std::string public_key_name;
    std::string kernel_name;
    std::string root_name;
    std::string manifest;
    std::string signature;
    std::string public_key;
    std::string kernel_sha256;
    std::string root_sha256;
    bool has_kernel = false;
    bool has_root = false;
};

inline constexpr std::uint64_t TAR_METADATA_LIMIT = 1'048'576;

// One forward pass over an open archive (read and lseek on `fd`); nothing is
// extracted. Blocking; the caller opens and closes the descriptor.
[[nodiscard]] std::expected<TarBundleScan, std::string> scan_bundle_tar(int fd);

struct TarPayloadDir {
    std::string name;
};
struct TarPayloadMember {
    std::string dir;
    std::string member;
};
using TarEntryClass = std::variant<TarPayloadDir, TarPayloadMember>;

// Sorts an entry name: the payload directory itself, one of its allowed
// members, or the refusal text.
[[nodiscard]] std::expected<TarEntryClass, std::string> classify_sysupgrade_tar_entry(std::string_view name);

// ---- two-level certificate -----------------------------------------------------------

// Pairs of hex digits (either case) to bytes: "hex input has odd length",
// "invalid utf8 hex: ...", "invalid hex byte: ...".
[[nodiscard]] std::expected<std::string, std::string> decode_hex(std::string_view text);

struct IntermediateCert {
    std::string root_key;          // 32 bytes
    std::string intermediate_key;  // 32 bytes
    std::string root_signature;    // 64 bytes
    std::int64_t not_before = 0;
    std::int64_t not_after = 0;
    std::optional<std::string> serial;  // trimmed, never empty
    std::vector<std::string> manifest_revoked;  // trimmed, lower case, never empty
};

// The seven-line statement the root key signs.
[[nodiscard]] std::string canonical_cert_statement(const IntermediateCert& cert);

// The certificate of a manifest whose "ota_intermediate_cert" is present and
// not null; none for a single-level manifest (not JSON, not an object, no
// such member or a null one).
[[nodiscard]] std::expected<std::optional<IntermediateCert>, std::string> read_intermediate_cert(
    std::string_view manifest);

// Reads the clock and the unit's revocation file, then verify_intermediate_cert.
[[nodiscard]] std::expected<void, std::string> verify_two_level_chain(const VerifyContext& context,
                                                                      std::string_view trusted_key,
                                                                      std::string_view manifest,
                                                                      std::string_view signature,
                                                                      const IntermediateCert& cert);

// Root key, root signature, validity window (both bounds inclusive),
// revocation by key hex or serial, then the manifest signature under the
// intermediate key.
[[nodiscard]] std::expected<void, std::string> verify_intermediate_cert(std::string_view trusted_key,
                                                                        std::string_view manifest,
                                                                        std::string_view signature,
                                                                        const IntermediateCert& cert,
                                                                        std::int64_t now_unix_s,
                                                                        const std::vector<std::string>& file_revoked);

// The revocation file's entries: trimmed lines, blank and "#" lines skipped,
// ASCII lower case.
[[nodiscard]] std::vector<std::string> parse_revocation_entries(std::string_view text);

// ---- manifest version -----------------------------------------------------------------

// The trimmed "version" of the bundle's MANIFEST.json; none when missing,
// null or blank. Verifies nothing. Blocking.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_bundle_manifest_version(
    const brovand_common::fs::Root& root, std::string_view bundle_path);

}  // namespace brovand_api::ota_signature
