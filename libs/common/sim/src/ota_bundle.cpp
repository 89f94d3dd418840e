/*
 * Builds signed update bundles in memory: an Ed25519 key pair, a JSON manifest with the payload
 * hashes, and a ustar archive laid out byte by byte. signed_members() hashes the payloads, signs
 * the manifest and adds the public key; bundle_tar() places those members under one directory and
 * build_tar() serialises them. Single members, header fields and the manifest's extra text can be
 * set by the caller to get unusual bundles. OpenSSL failures are reported as GoogleTest
 * expectations.
 */
#include <brovand_common/sim/ota_bundle.hpp>

#include <brovand_common/sha256.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace brovand_common::sim {

namespace {

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// A raw Ed25519 private key is its 32-byte seed, so the same seed gives the same key pair. Any
// other length yields null.
Pkey private_key(const std::string& seed) {
    return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                             reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
}

}  // namespace

TestSigningKey::TestSigningKey() : TestSigningKey([] {
    std::string seed(32, '\0');
    EXPECT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), 32), 1);
    return seed;
}()) {}

// Keeps only the raw seed and public key; the OpenSSL key objects are rebuilt from them for each
// use.
TestSigningKey::TestSigningKey(std::string seed) : m_seed(std::move(seed)) {
    Pkey key = private_key(m_seed);
    EXPECT_TRUE(key);
    m_public.resize(32);
    std::size_t len = 32;
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(m_public.data()), &len), 1);
}

std::string TestSigningKey::public_pem() const {
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                         reinterpret_cast<const unsigned char*>(m_public.data()), m_public.size()));
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    EXPECT_EQ(PEM_write_bio_PUBKEY(bio.get(), key.get()), 1);
    char* data = nullptr;
    // data points into memory the BIO owns, so it is copied into the result before the BIO is
    // freed on return.
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

std::string TestSigningKey::sign(std::string_view message) const {
    Pkey key = private_key(m_seed);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 hashes internally, so the digest stays null and the message must go through the
    // one-shot EVP_DigestSign. The signature has a fixed 64 bytes.
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()), 1);
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    EXPECT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()),
              1);
    return sig;
}

std::string hex_of(std::string_view bytes) {
    std::string out;
    // Plain char may be signed; without the cast, byte 0xab could print as a negative number
    // instead of "ab".
    for (char c : bytes) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    const brovand_common::Sha256Digest d = brovand_common::sha256(bytes);
    return hex_of(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string manifest_json(std::string_view kernel, std::string_view root, std::optional<std::string_view> version,
                          std::string_view extra) {
    // Doubled braces print as single ones. The outermost object stays open, so the optional
    // version and extra can follow and the final "}" closes it. Neither is escaped, and extra must
    // be key-value text without a leading comma.
    std::string out = fmt::format(R"({{"payloads":{{"kernel":{{"sha256":"{}"}},"rootfs":{{"sha256":"{}"}}}})",
                                  sha256_hex(kernel), sha256_hex(root));
    if (version) out += fmt::format(R"(,"version":"{}")", *version);
    if (!extra.empty()) out += fmt::format(",{}", extra);
    out += "}";
    return out;
}

BundleMembers signed_members(const TestSigningKey& key, std::optional<std::string_view> version,
                             std::string_view kernel, std::string_view root, std::string_view extra) {
    BundleMembers m;
    m["kernel"] = std::string(kernel);
    m["root"] = std::string(root);
    // The hash listed as "rootfs" is that of the member named "root".
    m["MANIFEST.json"] = manifest_json(kernel, root, version, extra);
    // The signature covers the exact bytes of the stored manifest, so a caller who edits the
    // manifest must sign it again for it to verify.
    m["MANIFEST.sig"] = key.sign(m["MANIFEST.json"]);
    m["release_ed25519.pub"] = key.public_pem();
    return m;
}

// The checksum counts its own 8-byte field as spaces. Six octal digits and a NUL then replace the
// first seven, and the last space stays. The largest sum, 512 * 255 = 130560, is 377000 in octal
// and fits. Call it again after changing a header in a finished archive.
void seal_tar_header(std::string& archive, std::size_t offset) {
    char* h = archive.data() + offset;
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (std::size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(h[i]);
    const std::string chk = fmt::format("{:06o}", sum);
    std::memcpy(h + 148, chk.data(), 6);
    h[154] = '\0';
}

std::string build_tar(const std::vector<TarEntry>& entries) {
    std::string out;
    for (const TarEntry& e : entries) {
        // Starts zeroed, so short fields end in NUL. A name of 100 bytes fills its field without a
        // terminator, which ustar permits; longer ones are cut.
        std::array<char, 512> h{};
        std::memcpy(h.data(), e.name.data(), std::min<std::size_t>(e.name.size(), 100));
        std::memcpy(h.data() + 100, "0000644", 7);
        std::memcpy(h.data() + 108, "0000000", 7);
        std::memcpy(h.data() + 116, "0000000", 7);
        // size_field replaces the real size, so a header can disagree with its content. By default
        // 1000 bytes give "00000001750" in octal.
        const std::string size = e.size_field ? *e.size_field : fmt::format("{:011o}", e.content.size());
        std::memcpy(h.data() + 124, size.data(), std::min<std::size_t>(size.size(), 12));
        std::memcpy(h.data() + 136, "00000000000", 11);
        h[156] = e.type;
        std::memcpy(h.data() + 157, e.linkname.data(), std::min<std::size_t>(e.linkname.size(), 100));
        std::memcpy(h.data() + 257, "ustar", 6);
        std::memcpy(h.data() + 263, "00", 2);
        std::memcpy(h.data() + 345, e.prefix.data(), std::min<std::size_t>(e.prefix.size(), 155));
        const std::size_t at = out.size();
        out.append(h.data(), h.size());
        seal_tar_header(out, at);
        out += e.content;
        // Content is padded to whole 512-byte blocks: 1000 bytes leave 488 in the last block, so
        // 24 zeros follow. An exact multiple gets none.
        if (e.content.size() % 512 != 0) out.append(512 - e.content.size() % 512, '\0');
    }
    // Two zero blocks mark the end of a tar archive.
    out.append(1024, '\0');
    return out;
}

std::string bundle_tar(std::string_view dir, const BundleMembers& members) {
    std::vector<TarEntry> entries;
    entries.push_back({.name = std::string(dir) + "/", .type = '5'});
    for (const auto& [name, content] : members) {
        entries.push_back({.name = std::string(dir) + "/" + name, .content = content});
    }
    return build_tar(entries);
}

}  // namespace brovand_common::sim
