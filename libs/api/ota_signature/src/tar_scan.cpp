/*
 * Walks a tar archive from a file descriptor in one forward pass, refusing what tar readers might
 * interpret differently, and collects the manifest files' contents and the SHA-256 of kernel and
 * root. For each entry the header block is checked and decoded, the name is classified, and the
 * content is then kept, hashed or skipped, followed by the padding up to the next block. A cursor
 * follows the descriptor's offset, so each read or seek must advance both or the bounds checks and
 * reported byte positions go wrong. The first violation ends the scan, and no partial result is
 * returned.
 */
#include <brovand_api/ota_signature.hpp>

#include "detail.hpp"

#include <brovand_common/error.hpp>
#include <brovand_common/lossy_utf8.hpp>
#include <brovand_common/sha256.hpp>
#include <brovand_common/text.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <set>

#include <fmt/format.h>

namespace brovand_api::ota_signature {

namespace {

using brovand_common::text::lossy_utf8;

constexpr std::size_t BLOCK = 512;
// The piece size for hashing payloads and for checking the archive's tail, so memory use does not
// grow with the size of either.
constexpr std::size_t PIECE = 65'536;
constexpr std::string_view PAYLOAD_PREFIX = "sysupgrade-";
constexpr std::array<std::string_view, 7> ALLOWED_MEMBERS = {
    "MANIFEST.json", "MANIFEST.sig", "release_ed25519.pub", "kernel", "root", "METADATA", "SHA256SUMS",
};
constexpr std::string_view EOF_TEXT = "failed to fill whole buffer";

using Block = std::array<char, BLOCK>;

// Reads up to `len` bytes, retrying short reads: the count read (less than
// `len` only at the end of the file), or -errno.
std::int64_t read_fully(int fd, char* out, std::size_t len) {
    std::size_t done = 0;
    while (done < len) {
        const ssize_t n = ::read(fd, out + done, len - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // One signed result carries both outcomes, with errors below zero; callers negate it
            // again to get the message text.
            return -errno;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(done);
}

// Where the scan stands in the archive, and how long the archive is.
struct Cursor {
    // The descriptor is borrowed, never closed here. Reads do not update position by themselves,
    // so the code that reads adds the count afterwards.
    int fd = -1;
    std::uint64_t position = 0;
    std::uint64_t size = 0;
};

// Moves forward without reading. Content that the file does not hold makes
// an extractor fail half-way, so moving past the end is refused.
std::expected<void, std::string> skip(Cursor& in, std::uint64_t count) {
    if (count == 0) return {};
    // The first test keeps in.size - count from wrapping below zero. With size 1000 and position
    // 600, a count of 500 is refused because 600 > 500, and a count of 2000 is stopped before the
    // subtraction.
    if (count > in.size || in.position > in.size - count) {
        return std::unexpected(std::string(EOF_TEXT));
    }
    // lseek would succeed beyond the end of the file without complaint, which is why the bounds
    // are tested first. As count is at most the file size, it also fits off_t.
    if (::lseek(in.fd, static_cast<off_t>(count), SEEK_CUR) < 0) {
        return std::unexpected(brovand_common::os_error_text(errno));
    }
    in.position += count;
    return {};
}

// After the end-of-archive block an extractor told to ignore zero blocks
// reads on, so nothing but zero bytes may follow it.
std::expected<void, std::string> only_zeros_follow(Cursor& in, std::vector<char>& buffer) {
    // The buffer is shared with payload hashing and is still empty if no payload came before, so
    // its length is set here.
    buffer.resize(PIECE);
    for (;;) {
        const std::int64_t n = read_fully(in.fd, buffer.data(), buffer.size());
        if (n < 0) {
            return std::unexpected("OTA bundle: failed reading tar header: " +
                                   brovand_common::os_error_text(static_cast<int>(-n)));
        }
        if (n == 0) return {};
        const auto end = buffer.begin() + static_cast<std::ptrdiff_t>(n);
        const auto stray = std::find_if(buffer.begin(), end, [](char c) { return c != 0; });
        // position is still the start of this piece and moves on only after the check. For a piece
        // starting at byte 1536 with a stray byte at index 10, the message names byte 1546.
        if (stray != end) {
            return std::unexpected(fmt::format("OTA bundle: data follows the end of the tar archive at byte {}",
                                               in.position + static_cast<std::uint64_t>(stray - buffer.begin())));
        }
        in.position += static_cast<std::uint64_t>(n);
    }
}

// A text field as extractors take it: every byte up to the first NUL (or
// the whole field), nothing trimmed or decoded.
std::string_view raw_field(const Block& block, std::size_t offset, std::size_t width) {
    // The view points into the block, which the next header read overwrites, so callers copy what
    // they want to keep. A 100-byte name without a NUL uses the full width.
    const char* start = block.data() + offset;
    const void* nul = std::memchr(start, 0, width);
    return {start, nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - start) : width};
}

// A numeric field in the one form every extractor reads alike: optional
// leading blanks, octal digits, then at least one NUL or blank up to the
// end of the field. Readers disagree on the rest (GNU tar skips a leading
// NUL that others read as an empty field, takes "+" as base-64, reads a
// field without terminator into the next one), so the rest is refused.
std::expected<std::uint64_t, std::string> parse_octal(const Block& block, std::size_t offset, std::size_t width) {
    const std::string_view field(block.data() + offset, width);
    std::size_t i = 0;
    if (field[0] == '\0') return std::unexpected(std::string("field starts with a NUL byte"));
    while (i < width && field[i] == ' ') ++i;
    const std::size_t first = i;
    std::uint64_t value = 0;
    while (i < width && field[i] >= '0' && field[i] <= '7') {
        // Each octal digit adds three bits. "0000644" and a NUL give 420. The widest field used
        // here has 12 bytes, so at most 36 bits are gathered and the value cannot overflow.
        value = (value << 3U) | static_cast<std::uint64_t>(field[i] - '0');
        ++i;
    }
    if (i == first) {
        return std::unexpected(std::string(i == width ? "field is blank" : "invalid digit found in field"));
    }
    if (i == width) return std::unexpected(std::string("field has no terminator"));
    // Once the digits end, they may not resume: "12 3" is refused, whereas a reader that stops at
    // the first blank would take it as octal 12.
    for (; i < width; ++i) {
        if (field[i] != '\0' && field[i] != ' ') return std::unexpected(std::string("invalid digit found in field"));
    }
    return value;
}

constexpr std::size_t CHECKSUM_OFFSET = 148;
constexpr std::size_t CHECKSUM_WIDTH = 8;
constexpr std::size_t MAGIC_OFFSET = 257;
constexpr std::size_t PREFIX_OFFSET = 345;
constexpr std::size_t PREFIX_WIDTH = 155;
// The literal is split because "\000" would be read as a single octal escape. The explicit length
// is needed as well, since the embedded NUL would otherwise end the view after "ustar".
constexpr std::string_view POSIX_MAGIC{"ustar\0" "00", 8};
constexpr std::string_view GNU_MAGIC{"ustar  \0", 8};

enum class EntryKind : std::uint8_t { Regular, Directory, Other };

// kind starts as Other, so a type flag that read_header does not recognise is refused by the scan
// and does not pass as a file.
struct Header {
    std::string name;
    std::uint64_t size = 0;
    unsigned char flag = 0;
    EntryKind kind = EntryKind::Other;
};

// One header block read the way the extracting tar reads it, or refused
// where tar implementations would read it differently.
std::expected<Header, std::string> read_header(const Block& block, std::uint64_t at) {
    // The checksum is the plain byte sum with its own field counted as
    // blanks. (Some readers also take a signed-byte sum; not all do.)
    auto recorded = parse_octal(block, CHECKSUM_OFFSET, CHECKSUM_WIDTH);
    // Stands for the eight checksum bytes counted as blanks, 8 * 32 = 256; the loop then leaves
    // out their real content.
    std::uint64_t sum = ' ' * CHECKSUM_WIDTH;
    for (std::size_t i = 0; i < BLOCK; ++i) {
        if (i >= CHECKSUM_OFFSET && i < CHECKSUM_OFFSET + CHECKSUM_WIDTH) continue;
        // Without the cast, bytes from 0x80 up would be subtracted where char is signed, and
        // headers with non-ASCII names would fail.
        sum += static_cast<unsigned char>(block[i]);
    }
    // A checksum field that does not parse is reported in the same way as a wrong sum. This test
    // comes before the other fields are looked at, so their errors concern a header that is at
    // least consistent in itself.
    if (!recorded || *recorded != sum) {
        return std::unexpected(fmt::format("OTA bundle: tar header at byte {} has a bad checksum", at));
    }

    const std::string_view magic(block.data() + MAGIC_OFFSET, 8);
    const bool posix = magic == POSIX_MAGIC;
    if (!posix && magic != GNU_MAGIC) {
        return std::unexpected(fmt::format("OTA bundle: tar header at byte {} is not a ustar header", at));
    }
    // GNU headers keep times and sparse data where ustar has the prefix;
    // readers differ on whether it names anything.
    if (!posix && std::any_of(block.begin() + PREFIX_OFFSET, block.begin() + PREFIX_OFFSET + PREFIX_WIDTH,
                              [](char c) { return c != 0; })) {
        return std::unexpected(fmt::format("OTA bundle: tar header at byte {} carries GNU extension fields", at));
    }

    Header h;
    h.name = std::string(raw_field(block, 0, 100));
    if (posix) {
        // Long paths are split over two fields: prefix "sysupgrade-a" and name "kernel" become
        // "sysupgrade-a/kernel". An empty prefix adds no slash, as that would make the name
        // absolute.
        const std::string_view prefix = raw_field(block, PREFIX_OFFSET, PREFIX_WIDTH);
        if (!prefix.empty()) h.name = std::string(prefix) + "/" + h.name;
    }
    // "./x" and "x" extract to the same place.
    while (h.name.starts_with("./")) h.name.erase(0, 2);

    // With 12 bytes and a required terminator there are at most 11 digits, so the largest size is
    // 8^11 - 1, one byte less than 8 GiB.
    auto size = parse_octal(block, 124, 12);
    if (!size) {
        return std::unexpected(
            fmt::format("OTA bundle tar entry has invalid size '{}': {}", lossy_utf8(h.name), size.error()));
    }
    h.size = *size;
    struct Numeric {
        std::size_t offset;
        std::size_t width;
        std::string_view label;
    };
    // These values are not kept. They are parsed only so that a field which tar readers would
    // treat differently makes the header fail.
    for (const Numeric& f : {Numeric{100, 8, "mode"}, Numeric{108, 8, "uid"}, Numeric{116, 8, "gid"},
                             Numeric{136, 12, "mtime"}}) {
        if (auto parsed = parse_octal(block, f.offset, f.width); !parsed) {
            return std::unexpected(fmt::format("OTA bundle tar entry '{}' has an invalid {} field: {}",
                                               lossy_utf8(h.name), f.label, parsed.error()));
        }
    }
    h.flag = static_cast<unsigned char>(block[156]);
    // Old archives mark a regular file with a NUL flag, newer ones with '0'. Links, devices and
    // extension headers keep the kind Other.
    if (h.flag == 0 || h.flag == '0') h.kind = EntryKind::Regular;
    else if (h.flag == '5') h.kind = EntryKind::Directory;
    return h;
}

// Empty pieces are kept, so "a//b" gives "a", "" and "b" and the classifier can refuse the doubled
// slash. Even an empty path gives one piece, so the first element always exists. The pieces are
// views into path.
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

// Decides from the name alone: "sysupgrade-x" and "sysupgrade-x/" are the payload directory,
// "sysupgrade-x/kernel" is a member. Whether the entry's type flag fits is left to the scan.
std::expected<TarEntryClass, std::string> classify_sysupgrade_tar_entry(std::string_view name) {
    if (name.empty()) return std::unexpected(std::string("OTA bundle tar entry has empty name"));
    // As a leading slash is refused here, stripping trailing slashes below cannot leave an empty
    // string.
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
    // The size test demands at least one character after the prefix, so a bare "sysupgrade-" is
    // refused.
    if (!parts[0].starts_with(PAYLOAD_PREFIX) || parts[0].size() <= PAYLOAD_PREFIX.size()) {
        return std::unexpected(
            fmt::format("OTA bundle tar entry '{}' is outside the sysupgrade payload directory", trimmed));
    }
    if (parts.size() == 1) return TarPayloadDir{std::string(parts[0])};
    // The remembered slash matters here: "sysupgrade-x/kernel/" has two components after trimming
    // but is written as a directory, so it does not count as a file.
    if (parts.size() > 2 || had_slash) {
        return std::unexpected(fmt::format("OTA bundle tar entry '{}' must be a direct sysupgrade payload file", trimmed));
    }
    for (std::string_view allowed : ALLOWED_MEMBERS) {
        if (parts[1] == allowed) return TarPayloadMember{std::string(parts[0]), std::string(parts[1])};
    }
    return std::unexpected(fmt::format("OTA bundle tar entry '{}' is not an allowed sysupgrade payload", trimmed));
}

// Reads from the descriptor's current offset and leaves it wherever the scan stopped; the caller
// still owns it and must rewind before reading the archive again.
std::expected<TarBundleScan, std::string> scan_bundle_tar(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return std::unexpected("OTA bundle: failed reading tar header: " + brovand_common::os_error_text(errno));
    }
    const off_t start = ::lseek(fd, 0, SEEK_CUR);
    // Positions count from the start of the file even when the scan begins further in, because
    // skip compares them with the size of the whole file.
    Cursor in{fd, start < 0 ? 0 : static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(st.st_size)};

    TarBundleScan scan;
    std::optional<std::string> payload_dir;
    std::set<std::string, std::less<>> seen;
    Block header{};
    std::vector<char> buffer;

    // Called for directory entries and for members alike, so the directory entry may come later or
    // be absent. A second, different directory name is an error; the same one again is accepted.
    auto record_dir = [&payload_dir](const std::string& name) -> std::expected<void, std::string> {
        if (payload_dir && *payload_dir != name) {
            return std::unexpected(std::string("OTA bundle contains multiple sysupgrade-* payload directories"));
        }
        payload_dir = name;
        return {};
    };

    while (true) {
        // Taken before the read moves the position, so that messages name the header's first byte.
        const std::uint64_t at = in.position;
        const std::int64_t got = read_fully(fd, header.data(), BLOCK);
        if (got < 0) {
            return std::unexpected("OTA bundle: failed reading tar header: " +
                                   brovand_common::os_error_text(static_cast<int>(-got)));
        }
        in.position += static_cast<std::uint64_t>(got);
        // An archive that stops exactly at a block boundary is accepted even without a closing
        // zero block.
        if (got == 0) break;
        // Extractors fail on a cut header; what they did before it stays on disk.
        if (static_cast<std::size_t>(got) < BLOCK) {
            return std::unexpected(fmt::format("OTA bundle: tar archive ends inside the header at byte {}", at));
        }
        // A zero block has to be caught before read_header, which would refuse it for its blank
        // checksum. From here on the rest of the file is read, but no further entry is accepted.
        if (std::all_of(header.begin(), header.end(), [](char c) { return c == 0; })) {
            if (auto rest = only_zeros_follow(in, buffer); !rest) return std::unexpected(std::move(rest.error()));
            break;
        }
        auto entry = read_header(header, at);
        if (!entry) return std::unexpected(std::move(entry.error()));
        const std::string& name = entry->name;
        const std::uint64_t size = entry->size;
        const std::string shown = lossy_utf8(name);
        if (entry->kind == EntryKind::Other) {
            return std::unexpected(fmt::format(
                "OTA bundle tar entry '{}' has unsupported typeflag 0x{:02x}; only regular files and directories are accepted",
                shown, entry->flag));
        }
        // Messages up to here use the lossy form of the name; once this test has passed, later
        // ones can print the name itself.
        if (!brovand_common::text::is_valid_utf8(name)) {
            return std::unexpected(fmt::format("OTA bundle tar entry '{}' has a name that is not UTF-8", shown));
        }
        auto kind = classify_sysupgrade_tar_entry(name);
        if (!kind) return std::unexpected(std::move(kind.error()));

        if (auto* dir = std::get_if<TarPayloadDir>(&*kind)) {
            if (entry->kind != EntryKind::Directory) {
                return std::unexpected(fmt::format("OTA bundle tar entry '{}' must be a directory", name));
            }
            // With a size of 0 the next header follows at once, so the continue below can bypass
            // the content and padding steps.
            if (size != 0) {
                return std::unexpected(fmt::format("OTA bundle tar directory '{}' unexpectedly has payload bytes", name));
            }
            if (auto ok = record_dir(dir->name); !ok) return std::unexpected(std::move(ok.error()));
            continue;
        }
        const auto& member = std::get<TarPayloadMember>(*kind);
        if (entry->kind != EntryKind::Regular) {
            return std::unexpected(fmt::format("OTA bundle tar entry '{}' must be a regular file", name));
        }
        if (auto ok = record_dir(member.dir); !ok) return std::unexpected(std::move(ok.error()));
        // The member name is enough as a key because record_dir has already held the archive to
        // one directory. "./" variants collide too, as read_header strips them.
        if (!seen.insert(member.member).second) {
            return std::unexpected(fmt::format("OTA bundle contains duplicate sysupgrade payload '{}'", member.member));
        }

        const std::string& m = member.member;
        if (m == "MANIFEST.json" || m == "MANIFEST.sig" || m == "release_ed25519.pub") {
            // The size comes from the header, so it is limited before a string of that length is
            // allocated.
            if (size > TAR_METADATA_LIMIT) {
                return std::unexpected(fmt::format("OTA bundle metadata entry is too large: {} bytes", size));
            }
            std::string content(static_cast<std::size_t>(size), '\0');
            const std::int64_t n = read_fully(fd, content.data(), content.size());
            if (n < 0) {
                return std::unexpected("OTA bundle: failed reading tar metadata entry: " +
                                       brovand_common::os_error_text(static_cast<int>(-n)));
            }
            in.position += static_cast<std::uint64_t>(n);
            // read_fully comes back short only at the end of the file, so the archive is cut off
            // inside this entry and the partial text is not kept.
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
                // A payload of 70,000 bytes is read as 65,536 and then 4,464, so the loop never
                // reads into the padding or the next header.
                const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, PIECE));
                const std::int64_t n = read_fully(fd, buffer.data(), want);
                if (n < 0) {
                    return std::unexpected(fmt::format("OTA bundle: failed reading {}: {}", label,
                                                       brovand_common::os_error_text(static_cast<int>(-n))));
                }
                in.position += static_cast<std::uint64_t>(n);
                // Returning here means a truncated payload never gets a digest that could pass for
                // that of the whole file.
                if (static_cast<std::size_t>(n) < want) {
                    return std::unexpected(fmt::format("OTA bundle: failed reading {}: {}", label, EOF_TEXT));
                }
                hasher.update(std::string_view(buffer.data(), want));
                left -= want;
            }
            // An empty payload skips the loop and still gets a digest, that of no input; the has_
            // flags record that the member was present.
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
        } else if (auto moved = skip(in, size); !moved) {
            // METADATA and SHA256SUMS end up in this branch: their bytes are stepped over, neither
            // kept nor hashed, but the file must be long enough to hold them.
            return std::unexpected(fmt::format("OTA bundle: failed skipping tar entry '{}': {}", name, moved.error()));
        }
        // Content is filled up to a whole block. A size of 1000 leaves 488 bytes in its last
        // block, so 24 are skipped; 1024 needs none, and without the test a whole block would be
        // lost.
        if (size % BLOCK != 0) {
            if (auto moved = skip(in, BLOCK - size % BLOCK); !moved) {
                return std::unexpected("OTA bundle: failed skipping tar padding: " + moved.error());
            }
        }
    }
    // Only the directory name is required here. An archive without a manifest, signature, key,
    // kernel or root still scans successfully, so callers must check for the members they need.
    if (!payload_dir) return std::unexpected(std::string("OTA bundle is missing sysupgrade-* payload directory"));
    return scan;
}

}  // namespace brovand_api::ota_signature
