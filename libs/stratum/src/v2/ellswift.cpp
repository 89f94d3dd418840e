/*
 * Encodes secp256k1 x coordinates as 64-byte ElligatorSwift strings, derives shared secrets from
 * them, and signs and verifies BIP 340 Schnorr signatures. Field does the arithmetic mod p behind
 * the encoding, while Curve wraps OpenSSL's points and scalars mod n. To make an encoding, create
 * tries hashed candidates through xswiftec_inv and confirms them with xswiftec; in the other
 * direction xdh decodes the peer's string, lifts it to a point, multiplies by the secret and
 * hashes the result with both encodings. Each operation builds its own Field or Curve, so no state
 * survives between calls.
 */
#include "v2/ellswift.hpp"

#include <brovand_common/sha256.hpp>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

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

// Numbers mod p. Operands are expected to be reduced to [0, p) already, which from and the
// arithmetic methods ensure; eq and sqrt compare plain integers and would treat a and a + p as
// different.
class Field {
public:
    // The order matters: neg needs m_p, and sqrt needs m_sqrt_exp as well. The dereference holds
    // because p = 1 mod 3, which makes -3 a square. The choice of root matters too: the other one
    // would swap the second and third candidates in xswiftec.
    Field() : m_ctx(BN_CTX_new()) {
        m_p = raw(P_BYTES);
        // (p + 1) / 4: p = 3 mod 4, so a^((p+1)/4) is a square root of a square a.
        m_sqrt_exp = Bn(BN_dup(m_p.get()));
        BN_add_word(m_sqrt_exp.get(), 1);
        BN_rshift(m_sqrt_exp.get(), m_sqrt_exp.get(), 2);
        m_c = *sqrt(neg(small(3)));
    }

    // No reduction here, since the constructor loads p itself through this.
    [[nodiscard]] Bn raw(const std::uint8_t* bytes32) const {
        Bn v(BN_bin2bn(bytes32, 32, nullptr));
        return v;
    }
    // Accepts any 32 bytes; a value of p + 5 becomes 5.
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
    // Pads with leading zeros to 32 bytes, so small values keep their big-endian position.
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
    // Dividing by zero yields 0, as inv maps 0 to 0.
    [[nodiscard]] Bn div(const Bn& a, const Bn& b) const { return mul(a, inv(b)); }
    // For a non-square the power gives a root of -a, so squaring it back exposes the mismatch.
    // With p = 7 the exponent is 2: a = 2 gives 4, and 16 mod 7 is 2 again; a = 3 gives 2, whose
    // square 4 is not 3, hence none.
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
    // Scratch space that even the const methods write to, so one Field must not be used from two
    // threads at once.
    std::unique_ptr<BN_CTX, CtxFree> m_ctx;
    Bn m_p;
    Bn m_sqrt_exp;
    Bn m_c;
};

// ---- the curve, through OpenSSL's EC_POINT arithmetic ----------------------
//
// A multiplication by a secret scalar (our key, our ECDH) runs on OpenSSL's
// Montgomery ladder, which takes the same steps for every scalar and
// randomizes the point's projective coordinates; secret scalars carry
// BN_FLG_CONSTTIME and are wiped when freed. Verification handles public
// values only.

// Big-endian comparison against the field size.
bool below_p(const Bytes32& v) { return std::memcmp(v.data(), P_BYTES, 32) < 0; }

struct SecretFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using SecretBn = std::unique_ptr<BIGNUM, SecretFree>;

struct GroupFree {
    void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using Point = std::unique_ptr<EC_POINT, PointFree>;

// Points and scalars of secp256k1. Check ok() before anything else, as the other methods use the
// group and context unchecked. Failed point operations return null or none. The shared BN_CTX ties
// an instance to one thread at a time.
class Curve {
public:
    Curve() : m_group(EC_GROUP_new_by_curve_name(NID_secp256k1)), m_ctx(BN_CTX_secure_new()) {}
    Curve(const Curve&) = delete;
    Curve& operator=(const Curve&) = delete;

    [[nodiscard]] bool ok() const { return m_group && m_ctx; }
    // Borrowed from the group; valid while this Curve lives and not to be freed.
    [[nodiscard]] const BIGNUM* order() const { return EC_GROUP_get0_order(m_group.get()); }

