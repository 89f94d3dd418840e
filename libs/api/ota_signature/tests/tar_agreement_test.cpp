// The bundle check against the tools that extract bundles: for every archive
// the scanner accepts, GNU tar (and busybox tar where installed) must extract
// exactly the members that were verified, with the verified contents.
#include <brovand_api/ota_signature.hpp>
#include <brovand_common/sim/ota_bundle.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <fmt/format.h>

namespace brovand_api::ota_signature {
namespace {

namespace fs = std::filesystem;
namespace sim = brovand_common::sim;
using sim::TarEntry;
using sim::TempRoot;

constexpr std::string_view PINNED = PINNED_RELEASE_KEY_PATH;
// Tar headers take one block of this size, and member contents are padded to a multiple of it.
constexpr std::size_t BLOCK = 512;
// Stands for a kernel nobody signed. Its 1234 bytes fill three blocks once padded.
const std::string EVIL_KERNEL(1234, 'E');

// What an extractor left behind in an empty directory.
struct Extraction {
    // Stays -1 when the command did not exit normally, for instance when a signal ended it.
    int status = -1;
    std::map<std::string, std::string> files;  // relative path -> content
    std::vector<std::string> dirs;
    std::vector<std::string> others;  // links and anything else
};

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Empties the target directory before each run, so files left by an earlier case or another tool
// cannot pass for extracted ones. The tool's output is discarded; only its exit status and the
// resulting tree are judged.
Extraction extract(const std::string& command_prefix, const fs::path& archive, const fs::path& into) {
    fs::remove_all(into);
    fs::create_directories(into);
    Extraction e;
    const std::string command =
        fmt::format("{} -xf '{}' -C '{}' >/dev/null 2>&1", command_prefix, archive.string(), into.string());
    const int raw = std::system(command.c_str());
    // std::system returns a wait status, from which the exit code must be unpacked.
    e.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    for (auto it = fs::recursive_directory_iterator(into); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), into).string();
        // Links must be tested first, because is_directory and is_regular_file follow them and
        // would report the target's type.
        if (it->is_symlink()) e.others.push_back(rel);
        else if (it->is_directory()) e.dirs.push_back(rel);
        else if (it->is_regular_file()) e.files[rel] = slurp(it->path());
        else e.others.push_back(rel);
    }
    return e;
}

struct Extractor {
    std::string name;
    std::string command;
};

// GNU tar is listed unconditionally, so the tests need it at this path. The search for busybox
// stops at the first hit, which avoids running it twice where both paths exist.
std::vector<Extractor> extractors() {
    std::vector<Extractor> out{{"GNU tar", "/usr/bin/tar"}};
    for (const char* bb : {"/usr/bin/busybox", "/bin/busybox"}) {
        if (fs::exists(bb)) {
            out.push_back({"busybox tar", std::string(bb) + " tar"});
            break;
        }
    }
    return out;
}

// An accepted scan must describe the extraction exactly: the same member
// paths, nothing else but the payload directory and the two tolerated
// unsigned members, and the verified bytes.
void expect_agreement(const TarBundleScan& scan, const Extraction& e) {
    EXPECT_EQ(e.status, 0);
    EXPECT_TRUE(e.others.empty());
    // A working copy from which each verified member is struck off; whatever is left at the end
    // was extracted without having been verified.
    std::map<std::string, std::string> rest = e.files;
    // An empty name means the scan found no such member and gives nullopt without a failure. A
    // name that is set but missing on disk records a failure.
    auto take = [&](const std::string& name) -> std::optional<std::string> {
        if (name.empty()) return std::nullopt;
        auto it = rest.find(name);
        if (it == rest.end()) {
            ADD_FAILURE() << "verified member " << name << " was not extracted";
            return std::nullopt;
        }
        std::string content = std::move(it->second);
        rest.erase(it);
        return content;
    };
    EXPECT_EQ(take(scan.manifest_name), scan.manifest);
    EXPECT_EQ(take(scan.signature_name), scan.signature);
    EXPECT_EQ(take(scan.public_key_name), scan.public_key);
    // For the kernel and the root the scan is compared by hash, not by content. transform passes
    // nullopt through, so an absent member is never hashed.
    EXPECT_EQ(take(scan.kernel_name).transform(sim::sha256_hex), scan.kernel_sha256);
    EXPECT_EQ(take(scan.root_name).transform(sim::sha256_hex), scan.root_sha256);
    for (const auto& [path, content] : rest) {
        const std::string leaf = fs::path(path).filename().string();
        EXPECT_TRUE(leaf == "METADATA" || leaf == "SHA256SUMS") << "unverified member extracted: " << path;
    }
    // The paths are relative to the target, so this also accepts directories nested below a
    // payload directory.
    for (const std::string& dir : e.dirs) EXPECT_TRUE(dir.starts_with("sysupgrade-")) << dir;
}

