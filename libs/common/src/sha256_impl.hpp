#pragma once
// What the SHA-256 implementations share: the round constants, big-endian
// loads and stores, and the compression entry points sha256.cpp dispatches to.

#include <array>
#include <cstddef>
#include <cstdint>

namespace brovand_common::sha256_detail {

// Round constants. Aligned for the 16-byte vector loads of the SIMD versions.
alignas(16) inline constexpr std::uint32_t K[64] = {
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

inline void store_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

inline void store_be64(std::uint8_t* p, std::uint64_t v) {
    store_be32(p, static_cast<std::uint32_t>(v >> 32));
    store_be32(p + 4, static_cast<std::uint32_t>(v));
}

// Each compresses `nblocks` 64-byte blocks into the eight-word state.
// sha256d80_* are Sha256d80Fn's of one implementation.
void compress_portable(std::uint32_t* state, const std::uint8_t* blocks, std::size_t nblocks);
#if defined(__x86_64__) || defined(__i386__)
bool cpu_has_shani();
void compress_shani(std::uint32_t* state, const std::uint8_t* blocks, std::size_t nblocks);
void sha256d80_shani(const std::uint8_t* midstate, std::array<std::uint32_t, 4> tail, std::uint32_t* out);
#endif
#if defined(__aarch64__)
bool cpu_has_armv8_sha2();
void compress_armv8(std::uint32_t* state, const std::uint8_t* blocks, std::size_t nblocks);
#endif

}  // namespace brovand_common::sha256_detail
