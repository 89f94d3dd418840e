// Portable SHA-256 compression: plain C++ for every CPU, and the reference the
// hardware implementations are checked against at start.

#include <bit>
#include <cstddef>
#include <cstdint>

namespace brovand_common::sha256_detail {

namespace {

constexpr std::uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

inline std::uint32_t load_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

inline std::uint32_t ch(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return z ^ (x & (y ^ z)); }
inline std::uint32_t maj(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (z & (x | y)); }
inline std::uint32_t big_sigma0(std::uint32_t x) { return std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22); }
inline std::uint32_t big_sigma1(std::uint32_t x) { return std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25); }
inline std::uint32_t small_sigma0(std::uint32_t x) { return std::rotr(x, 7) ^ std::rotr(x, 18) ^ (x >> 3); }
inline std::uint32_t small_sigma1(std::uint32_t x) { return std::rotr(x, 17) ^ std::rotr(x, 19) ^ (x >> 10); }

// One round. The eight working variables rotate by renaming at the call site
// instead of by moves, so only d and h are written.
inline void sha_round(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t& d, std::uint32_t e,
                  std::uint32_t f, std::uint32_t g, std::uint32_t& h, std::uint32_t kw) {
    const std::uint32_t t1 = h + big_sigma1(e) + ch(e, f, g) + kw;
    const std::uint32_t t2 = big_sigma0(a) + maj(a, b, c);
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
                                                  const std::uint32_t* k) {
    auto word = [w](int j) {
        if constexpr (EXPAND) {
            w[j] += small_sigma1(w[(j + 14) & 15]) + w[(j + 9) & 15] + small_sigma0(w[(j + 1) & 15]);
        }
        return w[j];
    };
    sha_round(a, b, c, d, e, f, g, h, k[0] + word(0));
    sha_round(h, a, b, c, d, e, f, g, k[1] + word(1));
    sha_round(g, h, a, b, c, d, e, f, k[2] + word(2));
    sha_round(f, g, h, a, b, c, d, e, k[3] + word(3));
    sha_round(e, f, g, h, a, b, c, d, k[4] + word(4));
    sha_round(d, e, f, g, h, a, b, c, k[5] + word(5));
    sha_round(c, d, e, f, g, h, a, b, k[6] + word(6));
    sha_round(b, c, d, e, f, g, h, a, k[7] + word(7));
    sha_round(a, b, c, d, e, f, g, h, k[8] + word(8));
    sha_round(h, a, b, c, d, e, f, g, k[9] + word(9));
    sha_round(g, h, a, b, c, d, e, f, k[10] + word(10));
    sha_round(f, g, h, a, b, c, d, e, k[11] + word(11));
    sha_round(e, f, g, h, a, b, c, d, k[12] + word(12));
    sha_round(d, e, f, g, h, a, b, c, k[13] + word(13));
    sha_round(c, d, e, f, g, h, a, b, k[14] + word(14));
    sha_round(b, c, d, e, f, g, h, a, k[15] + word(15));
}

}  // namespace

void compress_portable(std::uint32_t* state, const std::uint8_t* blocks, std::size_t nblocks) {
    for (; nblocks > 0; --nblocks, blocks += 64) {
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        std::uint32_t w[16];
        for (int j = 0; j < 16; ++j) w[j] = load_be32(blocks + 4 * j);

        sixteen_rounds<false>(a, b, c, d, e, f, g, h, w, K);
        sixteen_rounds<true>(a, b, c, d, e, f, g, h, w, K + 16);
        sixteen_rounds<true>(a, b, c, d, e, f, g, h, w, K + 32);
        sixteen_rounds<true>(a, b, c, d, e, f, g, h, w, K + 48);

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
