// Portable SHA-256 compression: plain C++ for every CPU, and the reference the
// hardware implementations are checked against at start.

#include "sha256_impl.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>

namespace brovand_common::sha256_detail {

namespace {

inline std::uint32_t ch(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return z ^ (x & (y ^ z)); }
inline std::uint32_t big_sigma0(std::uint32_t x) { return std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22); }
inline std::uint32_t big_sigma1(std::uint32_t x) { return std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25); }
inline std::uint32_t small_sigma0(std::uint32_t x) { return std::rotr(x, 7) ^ std::rotr(x, 18) ^ (x >> 3); }
inline std::uint32_t small_sigma1(std::uint32_t x) { return std::rotr(x, 17) ^ std::rotr(x, 19) ^ (x >> 10); }

// One round. The eight working variables rotate by renaming at the call site
// instead of by moves, so only d and h are written. Maj(a, b, c) is taken as
// b ^ ((a ^ b) & (b ^ c)): this round's a ^ b is the next round's b ^ c, so
// `bc` carries it over and each round saves an operation on its critical
// path.
inline void sha_round(std::uint32_t a, std::uint32_t b, std::uint32_t /*c*/, std::uint32_t& d, std::uint32_t e,
                      std::uint32_t f, std::uint32_t g, std::uint32_t& h, std::uint32_t kw, std::uint32_t& bc) {
    const std::uint32_t t1 = h + big_sigma1(e) + ch(e, f, g) + kw;
    const std::uint32_t ab = a ^ b;
    const std::uint32_t t2 = big_sigma0(a) + (b ^ (ab & bc));
    bc = ab;
    d += t1;
    h = t1 + t2;
}

// Sixteen rounds over the 16-word schedule ring. From round 16 on, each word
// is expanded just before its round uses it (w[j] becomes W[i + j]), which
// keeps the schedule interleaved with the rounds for the CPU to overlap.
template <bool EXPAND>
[[gnu::always_inline]] inline void sixteen_rounds(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c,
                                                  std::uint32_t& d, std::uint32_t& e, std::uint32_t& f,
                                                  std::uint32_t& g, std::uint32_t& h, std::uint32_t* w,
                                                  const std::uint32_t* k, std::uint32_t& bc) {
    // Inlined like the rounds: GCC leaves the lambda out of line otherwise,
    // and the call per word made the compression about 40 % slower.
    auto word = [w](int j) __attribute__((always_inline)) {
        if constexpr (EXPAND) {
            w[j] += small_sigma1(w[(j + 14) & 15]) + w[(j + 9) & 15] + small_sigma0(w[(j + 1) & 15]);
        }
        return w[j];
    };
    sha_round(a, b, c, d, e, f, g, h, k[0] + word(0), bc);
    sha_round(h, a, b, c, d, e, f, g, k[1] + word(1), bc);
    sha_round(g, h, a, b, c, d, e, f, k[2] + word(2), bc);
    sha_round(f, g, h, a, b, c, d, e, k[3] + word(3), bc);
    sha_round(e, f, g, h, a, b, c, d, k[4] + word(4), bc);
    sha_round(d, e, f, g, h, a, b, c, k[5] + word(5), bc);
    sha_round(c, d, e, f, g, h, a, b, k[6] + word(6), bc);
    sha_round(b, c, d, e, f, g, h, a, k[7] + word(7), bc);
    sha_round(a, b, c, d, e, f, g, h, k[8] + word(8), bc);
    sha_round(h, a, b, c, d, e, f, g, k[9] + word(9), bc);
    sha_round(g, h, a, b, c, d, e, f, k[10] + word(10), bc);
    sha_round(f, g, h, a, b, c, d, e, k[11] + word(11), bc);
    sha_round(e, f, g, h, a, b, c, d, k[12] + word(12), bc);
    sha_round(d, e, f, g, h, a, b, c, k[13] + word(13), bc);
    sha_round(c, d, e, f, g, h, a, b, k[14] + word(14), bc);
    sha_round(b, c, d, e, f, g, h, a, k[15] + word(15), bc);
}

}  // namespace

void compress_portable(std::uint32_t* state, const std::uint8_t* blocks, std::size_t nblocks) {
    for (; nblocks > 0; --nblocks, blocks += 64) {
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        std::uint32_t w[16];
        for (int j = 0; j < 16; ++j) w[j] = load_be32(blocks + 4 * j);

        std::uint32_t bc = b ^ c;
        sixteen_rounds<false>(a, b, c, d, e, f, g, h, w, K, bc);
        sixteen_rounds<true>(a, b, c, d, e, f, g, h, w, K + 16, bc);
        sixteen_rounds<true>(a, b, c, d, e, f, g, h, w, K + 32, bc);
        sixteen_rounds<true>(a, b, c, d, e, f, g, h, w, K + 48, bc);

        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

}  // namespace brovand_common::sha256_detail
