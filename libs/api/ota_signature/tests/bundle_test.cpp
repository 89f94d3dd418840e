/*
 * Tests the tar scan, the full verification of a bundle, the normalising of key files and the
 * reading of a manifest's version. Bundles are built from a map of member names to contents,
 * signed with a throwaway key and written below a temporary root, against which the library
 * resolves paths such as /tmp/b.tar. Many cases run the same members as a directory and as a tar
 * to show that both forms decide alike. Refusals are mostly compared as whole strings, so
 * rewording a message in the library breaks tests here. One test runs the system's tar and
 * python3.
 */
#include <brovand_api/ota_signature.hpp>
#include <brovand_common/sim/ota_bundle.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

namespace brovand_api::ota_signature {
namespace {

using brovand_common::sim::BundleMembers;
using brovand_common::sim::TarEntry;
using brovand_common::sim::TestSigningKey;
using brovand_common::sim::TempRoot;

// A path inside the temporary root, used both to write the pinned key and to name it to the
// verifier.
constexpr std::string_view PINNED = PINNED_RELEASE_KEY_PATH;

// The scan works on a file descriptor, so the bytes go through a real file. Closing it stays with
// this helper, after the scan has returned.
std::expected<TarBundleScan, std::string> scan_bytes(const TempRoot& root, const std::string& bytes) {
    root.write("/tmp/scan.tar", bytes);
    const int fd = ::open(root.path("/tmp/scan.tar").c_str(), O_RDONLY | O_CLOEXEC);
    auto r = scan_bundle_tar(fd);
    ::close(fd);
    return r;
}

// Covers the naming rules alone, without an archive. Each result is flattened to one string so
// that directories, members and refusals fit in the same table.
TEST(OtaTarScan, ClassifiesEntryNames) {
    struct Case {
        const char* name;
        const char* result;  // "dir:<name>", "member:<dir>/<m>" or the refusal
    };
    // Neighbouring rows mark the edges of the rules. Trailing slashes are dropped, so
    // "sysupgrade-x//" is a directory, but an empty component in the middle is refused. The prefix
    // needs something after its dash, and member names are case-sensitive.
    const std::vector<Case> cases = {
        {"", "OTA bundle tar entry has empty name"},
        {"/sysupgrade-x/kernel", "OTA bundle tar entry '/sysupgrade-x/kernel' is not a safe relative path"},
        {"sysupgrade-x\\kernel", "OTA bundle tar entry 'sysupgrade-x\\kernel' is not a safe relative path"},
        {"sysupgrade-x/../kernel", "OTA bundle tar entry 'sysupgrade-x/../kernel' contains an unsafe path component"},
        {"sysupgrade-x//kernel", "OTA bundle tar entry 'sysupgrade-x//kernel' contains an unsafe path component"},
        {"sysupgrade-/kernel", "OTA bundle tar entry 'sysupgrade-/kernel' is outside the sysupgrade payload directory"},
        {"other/kernel", "OTA bundle tar entry 'other/kernel' is outside the sysupgrade payload directory"},
        {"sysupgrade-x//", "dir:sysupgrade-x"},
        {"sysupgrade-x", "dir:sysupgrade-x"},
        {"sysupgrade-x/kernel/", "OTA bundle tar entry 'sysupgrade-x/kernel' must be a direct sysupgrade payload file"},
        {"sysupgrade-x/a/kernel", "OTA bundle tar entry 'sysupgrade-x/a/kernel' must be a direct sysupgrade payload file"},
        {"sysupgrade-x/CONTROL", "OTA bundle tar entry 'sysupgrade-x/CONTROL' is not an allowed sysupgrade payload"},
        {"sysupgrade-x/Kernel", "OTA bundle tar entry 'sysupgrade-x/Kernel' is not an allowed sysupgrade payload"},
        {"sysupgrade-x/SHA256SUMS", "member:sysupgrade-x/SHA256SUMS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = classify_sysupgrade_tar_entry(c.name);
        std::string got;
        // Success holds either a directory or a member, so whatever is not the first must be the
        // second.
        if (!r) got = r.error();
        else if (auto* d = std::get_if<TarPayloadDir>(&*r)) got = "dir:" + d->name;
        else got = "member:" + std::get<TarPayloadMember>(*r).dir + "/" + std::get<TarPayloadMember>(*r).member;
        EXPECT_EQ(got, c.result);
    }
}

TEST(OtaTarScan, ReadsMetadataHashesPayloadsAndSkipsTheRest) {
    TempRoot root;
    // Not a multiple of the 512-byte tar block: 200,000 bytes take 391 blocks, the last one padded
    // with 192 bytes that must not enter the digest.
    const std::string big_kernel(200'000, 'k');
    // 11 + 120 = 131 characters, more than the 100-byte name field of a tar header can hold, so
    // this directory has to go in the prefix field.
    const std::string long_dir = "sysupgrade-" + std::string(120, 'd');
    const std::string tar = brovand_common::sim::build_tar({
        {.name = "./sysupgrade-x/kernel", .content = big_kernel},
        {.name = "sysupgrade-x/METADATA", .content = std::string(700, 'm')},
        {.name = "sysupgrade-x/MANIFEST.json", .content = "{}"},
        {.name = "sysupgrade-x/root", .content = ""},
    });
    // The extra 4,096 zero bytes show that padding after the end of the archive is accepted.
    // Reading MANIFEST.json correctly also proves the skip before it, as the 700 bytes of METADATA
    // occupy two whole blocks.
    auto scan = scan_bytes(root, tar + std::string(4096, '\0'));
    ASSERT_TRUE(scan) << scan.error();
    // The leading "./" of the stored name is gone.
    EXPECT_EQ(scan->kernel_name, "sysupgrade-x/kernel");
    EXPECT_EQ(scan->kernel_sha256, brovand_common::sim::sha256_hex(big_kernel));
    // An empty root is present all the same, and its digest is that of no bytes. This is why
    // presence has a flag of its own.
    EXPECT_TRUE(scan->has_root);
    EXPECT_EQ(scan->root_sha256, brovand_common::sim::sha256_hex(""));
    EXPECT_EQ(scan->manifest, "{}");
    // A missing signature is no error for the scan; refusing it is left to verify_tar.
    EXPECT_TRUE(scan->signature.empty());

    // A name split into prefix and name fields is joined.
    auto split = scan_bytes(root, brovand_common::sim::build_tar({{.name = "kernel", .content = "k", .prefix = long_dir}}));
    ASSERT_TRUE(split) << split.error();
    EXPECT_EQ(split->kernel_name, long_dir + "/kernel");

    // The limit of a metadata member is inclusive.
    auto at_limit = scan_bytes(root, brovand_common::sim::build_tar({{.name = "sysupgrade-x/MANIFEST.sig",
                                                      .content = std::string(TAR_METADATA_LIMIT, 's')}}));
    ASSERT_TRUE(at_limit) << at_limit.error();
    EXPECT_EQ(at_limit->signature.size(), TAR_METADATA_LIMIT);
}

// Each archive breaks one rule, and the exact message shows which check caught it. Bad types and
// sizes are set directly in the header fields.
TEST(OtaTarScan, RefusesLinksUnsafeLayoutsAndBadSizes) {
    TempRoot root;
    struct Case {
        const char* name;
        std::vector<TarEntry> entries;
        std::string error;
    };
    // The type is judged before the layout: "@LongLink" lies outside the payload directory, yet
    // its typeflag is what gets reported. The flag is printed as the character's hex code, so '2'
    // is 0x32 and 'x' is 0x78. The base-256 size needs an explicit length of 12, as its zero bytes
    // would otherwise end the string. The duplicate pair differs only by "./", which is stripped
    // before comparing. Octal 4000001 is 4 * 262,144 + 1 = 1,048,577 bytes, and no such content is
    // supplied, so the header alone must cause the refusal.
    const std::vector<Case> cases = {
        {"dot root", {{.name = "./", .type = '5'}}, "OTA bundle tar entry has empty name"},
        {"symlink", {{.name = "sysupgrade-x/root", .type = '2'}},
         "OTA bundle tar entry 'sysupgrade-x/root' has unsupported typeflag 0x32; only regular files and directories are accepted"},
        {"hard link", {{.name = "sysupgrade-x/root", .type = '1'}},
         "OTA bundle tar entry 'sysupgrade-x/root' has unsupported typeflag 0x31; only regular files and directories are accepted"},
        {"gnu long name", {{.name = "././@LongLink", .content = "x", .type = 'L'}},
         "OTA bundle tar entry '@LongLink' has unsupported typeflag 0x4c; only regular files and directories are accepted"},
        {"pax header", {{.name = "sysupgrade-x/PaxHeaders/kernel", .content = "x", .type = 'x'}},
         "OTA bundle tar entry 'sysupgrade-x/PaxHeaders/kernel' has unsupported typeflag 0x78; only regular files and directories are accepted"},
        {"base-256 size", {{.name = "sysupgrade-x/kernel", .size_field = std::string("\x80\0\0\0\0\0\0\0\0\0\0\x01", 12)}},
         "OTA bundle tar entry has invalid size 'sysupgrade-x/kernel': invalid digit found in field"},
        {"two dirs", {{.name = "sysupgrade-a/", .type = '5'}, {.name = "sysupgrade-b/", .type = '5'}},
         "OTA bundle contains multiple sysupgrade-* payload directories"},
        {"member of a second dir", {{.name = "sysupgrade-a/kernel"}, {.name = "sysupgrade-b/root"}},
         "OTA bundle contains multiple sysupgrade-* payload directories"},
        {"duplicate", {{.name = "./sysupgrade-x/kernel"}, {.name = "sysupgrade-x/kernel"}},
         "OTA bundle contains duplicate sysupgrade payload 'kernel'"},
        {"dir as file", {{.name = "sysupgrade-x"}}, "OTA bundle tar entry 'sysupgrade-x' must be a directory"},
        {"dir with bytes", {{.name = "sysupgrade-x/", .content = "x", .type = '5'}},
         "OTA bundle tar directory 'sysupgrade-x/' unexpectedly has payload bytes"},
        {"member as dir", {{.name = "sysupgrade-x/root", .type = '5'}},
         "OTA bundle tar entry 'sysupgrade-x/root' must be a regular file"},
        {"too large", {{.name = "sysupgrade-x/MANIFEST.json", .size_field = "00004000001"}},
         "OTA bundle metadata entry is too large: 1048577 bytes"},
        {"empty", {}, "OTA bundle is missing sysupgrade-* payload directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = scan_bytes(root, brovand_common::sim::build_tar(c.entries));
        // Must stop the test here, since error() may only be called on a result that failed.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    // A file that ends inside a member's content fails that member.
    std::string cut = brovand_common::sim::build_tar({{.name = "sysupgrade-x/kernel", .content = std::string(2000, 'k')}});
    // 1,024 bytes hold the 512-byte header and the first 512 of 2,000 content bytes.
    auto r = scan_bytes(root, cut.substr(0, 1024));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("OTA bundle: failed reading kernel payload: ")) << r.error();
    // The same cut in a metadata member, which is read into memory rather than hashed and has its
    // own message.
    cut = brovand_common::sim::build_tar({{.name = "sysupgrade-x/MANIFEST.json", .content = std::string(2000, 'k')}});
    r = scan_bytes(root, cut.substr(0, 1024));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("OTA bundle: failed reading tar metadata entry: ")) << r.error();
}

// Real archivers' output: python's tarfile and GNU tar.
TEST(OtaTarScan, ArchivesOfRealToolsAreRead) {
    TempRoot root;
    const TestSigningKey key;
    const BundleMembers members = brovand_common::sim::signed_members(key);
    // Written as plain files first, so that the external tools do the packing.
    for (const auto& [name, content] : members) root.write("/tmp/src/sysupgrade-board/" + name, content);
    root.write(std::string(PINNED), key.public_pem());
    const std::string src = root.path("/tmp/src").string();
    // The tools know nothing of the temporary root, so they get full host paths, while
    // verify_bundle below gets the paths inside it.
    const std::string gnu = root.path("/tmp/gnu.tar").string();
    const std::string py = root.path("/tmp/py.tar").string();
    ASSERT_EQ(std::system(fmt::format("tar -C '{}' -cf '{}' sysupgrade-board", src, gnu).c_str()), 0);
    // USTAR_FORMAT keeps extended records out, which the scan would refuse. The arcname adds a
    // leading "./", so the two archives cover both ways of naming entries. The script is passed to
    // the shell in double quotes and may therefore contain only single ones.
    const std::string script = fmt::format(
        "import tarfile; t = tarfile.open('{}', 'w', format=tarfile.USTAR_FORMAT); t.add('{}/sysupgrade-board', "
        "arcname='./sysupgrade-board'); t.close()",
        py, src);
    ASSERT_EQ(std::system(fmt::format("/usr/bin/python3 -c \"{}\"", script).c_str()), 0);
    for (const char* path : {"/tmp/gnu.tar", "/tmp/py.tar"}) {
        SCOPED_TRACE(path);
        auto r = verify_bundle({root.root()}, path, PINNED);
        ASSERT_TRUE(r) << r.error();
        // Both archives give the same name, with or without "./" in the stored entry.
        EXPECT_EQ(r->kernel_path, "sysupgrade-board/kernel");
    }
    // Python's pax form for a long member path is an extended record: refused.
    const std::string pax = root.path("/tmp/pax.tar").string();
    // The member path has 11 + 120 + 7 = 138 characters, too long for the 100-byte name field,
    // which makes tarfile write a separate record of type 'x' ahead of the file.
    const std::string pax_script = fmt::format(
        "import tarfile, io; t = tarfile.open('{}', 'w', format=tarfile.PAX_FORMAT); i = tarfile.TarInfo('sysupgrade-' + "
        "'d' * 120 + '/kernel'); i.size = 1; t.addfile(i, io.BytesIO(b'k')); t.close()",
        pax);
    ASSERT_EQ(std::system(fmt::format("/usr/bin/python3 -c \"{}\"", pax_script).c_str()), 0);
    auto r = verify_bundle({root.root()}, "/tmp/pax.tar", PINNED);
    ASSERT_FALSE(r);
    // Only part of the text is checked, because the name of that record is chosen by Python.
    EXPECT_NE(r.error().find("has unsupported typeflag 0x78"), std::string::npos) << r.error();
}

// Gives each test a fresh root, signing key and context. Nothing is pinned at the start; a test
// that expects a bundle to pass has to call pin first.
class OtaVerifyBundle : public ::testing::Test {
protected:
    // Has to stay above ctx, which is initialised from it, as members are constructed in the order
    // of their declaration.
    TempRoot root;
    TestSigningKey key;
    VerifyContext ctx{root.root()};

    // Adds or replaces files but removes none, so a caller that reuses a directory must clear it
    // first.
    void write_dir(std::string_view bundle, const BundleMembers& members) {
        for (const auto& [name, content] : members) root.write(fmt::format("{}/sysupgrade-x/{}", bundle, name), content);
    }
    void pin(const TestSigningKey& k) { root.write(std::string(PINNED), k.public_pem()); }
    // Verifies the members both as a directory and as a tar.
    std::pair<std::string, std::string> both(const BundleMembers& members) {
        // Without this, a member left out of the current case would still be there from an earlier
        // one, and the missing-member cases would pass or fail by their order.
        std::filesystem::remove_all(root.path("/tmp/dir"));
        write_dir("/tmp/dir", members);
        root.write("/tmp/b.tar", brovand_common::sim::bundle_tar("sysupgrade-x", members));
        auto d = verify_bundle(ctx, "/tmp/dir", PINNED);
        auto t = verify_bundle(ctx, "/tmp/b.tar", PINNED);
        return {d ? "ok" : d.error(), t ? "ok" : t.error()};
    }
};

// The same members verify in both forms, but the returned paths differ: the directory form gives
// full paths below the bundle, the tar form gives entry names.
TEST_F(OtaVerifyBundle, SignedBundleVerifiesInBothForms) {
    pin(key);
    BundleMembers m = brovand_common::sim::signed_members(key);
    write_dir("/tmp/dir", m);
    auto d = verify_bundle(ctx, "/tmp/dir", PINNED);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->manifest_path, "/tmp/dir/sysupgrade-x/MANIFEST.json");
    EXPECT_EQ(d->root_path, "/tmp/dir/sysupgrade-x/root");
    root.write("/tmp/b.tar", brovand_common::sim::bundle_tar("sysupgrade-x", m));
    auto t = verify_bundle(ctx, "/tmp/b.tar", PINNED);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->signature_path, "sysupgrade-x/MANIFEST.sig");
}

// Starts from one good bundle and spoils a single thing per case, so the message can be traced to
// that change.
TEST_F(OtaVerifyBundle, RefusalsInBothForms) {
    const TestSigningKey other;
    pin(key);
    const BundleMembers good = brovand_common::sim::signed_members(key);
    auto without = [&](const char* member) {
        BundleMembers m = good;
        m.erase(member);
        return m;
    };
    auto with = [&](const char* member, std::string value) {
        BundleMembers m = good;
        m[member] = std::move(value);
        return m;
    };
    // Signs the changed manifest again with the pinned key. The signature then holds, and the case
    // gets as far as the digest check.
    auto resigned = [&](std::string manifest) {
        BundleMembers m = good;
        m["MANIFEST.json"] = manifest;
        m["MANIFEST.sig"] = key.sign(manifest);
        return m;
    };
    // Digest of the kernel content that signed_members puts in the bundle, needed to write
    // manifests by hand.
    const std::string k = brovand_common::sim::sha256_hex("kernel-image");
    struct Case {
        const char* name;
        BundleMembers members;
        std::string dir_error;
        std::string tar_error;  // empty: the same as dir_error
    };
    // The signature file is taken byte for byte, so one added newline makes 64 into 65 and is
    // refused. The tampered kernel leaves the manifest and its signature intact, and only the
    // digest gives it away. With no digests declared the kernel is named, as it is checked first;
    // the root is reached only when the kernel's digest matches.
    const std::vector<Case> cases = {
        {"no manifest", without("MANIFEST.json"), "OTA bundle is missing MANIFEST.json", ""},
        {"no root", without("root"), "OTA bundle must contain both kernel and root payloads", ""},
        {"no signature", without("MANIFEST.sig"),
         "OTA bundle is missing MANIFEST.sig — refusing unsigned upgrade. Set [ota] allow_unsigned_ota = true in /etc/brovand.toml only for controlled lab recovery.",
         "OTA bundle is missing MANIFEST.sig - refusing unsigned upgrade. Set [ota] allow_unsigned_ota = true in /etc/brovand.toml only for controlled lab recovery."},
        {"no key", without("release_ed25519.pub"), "Signed OTA bundle is missing release_ed25519.pub", ""},
        {"other embedded key", with("release_ed25519.pub", other.public_pem()),
         "OTA bundle: embedded release_ed25519.pub does not match pinned /etc/brovaos/release_ed25519.pub — rejecting bundle",
         "OTA bundle: embedded release_ed25519.pub does not match pinned /etc/brovaos/release_ed25519.pub - rejecting bundle"},
        {"signature with newline", with("MANIFEST.sig", good.at("MANIFEST.sig") + "\n"),
         "Invalid signature: signature must be 64 bytes, got 65", ""},
        {"tampered kernel", with("kernel", "kernel-imagX"),
         fmt::format("OTA bundle: kernel payload sha256 mismatch (manifest declares {}, computed {}) - refusing bundle "
                     "whose payloads do not match the signed manifest",
                     k, brovand_common::sim::sha256_hex("kernel-imagX")),
         ""},
        {"no payloads", resigned(R"({"version":"1.0.0"})"),
         "OTA bundle: signed MANIFEST.json declares no sha256 for the kernel payload - refusing bundle whose payloads "
         "the signed manifest does not cover",
         ""},
        {"kernel digest only", resigned(fmt::format(R"({{"payloads":{{"kernel":{{"sha256":"{}"}}}}}})", k)),
         "OTA bundle: signed MANIFEST.json declares no sha256 for the root payload - refusing bundle whose payloads "
         "the signed manifest does not cover",
         ""},
        {"signed non-json", resigned("not json"),
         "OTA bundle: signed MANIFEST.json declares no sha256 for the kernel payload - refusing bundle whose payloads "
         "the signed manifest does not cover",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [d, t] = both(c.members);
        EXPECT_EQ(d, c.dir_error);
        // The two forms share most texts; those given twice differ only in the dash.
        EXPECT_EQ(t, c.tar_error.empty() ? c.dir_error : c.tar_error);
    }
    // Upper case with blanks matches; a signature under another key does not.
    auto [d, t] = both(resigned(fmt::format(R"({{"payloads":{{"kernel":{{"sha256":" {} "}},"rootfs":{{"sha256":"{}"}}}}}})",
                                            [&] { std::string u = k; for (char& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch))); return u; }(),
                                            brovand_common::sim::sha256_hex("rootfs-image"))));
    // The kernel digest was declared in upper case between blanks, and declared_digest trims and
    // lowers it before comparing.
    EXPECT_EQ(d, "ok");
    EXPECT_EQ(t, "ok");
    BundleMembers forged = good;
    // The bundle still carries the pinned key and the signature has the right length, so the
    // failure comes from the Ed25519 check itself.
    forged["MANIFEST.sig"] = other.sign(good.at("MANIFEST.json"));
    auto [fd, ft] = both(forged);
    EXPECT_TRUE(fd.starts_with("Ed25519 verification failed: ")) << fd;
    EXPECT_TRUE(ft.starts_with("Ed25519 verification failed: ")) << ft;
}

// There is no built-in key: without the pinned file nothing verifies.
TEST_F(OtaVerifyBundle, WithoutThePinnedKeyEveryBundleIsRefused) {
    const std::string refusal =
        "OTA bundle: no trusted OTA public key is available in firmware or /etc/brovaos/release_ed25519.pub";
    // No call to pin comes before this. The bundle is correctly signed and brings its own key,
    // which is not enough.
    auto [d, t] = both(brovand_common::sim::signed_members(key));
    EXPECT_EQ(d, refusal);
    EXPECT_EQ(t, refusal);
    // Uses the directory that both() left behind. Giving no pinned path ends in the same refusal
    // as naming a file that does not exist.
    EXPECT_EQ(verify_bundle(ctx, "/tmp/dir", std::nullopt).error(), refusal);
}

TEST_F(OtaVerifyBundle, DirectoryFormEdges) {
    pin(key);
    // A missing path is not a regular file, so it is handled as a directory and fails on reading
    // it.
    auto r = verify_bundle(ctx, "/tmp/missing", PINNED);
    EXPECT_EQ(r.error(), "OTA bundle: failed to read extracted root '/tmp/missing': No such file or directory (os error 2)");
    // Here the bare prefix is enough to count as the payload directory, and the search moves on to
    // the manifest. The tar scan refuses the same name as outside the payload directory.
    root.mkdir("/tmp/empty/sysupgrade-");
    EXPECT_EQ(verify_bundle(ctx, "/tmp/empty", PINNED).error(), "OTA bundle is missing MANIFEST.json");
    root.mkdir("/tmp/none/other");
    EXPECT_EQ(verify_bundle(ctx, "/tmp/none", PINNED).error(), "OTA bundle is missing sysupgrade-* payload directory");
    // A MANIFEST.json that is a directory counts as missing.
    BundleMembers m = brovand_common::sim::signed_members(key);
    m.erase("MANIFEST.json");
    write_dir("/tmp/d2", m);
    root.mkdir("/tmp/d2/sysupgrade-x/MANIFEST.json");
    EXPECT_EQ(verify_bundle(ctx, "/tmp/d2", PINNED).error(), "OTA bundle is missing MANIFEST.json");
}

// A key file may be PEM or something else, and only PEM that decodes to at least 32 bytes is
// converted. The rest must come back byte for byte.
TEST(OtaKeyFiles, NormalisationTakesPemBodiesAndPassesEverythingElse) {
    const TestSigningKey key;
    const std::string pem = key.public_pem();
    EXPECT_EQ(normalize_public_key(pem), key.public_key());
    std::string crlf;
    for (char c : pem) {
        if (c == '\n') crlf += "\r\n";
        else crlf += c;
    }
    // Besides the CRLF line ends, this adds a line before and one after the PEM text. Both open
    // with five dashes and are dropped like the markers.
    EXPECT_EQ(normalize_public_key("----- comment\n" + crlf + "-----\n"), key.public_key());
    EXPECT_EQ(normalize_public_key(key.public_key()), key.public_key());
    const std::string hex = brovand_common::sim::hex_of(key.public_key());
    EXPECT_EQ(normalize_public_key(hex), hex);
    // A blank inside a body line abandons the decoding.
    std::string spaced = pem;
    // The blank goes after the first four characters of the first body line, where trimming the
    // line's ends cannot remove it.
    spaced.insert(spaced.find('\n') + 5, " ");
    EXPECT_EQ(normalize_public_key(spaced), spaced);
    // A hex key pinned and embedded alike passes the comparison, then fails
    // the length test.
    TempRoot root;
    root.write(std::string(PINNED), hex);
    // The signature has the right length of 64, which leaves the 64-character key as the thing to
    // complain about.
    auto r = verify_manifest_signature({root.root()}, "{}", std::string(64, 's'), hex, PINNED);
    EXPECT_EQ(r.error(), "public key must decode to 32 bytes");
}

// Reading the version needs neither a signature nor a key nor any payload: the bundles here hold a
// manifest alone.
TEST(OtaManifestVersion, ReadsTheTrimmedVersionOfBothForms) {
    TempRoot root;
    const TestSigningKey key;
    struct Case {
        const char* manifest;
        std::string result;  // "=<version>", "none" or the error prefix
    };
    // A missing, null or blank version is none rather than an error. A number, a repeated key or
    // text after the object makes the manifest malformed.
    const std::vector<Case> cases = {
        {R"({"version":" 1.2.3 ","x":[1]})", "=1.2.3"},
        {R"({"x":1})", "none"},
        {R"({"version":null})", "none"},
        {R"({"version":"   "})", "none"},
        {R"({"version":5})", "OTA rollback check: malformed MANIFEST.json: "},
        {R"({"version":"1","version":"2"})", "OTA rollback check: malformed MANIFEST.json: "},
        {R"({"version":"1"} x)", "OTA rollback check: malformed MANIFEST.json: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.manifest);
        BundleMembers m{{"MANIFEST.json", c.manifest}};
        root.write("/tmp/v/sysupgrade-x/MANIFEST.json", c.manifest);
        root.write("/tmp/v.tar", brovand_common::sim::bundle_tar("sysupgrade-x", m));
        for (const char* path : {"/tmp/v", "/tmp/v.tar"}) {
            auto r = read_bundle_manifest_version(root.root(), path);
            // The "=" keeps a version apart from the word none and from error texts.
            const std::string got = !r ? r.error() : (*r ? "=" + **r : "none");
            EXPECT_TRUE(got.starts_with(c.result)) << path << ": " << got;
        }
    }
    // The two forms report a missing manifest differently. The scan returns an empty string for
    // it, while the directory form fails on opening the file.
    root.write("/tmp/nomanifest.tar", brovand_common::sim::bundle_tar("sysupgrade-x", {{"kernel", "k"}}));
    EXPECT_EQ(read_bundle_manifest_version(root.root(), "/tmp/nomanifest.tar").error(),
              "OTA rollback check: MANIFEST.json is empty");
    root.mkdir("/tmp/nomanifest/sysupgrade-x");
    EXPECT_EQ(read_bundle_manifest_version(root.root(), "/tmp/nomanifest").error(),
              "OTA rollback check: failed to read MANIFEST.json: No such file or directory (os error 2)");
    root.mkdir("/tmp/nodir/x");
    EXPECT_EQ(read_bundle_manifest_version(root.root(), "/tmp/nodir").error(),
              "OTA rollback check: missing sysupgrade-* payload dir");
    // Errors of the tar scan are passed on as they are, without the rollback prefix.
    root.write("/tmp/link.tar", brovand_common::sim::build_tar({{.name = "sysupgrade-x/root", .type = '2'}}));
    EXPECT_TRUE(read_bundle_manifest_version(root.root(), "/tmp/link.tar").error().starts_with("OTA bundle tar entry"));
}

}  // namespace
}  // namespace brovand_api::ota_signature