    // A scalar in [1, n), or none.
    [[nodiscard]] std::optional<SecretBn> secret(const Bytes32& bytes) const {
        SecretBn k(BN_secure_new());
        if (!k || BN_bin2bn(bytes.data(), 32, k.get()) == nullptr) return std::nullopt;
        BN_set_flags(k.get(), BN_FLG_CONSTTIME);
        if (BN_is_zero(k.get()) || BN_cmp(k.get(), order()) >= 0) return std::nullopt;
        return k;
    }

    // k·G, or with `base` k·base.
    [[nodiscard]] Point mul(const BIGNUM* k, const EC_POINT* base = nullptr) const {
        Point r(EC_POINT_new(m_group.get()));
        if (!r) return r;
        const int done = base == nullptr ? EC_POINT_mul(m_group.get(), r.get(), k, nullptr, nullptr, m_ctx.get())
                                         : EC_POINT_mul(m_group.get(), r.get(), nullptr, base, k, m_ctx.get());
        if (done != 1) {
            // OpenSSL keeps errors in a per-thread queue; left there, this one could be taken for
            // the failure of a later, unrelated call.
            ERR_clear_error();
            r.reset();
        }
        return r;
    }

    // a·G + b·point (public scalars).
    [[nodiscard]] Point mul2(const BIGNUM* a, const EC_POINT* point, const BIGNUM* b) const {
        Point r(EC_POINT_new(m_group.get()));
        if (!r) return r;
        if (EC_POINT_mul(m_group.get(), r.get(), a, point, b, m_ctx.get()) != 1) {
            ERR_clear_error();
            r.reset();
        }
        return r;
    }

    // The point with x coordinate `x` (below p) and an even y, if x is on the curve.
    [[nodiscard]] Point lift_x(const Bytes32& x_bytes) const {
        if (!below_p(x_bytes)) return nullptr;
        Bn x(BN_bin2bn(x_bytes.data(), 32, nullptr));
        if (!x) return nullptr;
        Point r(EC_POINT_new(m_group.get()));
        if (!r || EC_POINT_set_compressed_coordinates(m_group.get(), r.get(), x.get(), 0, m_ctx.get()) != 1) {
            ERR_clear_error();
            return nullptr;
        }
        return r;
    }

    struct Affine {
        Bytes32 x{};
        bool odd_y = false;
    };
    // None for the point at infinity.
    [[nodiscard]] std::optional<Affine> affine(const EC_POINT* p) const {
        // Null is accepted so that the result of mul or mul2 can be passed straight in, and one
        // test at the caller covers both a failed multiplication and infinity.
        if (p == nullptr || EC_POINT_is_at_infinity(m_group.get(), p) == 1) return std::nullopt;
        Bn x(BN_new());
        Bn y(BN_new());
        if (!x || !y || EC_POINT_get_affine_coordinates(m_group.get(), p, x.get(), y.get(), m_ctx.get()) != 1) {
            ERR_clear_error();
            return std::nullopt;
        }
        Affine a;
        BN_bn2binpad(x.get(), a.x.data(), 32);
        a.odd_y = BN_is_odd(y.get()) == 1;
        return a;
    }

    // int(bytes) mod n.
    [[nodiscard]] Bn reduce(const Bytes32& bytes) const {
        Bn v(BN_bin2bn(bytes.data(), 32, nullptr));
        if (v) BN_nnmod(v.get(), v.get(), order(), m_ctx.get());
        return v;
    }

    // n - k, for k in [1, n).
    [[nodiscard]] SecretBn negate(const BIGNUM* k) const {
        SecretBn r(BN_secure_new());
        if (r) {
            BN_set_flags(r.get(), BN_FLG_CONSTTIME);
            BN_sub(r.get(), order(), k);
        }
        return r;
    }

    [[nodiscard]] BN_CTX* ctx() const { return m_ctx.get(); }

private:
    std::unique_ptr<EC_GROUP, GroupFree> m_group;
    std::unique_ptr<BN_CTX, CtxFree> m_ctx;
};

// SHA-256 over the tag's hash twice, then the parts. The parts are joined without lengths, so only
// the last non-empty one may vary in size; otherwise two different splits could hash alike.
Bytes32 tagged_hash(std::string_view tag, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                    std::span<const std::uint8_t> c) {
    const auto tag_hash = brovand_common::sha256(tag);
    brovand_common::Sha256 h;
    h.update(tag_hash).update(tag_hash).update(a).update(b).update(c);
    return h.finalize();
}

}  // namespace

