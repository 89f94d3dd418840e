#pragma once
// SHA-256 for the mining path: block headers, merkle roots and midstates are
// hashed here millions of times a day, so the compression function has
// hardware implementations (x86 SHA extensions, ARMv8 SHA2 instructions)
// beside a portable one. The implementation is chosen once, on first use,
// from the CPU's features, and adopted only after it reproduces the portable
// implementation's results on known inputs.
//
// Byte orders used below:
//  - digest order: the 32 bytes SHA-256 emits, state words a..h, each most
//    significant byte first;
//  - state words: the eight 32-bit chaining values H0..H7 (a..h) as the
//    compression function holds them.

#include <brovand_common/error.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace brovand_common {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha256State = std::array<std::uint32_t, 8>;

inline constexpr std::size_t SHA256_BLOCK_SIZE = 64;

inline constexpr Sha256State SHA256_INITIAL_STATE = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// The 64 round constants. Aligned for the 16-byte vector loads of the SIMD
// compressions.
alignas(16) inline constexpr std::uint32_t SHA256_ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// ---------------------------------------------------------------------------
// Implementations of the compression function.

enum class Sha256Impl : std::uint8_t {
    Portable,  // plain C++, every CPU
    ShaNi,     // x86 SHA extensions (with SSSE3 and SSE4.1)
    ArmV8,     // ARMv8 SHA2 crypto extension (aarch64 builds only)
};

// "portable", "x86-sha-ni", "armv8-sha2".
[[nodiscard]] std::string_view sha256_impl_name(Sha256Impl impl);

// The implementation every default hasher and the one-shot functions use,
// chosen on the first call (thread-safe) and fixed for the process.
[[nodiscard]] Sha256Impl sha256_active_impl();

// Implementations compiled into this build that this CPU can run, portable
// first. Each one may be used explicitly (tests, benchmarks).
[[nodiscard]] std::vector<Sha256Impl> sha256_available_impls();

// Compresses `nblocks` whole 64-byte blocks at `blocks` into `state`.
using Sha256CompressFn = void (*)(std::uint32_t* state, const std::uint8_t* blocks, std::size_t nblocks);

// The compression function of `impl`, or nullopt when it is not available here.
[[nodiscard]] std::optional<Sha256CompressFn> sha256_compress_fn(Sha256Impl impl);

// The active implementation's compression function.
[[nodiscard]] Sha256CompressFn sha256_compress_active();

// Checks a compression function against the portable one on known inputs
// (the padded "abc" block, a multi-block run, block-by-block against one call).
[[nodiscard]] bool sha256_self_test(Sha256CompressFn fn);

struct Sha256Candidate {
    Sha256Impl impl;
    Sha256CompressFn fn;
};

// The first candidate (in order of preference) that passes the self-test;
// Portable when none does. This is the start-up choice with its inputs exposed.
[[nodiscard]] Sha256Impl sha256_select(std::span<const Sha256Candidate> candidates);

// Compresses whole blocks with the active implementation (no padding, no
// length bookkeeping): the entry point for midstate arithmetic and benchmarks.
void sha256_compress(Sha256State& state, const std::uint8_t* blocks, std::size_t nblocks);

// ---------------------------------------------------------------------------
// Block headers.

// SHA-256d of an 80-byte block header, written to `out` as state words (the
// digest's words a..h), from `midstate`, the state after the header's first
// 64 bytes in digest order (32 bytes, as sha256_state_bytes gives them), and
// `tail`, header bytes 64..79 read as four big-endian words: the two
// compressions of every nonce check.
using Sha256d80Fn = void (*)(const std::uint8_t* midstate, std::array<std::uint32_t, 4> tail, std::uint32_t* out);

// The header double hash of `impl`: both compressions in one pass where the
// implementation has one (x86 SHA extensions) and it agrees with its own
// compression function run twice, otherwise that compression function run
// twice. nullopt when `impl` is not available here.
[[nodiscard]] std::optional<Sha256d80Fn> sha256d80_fn(Sha256Impl impl);

// The active implementation's header double hash, chosen together with its
// compression function.
[[nodiscard]] Sha256d80Fn sha256d80_active();

