#include "v2/ellswift.hpp"

#include <brovand_common/sha256.hpp>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <secp256k1.h>
#include <secp256k1_ecdh.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <cstring>
#include <memory>

namespace brovand_stratum::v2::ellswift {

namespace {

// ---- field arithmetic mod p (inputs are public, so BIGNUM's timing is fine)

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

constexpr std::uint8_t P_BYTES[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                      0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xfc, 0x2f};

class Field {
public:
    Field() : m_ctx(BN_CTX_new()) {
        m_p = raw(P_BYTES);
        // (p + 1) / 4: p = 3 mod 4, so a^((p+1)/4) is a square root of a square a.
        m_sqrt_exp = Bn(BN_dup(m_p.get()));
        BN_add_word(m_sqrt_exp.get(), 1);
        BN_rshift(m_sqrt_exp.get(), m_sqrt_exp.get(), 2);
        m_c = *sqrt(neg(small(3)));
    }

    [[nodiscard]] Bn raw(const std::uint8_t* bytes32) const {
        Bn v(BN_bin2bn(bytes32, 32, nullptr));
        return v;
    }
    [[nodiscard]] Bn from(const Bytes32& bytes) const {
        Bn v = raw(bytes.data());
        BN_nnmod(v.get(), v.get(), m_p.get(), m_ctx.get());
        return v;
    }
    [[nodiscard]] Bn small(unsigned long w) const {
        Bn v(BN_new());
        BN_set_word(v.get(), w);
        return v;
    }
    [[nodiscard]] Bytes32 bytes(const Bn& a) const {
        Bytes32 out{};
        BN_bn2binpad(a.get(), out.data(), 32);
        return out;
    }
    [[nodiscard]] Bn add(const Bn& a, const Bn& b) const {
        Bn r(BN_new());
        BN_mod_add(r.get(), a.get(), b.get(), m_p.get(), m_ctx.get());
        return r;
    }
    [[nodiscard]] Bn sub(const Bn& a, const Bn& b) const {
        Bn r(BN_new());
        BN_mod_sub(r.get(), a.get(), b.get(), m_p.get(), m_ctx.get());
        return r;
    }
    [[nodiscard]] Bn mul(const Bn& a, const Bn& b) const {
        Bn r(BN_new());
        BN_mod_mul(r.get(), a.get(), b.get(), m_p.get(), m_ctx.get());
        return r;
    }
    [[nodiscard]] Bn neg(const Bn& a) const { return sub(small(0), a); }
    // The inverse, with 0 mapping to 0.
    [[nodiscard]] Bn inv(const Bn& a) const {
        if (BN_is_zero(a.get())) return small(0);
        Bn r(BN_new());
        BN_mod_inverse(r.get(), a.get(), m_p.get(), m_ctx.get());
        return r;
    }
    [[nodiscard]] Bn div(const Bn& a, const Bn& b) const { return mul(a, inv(b)); }
    [[nodiscard]] std::optional<Bn> sqrt(const Bn& a) const {
        Bn r(BN_new());
        BN_mod_exp(r.get(), a.get(), m_sqrt_exp.get(), m_p.get(), m_ctx.get());
        if (BN_cmp(mul(r, r).get(), a.get()) != 0) return std::nullopt;
        return r;
    }
    [[nodiscard]] static bool eq(const Bn& a, const Bn& b) { return BN_cmp(a.get(), b.get()) == 0; }
    [[nodiscard]] static bool is_zero(const Bn& a) { return BN_is_zero(a.get()) != 0; }
    // x^3 + 7 is a square: x is the x coordinate of a curve point.
    [[nodiscard]] bool is_valid_x(const Bn& x) const { return sqrt(add(mul(mul(x, x), x), small(7))).has_value(); }
    // sqrt(-3)
    [[nodiscard]] const Bn& c() const { return m_c; }

private:
    std::unique_ptr<BN_CTX, CtxFree> m_ctx;
    Bn m_p;
    Bn m_sqrt_exp;
    Bn m_c;
};

// ---- secp256k1 contexts -----------------------------------------------------

struct Secp {
    Secp() : ctx(secp256k1_context_create(SECP256K1_CONTEXT_NONE)) {
        std::uint8_t seed[32];
        // Blinding only: a context that could not be randomized still computes correctly.
        if (RAND_bytes(seed, sizeof seed) == 1 && secp256k1_context_randomize(ctx, seed) != 1) {
            ERR_clear_error();
        }
    }
    ~Secp() { secp256k1_context_destroy(ctx); }
    Secp(const Secp&) = delete;
    Secp& operator=(const Secp&) = delete;
    secp256k1_context* ctx;
};

int copy_x(unsigned char* output, const unsigned char* x32, const unsigned char* /*y32*/, void* /*data*/) {
    std::memcpy(output, x32, 32);
    return 1;
}

Bytes32 tagged_hash(std::string_view tag, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                    std::span<const std::uint8_t> c) {
    const auto tag_hash = brovand_common::sha256(tag);
    brovand_common::Sha256 h;
    h.update(tag_hash).update(tag_hash).update(a).update(b).update(c);
    return h.finalize();
}

}  // namespace

Bytes32 xswiftec(const Bytes32& u_bytes, const Bytes32& t_bytes) {
    const Field f;
    Bn u = f.from(u_bytes);
    Bn t = f.from(t_bytes);
    if (Field::is_zero(u)) u = f.small(1);
    if (Field::is_zero(t)) t = f.small(1);
    const Bn u3_7 = f.add(f.mul(f.mul(u, u), u), f.small(7));
    Bn t2 = f.mul(t, t);
    if (Field::is_zero(f.add(u3_7, t2))) {
        t = f.add(t, t);
        t2 = f.mul(t, t);
    }
    const Bn x_big = f.div(f.sub(u3_7, t2), f.add(t, t));
    const Bn y_big = f.div(f.add(x_big, t), f.mul(f.c(), u));
    const Bn half = f.inv(f.small(2));
    const Bn x_over_y = f.div(x_big, y_big);
    Bn candidates[3] = {
        f.add(u, f.mul(f.small(4), f.mul(y_big, y_big))),
        f.mul(f.sub(f.neg(x_over_y), u), half),
        f.mul(f.sub(x_over_y, u), half),
    };
    for (const auto& x : candidates) {
        if (f.is_valid_x(x)) return f.bytes(x);
    }
    // Unreachable: one of the three is always on the curve.
    return f.bytes(candidates[2]);
}

std::optional<Bytes32> xswiftec_inv(const Bytes32& x_bytes, const Bytes32& u_bytes, unsigned c) {
    const Field f;
    const Bn x = f.from(x_bytes);
    const Bn u = f.from(u_bytes);
    const Bn u2 = f.mul(u, u);
    const Bn u3_7 = f.add(f.mul(u2, u), f.small(7));
    Bn v(BN_new());
    Bn s(BN_new());
    if ((c & 2) == 0) {
        if (f.is_valid_x(f.sub(f.neg(x), u))) return std::nullopt;
        v = f.from(x_bytes);
        const Bn denom = f.add(f.add(u2, f.mul(u, v)), f.mul(v, v));
        s = f.div(f.neg(u3_7), denom);
    } else {
        s = f.sub(x, u);
        if (Field::is_zero(s)) return std::nullopt;
        // r = sqrt(-s (4 (u^3 + 7) + 3 s u^2))
        const Bn inner = f.add(f.mul(f.small(4), u3_7), f.mul(f.mul(f.small(3), s), u2));
        auto r = f.sqrt(f.neg(f.mul(s, inner)));
        if (!r) return std::nullopt;
        if ((c & 1) != 0 && Field::is_zero(*r)) return std::nullopt;
        v = f.mul(f.sub(f.div(*r, s), u), f.inv(f.small(2)));
    }
    auto w = f.sqrt(s);
    if (!w) return std::nullopt;
    const Bn half = f.inv(f.small(2));
    // u (1 - c) / 2 + v  and  u (1 + c) / 2 + v
    const Bn minus = f.add(f.mul(f.mul(u, f.sub(f.small(1), f.c())), half), v);
    const Bn plus = f.add(f.mul(f.mul(u, f.add(f.small(1), f.c())), half), v);
    Bn t(BN_new());
    switch (c & 5) {
        case 0: t = f.mul(f.neg(*w), minus); break;
        case 1: t = f.mul(*w, plus); break;
        case 4: t = f.mul(*w, minus); break;
        default: t = f.mul(f.neg(*w), plus); break;
    }
    return f.bytes(t);
}

Bytes32 decode(const Bytes64& encoding) {
    Bytes32 u{};
    Bytes32 t{};
    std::memcpy(u.data(), encoding.data(), 32);
    std::memcpy(t.data(), encoding.data() + 32, 32);
    return xswiftec(u, t);
}

std::expected<void, std::string> check_secret_key(const Bytes32& secret) {
    const Secp secp;
    if (secp256k1_ec_seckey_verify(secp.ctx, secret.data()) != 1) return std::unexpected(std::string(INVALID_SECRET_KEY));
    return {};
}

std::expected<Bytes32, std::string> xonly_public_key(const Bytes32& secret) {
    const Secp secp;
    secp256k1_keypair keypair;
    if (secp256k1_keypair_create(secp.ctx, &keypair, secret.data()) != 1) {
        return std::unexpected(std::string(INVALID_SECRET_KEY));
    }
    secp256k1_xonly_pubkey xonly;
    Bytes32 out{};
    if (secp256k1_keypair_xonly_pub(secp.ctx, &xonly, nullptr, &keypair) != 1 ||
        secp256k1_xonly_pubkey_serialize(secp.ctx, out.data(), &xonly) != 1) {
        return std::unexpected(std::string(INVALID_SECRET_KEY));
    }
    return out;
}

std::expected<Bytes64, std::string> create(const Bytes32& secret, const Bytes32& aux) {
    auto x = xonly_public_key(secret);
    if (!x) return std::unexpected(x.error());
    // Candidate u and branch from a hash of the randomness; about one in
    // four tries has an inverse, so this ends quickly.
    for (std::uint32_t counter = 0;; ++counter) {
        std::uint8_t ctr[4] = {static_cast<std::uint8_t>(counter), static_cast<std::uint8_t>(counter >> 8),
                               static_cast<std::uint8_t>(counter >> 16), static_cast<std::uint8_t>(counter >> 24)};
        brovand_common::Sha256 h;
        h.update("brovand/ellswift").update(aux).update(*x).update(std::span<const std::uint8_t>(ctr, 4));
        const Bytes32 u = h.finalize();
        const unsigned branch = ctr[0] & 7U;
        auto t = xswiftec_inv(*x, u, branch);
        if (!t) continue;
        if (xswiftec(u, *t) != *x) continue;  // u or t hit a special case of the decoder
        Bytes64 out{};
        std::memcpy(out.data(), u.data(), 32);
        std::memcpy(out.data() + 32, t->data(), 32);
        return out;
    }
}

std::expected<Bytes32, std::string> shared_x(const Bytes64& theirs, const Bytes32& secret) {
    const Secp secp;
    const Bytes32 x = decode(theirs);
    std::uint8_t compressed[33];
    compressed[0] = 0x02;
    std::memcpy(compressed + 1, x.data(), 32);
    secp256k1_pubkey point;
    if (secp256k1_ec_pubkey_parse(secp.ctx, &point, compressed, sizeof compressed) != 1) {
        return std::unexpected(std::string("malformed public key"));
    }
    Bytes32 out{};
    if (secp256k1_ecdh(secp.ctx, out.data(), &point, secret.data(), copy_x, nullptr) != 1) {
        return std::unexpected(std::string(INVALID_SECRET_KEY));
    }
    return out;
}

std::expected<Bytes32, std::string> xdh(const Bytes64& ours, const Bytes64& theirs, const Bytes32& secret,
                                        bool ours_is_initiator) {
    auto x = shared_x(theirs, secret);
    if (!x) return std::unexpected(x.error());
    const Bytes64& initiator = ours_is_initiator ? ours : theirs;
    const Bytes64& responder = ours_is_initiator ? theirs : ours;
    return tagged_hash("bip324_ellswift_xonly_ecdh", initiator, responder, *x);
}

std::expected<void, std::string> schnorr_verify(const Bytes32& xonly_key, std::span<const std::uint8_t> message,
                                                const Bytes64& signature) {
    const Secp secp;
    secp256k1_xonly_pubkey key;
    if (secp256k1_xonly_pubkey_parse(secp.ctx, &key, xonly_key.data()) != 1) {
        return std::unexpected(std::string("malformed public key"));
    }
    if (secp256k1_schnorrsig_verify(secp.ctx, signature.data(), message.data(), message.size(), &key) != 1) {
        return std::unexpected(std::string("signature failed verification"));
    }
    return {};
}

std::expected<Bytes64, std::string> schnorr_sign(const Bytes32& secret, const Bytes32& message, const Bytes32& aux) {
    const Secp secp;
    secp256k1_keypair keypair;
    if (secp256k1_keypair_create(secp.ctx, &keypair, secret.data()) != 1) {
        return std::unexpected(std::string(INVALID_SECRET_KEY));
    }
    Bytes64 sig{};
    if (secp256k1_schnorrsig_sign32(secp.ctx, sig.data(), message.data(), &keypair, aux.data()) != 1) {
        return std::unexpected(std::string("signing failed"));
    }
    return sig;
}

}  // namespace brovand_stratum::v2::ellswift
