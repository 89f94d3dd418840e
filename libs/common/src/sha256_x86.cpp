// SHA-256 compression with the x86 SHA extensions. Compiled for the SHA,
// SSSE3 and SSE4.1 instruction sets through a function attribute, so the rest
// of the build needs no special flags; called only when CPUID reports them.

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "sha256_impl.hpp"

namespace brovand_common::sha256_detail {

bool cpu_has_shani() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    const bool ssse3 = (ecx & (1u << 9)) != 0;
    const bool sse41 = (ecx & (1u << 19)) != 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    const bool sha = (ebx & (1u << 29)) != 0;
    return ssse3 && sse41 && sha;
}

// The SHA instructions keep the state as two vectors, ABEF and CDGH (highest
// lane first); the state is shuffled into that form once per call, not per
// block. Each group of four rounds takes four schedule words: groups 0..3 come
// from the block, later ones from sha256msg1/msg2 over the previous four.
namespace {

#define BROVAND_SHANI_TARGET __attribute__((target("sha,ssse3,sse4.1")))
#define BROVAND_SHANI_INLINE __attribute__((target("sha,ssse3,sse4.1"), always_inline)) inline

BROVAND_SHANI_INLINE __m128i byteswap_words() {
    return _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
}

// State words a b c d, e f g h into ABEF, CDGH.
BROVAND_SHANI_INLINE void to_abef_cdgh(__m128i abcd, __m128i efgh, __m128i& abef,
                                                                      __m128i& cdgh) {
    const __m128i tmp = _mm_shuffle_epi32(abcd, 0xB1);  // b a d c
    cdgh = _mm_shuffle_epi32(efgh, 0x1B);               // h g f e
    abef = _mm_alignr_epi8(tmp, cdgh, 8);               // f e b a
    cdgh = _mm_blend_epi16(cdgh, tmp, 0xF0);            // h g d c
}

// ABEF, CDGH back into state words a b c d, e f g h.
BROVAND_SHANI_INLINE void to_abcd_efgh(__m128i abef, __m128i cdgh, __m128i& abcd,
                                                                      __m128i& efgh) {
    const __m128i tmp = _mm_shuffle_epi32(abef, 0x1B);  // a b e f
    cdgh = _mm_shuffle_epi32(cdgh, 0xB1);               // g h c d
    abcd = _mm_blend_epi16(tmp, cdgh, 0xF0);            // a b c d
    efgh = _mm_alignr_epi8(cdgh, tmp, 8);               // e f g h
}

// ABEF, CDGH stored as the eight state words a..h.
BROVAND_SHANI_INLINE void store_state(__m128i abef, __m128i cdgh, std::uint32_t* out) {
    __m128i abcd;
    __m128i efgh;
    to_abcd_efgh(abef, cdgh, abcd, efgh);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), abcd);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), efgh);
}

// The 64 rounds of one block whose schedule words 0..15 are w[0..3] (lane i
// of w[g] is word 4g + i), added into the state.
BROVAND_SHANI_INLINE void block_rounds(__m128i& abef, __m128i& cdgh, __m128i (&w)[4]) {
    const __m128i abef_saved = abef;
    const __m128i cdgh_saved = cdgh;
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
        if (g >= 4) {
            const __m128i prev1 = w[(g - 1) & 3];
            const __m128i prev2 = w[(g - 2) & 3];
            __m128i words = _mm_sha256msg1_epu32(w[g & 3], w[(g + 1) & 3]);  // W[t-16..] + s0(W[t-15..])
            words = _mm_add_epi32(words, _mm_alignr_epi8(prev1, prev2, 4));  // + W[t-7..t-4]
            w[g & 3] = _mm_sha256msg2_epu32(words, prev1);                   // + s1(W[t-2..])
        }
        __m128i msg = _mm_add_epi32(w[g & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(K + 4 * g)));
        cdgh = _mm_sha256rnds2_epu32(cdgh, abef, msg);
        msg = _mm_shuffle_epi32(msg, 0x0E);
        abef = _mm_sha256rnds2_epu32(abef, cdgh, msg);
    }
    abef = _mm_add_epi32(abef, abef_saved);
    cdgh = _mm_add_epi32(cdgh, cdgh_saved);
}

// block_rounds for two independent blocks at once. One header's rounds
// are a chain of dependent sha256rnds2, each waiting for the last; two chains
// side by side fill the unit's idle cycles, so the pair costs about 0.6 of two
// in a row. More chains run out of vector registers.
BROVAND_SHANI_INLINE void block_rounds_x2(__m128i& abef_a, __m128i& cdgh_a, __m128i (&wa)[4], __m128i& abef_b,
                                          __m128i& cdgh_b, __m128i (&wb)[4]) {
    const __m128i abef_a_saved = abef_a;
    const __m128i cdgh_a_saved = cdgh_a;
    const __m128i abef_b_saved = abef_b;
    const __m128i cdgh_b_saved = cdgh_b;
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
        if (g >= 4) {
            __m128i words_a = _mm_sha256msg1_epu32(wa[g & 3], wa[(g + 1) & 3]);
            __m128i words_b = _mm_sha256msg1_epu32(wb[g & 3], wb[(g + 1) & 3]);
            words_a = _mm_add_epi32(words_a, _mm_alignr_epi8(wa[(g - 1) & 3], wa[(g - 2) & 3], 4));
            words_b = _mm_add_epi32(words_b, _mm_alignr_epi8(wb[(g - 1) & 3], wb[(g - 2) & 3], 4));
            wa[g & 3] = _mm_sha256msg2_epu32(words_a, wa[(g - 1) & 3]);
            wb[g & 3] = _mm_sha256msg2_epu32(words_b, wb[(g - 1) & 3]);
        }
        const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(K + 4 * g));
        __m128i msg_a = _mm_add_epi32(wa[g & 3], k);
        __m128i msg_b = _mm_add_epi32(wb[g & 3], k);
        cdgh_a = _mm_sha256rnds2_epu32(cdgh_a, abef_a, msg_a);
        cdgh_b = _mm_sha256rnds2_epu32(cdgh_b, abef_b, msg_b);
        msg_a = _mm_shuffle_epi32(msg_a, 0x0E);
        msg_b = _mm_shuffle_epi32(msg_b, 0x0E);
        abef_a = _mm_sha256rnds2_epu32(abef_a, cdgh_a, msg_a);
        abef_b = _mm_sha256rnds2_epu32(abef_b, cdgh_b, msg_b);
    }
    abef_a = _mm_add_epi32(abef_a, abef_a_saved);
    cdgh_a = _mm_add_epi32(cdgh_a, cdgh_a_saved);
    abef_b = _mm_add_epi32(abef_b, abef_b_saved);
    cdgh_b = _mm_add_epi32(cdgh_b, cdgh_b_saved);
}