// Two header double hashes in one call, each as Sha256d80Fn computes it.
// Where the hardware's rounds wait on each other (x86 SHA extensions) the two
// run interleaved and the pair costs little more than half again one;
// elsewhere they run one after the other.
using Sha256d80x2Fn = void (*)(const std::uint8_t* midstate_a, std::array<std::uint32_t, 4> tail_a,
                               const std::uint8_t* midstate_b, std::array<std::uint32_t, 4> tail_b,
                               std::uint32_t* out_a, std::uint32_t* out_b);

// The pair form of `impl`'s header double hash; the interleaved one only when
// it agrees with the single one. nullopt when `impl` is not available here.
[[nodiscard]] std::optional<Sha256d80x2Fn> sha256d80_x2_fn(Sha256Impl impl);

// The active implementation's pair form.
[[nodiscard]] Sha256d80x2Fn sha256d80_x2_active();

// ---------------------------------------------------------------------------
// Midstates.

// The state after a whole number of 64-byte blocks, with the number of bytes
// hashed so far, from which hashing can resume.
struct Sha256Midstate {
    Sha256State state{};
    std::uint64_t length = 0;  // bytes, a multiple of 64
    friend bool operator==(const Sha256Midstate&, const Sha256Midstate&) = default;
};

// State words each most significant byte first (digest order): the 32-byte
// midstate form the work builder stores. For the padded final block this is
// exactly the digest.
[[nodiscard]] std::array<std::uint8_t, 32> sha256_state_bytes(const Sha256State& state);

// State words each least significant byte first: the form the chips take in
// their work frames (the state words as a little-endian machine stores them).
[[nodiscard]] std::array<std::uint8_t, 32> sha256_state_le_bytes(const Sha256State& state);

// Inverse of sha256_state_bytes: reads eight big-endian words.
[[nodiscard]] Sha256State sha256_state_from_bytes(std::span<const std::uint8_t, 32> bytes);

// ---------------------------------------------------------------------------
// Incremental hasher.

class Sha256 {
public:
    // Uses the active implementation.
    Sha256();

    // A hasher bound to one implementation; fails when this build or CPU
    // cannot run it.
    [[nodiscard]] static Result<Sha256> with_impl(Sha256Impl impl);

    // A hasher continuing from `midstate` with the active implementation;
    // fails when the length is not a whole number of blocks.
    [[nodiscard]] static Result<Sha256> from_midstate(const Sha256Midstate& midstate);

    // Data may arrive in any split; the digest is the same.
    Sha256& update(std::span<const std::uint8_t> data);
    Sha256& update(std::string_view data);

    // Pads, returns the digest and starts over (an empty message again).
    [[nodiscard]] Sha256Digest finalize();

    // The state after everything fed so far, when that is a whole number of
    // blocks (nullopt otherwise: part of a block is still buffered).
    [[nodiscard]] std::optional<Sha256Midstate> midstate() const;

    // Replaces everything fed so far with `midstate`, so that feeding the rest
    // of the message gives the whole message's digest. Fails (leaving the
    // hasher unchanged) when the length is not a whole number of blocks.
    [[nodiscard]] Status resume(const Sha256Midstate& midstate);

    void reset();

    [[nodiscard]] Sha256Impl impl() const { return m_impl; }
    // Bytes fed since the start (or the resumed midstate's length and on).
    [[nodiscard]] std::uint64_t length() const { return m_length; }

private:
    Sha256(Sha256Impl impl, Sha256CompressFn fn);

    Sha256Impl m_impl;
    Sha256CompressFn m_compress;
    Sha256State m_state = SHA256_INITIAL_STATE;
    std::uint64_t m_length = 0;
    std::array<std::uint8_t, SHA256_BLOCK_SIZE> m_buffer{};
    std::size_t m_buffered = 0;
};

// ---------------------------------------------------------------------------
// One-shot digests with the active implementation.

[[nodiscard]] Sha256Digest sha256(std::span<const std::uint8_t> data);
[[nodiscard]] Sha256Digest sha256(std::string_view data);

// SHA-256 of the SHA-256 digest, in digest order (reverse it for the
// big-endian number, e.g. a block hash as explorers display it).
[[nodiscard]] Sha256Digest sha256d(std::span<const std::uint8_t> data);
[[nodiscard]] Sha256Digest sha256d(std::string_view data);

}  // namespace brovand_common
