/*
 * Checks Ed25519 signatures with OpenSSL and reports failures as text. The public entry points all
 * end in one shared routine that takes a table of message texts, so OTA and manifest checks follow
 * the same steps and differ only in wording. That routine first has the key decoded as a curve
 * point by big-number arithmetic, then checks the signature's length, and only then gives key,
 * message and signature to OpenSSL. The point check can also be called by itself.
 */
#include <brovand_api/ota_signature.hpp>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>

namespace brovand_api::ota_signature {

namespace {

constexpr std::size_t KEY_LEN = 32;
constexpr std::size_t SIG_LEN = 64;

struct BnDeleter {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct CtxDeleter {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

// Yields an empty pointer when the allocation fails, so the result has to be tested before its
// first use.
Bn bn() { return Bn(BN_new()); }

// The words of one check, so that the OTA and the manifest checks share the
// steps and differ only in their texts.
struct Wording {
    std::string_view key_length;
    std::string_view bad_key;
    std::string_view bad_signature;
    std::string_view failed;
};

constexpr Wording OTA_WORDS{"public key must decode to 32 bytes", "Invalid public key: ", "Invalid signature: ",
                            "Ed25519 verification failed: "};
constexpr Wording MANIFEST_WORDS{"manifest public key must decode to 32 bytes", "Invalid manifest public key: ",
                                 "Invalid manifest signature: ", "Manifest signature verification failed: "};

// The order of the steps decides which error is reported: with both a bad key and a signature of
// the wrong length, the caller hears about the key. The length tests also guarantee that OpenSSL
// gets exactly 32 key bytes and 64 signature bytes.
std::expected<void, std::string> verify_worded(const Wording& words, std::string_view key, std::string_view message,
                                               std::string_view signature) {
    if (key.size() != KEY_LEN) return std::unexpected(std::string(words.key_length));
    if (auto point = check_ed25519_point(key); !point) return std::unexpected(std::string(words.bad_key) + point.error());
    if (signature.size() != SIG_LEN) {
        return std::unexpected(
            fmt::format("{}signature must be {} bytes, got {}", words.bad_signature, SIG_LEN, signature.size()));
    }
    std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
    if (!pkey) return std::unexpected(std::string(words.bad_key) + "the key is not accepted by the verifier");
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    // No digest is named because Ed25519 does its own hashing; OpenSSL wants a null digest here
    // and the whole message in a single EVP_DigestVerify call, not in pieces.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        return std::unexpected(std::string(words.failed) + "the verifier could not be set up");
    }
    const int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                    signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                                    message.size());
    // OpenSSL returns 1 for a match, 0 for a mismatch and may return a negative value for other
    // errors. Comparing with 1 refuses both of the latter, which a plain truth test would not.
    if (rc != 1) return std::unexpected(std::string(words.failed) + "signature does not match the message and key");
    return {};
}

}  // namespace

// Succeeds when the 32 bytes decode to a point on the curve, that is, when y is in range and some
// x fits it. The point itself is not returned.
std::expected<void, std::string> check_ed25519_point(std::string_view public_key) {
    if (public_key.size() != KEY_LEN) return std::unexpected(std::string("point encoding must be 32 bytes"));
    // The encoding is y in little-endian with the sign of x in the top bit.
    std::array<unsigned char, KEY_LEN> be{};
    // BN_bin2bn reads big-endian, so the bytes are turned round. The last input byte, which holds
    // the sign bit, becomes be[0].
    std::reverse_copy(public_key.begin(), public_key.end(), be.begin());
    const bool x_sign = (be[0] & 0x80U) != 0;
    // Left in place, the sign bit would add 2^255 to y, and the range check below would then
    // refuse half of the valid encodings.
    be[0] &= 0x7FU;

    std::unique_ptr<BN_CTX, CtxDeleter> ctx(BN_CTX_new());
    Bn p = bn(), d = bn(), y = bn(), y2 = bn(), u = bn(), v = bn(), x2 = bn(), x = bn(), num = bn(), den = bn();
    if (!ctx || !p || !d || !y || !y2 || !u || !v || !x2 || !x || !num || !den) {
        return std::unexpected(std::string("out of memory"));
    }
    // p = 2^255 - 19; d = -121665 / 121666 mod p.
    bool ok = BN_set_bit(p.get(), 255) == 1 && BN_sub_word(p.get(), 19) == 1;
    // num becomes p - 121665, which is -121665 mod p, so no negative number enters the
    // multiplication that gives d.
    ok = ok && BN_set_word(num.get(), 121665) == 1 && BN_sub(num.get(), p.get(), num.get()) == 1;
    ok = ok && BN_set_word(den.get(), 121666) == 1 && BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get()) != nullptr;
    ok = ok && BN_mod_mul(d.get(), num.get(), den.get(), p.get(), ctx.get()) == 1;
    ok = ok && BN_bin2bn(be.data(), static_cast<int>(be.size()), y.get()) != nullptr;
    if (!ok) return std::unexpected(std::string("field arithmetic failed"));
    // Each y has one accepted encoding. Without this test the bytes for p would pass as a second
    // way to write 0, and p + 1 as a second way to write 1.
    if (BN_cmp(y.get(), p.get()) >= 0) return std::unexpected(std::string("y coordinate is not below the field prime"));