// The state a midstate starts from, and the first block's schedule words:
// header bytes 64..79, then 0x80 and the length, 640 bits.
BROVAND_SHANI_INLINE void load_header_tail(const std::uint8_t* midstate, const std::array<std::uint32_t, 4>& tail,
                                           __m128i& abef, __m128i& cdgh, __m128i (&w)[4]) {
    const __m128i byteswap = byteswap_words();
    to_abef_cdgh(_mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(midstate)), byteswap),
                 _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(midstate + 16)), byteswap), abef,
                 cdgh);
    w[0] = _mm_set_epi32(static_cast<int>(tail[3]), static_cast<int>(tail[2]), static_cast<int>(tail[1]),
                         static_cast<int>(tail[0]));
    w[1] = _mm_set_epi32(0, 0, 0, static_cast<int>(0x80000000u));
    w[2] = _mm_setzero_si128();
    w[3] = _mm_set_epi32(640, 0, 0, 0);
}

// The first hash as the second block's schedule words (the 32 bytes, then
// 0x80 and the length, 256 bits), and the initial state it is hashed from.
BROVAND_SHANI_INLINE void load_second_block(__m128i& abef, __m128i& cdgh, __m128i (&v)[4]) {
    to_abcd_efgh(abef, cdgh, v[0], v[1]);
    v[2] = _mm_set_epi32(0, 0, 0, static_cast<int>(0x80000000u));
    v[3] = _mm_set_epi32(256, 0, 0, 0);
    to_abef_cdgh(_mm_set_epi32(static_cast<int>(0xa54ff53au), 0x3c6ef372, static_cast<int>(0xbb67ae85u), 0x6a09e667),
                 _mm_set_epi32(0x5be0cd19, 0x1f83d9ab, static_cast<int>(0x9b05688cu), 0x510e527f), abef, cdgh);
}

}  // namespace

BROVAND_SHANI_TARGET void compress_shani(std::uint32_t* state, const std::uint8_t* blocks, std::size_t nblocks) {
    const __m128i byteswap = byteswap_words();
    __m128i abef;
    __m128i cdgh;
    to_abef_cdgh(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)),
                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), abef, cdgh);
    for (; nblocks > 0; --nblocks, blocks += 64) {
        __m128i w[4];
        for (int g = 0; g < 4; ++g)
            w[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * g)), byteswap);
        block_rounds(abef, cdgh, w);
    }
    store_state(abef, cdgh, state);
}

// Both compressions of a header's double hash without leaving the registers:
// the second block's padding is constant, the first hash is the second's
// message as it stands, and no state or block goes through memory between
// them, where each round trip would stall on store forwarding.
BROVAND_SHANI_TARGET void sha256d80_shani(const std::uint8_t* midstate, std::array<std::uint32_t, 4> tail,
                                          std::uint32_t* out) {
    __m128i abef;
    __m128i cdgh;
    __m128i w[4];
    load_header_tail(midstate, tail, abef, cdgh, w);
    block_rounds(abef, cdgh, w);
    load_second_block(abef, cdgh, w);
    block_rounds(abef, cdgh, w);
    store_state(abef, cdgh, out);
}

BROVAND_SHANI_TARGET void sha256d80_x2_shani(const std::uint8_t* midstate_a, std::array<std::uint32_t, 4> tail_a,
                                             const std::uint8_t* midstate_b, std::array<std::uint32_t, 4> tail_b,
                                             std::uint32_t* out_a, std::uint32_t* out_b) {
    __m128i abef_a;
    __m128i cdgh_a;
    __m128i wa[4];
    __m128i abef_b;
    __m128i cdgh_b;
    __m128i wb[4];
    load_header_tail(midstate_a, tail_a, abef_a, cdgh_a, wa);
    load_header_tail(midstate_b, tail_b, abef_b, cdgh_b, wb);
    block_rounds_x2(abef_a, cdgh_a, wa, abef_b, cdgh_b, wb);
    load_second_block(abef_a, cdgh_a, wa);
    load_second_block(abef_b, cdgh_b, wb);
    block_rounds_x2(abef_a, cdgh_a, wa, abef_b, cdgh_b, wb);
    store_state(abef_a, cdgh_a, out_a);
    store_state(abef_b, cdgh_b, out_b);
}

#undef BROVAND_SHANI_INLINE
#undef BROVAND_SHANI_TARGET

}  // namespace brovand_common::sha256_detail

#endif