// Maps any two 32-byte strings to an x coordinate on the curve. Both peers have to get the same
// answer, so the special cases and the candidate order below are part of the format.
Bytes32 xswiftec(const Bytes32& u_bytes, const Bytes32& t_bytes) {
    const Field f;
    Bn u = f.from(u_bytes);
    Bn t = f.from(t_bytes);
    // Zero is replaced because both values end up in denominators: t in 2t, u in c·u.
    if (Field::is_zero(u)) u = f.small(1);
    if (Field::is_zero(t)) t = f.small(1);
    const Bn u3_7 = f.add(f.mul(f.mul(u, u), u), f.small(7));
    Bn t2 = f.mul(t, t);
    // If u^3 + 7 = -t^2, then x_big comes out as -t and y_big as 0, which is a divisor below.
    // After doubling t the sum is 3t^2, which is not zero.
    if (Field::is_zero(f.add(u3_7, t2))) {
        t = f.add(t, t);
        t2 = f.mul(t, t);
    }
    const Bn x_big = f.div(f.sub(u3_7, t2), f.add(t, t));
    const Bn y_big = f.div(f.add(x_big, t), f.mul(f.c(), u));
    const Bn half = f.inv(f.small(2));
    const Bn x_over_y = f.div(x_big, y_big);
    // The second and third candidates add up to -u; xswiftec_inv relies on this.
    Bn candidates[3] = {
        f.add(u, f.mul(f.small(4), f.mul(y_big, y_big))),
        f.mul(f.sub(f.neg(x_over_y), u), half),
        f.mul(f.sub(x_over_y, u), half),
    };
    // The first candidate on the curve wins, even if a later one is valid too.
    for (const auto& x : candidates) {
        if (f.is_valid_x(x)) return f.bytes(x);
    }
    // Unreachable: one of the three is always on the curve.
    return f.bytes(candidates[2]);
}

// Looks for a t that xswiftec maps, together with u, to x. The low three bits of c select one of
// up to eight solutions: bit 1 the candidate x should appear as, bits 0 and 2 the form and sign of
// t. None means this branch has no solution. Zero u gets no special treatment here, unlike in
// xswiftec, so callers must check the result by decoding.
std::optional<Bytes32> xswiftec_inv(const Bytes32& x_bytes, const Bytes32& u_bytes, unsigned c) {
    const Field f;
    const Bn x = f.from(x_bytes);
    const Bn u = f.from(u_bytes);
    const Bn u2 = f.mul(u, u);
    const Bn u3_7 = f.add(f.mul(u2, u), f.small(7));
    Bn v(BN_new());
    Bn s(BN_new());
    if ((c & 2) == 0) {
        // Here x is to be the second or third candidate, and -x - u is the other of that pair. If
        // both were on the curve the first candidate would be as well, and the decoder would
        // return that one instead of x.
        if (f.is_valid_x(f.sub(f.neg(x), u))) return std::nullopt;
        v = f.from(x_bytes);
        const Bn denom = f.add(f.add(u2, f.mul(u, v)), f.mul(v, v));
        s = f.div(f.neg(u3_7), denom);
    } else {
        // Here x is to be the first candidate, u + 4·y_big^2, so s stands for 4·y_big^2. It is a
        // divisor further on and can't be zero.
        s = f.sub(x, u);
        if (Field::is_zero(s)) return std::nullopt;
        // r = sqrt(-s (4 (u^3 + 7) + 3 s u^2))
        const Bn inner = f.add(f.mul(f.small(4), u3_7), f.mul(f.mul(f.small(3), s), u2));
        auto r = f.sqrt(f.neg(f.mul(s, inner)));
        if (!r) return std::nullopt;
        // With r = 0, v is -u/2 and both values of bit 0 lead to the same t, so one of them is
        // dropped to avoid counting a solution twice.
        if ((c & 1) != 0 && Field::is_zero(*r)) return std::nullopt;
        v = f.mul(f.sub(f.div(*r, s), u), f.inv(f.small(2)));
    }
    // s must be a square for t to exist.
    auto w = f.sqrt(s);
    if (!w) return std::nullopt;
    const Bn half = f.inv(f.small(2));
    // u (1 - c) / 2 + v  and  u (1 + c) / 2 + v
    const Bn minus = f.add(f.mul(f.mul(u, f.sub(f.small(1), f.c())), half), v);
    const Bn plus = f.add(f.mul(f.mul(u, f.add(f.small(1), f.c())), half), v);
    Bn t(BN_new());
    // Bit 1 has been used up by now. Bit 0 picks minus or plus, and bit 2 flips the sign of t. For
    // c = 6, the x - u path was taken and 6 & 5 = 4 gives w·minus.
    switch (c & 5) {
        case 0: t = f.mul(f.neg(*w), minus); break;
        case 1: t = f.mul(*w, plus); break;
        case 4: t = f.mul(*w, minus); break;
        default: t = f.mul(f.neg(*w), plus); break;
    }
    return f.bytes(t);
}