    // x^2 = (y^2 - 1) / (d y^2 + 1); the denominator is never 0 since d is
    // not a square.
    ok = BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get()) == 1;
    // num is reused here as the constant 1, which both the numerator u = y^2 - 1 and the
    // denominator v = d y^2 + 1 need; it must not change between the two steps.
    ok = ok && BN_one(num.get()) == 1 && BN_mod_sub(u.get(), y2.get(), num.get(), p.get(), ctx.get()) == 1;
    ok = ok && BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get()) == 1 &&
         BN_mod_add(v.get(), v.get(), num.get(), p.get(), ctx.get()) == 1;
    // v is replaced by its own inverse, so the product is u / v, the candidate for x^2.
    ok = ok && BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get()) != nullptr &&
         BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), ctx.get()) == 1;
    if (!ok) return std::unexpected(std::string("field arithmetic failed"));
    // This happens for y = 1 and y = p - 1, where y^2 - 1 is 0. Zero has no separate negative, so
    // a set sign bit has no meaning there and the encoding is refused.
    if (BN_is_zero(x2.get())) {
        if (x_sign) return std::unexpected(std::string("x is 0 but its sign bit is set"));
        return {};
    }
    // Only the existence of a root matters, and x is dropped. A nonzero square has two roots, x
    // and p - x, one odd and one even, so either sign bit is then satisfied.
    if (BN_mod_sqrt(x.get(), x2.get(), p.get(), ctx.get()) == nullptr) {
        // "not a square" stays on the thread's error queue otherwise.
        ERR_clear_error();
        return std::unexpected(std::string("no point has this y coordinate"));
    }
    return {};
}

std::expected<void, std::string> verify_ed25519_signature(std::string_view public_key, std::string_view message,
                                                          std::string_view signature) {
    return verify_worded(OTA_WORDS, public_key, message, signature);
}

// The message comes first here, while verify_ed25519_signature takes the key first. All three
// parameters have the same type, so the compiler does not notice swapped arguments.
std::expected<void, std::string> verify_detached_manifest(std::string_view message, std::string_view signature,
                                                          std::string_view public_key) {
    return verify_worded(MANIFEST_WORDS, public_key, message, signature);
}

// Gives the same result and the same texts as verify_detached_manifest: one signature checked
// under the one key passed in.
std::expected<void, std::string> verify_manifest_chain(std::string_view message, std::string_view signature,
                                                       std::string_view public_key) {
    return verify_detached_manifest(message, signature, public_key);
}

}  // namespace brovand_api::ota_signature
