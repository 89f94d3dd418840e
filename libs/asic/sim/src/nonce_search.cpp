#include <brovand_asic/sim/chain_model.hpp>
#include <brovand_asic/sim/nonce_search.hpp>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <brovand_common/byte_order.hpp>
#include <brovand_common/sha256.hpp>

namespace brovand_asic::sim {

namespace {

constexpr const auto& K = brovand_common::SHA256_ROUND_CONSTANTS;

// The first block's fixed words: the padding after the nonce of an 80-byte
// header (640 bits). The second block's: after a 32-byte digest (256 bits).
constexpr std::uint32_t PAD = 0x80000000;
constexpr std::uint32_t HEADER_BITS = 640;
constexpr std::uint32_t DIGEST_BITS = 256;

// The batch kernel's lanes. Eight 32-bit lanes fill one AVX2 register; on a
// CPU without it (and on ARM) the compiler splits each operation in two.
constexpr std::size_t LANES = 8;
typedef std::uint32_t Lanes __attribute__((vector_size(4 * LANES)));
#define SPLAT(x) (Lanes{} + (x))

// The rounds are macros over named locals, for the lanes and for the scalar
// preparation alike: no reference or array whose address the sanitizers
// would check on every access, so the whole state stays in registers (and
// spill slots, which are not instrumented).
#define ROTR(x, n) (((x) >> (n)) | ((x) << (32 - (n))))
#define BIG_SIGMA0(x) (ROTR(x, 2) ^ ROTR(x, 13) ^ ROTR(x, 22))
#define BIG_SIGMA1(x) (ROTR(x, 6) ^ ROTR(x, 11) ^ ROTR(x, 25))
#define SMALL_SIGMA0(x) (ROTR(x, 7) ^ ROTR(x, 18) ^ ((x) >> 3))
#define SMALL_SIGMA1(x) (ROTR(x, 17) ^ ROTR(x, 19) ^ ((x) >> 10))
#define T1(e, f, g, h, kw) ((h) + BIG_SIGMA1(e) + ((g) ^ ((e) & ((f) ^ (g)))) + (kw))
// One round; the working variables rotate by renaming at the call site, so
// only d and h are written.
#define ROUND(a, b, c, d, e, f, g, h, kw)                                     \
    do {                                                                      \
        const auto t1_ = T1(e, f, g, h, kw);                                  \
        const auto t2_ = BIG_SIGMA0(a) + (((a) & (b)) | ((c) & ((a) | (b)))); \
        (d) += t1_;                                                           \
        (h) = t1_ + t2_;                                                      \
    } while (0)
#define ROUNDS_4_TO_15(I)                             \
    ROUND(e, f, g, h, a, b, c, d, w4 + K[(I) + 4]);   \
    ROUND(d, e, f, g, h, a, b, c, w5 + K[(I) + 5]);   \
    ROUND(c, d, e, f, g, h, a, b, w6 + K[(I) + 6]);   \
    ROUND(b, c, d, e, f, g, h, a, w7 + K[(I) + 7]);   \
    ROUND(a, b, c, d, e, f, g, h, w8 + K[(I) + 8]);   \
    ROUND(h, a, b, c, d, e, f, g, w9 + K[(I) + 9]);   \
    ROUND(g, h, a, b, c, d, e, f, w10 + K[(I) + 10]); \
    ROUND(f, g, h, a, b, c, d, e, w11 + K[(I) + 11]); \
    ROUND(e, f, g, h, a, b, c, d, w12 + K[(I) + 12]); \
    ROUND(d, e, f, g, h, a, b, c, w13 + K[(I) + 13]); \
    ROUND(c, d, e, f, g, h, a, b, w14 + K[(I) + 14]); \
    ROUND(b, c, d, e, f, g, h, a, w15 + K[(I) + 15])
#define ROUNDS16(I)                                 \
    ROUND(a, b, c, d, e, f, g, h, w0 + K[(I) + 0]); \
    ROUND(h, a, b, c, d, e, f, g, w1 + K[(I) + 1]); \
    ROUND(g, h, a, b, c, d, e, f, w2 + K[(I) + 2]); \
    ROUND(f, g, h, a, b, c, d, e, w3 + K[(I) + 3]); \
    ROUNDS_4_TO_15(I)
// The schedule ring: w<j> holds word 16 n + j; a word is expanded from the
// ring as the previous sixteen left it.
#define EXPAND(wt, wm2, wm7, wm15) wt += SMALL_SIGMA1(wm2) + (wm7) + SMALL_SIGMA0(wm15)
#define EXPAND_2_TO_15         \
    EXPAND(w2, w0, w11, w3);   \
    EXPAND(w3, w1, w12, w4);   \
    EXPAND(w4, w2, w13, w5);   \
    EXPAND(w5, w3, w14, w6);   \
    EXPAND(w6, w4, w15, w7);   \
    EXPAND(w7, w5, w0, w8);    \
    EXPAND(w8, w6, w1, w9);    \
    EXPAND(w9, w7, w2, w10);   \
    EXPAND(w10, w8, w3, w11);  \
    EXPAND(w11, w9, w4, w12);  \
    EXPAND(w12, w10, w5, w13); \
    EXPAND(w13, w11, w6, w14); \
    EXPAND(w14, w12, w7, w15); \
    EXPAND(w15, w13, w8, w0)
#define EXPAND16              \
    EXPAND(w0, w14, w9, w1);  \
    EXPAND(w1, w15, w10, w2); \
    EXPAND_2_TO_15

bool top_meets(std::uint32_t top, unsigned zero_bits) {
    if (zero_bits == 0) return true;
    if (zero_bits >= 32) return top == 0;
    return (top >> (32 - zero_bits)) == 0;
}

using brovand_common::load_le32;

// The hash's top 32 bits (the last state word, bytes swapped) of each nonce.
[[gnu::always_inline]] inline void top_words_body(const NonceSearch::Prepared& p, const std::uint32_t* nonces,
                                                  std::size_t n, std::uint32_t* tops) {
    const std::uint32_t* iv = brovand_common::SHA256_INITIAL_STATE.data();
    for (std::size_t i = 0; i < n; i += LANES) {
        const std::size_t m = std::min(LANES, n - i);
        std::uint32_t lane[LANES];
        // A short last group repeats its last nonce in the spare lanes.
        for (std::size_t j = 0; j < LANES; ++j) lane[j] = __builtin_bswap32(nonces[i + std::min(j, m - 1)]);

        // First block from round 3 (the variables named as round 3 takes them).
        Lanes a = SPLAT(p.after_three[0]), b = SPLAT(p.after_three[1]), c = SPLAT(p.after_three[2]),
              d = SPLAT(p.after_three[3]), e = SPLAT(p.after_three[4]), f = SPLAT(p.after_three[5]),
              g = SPLAT(p.after_three[6]), h = SPLAT(p.after_three[7]);
        Lanes w3;
        std::memcpy(&w3, lane, sizeof w3);
        Lanes w4 = SPLAT(PAD), w5 = {}, w6 = {}, w7 = {}, w8 = {}, w9 = {}, w10 = {}, w11 = {}, w12 = {}, w13 = {},
              w14 = {}, w15 = SPLAT(HEADER_BITS);
        ROUND(f, g, h, a, b, c, d, e, w3 + K[3]);
        ROUNDS_4_TO_15(0);
        // Words 16 and 17 do not depend on the nonce: prepared.
        Lanes w0 = SPLAT(p.w16), w1 = SPLAT(p.w17), w2 = SPLAT(p.w2);
        EXPAND_2_TO_15;
        ROUNDS16(16);
        EXPAND16;
        ROUNDS16(32);
        EXPAND16;
        ROUNDS16(48);

        // Second block: the first block's digest.
        w0 = a + p.state[0];
        w1 = b + p.state[1];
        w2 = c + p.state[2];
        w3 = d + p.state[3];
        w4 = e + p.state[4];
        w5 = f + p.state[5];
        w6 = g + p.state[6];
        w7 = h + p.state[7];
        w8 = SPLAT(PAD);
        w9 = w10 = w11 = w12 = w13 = w14 = Lanes{};
        w15 = SPLAT(DIGEST_BITS);
        a = SPLAT(iv[0]);
        b = SPLAT(iv[1]);
        c = SPLAT(iv[2]);
        d = SPLAT(iv[3]);
        e = SPLAT(iv[4]);
        f = SPLAT(iv[5]);
        g = SPLAT(iv[6]);
        h = SPLAT(iv[7]);
        ROUNDS16(0);
        EXPAND16;
        ROUNDS16(16);
        EXPAND16;
        ROUNDS16(32);
        EXPAND16;
        ROUND(a, b, c, d, e, f, g, h, w0 + K[48]);
        ROUND(h, a, b, c, d, e, f, g, w1 + K[49]);
        ROUND(g, h, a, b, c, d, e, f, w2 + K[50]);
        ROUND(f, g, h, a, b, c, d, e, w3 + K[51]);
        ROUND(e, f, g, h, a, b, c, d, w4 + K[52]);
        ROUND(d, e, f, g, h, a, b, c, w5 + K[53]);
        ROUND(c, d, e, f, g, h, a, b, w6 + K[54]);
        ROUND(b, c, d, e, f, g, h, a, w7 + K[55]);
        ROUND(a, b, c, d, e, f, g, h, w8 + K[56]);
        ROUND(h, a, b, c, d, e, f, g, w9 + K[57]);
        ROUND(g, h, a, b, c, d, e, f, w10 + K[58]);
        ROUND(f, g, h, a, b, c, d, e, w11 + K[59]);
        // The last state word after round 63 is e after round 60: rounds
        // 61-63 only move it along, so round 60 computes nothing else (its
        // d is named h here, its h d) and words 61-63 go unused.
        const Lanes last = h + T1(a, b, c, d, w12 + K[60]) + iv[7];

        std::memcpy(lane, &last, sizeof lane);
        for (std::size_t j = 0; j < m; ++j) tops[i + j] = __builtin_bswap32(lane[j]);
    }
}

}  // namespace

namespace detail {

// Cloned for AVX2 where the compiler can, picked by the CPU at load time.
// Not under ThreadSanitizer: the loader runs the clone's resolver before
// that runtime is up, and the instrumented resolver crashes the process.
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
void top_words(const NonceSearch::Prepared& p, const std::uint32_t* nonces, std::size_t n, std::uint32_t* tops) {
    top_words_body(p, nonces, n, tops);
}

void top_words_baseline(const NonceSearch::Prepared& p, const std::uint32_t* nonces, std::size_t n,
                        std::uint32_t* tops) {
    top_words_body(p, nonces, n, tops);
}

}  // namespace detail

NonceSearch::NonceSearch(const std::array<std::uint32_t, 8>& state, const std::array<std::uint32_t, 3>& tail_words)
    : m_state(state), m_tail(tail_words) {
    Prepared& p = m_prepared;
    p.state = state;
    p.w0 = __builtin_bswap32(tail_words[0]);
    p.w1 = __builtin_bswap32(tail_words[1]);
    p.w2 = __builtin_bswap32(tail_words[2]);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    ROUND(a, b, c, d, e, f, g, h, p.w0 + K[0]);
    ROUND(h, a, b, c, d, e, f, g, p.w1 + K[1]);
    ROUND(g, h, a, b, c, d, e, f, p.w2 + K[2]);
    p.after_three = {a, b, c, d, e, f, g, h};
    // Words 9, 10 and 14 are zero.
    p.w16 = SMALL_SIGMA0(p.w1) + p.w0;
    p.w17 = SMALL_SIGMA1(HEADER_BITS) + SMALL_SIGMA0(p.w2) + p.w1;
}

NonceSearch NonceSearch::of_header(std::span<const std::uint8_t, 80> header) {
    brovand_common::Sha256State state = brovand_common::SHA256_INITIAL_STATE;
    brovand_common::sha256_compress(state, header.data(), 1);
    return NonceSearch(state, {load_le32(&header[64]), load_le32(&header[68]), load_le32(&header[72])});
}

void NonceSearch::meets(std::span<const std::uint32_t> nonces, unsigned zero_bits,
                        std::span<std::uint8_t> out) const {
    if (out.size() < nonces.size()) throw std::length_error("NonceSearch::meets: output shorter than input");
    if (zero_bits == 0) {
        std::fill_n(out.begin(), nonces.size(), std::uint8_t{1});
        return;
    }
    constexpr std::size_t CHUNK = 512;
    std::uint32_t tops[CHUNK];
    for (std::size_t i = 0; i < nonces.size(); i += CHUNK) {
        const std::size_t m = std::min(CHUNK, nonces.size() - i);
        detail::top_words(m_prepared, nonces.data() + i, m, tops);
        for (std::size_t j = 0; j < m; ++j) out[i + j] = top_meets(tops[j], zero_bits) ? 1 : 0;
    }
}

bool NonceSearch::meets(std::uint32_t nonce, unsigned zero_bits) const {
    return nonce_meets(m_state, m_tail, nonce, zero_bits);
}

void nonce_meets_batch(const std::array<std::uint32_t, 8>& state, const std::array<std::uint32_t, 3>& tail_words,
                       std::span<const std::uint32_t> nonces, unsigned zero_bits, std::span<std::uint8_t> out) {
    NonceSearch(state, tail_words).meets(nonces, zero_bits, out);
}

}  // namespace brovand_asic::sim
