/*
 * Finds the version string in a bundle's MANIFEST.json, whether the bundle is still a tar file or
 * already an extracted directory. One helper fetches the manifest text from either form, and the
 * public function decodes it and trims the version. A failure to get or parse the manifest is an
 * error, while a manifest without a usable version is a success holding no value, so callers must
 * tell the two apart.
 */
#include <brovand_api/ota_signature.hpp>

#include "detail.hpp"

#include <brovand_common/decode.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/json_reader.hpp>
#include <brovand_common/text.hpp>

#include <fcntl.h>

#include <cerrno>

#include <fmt/format.h>

namespace brovand_api::ota_signature {

namespace {

namespace decode = brovand_common::decode;

struct ManifestVersion {
    std::optional<std::string> version;
};

// The std::type_identity argument carries no data and only selects the overload for this type. The
// spec is a function-local static, built on the first call and shared by reference afterwards.
const decode::RecordSpec<ManifestVersion>& decode_spec(std::type_identity<ManifestVersion>) {
    static const decode::RecordSpec<ManifestVersion> spec = decode::record<ManifestVersion>(
        "ManifestVersion", decode::UnknownKeys::Skip, {decode::field<&ManifestVersion::version>("version")});
    return spec;
}

std::expected<std::string, std::string> manifest_of(const brovand_common::fs::Root& root, std::string_view bundle) {
    // A tar file goes through the complete scan, so an archive that breaks one of the scan's rules
    // yields that error and no version, even if its manifest is readable.
    if (detail::is_regular_file(root, bundle)) {
        const std::string real = root.resolve(bundle).string();
        brovand_common::fs::Fd fd(brovand_common::fs::open_fd(real.c_str(), O_RDONLY));
        if (!fd.ok()) {
            return std::unexpected(
                fmt::format("OTA rollback check: failed to open '{}': {}", bundle, brovand_common::os_error_text(errno)));
        }
        auto scan = scan_bundle_tar(fd.get());
        if (!scan) return std::unexpected(std::move(scan.error()));
        return std::move(scan->manifest);
    }
    auto dir = detail::find_payload_dir(root, bundle);
    if (!dir) {
        return std::unexpected(fmt::format("OTA rollback check: failed to read extracted root '{}': {}", bundle, dir.error()));
    }
    // The outer layer says whether the listing worked and the inner one whether a directory was
    // found, hence the double dereference further down.
    if (!*dir) return std::unexpected(std::string("OTA rollback check: missing sysupgrade-* payload dir"));
    std::string path(bundle);
    // Makes "/tmp/b" and "/tmp/b/" lead to the same manifest path.
    if (!path.ends_with('/')) path += '/';
    path += **dir + "/MANIFEST.json";
    auto text = detail::read_whole(root, path);
    if (!text) return std::unexpected("OTA rollback check: failed to read MANIFEST.json: " + text.error());
    return std::move(*text);
}

}  // namespace

std::expected<std::optional<std::string>, std::string> read_bundle_manifest_version(
    const brovand_common::fs::Root& root, std::string_view bundle_path) {
    auto manifest = manifest_of(root, bundle_path);
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    if (manifest->empty()) return std::unexpected(std::string("OTA rollback check: MANIFEST.json is empty"));
    auto parsed = brovand_common::json::from_str<ManifestVersion>(*manifest);
    if (!parsed) return std::unexpected("OTA rollback check: malformed MANIFEST.json: " + parsed.error().text());
    if (!parsed->version) return std::optional<std::string>{};
    // The trimmed text is a view into parsed, so it is copied into a new string before parsed goes
    // away. A version that is blank after trimming counts as absent.
    const std::string_view trimmed = brovand_common::text::trim(*parsed->version);
    if (trimmed.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::string(trimmed));
}

}  // namespace brovand_api::ota_signature
