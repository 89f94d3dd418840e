// SHA-256 compression with the ARMv8 SHA2 crypto extension (aarch64 only).
// Compiled for the extension through a function attribute; called only when
// the kernel reports HWCAP_SHA2. Same structure as the x86 version: groups of
// four rounds, schedule words from the block for groups 0..3, from
// sha256su0/su1 afterwards.

#if defined(__aarch64__)

#include <arm_neon.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>

#include <cstddef>
#include <cstdint>

#include "sha256_impl.hpp"

namespace brovand_common::sha256_detail {

bool cpu_has_armv8_sha2() { return (getauxval(AT_HWCAP) & HWCAP_SHA2) != 0; }

__attribute__((target("+crypto"))) void compress_armv8(std::uint32_t* state, const std::uint8_t* blocks,
                                                       std::size_t nblocks) {
    uint32x4_t abcd = vld1q_u32(state);
    uint32x4_t efgh = vld1q_u32(state + 4);

    for (; nblocks > 0; --nblocks, blocks += 64) {
        const uint32x4_t abcd_saved = abcd;
        const uint32x4_t efgh_saved = efgh;
        uint32x4_t w[4];

#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) {
            uint32x4_t words;
            if (g < 4) {
                words = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(blocks + 16 * g)));
            } else {
                words = vsha256su0q_u32(w[g & 3], w[(g + 1) & 3]);
                words = vsha256su1q_u32(words, w[(g + 2) & 3], w[(g + 3) & 3]);
            }
            w[g & 3] = words;

            const uint32x4_t msg = vaddq_u32(words, vld1q_u32(K + 4 * g));
            const uint32x4_t abcd_before = abcd;
            abcd = vsha256hq_u32(abcd, efgh, msg);
            efgh = vsha256h2q_u32(efgh, abcd_before, msg);
        }

        abcd = vaddq_u32(abcd, abcd_saved);
        efgh = vaddq_u32(efgh, efgh_saved);
    }

    vst1q_u32(state, abcd);
    vst1q_u32(state + 4, efgh);
}

}  // namespace brovand_common::sha256_detail

#endif
