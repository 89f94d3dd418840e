/*
 * Decides whether a firmware update bundle is accepted, whether it comes as a tar file or as an
 * extracted directory. Both forms gather the same five members, check the manifest's signature
 * against the public key pinned on the device, then compare the SHA-256 of the kernel and root
 * payloads with the digests in the manifest. That order matters, because the digests mean
 * something only once the manifest holding them is known to be signed. The key shipped in the
 * bundle is not trusted by itself: it has to equal the pinned one.
 */
#include <brovand_api/ota_signature.hpp>

#include "detail.hpp"

#include <brovand_common/ascii_case.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/json_reader.hpp>
#include <brovand_common/sha256.hpp>
#include <brovand_common/text.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

namespace brovand_api::ota_signature {

namespace {

namespace decode = brovand_common::decode;

// Returned when no pinned path is given or no regular file lies there. The path in the text is
// fixed and does not follow the one the caller passed.
constexpr std::string_view NO_TRUSTED_KEY =
    "OTA bundle: no trusted OTA public key is available in firmware or /etc/brovaos/release_ed25519.pub";

std::string join(std::string_view a, std::string_view b) {
    std::string out(a);
    if (!out.empty() && !out.ends_with('/')) out += '/';
    out += b;
    return out;
}

// base64 with the standard alphabet, stopping at the first "="; none for a
// character outside the alphabet.
std::optional<std::string> decode_base64(std::string_view text) {
    std::string out;
    // acc collects 6 bits per character and bits counts those not yet written out, so four
    // characters give three bytes. For "TW", acc is 19 * 64 + 22 = 1238 with 12 bits; shifted
    // right by 4 that is 77, the letter M.
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        int v = -1;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        if (v < 0) return std::nullopt;
        // Old bits fall off the top of the 32-bit value, which is fine because at most the low 12
        // are still needed.
        acc = (acc << 6U) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> static_cast<unsigned>(bits)) & 0xFFU));
        }
    }
    return out;
}

// The declared digest at payloads.<name>.sha256, trimmed and lower case.
std::optional<std::string> declared_digest(const decode::Node& root, std::string_view name) {
    // A member missing at any of the three levels, or a digest that is not a string, gives none,
    // which check_payload_digests turns into a refusal.
    const decode::Node* payloads = detail::last_member(root, "payloads");
    if (payloads == nullptr) return std::nullopt;
    const decode::Node* entry = detail::last_member(*payloads, name);
    if (entry == nullptr) return std::nullopt;
    const decode::Node* digest = detail::last_member(*entry, "sha256");
    if (digest == nullptr || digest->kind != decode::Kind::String) return std::nullopt;
    return brovand_common::ascii_case::to_lower(brovand_common::text::trim(digest->text));
}