// The first half is u, the second t, in the layout create writes.
Bytes32 decode(const Bytes64& encoding) {
    Bytes32 u{};
    Bytes32 t{};
    std::memcpy(u.data(), encoding.data(), 32);
    std::memcpy(t.data(), encoding.data() + 32, 32);
    return xswiftec(u, t);
}

std::expected<void, std::string> check_secret_key(const Bytes32& secret) {
    const Curve curve;
    if (!curve.ok() || !curve.secret(secret)) return std::unexpected(std::string(INVALID_SECRET_KEY));
    return {};
}

// Drops the parity of y, so a secret k and n - k share the same public key.
std::expected<Bytes32, std::string> xonly_public_key(const Bytes32& secret) {
    const Curve curve;
    const auto k = curve.ok() ? curve.secret(secret) : std::nullopt;
    if (!k) return std::unexpected(std::string(INVALID_SECRET_KEY));
    const auto p = curve.affine(curve.mul(k->get()).get());
    if (!p) return std::unexpected(std::string(INVALID_SECRET_KEY));
    return p->x;
}

// Deterministic: the same secret and aux give the same encoding, so a different encoding of the
// key takes a different aux. Each round hashes the counter to get a new u.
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
        // The low three counter bits walk through the eight branches in turn; counter 9 tries
        // branch 1.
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

// Returns the bare x coordinate of the shared point; xdh is what binds it to the two encodings.
std::expected<Bytes32, std::string> shared_x(const Bytes64& theirs, const Bytes32& secret) {
    const Curve curve;
    if (!curve.ok()) return std::unexpected(std::string(INVALID_SECRET_KEY));
    // The peer's real y is unknown, but taking the even one does no harm: negating a point negates
    // its multiple, and the x coordinate stays the same.
    const Point point = curve.lift_x(decode(theirs));
    if (!point) return std::unexpected(std::string("malformed public key"));
    const auto k = curve.secret(secret);
    if (!k) return std::unexpected(std::string(INVALID_SECRET_KEY));
    const auto shared = curve.affine(curve.mul(k->get(), point.get()).get());
    if (!shared) return std::unexpected(std::string(INVALID_SECRET_KEY));
    return shared->x;
}

std::expected<Bytes32, std::string> xdh(const Bytes64& ours, const Bytes64& theirs, const Bytes32& secret,
                                        bool ours_is_initiator) {
    auto x = shared_x(theirs, secret);
    if (!x) return std::unexpected(x.error());
    // Both sides must hash the encodings in the same order, initiator first. If A initiates, A
    // passes true and B passes false, and each hashes A's encoding before B's.
    const Bytes64& initiator = ours_is_initiator ? ours : theirs;
    const Bytes64& responder = ours_is_initiator ? theirs : ours;
    return tagged_hash("bip324_ellswift_xonly_ecdh", initiator, responder, *x);
}

