#pragma once
// What the SHA-256 implementations share: the round constants, big-endian
// loads and stores, and the compression entry points sha256.cpp dispatches to.

#include <array>
#include <cstddef>
#include <cstdint>

#include "brovand_common/sha256.hpp"

namespace brovand_common::sha256_detail {

inline constexpr const auto& K = SHA256_ROUND_CONSTANTS;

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
// sha256d80_* are Sha256d80Fn's of one implementation, sha256d80_x2_* its
// Sha256d80x2Fn's.
void compress_portable(std::uint32_t* state, const std::uint8_t* blocks, std::size_t nblocks);
#if defined(__x86_64__) || defined(__i386__)
bool cpu_has_shani();
void compress_shani(std::uint32_t* state, const std::uint8_t* blocks, std::size_t nblocks);
void sha256d80_shani(const std::uint8_t* midstate, std::array<std::uint32_t, 4> tail, std::uint32_t* out);
void sha256d80_x2_shani(const std::uint8_t* midstate_a, std::array<std::uint32_t, 4> tail_a,
                        const std::uint8_t* midstate_b, std::array<std::uint32_t, 4> tail_b, std::uint32_t* out_a,
                        std::uint32_t* out_b);
#endif
#if defined(__aarch64__)
bool cpu_has_armv8_sha2();
void compress_armv8(std::uint32_t* state, const std::uint8_t* blocks, std::size_t nblocks);
#endif

}  // namespace brovand_common::sha256_detail
