#pragma once
// Signed firmware bundles for tests: Ed25519 keys, manifests with payload
// digests, the members of a payload directory, and ustar archives written
// entry by entry (so a test can shape any header it needs).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovand_common::sim {

class TestSigningKey {
public:
    // A fresh random key.
    TestSigningKey();
    // The key of a 32-byte RFC 8032 seed.
    explicit TestSigningKey(std::string seed);

    [[nodiscard]] const std::string& public_key() const { return m_public; }
    // The public key as a PEM SubjectPublicKeyInfo text.
    [[nodiscard]] std::string public_pem() const;
    [[nodiscard]] std::string sign(std::string_view message) const;

private:
    std::string m_seed;
    std::string m_public;
};

[[nodiscard]] std::string hex_of(std::string_view bytes);
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// "MANIFEST.json" declaring the payloads' digests, a version when given, and
// any further members (a JSON object's inner text, without braces).
[[nodiscard]] std::string manifest_json(std::string_view kernel, std::string_view root,
                                        std::optional<std::string_view> version, std::string_view extra = {});

// The members of one payload directory, by member name.
using BundleMembers = std::map<std::string, std::string>;

// kernel, root, MANIFEST.json, MANIFEST.sig (signed by `key`) and
// release_ed25519.pub (the key's PEM).
[[nodiscard]] BundleMembers signed_members(const TestSigningKey& key, std::optional<std::string_view> version = "1.0.0",
                                           std::string_view kernel = "kernel-image", std::string_view root = "rootfs-image",
                                           std::string_view extra = {});

struct TarEntry {
    std::string name{};
    std::string content{};
    char type = '0';
    std::string prefix{};
    // Written instead of the content's length (octal, or raw bytes).
    std::optional<std::string> size_field{};
    // The target of a link entry (type '1' or '2').
    std::string linkname{};
};

// The entries as ustar blocks followed by two zero blocks.
[[nodiscard]] std::string build_tar(const std::vector<TarEntry>& entries);
// Writes the checksum of the header block at `offset` again, after a test
// changed bytes of it.
void seal_tar_header(std::string& archive, std::size_t offset);
// A directory entry "<dir>/" and one file entry per member.
[[nodiscard]] std::string bundle_tar(std::string_view dir, const BundleMembers& members);

}  // namespace brovand_common::sim