// A key that can't be lifted has its own error; later failures share one message.
std::expected<void, std::string> schnorr_verify(const Bytes32& xonly_key, std::span<const std::uint8_t> message,
                                                const Bytes64& signature) {
    const Curve curve;
    const Point key = curve.ok() ? curve.lift_x(xonly_key) : nullptr;
    if (!key) return std::unexpected(std::string("malformed public key"));
    const auto failed = [] { return std::unexpected(std::string("signature failed verification")); };
    Bytes32 r{};
    Bytes32 s_bytes{};
    std::memcpy(r.data(), signature.data(), 32);
    std::memcpy(s_bytes.data(), signature.data() + 32, 32);
    Bn s(BN_bin2bn(s_bytes.data(), 32, nullptr));
    // s is refused at n or above, not reduced, since s and s + n would otherwise both pass as
    // signatures for one message.
    if (!below_p(r) || !s || BN_cmp(s.get(), curve.order()) >= 0) return failed();
    // R = s·G - e·P must have an even y and the x coordinate r.
    const Bn e = curve.reduce(tagged_hash("BIP0340/challenge", r, xonly_key, message));
    if (!e) return failed();
    Bn minus_e(BN_new());
    // Computes -e mod n, so that mul2 can form the difference as a sum. For e = 0 this gives 0,
    // not n.
    if (!minus_e || BN_mod_sub(minus_e.get(), curve.order(), e.get(), curve.order(), curve.ctx()) != 1) return failed();
    const auto big_r = curve.affine(curve.mul2(s.get(), key.get(), minus_e.get()).get());
    // None covers a failed multiplication as well as R at infinity.
    if (!big_r || big_r->odd_y || big_r->x != r) return failed();
    return {};
}

// Signs without drawing randomness itself: the nonce follows from the secret, aux, the public key
// and the message, so equal inputs give equal signatures.
std::expected<Bytes64, std::string> schnorr_sign(const Bytes32& secret, const Bytes32& message, const Bytes32& aux) {
    const Curve curve;
    auto d = curve.ok() ? curve.secret(secret) : std::nullopt;
    if (!d) return std::unexpected(std::string(INVALID_SECRET_KEY));
    const auto p = curve.affine(curve.mul(d->get()).get());
    if (!p) return std::unexpected(std::string(INVALID_SECRET_KEY));
    // The key whose point has an even y, as the x-only public key stands for.
    if (p->odd_y) *d = curve.negate(d->get());
    const auto failed = [] { return std::unexpected(std::string("signing failed")); };
    if (!*d) return failed();
    Bytes32 t{};
    // Has to follow the negation above, so that the nonce is derived from the same d that goes
    // into s.
    BN_bn2binpad(d->get(), t.data(), 32);
    const Bytes32 aux_hash = tagged_hash("BIP0340/aux", aux, {}, {});
    // Masks the key with the hash of aux before it enters the nonce hash.
    for (std::size_t i = 0; i < 32; ++i) t[i] ^= aux_hash[i];
    const Bytes32 nonce = tagged_hash("BIP0340/nonce", t, p->x, message);
    std::memset(t.data(), 0, t.size());
    SecretBn k(BN_secure_new());
    if (!k || BN_bin2bn(nonce.data(), 32, k.get()) == nullptr) return failed();
    BN_set_flags(k.get(), BN_FLG_CONSTTIME);
    // A zero nonce is refused: R would be infinity, and s would be just e·d, which reveals the
    // key.
    if (BN_nnmod(k.get(), k.get(), curve.order(), curve.ctx()) != 1 || BN_is_zero(k.get())) return failed();
    const auto big_r = curve.affine(curve.mul(k.get()).get());
    if (!big_r) return failed();
    // schnorr_verify demands an even y for R. Negating k flips it and leaves big_r->x as it was,
    // so the value computed above is still right for the challenge and the signature.
    if (big_r->odd_y) k = curve.negate(k.get());
    const Bn e = curve.reduce(tagged_hash("BIP0340/challenge", big_r->x, p->x, message));
    SecretBn s(BN_secure_new());
    // k is tested again because negate may have returned null.
    if (!k || !e || !s) return failed();
    BN_set_flags(s.get(), BN_FLG_CONSTTIME);
    // s = k + e·d mod n
    if (BN_mod_mul(s.get(), e.get(), d->get(), curve.order(), curve.ctx()) != 1 ||
        BN_mod_add(s.get(), s.get(), k.get(), curve.order(), curve.ctx()) != 1) {
        return failed();
    }
    // R's x first, then s, the halves schnorr_verify splits at byte 32.
    Bytes64 sig{};
    std::memcpy(sig.data(), big_r->x.data(), 32);
    BN_bn2binpad(s.get(), sig.data() + 32, 32);
    return sig;
}

}  // namespace brovand_stratum::v2::ellswift