// The archive without its two closing zero blocks, to append to.
std::string open_tar(const std::vector<TarEntry>& entries) {
    std::string tar = sim::build_tar(entries);
    // The end marker has to go before anything is appended, since a reader may stop at it and miss
    // the rest. What remains is a whole number of blocks, so pieces can be joined directly.
    tar.resize(tar.size() - 2 * BLOCK);
    return tar;
}

// Given an empty string, this returns just the end marker.
std::string close_tar(std::string tar) {
    tar.append(2 * BLOCK, '\0');
    return tar;
}

// Offset of the header block whose name field begins with `name`.
std::size_t header_of(const std::string& tar, std::string_view name) {
    // Looks at every block without following size fields and returns the first match. The name is
    // compared as a prefix, so a short one such as "sysupgrade-x/" would hit the directory entry.
    for (std::size_t at = 0; at + BLOCK <= tar.size(); at += BLOCK) {
        if (std::string_view(tar).substr(at, name.size()) == name) return at;
    }
    ADD_FAILURE() << "no header named " << name;
    return 0;
}

// Overwrites bytes in place, so nothing behind them moves. Resealing recomputes the header
// checksum, so that a case tests the changed field and not a stale checksum; cases about the
// checksum itself must pass false, or their bytes would be overwritten.
void patch(std::string& tar, std::size_t at, std::size_t offset, std::string_view bytes, bool reseal = true) {
    tar.replace(at + offset, bytes.size(), bytes);
    if (reseal) sim::seal_tar_header(tar, at);
}

class OtaTarExtractorAgreement : public ::testing::Test {
protected:
    TempRoot root;
    sim::TestSigningKey key;
    sim::BundleMembers members = sim::signed_members(key);

    // Puts the signing key's public half at the pinned path inside the temporary root, where
    // verify_bundle is told to look for it.
    void SetUp() override { root.write(std::string(PINNED), key.public_pem()); }

    TarEntry member(const std::string& name) const {
        return {.name = "sysupgrade-x/" + name, .content = members.at(name)};
    }
    // A directory entry followed by the signed members. The kernel comes last and can be left out,
    // so that a case can add its own version behind the others.
    std::vector<TarEntry> signed_entries(bool with_kernel = true) const {
        std::vector<TarEntry> out{{.name = "sysupgrade-x/", .type = '5'}, member("MANIFEST.json"),
                                  member("MANIFEST.sig"), member("release_ed25519.pub"), member("root")};
        if (with_kernel) out.push_back(member("kernel"));
        return out;
    }
    std::string bundle() const { return sim::build_tar(signed_entries()); }

    // Runs the scanner alone, without checking signatures. The path is taken relative to the
    // temporary root, and the descriptor is opened and closed here.
    std::expected<TarBundleScan, std::string> scan(const std::string& path) const {
        const int fd = ::open(root.path(path).c_str(), O_RDONLY | O_CLOEXEC);
        auto r = scan_bundle_tar(fd);
        ::close(fd);
        return r;
    }
};