std::expected<VerifiedBundle, std::string> verify_directory(const VerifyContext& context, std::string_view bundle,
                                                            std::optional<std::string_view> pinned) {
    const brovand_common::fs::Root& root = context.root;
    auto dir = detail::find_payload_dir(root, bundle);
    if (!dir) return std::unexpected(fmt::format("OTA bundle: failed to read extracted root '{}': {}", bundle, dir.error()));
    if (!*dir) return std::unexpected(std::string("OTA bundle is missing sysupgrade-* payload directory"));
    const std::string payload = join(bundle, **dir);
    // Filled by position in the order manifest, signature, public key, kernel, root. verify_tar
    // uses the same order; all five are strings, so a swap would still compile.
    const VerifiedBundle paths{join(payload, "MANIFEST.json"), join(payload, "MANIFEST.sig"),
                               join(payload, "release_ed25519.pub"), join(payload, "kernel"), join(payload, "root")};

    // The order of these checks picks the message when several members are missing, and verify_tar
    // keeps the same order. A directory named MANIFEST.json counts as missing.
    if (!detail::is_regular_file(root, paths.manifest_path)) {
        return std::unexpected(std::string("OTA bundle is missing MANIFEST.json"));
    }
    if (!detail::is_regular_file(root, paths.kernel_path) || !detail::is_regular_file(root, paths.root_path)) {
        return std::unexpected(std::string("OTA bundle must contain both kernel and root payloads"));
    }
    if (!detail::is_regular_file(root, paths.signature_path)) {
        return std::unexpected(std::string(
            "OTA bundle is missing MANIFEST.sig — refusing unsigned upgrade. Set [ota] allow_unsigned_ota = true in "
            "/etc/brovand.toml only for controlled lab recovery."));
    }
    if (!detail::is_regular_file(root, paths.public_key_path)) {
        return std::unexpected(std::string("Signed OTA bundle is missing release_ed25519.pub"));
    }
    auto embedded = detail::read_whole(root, paths.public_key_path);
    if (!embedded) return std::unexpected("OTA bundle: failed to read embedded release_ed25519.pub: " + embedded.error());
    const std::string embedded_key = normalize_public_key(*embedded);
    // An absent pinned file is not refused here but in verify_manifest_signature below. That
    // function repeats the comparison, so this one decides only that a mismatch is reported early
    // and with this form's own text.
    if (pinned && detail::is_regular_file(root, *pinned)) {
        auto pinned_bytes = detail::read_whole(root, *pinned);
        if (!pinned_bytes) {
            return std::unexpected(
                fmt::format("OTA bundle: failed to read pinned release key '{}': {}", *pinned, pinned_bytes.error()));
        }
        if (normalize_public_key(*pinned_bytes) != embedded_key) {
            return std::unexpected(std::string(
                "OTA bundle: embedded release_ed25519.pub does not match pinned /etc/brovaos/release_ed25519.pub — "
                "rejecting bundle"));
        }
    }
    // Read once and used for both the signature check and the digest check, so the digests
    // compared are the ones that were signed.
    auto manifest = detail::read_whole(root, paths.manifest_path);
    if (!manifest) return std::unexpected("OTA bundle: failed to read MANIFEST.json: " + manifest.error());
    auto signature = detail::read_whole(root, paths.signature_path);
    if (!signature) return std::unexpected("OTA bundle: failed to read MANIFEST.sig: " + signature.error());
    if (auto ok = verify_manifest_signature(context, *manifest, *signature, embedded_key, pinned); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    auto kernel = hash_payload_file(root, paths.kernel_path, "kernel payload");
    if (!kernel) return std::unexpected(std::move(kernel.error()));
    auto rootfs = hash_payload_file(root, paths.root_path, "root payload");
    if (!rootfs) return std::unexpected(std::move(rootfs.error()));
    if (auto ok = check_payload_digests(*manifest, *kernel, *rootfs); !ok) return std::unexpected(std::move(ok.error()));
    return paths;
}

std::expected<VerifiedBundle, std::string> verify_tar(const VerifyContext& context, std::string_view bundle,
                                                      std::optional<std::string_view> pinned) {
    const std::string real = context.root.resolve(bundle).string();
    brovand_common::fs::Fd fd(brovand_common::fs::open_fd(real.c_str(), O_RDONLY));
    if (!fd.ok()) {
        return std::unexpected(
            fmt::format("OTA bundle: failed to open '{}': {}", bundle, brovand_common::os_error_text(errno)));
    }
    auto scan = scan_bundle_tar(fd.get());
    if (!scan) return std::unexpected(std::move(scan.error()));
    // For the manifest, signature and key an empty string stands for a missing member, so a
    // zero-length one is refused as missing too. The payloads have flags instead, because an empty
    // payload is still present and has a digest.
    if (scan->manifest.empty()) return std::unexpected(std::string("OTA bundle is missing MANIFEST.json"));
    if (!scan->has_kernel || !scan->has_root) {
        return std::unexpected(std::string("OTA bundle must contain both kernel and root payloads"));
    }
    if (scan->signature.empty()) {
        return std::unexpected(std::string(
            "OTA bundle is missing MANIFEST.sig - refusing unsigned upgrade. Set [ota] allow_unsigned_ota = true in "
            "/etc/brovand.toml only for controlled lab recovery."));
    }
    if (scan->public_key.empty()) return std::unexpected(std::string("Signed OTA bundle is missing release_ed25519.pub"));
    if (auto ok = verify_manifest_signature(context, scan->manifest, scan->signature, scan->public_key, pinned); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    if (auto ok = check_payload_digests(scan->manifest, scan->kernel_sha256, scan->root_sha256); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    // These are names inside the archive, such as sysupgrade-x/kernel, not filesystem paths as in
    // the directory form.
    return VerifiedBundle{scan->manifest_name, scan->signature_name, scan->public_key_name, scan->kernel_name,
                          scan->root_name};
}

}  // namespace

// Reduces a PEM public key to its last 32 decoded bytes and returns anything else unchanged, such
// as a raw key, hex text or a PEM body that does not decode. Its 32-byte result passes through a
// second call unchanged, which matters because verify_directory hands verify_manifest_signature a
// key that is already normalised.
std::string normalize_public_key(std::string_view file_bytes) {
    const std::string unchanged(file_bytes);
    if (!brovand_common::text::is_valid_utf8(file_bytes) ||
        file_bytes.find("-----BEGIN PUBLIC KEY-----") == std::string_view::npos) {
        return unchanged;
    }
    std::string body;
    std::size_t start = 0;
    // The bound is inclusive because text ending in a newline leaves start equal to the size.
    // substr still accepts that, yields an empty line, and the missing newline ends the loop.
    while (start <= file_bytes.size()) {
        const std::size_t nl = file_bytes.find('\n', start);
        std::string_view line =
            file_bytes.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (!(line.size() >= 5 && line.starts_with("-----"))) body += brovand_common::text::trim(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    std::optional<std::string> decoded = decode_base64(body);
    if (!decoded || decoded->size() < 32) return unchanged;
    // An Ed25519 key in this PEM form is 44 bytes of DER, a 12-byte header and then the key, so
    // the tail is the raw key.
    return decoded->substr(decoded->size() - 32);
}

// Shared by both bundle forms. The embedded key only has to equal the pinned one, and the pinned
// copy is what the later checks use. A manifest with an intermediate certificate goes through the
// two-level chain; one without is checked directly against the pinned key.
std::expected<void, std::string> verify_manifest_signature(const VerifyContext& context, std::string_view manifest,
                                                           std::string_view signature, std::string_view embedded_key,
                                                           std::optional<std::string_view> pinned_key_path) {
    const std::string embedded = normalize_public_key(embedded_key);
    if (!pinned_key_path || !detail::is_regular_file(context.root, *pinned_key_path)) {
        return std::unexpected(std::string(NO_TRUSTED_KEY));
    }
    auto pinned = detail::read_whole(context.root, *pinned_key_path);
    if (!pinned) {
        return std::unexpected(
            fmt::format("OTA bundle: failed to read pinned release key '{}': {}", *pinned_key_path, pinned.error()));
    }
    const std::string trusted = normalize_public_key(*pinned);
    if (trusted != embedded) {
        return std::unexpected(std::string(
            "OTA bundle: embedded release_ed25519.pub does not match pinned /etc/brovaos/release_ed25519.pub - "
            "rejecting bundle"));
    }
    auto cert = read_intermediate_cert(manifest);
    if (!cert) return std::unexpected(std::move(cert.error()));
    if (*cert) return verify_two_level_chain(context, trusted, manifest, signature, **cert);
    return verify_ed25519_signature(trusted, manifest, signature);
}

// Streams the file through a fixed buffer, so memory use does not grow with the payload. An empty
// file gives the digest of no bytes, not an error.
std::expected<std::string, std::string> hash_payload_file(const brovand_common::fs::Root& root, std::string_view path,
                                                          std::string_view label) {
    const std::string real = root.resolve(path).string();
    brovand_common::fs::Fd fd(brovand_common::fs::open_fd(real.c_str(), O_RDONLY));
    if (!fd.ok()) {
        return std::unexpected(
            fmt::format("OTA bundle: failed to open {} '{}': {}", label, path, brovand_common::os_error_text(errno)));
    }
    brovand_common::Sha256 hasher;
    std::vector<char> buffer(65'536);
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(
                fmt::format("OTA bundle: failed reading {}: {}", label, brovand_common::os_error_text(errno)));
        }
        if (n == 0) break;
        // A read may fill only part of the buffer, and bytes past n can be left from an earlier
        // round.
        hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    const brovand_common::Sha256Digest digest = hasher.finalize();
    return detail::lower_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// The computed digests must be lower-case hex, as only the declared side is normalised. A payload
// without a declared digest is refused like a mismatch, since its content could otherwise change
// while the signature still held.
std::expected<void, std::string> check_payload_digests(std::string_view manifest, std::string_view kernel_sha256,
                                                       std::string_view root_sha256) {
    // A manifest that is not JSON declares nothing.
    decode::Node root;
    if (auto doc = brovand_common::json::parse_document(manifest); doc && !doc->trailing) root = std::move(doc->root);
    // The manifest calls the second payload rootfs, while the file and the messages call it root.
    const struct {
        std::string_view manifest_name;
        std::string_view name;
        std::string_view computed;
    } payloads[] = {{"kernel", "kernel", kernel_sha256}, {"rootfs", "root", root_sha256}};
    for (const auto& p : payloads) {
        const std::optional<std::string> declared = declared_digest(root, p.manifest_name);
        if (!declared) {
            return std::unexpected(fmt::format(
                "OTA bundle: signed MANIFEST.json declares no sha256 for the {} payload - refusing bundle whose "
                "payloads the signed manifest does not cover",
                p.name));
        }
        if (*declared != p.computed) {
            return std::unexpected(fmt::format(
                "OTA bundle: {} payload sha256 mismatch (manifest declares {}, computed {}) - refusing bundle whose "
                "payloads do not match the signed manifest",
                p.name, *declared, p.computed));
        }
    }
    return {};
}

// Whatever is not a regular file is taken as a directory, so a path that does not exist fails with
// the directory form's read error.
std::expected<VerifiedBundle, std::string> verify_bundle(const VerifyContext& context, std::string_view bundle_path,
                                                         std::optional<std::string_view> pinned_key_path) {
    if (detail::is_regular_file(context.root, bundle_path)) return verify_tar(context, bundle_path, pinned_key_path);
    return verify_directory(context, bundle_path, pinned_key_path);
}

}  // namespace brovand_api::ota_signature
