/*
 * Implements ChaCha20-Poly1305 on OpenSSL's EVP interface, and HMAC, a two-output HKDF and the
 * handshake hash on SHA-256. No state is kept between calls: the caller supplies key and nonce and
 * must not repeat a nonce under the same key. OpenSSL failures all come back as the same
 * AEAD_ERROR text, with the thread's error queue cleared.
 */
#include "v2/noise_crypto.hpp"

#include <brovand_common/sha256.hpp>

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace brovand_stratum::v2::noise_crypto {

namespace {

// Frees the context on every path out, including the early returns on failure.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

int as_int(std::size_t n) { return static_cast<int>(n); }

std::unexpected<std::string> failure() {
    ERR_clear_error();
    return std::unexpected(std::string(AEAD_ERROR));
}

// EVP takes int lengths; feed long inputs in pieces.
constexpr std::size_t CHUNK = 1U << 30;

}  // namespace

// Counter 258 (0x0102) puts 2 in byte 4 and 1 in byte 5, and the rest stay zero.
Nonce noise_nonce(std::uint64_t counter) {
    Nonce n{};
    for (std::size_t i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return n;
}

std::expected<Bytes, std::string> aead_encrypt(const Key& key, const Nonce& nonce, std::span<const std::uint8_t> ad,
                                               std::span<const std::uint8_t> plaintext) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) != 1) {
        return failure();
    }
    int len = 0;
    for (std::size_t off = 0; off < ad.size(); off += CHUNK) {
        // A null output pointer tells EVP that these bytes are associated data: authenticated but
        // not output. This has to come before the first plaintext. With empty data the loop does
        // not run.
        if (EVP_EncryptUpdate(ctx.get(), nullptr, &len, ad.data() + off, as_int(std::min(CHUNK, ad.size() - off))) != 1) {
            return failure();
        }
    }
    Bytes out(plaintext.size() + TAG_SIZE);
    std::size_t written = 0;
    for (std::size_t off = 0; off < plaintext.size(); off += CHUNK) {
        if (EVP_EncryptUpdate(ctx.get(), out.data() + written, &len, plaintext.data() + off,
                              as_int(std::min(CHUNK, plaintext.size() - off))) != 1) {
            return failure();
        }
        written += static_cast<std::size_t>(len);
    }
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &len) != 1) return failure();
    written += static_cast<std::size_t>(len);
    // The tag can be read only after Final, and it goes right behind the ciphertext, in the 16
    // bytes reserved for it.
    if (written != plaintext.size() ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, TAG_SIZE, out.data() + written) != 1) {
        return failure();
    }
    return out;
}

std::expected<Bytes, std::string> aead_decrypt(const Key& key, const Nonce& nonce, std::span<const std::uint8_t> ad,
                                               std::span<const std::uint8_t> ciphertext) {
    // Without this check the subtraction below would wrap around for an input shorter than a tag.
    if (ciphertext.size() < TAG_SIZE) return failure();
    const std::size_t body = ciphertext.size() - TAG_SIZE;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) != 1) {
        return failure();
    }
    int len = 0;
    for (std::size_t off = 0; off < ad.size(); off += CHUNK) {
        if (EVP_DecryptUpdate(ctx.get(), nullptr, &len, ad.data() + off, as_int(std::min(CHUNK, ad.size() - off))) != 1) {
            return failure();
        }
    }
    Bytes out(body);
    std::size_t written = 0;
    for (std::size_t off = 0; off < body; off += CHUNK) {
        if (EVP_DecryptUpdate(ctx.get(), out.data() + written, &len, ciphertext.data() + off,
                              as_int(std::min(CHUNK, body - off))) != 1) {
            return failure();
        }
        written += static_cast<std::size_t>(len);
    }
    std::uint8_t tag[TAG_SIZE];
    std::memcpy(tag, ciphertext.data() + body, TAG_SIZE);
    // The expected tag has to be set before Final, which does the comparison.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, TAG_SIZE, tag) != 1) return failure();
    // The plaintext is complete by now but not yet authenticated. It leaves this function only if
    // Final accepts the tag.
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &len) != 1) return failure();
    return out;
}

Key hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 64> block{};
    // Keys over 64 bytes are replaced by their 32-byte digest and shorter ones are padded with
    // zeros, as HMAC requires. The 32-byte chaining keys take the second path.
    if (key.size() > block.size()) {
        const auto digest = brovand_common::sha256(key);
        std::memcpy(block.data(), digest.data(), digest.size());
    } else {
        std::memcpy(block.data(), key.data(), key.size());
    }
    std::array<std::uint8_t, 64> ipad{};
    std::array<std::uint8_t, 64> opad{};
    for (std::size_t i = 0; i < 64; ++i) {
        ipad[i] = static_cast<std::uint8_t>(block[i] ^ 0x36);
        opad[i] = static_cast<std::uint8_t>(block[i] ^ 0x5c);
    }
    brovand_common::Sha256 inner;
    inner.update(ipad).update(data);
    const auto inner_digest = inner.finalize();
    brovand_common::Sha256 outer;
    outer.update(opad).update(inner_digest);
    return outer.finalize();
}

// An empty ikm is allowed; the handshake uses it for the final split into transport keys.
std::pair<Key, Key> hkdf2(const Key& ck, std::span<const std::uint8_t> ikm) {
    const Key t = hmac_sha256(ck, ikm);
    const std::uint8_t one = 0x01;
    const Key o1 = hmac_sha256(t, std::span<const std::uint8_t>(&one, 1));
    // The second output is computed over the first one followed by 0x02, so 33 bytes.
    std::array<std::uint8_t, 33> o1_two{};
    std::memcpy(o1_two.data(), o1.data(), 32);
    o1_two[32] = 0x02;
    const Key o2 = hmac_sha256(t, o1_two);
    return {o1, o2};
}

void mix_hash(Key& h, std::span<const std::uint8_t> data) {
    brovand_common::Sha256 hasher;
    // h is read in full before it is overwritten, so input and output may be the same array.
    hasher.update(h).update(data);
    h = hasher.finalize();
}

}  // namespace brovand_stratum::v2::noise_crypto