// The three ways an archive once verified while tar extracted something
// else. Each is shown to fool GNU tar, then to be refused.
TEST_F(OtaTarExtractorAgreement, ArchivesThatFooledTheOldReadingAreRefused) {
    struct Case {
        const char* name;
        std::string tar;
        std::function<void(const Extraction&)> gnu_outcome;
        std::string error;
    };
    std::vector<Case> cases;

    // A size field whose first byte is NUL: GNU tar skips the NUL and reads
    // three blocks of "content" that hold the signed kernel and the end
    // marker; the unsigned kernel after them is what it extracts.
    {
        std::string tar = open_tar(signed_entries(false));
        // Offset of the header appended next, needed for patching it afterwards.
        const std::size_t at = tar.size();
        tar += open_tar({{.name = "sysupgrade-x/SHA256SUMS"}});
        // The size field is 12 bytes at offset 124: a NUL, ten octal digits and a NUL. Octal 3000
        // is 1536 bytes, or three blocks. The literal is split after the first \0 because the
        // digits would otherwise be read as part of the escape.
        patch(tar, at, 124, std::string("\0" "0000003000" "\0", 12));
        tar += open_tar({member("kernel")});
        // This block completes the three that the size covers, after the kernel's header and its
        // one content block. A reader that takes the size as zero sees the signed kernel followed
        // by a zero block instead.
        tar.append(BLOCK, '\0');
        tar += close_tar(open_tar({{.name = "sysupgrade-x/kernel", .content = EVIL_KERNEL}}));
        cases.push_back({"size field with a leading NUL", tar,
                         [](const Extraction& e) { EXPECT_EQ(e.files.at("sysupgrade-x/kernel"), EVIL_KERNEL); },
                         "OTA bundle tar entry has invalid size 'sysupgrade-x/SHA256SUMS': field starts with a NUL byte"});
    }
    // A header with a bad checksum whose "content" is an unsigned kernel:
    // tar skips the bad header and extracts that kernel over the signed one.
    {
        std::string tar = open_tar(signed_entries());
        const std::size_t at = tar.size();
        // Left without an end marker so that, once tar reads these blocks as members, it carries
        // on to the real end of the archive.
        const std::string evil = open_tar({{.name = "sysupgrade-x/kernel", .content = EVIL_KERNEL}});
        tar += open_tar({{.name = "sysupgrade-x/METADATA", .content = evil}});
        // Offset 148 is the first byte of the checksum. Swapping 7 for 6, and anything else for 7,
        // always changes it and still leaves an octal digit.
        tar[at + 148] = static_cast<char>(tar[at + 148] == '7' ? '6' : '7');
        tar += close_tar(std::string());
        cases.push_back({"bad header checksum", tar,
                         [](const Extraction& e) { EXPECT_EQ(e.files.at("sysupgrade-x/kernel"), EVIL_KERNEL); },
                         fmt::format("OTA bundle: tar header at byte {} has a bad checksum", at)});
    }
    // A trailing blank in the kernel's name: the signed kernel lands beside
    // the place the upgrade reads.
    {
        std::vector<TarEntry> entries = signed_entries(false);
        // The content is the signed kernel itself, so only the name can give the refusal.
        entries.push_back({.name = "sysupgrade-x/kernel ", .content = members.at("kernel")});
        cases.push_back({"name with a trailing blank", sim::build_tar(entries),
                         [](const Extraction& e) {
                             EXPECT_FALSE(e.files.contains("sysupgrade-x/kernel"));
                             EXPECT_TRUE(e.files.contains("sysupgrade-x/kernel "));
                         },
                         "OTA bundle tar entry 'sysupgrade-x/kernel ' is not an allowed sysupgrade payload"});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        root.write("/tmp/case.tar", c.tar);
        // Runs tar on the very file that is verified next. If tar stopped being misled, the
        // outcome check would fail and show that the case had lost its point.
        c.gnu_outcome(extract("/usr/bin/tar", root.path("/tmp/case.tar"), root.path("/tmp/out")));
        // Takes the archive path as seen inside the root, whereas the tar command above needs the
        // full path on the host.
        auto r = verify_bundle({root.root()}, "/tmp/case.tar", PINNED);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

// Each header oddity either reads the same in every extractor, and then what
// they extract is what was verified, or the bundle is refused.
TEST_F(OtaTarExtractorAgreement, MalformedHeadersAreReadAsTheExtractorReadsThemOrRefused) {
    const std::string base = bundle();
    const std::size_t kernel_at = header_of(base, "sysupgrade-x/kernel");
    // Returns a copy of the plain bundle with some bytes of the kernel's header replaced and its
    // checksum made valid again.
    auto with = [&](std::size_t offset, std::string_view bytes) {
        std::string tar = base;
        patch(tar, kernel_at, offset, bytes);
        return tar;
    };
    // Eleven octal digits, padded with zeros: a size of 12 would give 00000000014. The field has a
    // twelfth byte, which keeps its old value when only eleven are written.
    const std::string kernel_size = fmt::format("{:011o}", members.at("kernel").size());
    // The kernel's name split into "kernel" and a prefix, under a magic.
    auto split = [&](std::string_view prefix, std::string_view magic) {
        std::string tar = base;
        // Writes 20 bytes, enough to wipe the 19 characters of "sysupgrade-x/kernel" and the NUL
        // behind them. The prefix then goes to offset 345 and the magic to 257.
        patch(tar, kernel_at, 0, std::string("kernel\0", 7) + std::string(13, '\0'));
        patch(tar, kernel_at, 345, prefix);
        patch(tar, kernel_at, 257, magic);
        return tar;
    };
    // Magic and version together take eight bytes. The literal is split so that the two zeros do
    // not become part of the \0 escape.
    const std::string posix_magic("ustar\0" "00", 8);
    const std::string gnu_magic("ustar  \0", 8);

    struct Case {
        const char* name;
        std::string tar;
        bool accepted;
    };
    // A case marked true must be accepted by the scanner and then match what each tool extracts;
    // one marked false only has to be refused, and no tool is run on it. Octal digits may have
    // blanks before or after them, but a plus sign, base-256, trailing text or a field without a
    // terminator is refused. The bytes written at offset 20 lie behind the name's own NUL, so they
    // do not belong to the name.
    std::vector<Case> cases = {
        {"plain bundle", base, true},
        {"size with leading blanks", with(124, fmt::format("{:>11o}", members.at("kernel").size())), true},
        {"size ending in blanks", with(124, kernel_size.substr(1) + "  "), true},
        {"name with bytes after its NUL", with(20, std::string("\0junk", 5)), true},
        {"size with a leading plus", with(124, "+" + kernel_size.substr(1)), false},
        {"size in base-256", with(124, std::string("\x80\0\0\0\0\0\0\0\0\0\0\x0c", 12)), false},
        {"size filling its field", with(124, "0" + kernel_size), false},
        {"size followed by text", with(124, kernel_size.substr(2) + " x"), false},
        {"blank size field", with(124, std::string(11, ' ')), false},
        {"mode with a letter", with(100, "00006x4"), false},
        {"checksum starting with NUL", [&] {
             std::string tar = base;
             std::string sealed = tar.substr(kernel_at + 148, 6);
             // Builds eight bytes from a NUL, five of the former digits, a NUL and a blank.
             // Resealing is off because it would replace this very field.
             patch(tar, kernel_at, 148, std::string("\0", 1) + sealed.substr(0, 5) + std::string("\0 ", 2), false);
             return tar;
         }(), false},
        {"no ustar magic", with(257, std::string(8, '\0')), false},
        {"GNU magic with an empty prefix", with(257, gnu_magic), true},
        {"GNU magic over a prefix", split("sysupgrade-x", gnu_magic), false},
        {"name split into prefix and name", split("sysupgrade-x", posix_magic), true},
        {"prefix with a trailing blank", split("sysupgrade-x ", posix_magic), false},
        {"leading blank in a name", with(0, " sysupgrade-x/kernel"), false},
        {"contiguous-file typeflag", with(156, "7"), false},
        {"signed-byte checksum", [&] {
             std::string tar = base;
             // Bytes above 0x7f are needed, since signed and unsigned sums agree on plain ASCII.
             // Read as signed, each of these two counts 256 less, so the sum ends up 512 lower.
             patch(tar, kernel_at, 60, "\xc3\xa9");  // after the name's NUL
             long sum = 0;
             for (std::size_t i = 0; i < BLOCK; ++i) {
                 // The tar checksum counts its own eight bytes as blanks, whatever they hold.
                 sum += (i >= 148 && i < 156) ? ' ' : static_cast<signed char>(tar[kernel_at + i]);
             }
             patch(tar, kernel_at, 148, fmt::format("{:06o}", sum) + std::string("\0 ", 2), false);
             return tar;
         }(), false},
        {"member after a lone zero block",
         open_tar(signed_entries()) + std::string(BLOCK, '\0') +
             close_tar(open_tar({{.name = "sysupgrade-x/METADATA", .content = "x"}})),
         false},
        {"zero padding after the end", base + std::string(8 * BLOCK, '\0'), true},
        {"archive cut inside a header", open_tar(signed_entries()) + std::string(100, '\0'), false},
        {"archive cut inside padding", open_tar(signed_entries()).substr(0, kernel_at + BLOCK + 20), false},
        {"METADATA running past the end", [&] {
             std::string tar = open_tar(signed_entries());
             const std::size_t at = tar.size();
             tar += open_tar({{.name = "sysupgrade-x/METADATA"}});
             // Octal 10000 claims 4096 bytes of content, but the archive ends right after this
             // header.
             patch(tar, at, 124, "00000010000");
             return tar;
         }(), false},
        {"tolerated METADATA member",
         close_tar(open_tar(signed_entries()) + open_tar({{.name = "sysupgrade-x/METADATA", .content = "meta"}})),
         true},
    };

    const std::vector<Extractor> tools = extractors();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        root.write("/tmp/case.tar", c.tar);
        // The scan result is kept because it names the members and holds the contents or hashes
        // that the extraction is compared with below.
        auto r = scan("/tmp/case.tar");
        EXPECT_EQ(r.has_value(), c.accepted) << (r ? std::string("accepted") : r.error());
        if (!r) continue;
        // The accepted oddities touch only header bytes, trailing zeros or an added METADATA, so
        // the signed contents are unchanged and full verification has to succeed as well.
        EXPECT_TRUE(verify_bundle({root.root()}, "/tmp/case.tar", PINNED)) << "signed members must still verify";
        for (const Extractor& tool : tools) {
            SCOPED_TRACE(tool.name);
            // The tools share one output directory, which works because extract() empties it at
            // the start of each run.
            expect_agreement(*r, extract(tool.command, root.path("/tmp/case.tar"), root.path("/tmp/out")));
        }
    }
}

}  // namespace
}  // namespace brovand_api::ota_signature
