// SHA-256 compression with the x86 SHA extensions. Compiled for the SHA,
// SSSE3 and SSE4.1 instruction sets through a function attribute, so the rest
// of the build needs no special flags; called only when CPUID reports them.

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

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
__attribute__((target("sha,ssse3,sse4.1"))) void compress_shani(std::uint32_t* state, const std::uint8_t* blocks,
                                                                std::size_t nblocks) {
    const __m128i byteswap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);

    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));        // lanes a b c d
    __m128i cdgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));   // lanes e f g h
    tmp = _mm_shuffle_epi32(tmp, 0xB1);                                             // b a d c
    cdgh = _mm_shuffle_epi32(cdgh, 0x1B);                                           // h g f e
    __m128i abef = _mm_alignr_epi8(tmp, cdgh, 8);                                   // f e b a
    cdgh = _mm_blend_epi16(cdgh, tmp, 0xF0);                                        // h g d c

    for (; nblocks > 0; --nblocks, blocks += 64) {
        const __m128i abef_saved = abef;
        const __m128i cdgh_saved = cdgh;
        __m128i w[4];

#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) {
            __m128i words;
            if (g < 4) {
                words = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * g)), byteswap);
            } else {
                const __m128i prev1 = w[(g - 1) & 3];
                const __m128i prev2 = w[(g - 2) & 3];
                words = _mm_sha256msg1_epu32(w[g & 3], w[(g + 1) & 3]);  // W[t-16..] + s0(W[t-15..])
                words = _mm_add_epi32(words, _mm_alignr_epi8(prev1, prev2, 4));  // + W[t-7..t-4]
                words = _mm_sha256msg2_epu32(words, prev1);                       // + s1(W[t-2..])
            }
            w[g & 3] = words;

            __m128i msg = _mm_add_epi32(words, _mm_load_si128(reinterpret_cast<const __m128i*>(K + 4 * g)));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, msg);
            msg = _mm_shuffle_epi32(msg, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, msg);
        }

        abef = _mm_add_epi32(abef, abef_saved);
        cdgh = _mm_add_epi32(cdgh, cdgh_saved);
    }

    tmp = _mm_shuffle_epi32(abef, 0x1B);        // a b e f
    cdgh = _mm_shuffle_epi32(cdgh, 0xB1);       // g h c d
    abef = _mm_blend_epi16(tmp, cdgh, 0xF0);    // a b c d
    cdgh = _mm_alignr_epi8(cdgh, tmp, 8);       // e f g h
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abef);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), cdgh);
}

}  // namespace brovand_common::sha256_detail

#endif
