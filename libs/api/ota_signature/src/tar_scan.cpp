#include <brovand_api/ota_signature.hpp>

#include "detail.hpp"

#include <brovand_common/error.hpp>
#include <brovand_common/lossy_utf8.hpp>
#include <brovand_common/sha256.hpp>
#include <brovand_common/text.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <set>
#include <span>

#include <fmt/format.h>

namespace brovand_api::ota_signature {

namespace {

constexpr std::size_t BLOCK = 512;
constexpr std::size_t PIECE = 65'536;
constexpr std::string_view PAYLOAD_PREFIX = "sysupgrade-";
constexpr std::array<std::string_view, 7> ALLOWED_MEMBERS = {
    "MANIFEST.json", "MANIFEST.sig", "release_ed25519.pub", "kernel", "root", "METADATA", "SHA256SUMS",
};
constexpr std::string_view EOF_TEXT = "failed to fill whole buffer";

// Reads up to `len` bytes, retrying short reads: the count read (less than
// `len` only at the end of the file), or -errno.
std::int64_t read_fully(int fd, char* out, std::size_t len) {
    std::size_t done = 0;
    while (done < len) {
        const ssize_t n = ::read(fd, out + done, len - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(done);
}

// Moves forward without reading; past the end of the file is allowed.
std::expected<void, std::string> skip(int fd, std::uint64_t count) {
    if (count == 0) return {};
    if (count > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return std::unexpected(std::string("invalid seek to a negative or overflowing position"));
    }
    if (::lseek(fd, static_cast<off_t>(count), SEEK_CUR) < 0) {
        return std::unexpected(brovand_common::os_error_text(errno));
    }
    return {};
}

// A text field: up to the first NUL, lossy UTF-8, trimmed.
std::string text_field(const std::array<char, BLOCK>& block, std::size_t offset, std::size_t width) {
    const char* start = block.data() + offset;
    const void* nul = std::memchr(start, 0, width);
    const std::size_t len = nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - start) : width;
    const std::string decoded = brovand_common::text::lossy_utf8(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(start), len));
    return std::string(brovand_common::text::trim(decoded));
}

// Octal, an optional leading "+", as an unsigned 64-bit number.
std::expected<std::uint64_t, std::string> parse_octal(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '7') return std::unexpected(std::string("invalid digit found in string"));
        if (value > (std::numeric_limits<std::uint64_t>::max() >> 3U)) {
            return std::unexpected(std::string("number too large to fit in target type"));
        }
        value = (value << 3U) | static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

std::vector<std::string_view> split_components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

}  // namespace

std::expected<TarEntryClass, std::string> classify_sysupgrade_tar_entry(std::string_view name) {
    if (name.empty()) return std::unexpected(std::string("OTA bundle tar entry has empty name"));
    if (name.starts_with('/') || name.find('\\') != std::string_view::npos) {
        return std::unexpected(fmt::format("OTA bundle tar entry '{}' is not a safe relative path", name));
    }
    std::string_view trimmed = name;
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    const bool had_slash = trimmed.size() != name.size();
    const std::vector<std::string_view> parts = split_components(trimmed);
    for (std::string_view part : parts) {
        if (part.empty() || part == "." || part == "..") {
            return std::unexpected(fmt::format("OTA bundle tar entry '{}' contains an unsafe path component", trimmed));
        }
    }
    if (!parts[0].starts_with(PAYLOAD_PREFIX) || parts[0].size() <= PAYLOAD_PREFIX.size()) {
        return std::unexpected(
            fmt::format("OTA bundle tar entry '{}' is outside the sysupgrade payload directory", trimmed));
    }
    if (parts.size() == 1) return TarPayloadDir{std::string(parts[0])};
    if (parts.size() > 2 || had_slash) {
        return std::unexpected(fmt::format("OTA bundle tar entry '{}' must be a direct sysupgrade payload file", trimmed));
    }
    for (std::string_view allowed : ALLOWED_MEMBERS) {
        if (parts[1] == allowed) return TarPayloadMember{std::string(parts[0]), std::string(parts[1])};
    }
    return std::unexpected(fmt::format("OTA bundle tar entry '{}' is not an allowed sysupgrade payload", trimmed));
}

std::expected<TarBundleScan, std::string> scan_bundle_tar(int fd) {
    TarBundleScan scan;
    std::optional<std::string> payload_dir;
    std::set<std::string, std::less<>> seen;
    std::array<char, BLOCK> header{};
    std::vector<char> buffer;

    auto record_dir = [&payload_dir](const std::string& name) -> std::expected<void, std::string> {
        if (payload_dir && *payload_dir != name) {
            return std::unexpected(std::string("OTA bundle contains multiple sysupgrade-* payload directories"));
        }
        payload_dir = name;
        return {};
    };

    while (true) {
        const std::int64_t got = read_fully(fd, header.data(), BLOCK);
        if (got < 0) {
            return std::unexpected("OTA bundle: failed reading tar header: " +
                                   brovand_common::os_error_text(static_cast<int>(-got)));
        }
        if (static_cast<std::size_t>(got) < BLOCK) break;
        if (std::all_of(header.begin(), header.end(), [](char c) { return c == 0; })) break;

        std::string name = text_field(header, 0, 100);
        const std::string prefix = text_field(header, 345, 155);
        if (!prefix.empty()) name = prefix + "/" + name;
        while (name.starts_with("./")) name.erase(0, 2);
        const std::string size_text = text_field(header, 124, 12);
        std::uint64_t size = 0;
        if (!size_text.empty()) {
            auto parsed = parse_octal(size_text);
            if (!parsed) return std::unexpected(fmt::format("OTA bundle tar entry has invalid size '{}': {}", name, parsed.error()));
            size = *parsed;
        }
        const auto flag = static_cast<unsigned char>(header[156]);
        const bool regular = flag == 0 || flag == '0';
        const bool directory = flag == '5';
        if (!regular && !directory) {
            return std::unexpected(fmt::format(
                "OTA bundle tar entry '{}' has unsupported typeflag 0x{:02x}; only regular files and directories are accepted",
                name, flag));
        }
        auto kind = classify_sysupgrade_tar_entry(name);
        if (!kind) return std::unexpected(std::move(kind.error()));

        if (auto* dir = std::get_if<TarPayloadDir>(&*kind)) {
            if (!directory) return std::unexpected(fmt::format("OTA bundle tar entry '{}' must be a directory", name));
            if (size != 0) {
                return std::unexpected(fmt::format("OTA bundle tar directory '{}' unexpectedly has payload bytes", name));
            }
            if (auto ok = record_dir(dir->name); !ok) return std::unexpected(std::move(ok.error()));
            continue;
        }
        const auto& member = std::get<TarPayloadMember>(*kind);
        if (!regular) return std::unexpected(fmt::format("OTA bundle tar entry '{}' must be a regular file", name));
        if (auto ok = record_dir(member.dir); !ok) return std::unexpected(std::move(ok.error()));
        if (!seen.insert(member.member).second) {
            return std::unexpected(fmt::format("OTA bundle contains duplicate sysupgrade payload '{}'", member.member));
        }

        const std::string& m = member.member;
        if (m == "MANIFEST.json" || m == "MANIFEST.sig" || m == "release_ed25519.pub") {
            if (size > TAR_METADATA_LIMIT) {
                return std::unexpected(fmt::format("OTA bundle metadata entry is too large: {} bytes", size));
            }
            std::string content(static_cast<std::size_t>(size), '\0');
            const std::int64_t n = read_fully(fd, content.data(), content.size());
            if (n < 0) {
                return std::unexpected("OTA bundle: failed reading tar metadata entry: " +
                                       brovand_common::os_error_text(static_cast<int>(-n)));
            }
            if (static_cast<std::uint64_t>(n) < size) {
                return std::unexpected("OTA bundle: failed reading tar metadata entry: " + std::string(EOF_TEXT));
            }
            if (m == "MANIFEST.json") {
                scan.manifest = std::move(content);
                scan.manifest_name = name;
            } else if (m == "MANIFEST.sig") {
                scan.signature = std::move(content);
                scan.signature_name = name;
            } else {
                scan.public_key = std::move(content);
                scan.public_key_name = name;
            }
        } else if (m == "kernel" || m == "root") {
            const bool kernel = m == "kernel";
            const std::string_view label = kernel ? "kernel payload" : "root payload";
            brovand_common::Sha256 hasher;
            buffer.resize(PIECE);
            std::uint64_t left = size;
            while (left > 0) {
                const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, PIECE));
                const std::int64_t n = read_fully(fd, buffer.data(), want);
                if (n < 0) {
                    return std::unexpected(fmt::format("OTA bundle: failed reading {}: {}", label,
                                                       brovand_common::os_error_text(static_cast<int>(-n))));
                }
                if (static_cast<std::size_t>(n) < want) {
                    return std::unexpected(fmt::format("OTA bundle: failed reading {}: {}", label, EOF_TEXT));
                }
                hasher.update(std::string_view(buffer.data(), want));
                left -= want;
            }
            const brovand_common::Sha256Digest digest = hasher.finalize();
            std::string hex = detail::lower_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
            if (kernel) {
                scan.kernel_sha256 = std::move(hex);
                scan.kernel_name = name;
                scan.has_kernel = true;
            } else {
                scan.root_sha256 = std::move(hex);
                scan.root_name = name;
                scan.has_root = true;
            }
        } else {
            if (auto moved = skip(fd, size); !moved) {
                return std::unexpected(fmt::format("OTA bundle: failed skipping tar entry '{}': {}", name, moved.error()));
            }
        }
        if (size % BLOCK != 0) {
            if (auto moved = skip(fd, BLOCK - size % BLOCK); !moved) {
                return std::unexpected("OTA bundle: failed skipping tar padding: " + moved.error());
            }
        }
    }
    if (!payload_dir) return std::unexpected(std::string("OTA bundle is missing sysupgrade-* payload directory"));
    return scan;
}

}  // namespace brovand_api::ota_signature
