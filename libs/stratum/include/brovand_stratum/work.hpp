#pragma once
// Pool jobs and the hashing work built from them: extranonce2, coinbase,
// merkle root, header and the first-block SHA-256 midstates (version-rolled
// up to eight), plus the checks that decide whether a nonce meets a target.
//
// The dispatcher calls the checks for every nonce a chip returns, so they
// allocate nothing and cost two (midstate) or three (header) compressions.
// Each check exists in a form that also returns the hash as a big-endian
// number, so a caller that needs the achieved difficulty hashes a nonce once.
//
// Byte orders: header order is the serialised 80-byte block header; digest
// order is what SHA-256 emits; hash_be is the digest reversed (a big-endian
// 256-bit number, as targets are written).

#include <brovand_common/byte_order.hpp>
#include <brovand_common/sha256.hpp>

#include <array>
#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace brovand_stratum::work {

using Bytes32 = std::array<std::uint8_t, 32>;
using HeaderTail = std::array<std::uint8_t, 12>;
using BlockHeader = std::array<std::uint8_t, 80>;

// One pool job as it travels over the job queue.
struct StratumJob {
    // Notify order: the header's prev-hash field with each 4-byte group reversed.
    Bytes32 prev_hash{};
    // Big-endian share target; a hash meets it when hash_be is not greater.
    Bytes32 target{};
    // Digest order; all zero for a coinbase job (the root is built per work).
    Bytes32 merkle_root{};
    double difficulty = 0.0;
    std::uint32_t version = 0;
    std::uint32_t nbits = 0;
    std::uint32_t ntime = 0;
    std::uint32_t extranonce2_size = 0;
    std::uint32_t version_mask = 0;
    std::string job_id;
    std::vector<std::uint8_t> coinbase1;
    std::vector<std::uint8_t> coinbase2;
    std::vector<Bytes32> merkle_branches;
    std::vector<std::uint8_t> extranonce1;
    bool clean_jobs = false;

    // A job that arrives with its merkle root (a Stratum V2 standard channel's).
    [[nodiscard]] bool has_ready_root() const;

    friend bool operator==(const StratumJob&, const StratumJob&) = default;
};

// The pool client's marker before a pool switch, not a job: a clean job
// whose coinbase parts, merkle branches and extranonce1 are empty and whose
// previous hash and merkle root are all zero. Work built from it could never
// make a share: a miner given it drops its current job until the next one.
[[nodiscard]] bool is_pool_switch_flush(const StratumJob& job);

// The caller's per-job counter.
struct WorkCounter {
    // Consumed by the next build_work, which leaves it one higher (wrapping).
    std::uint64_t next_extranonce2 = 0;
    // Rolling mask; 0: one midstate, no rolling.
    std::uint32_t version_mask = 0;
};

struct StratumWork {
    std::string job_id;
    // Lower-case hex of the extranonce2 bytes; the text a share submits.
    std::string extranonce2;
    // The version of midstate 0.
    std::uint32_t version = 0;
    std::uint32_t version_mask = 0;
    // One entry without a mask, else eight: state words a..h after the first
    // header block built with rolled version i, each most significant byte first.
    std::vector<Bytes32> midstates;
    // Digest order (header bytes 36..67).
    Bytes32 merkle_root{};
    // Header order (header bytes 4..35).
    Bytes32 prev_hash{};
    // Header bytes 64..75: merkle root bytes 28..31, ntime, nbits (little-endian).
    HeaderTail header_tail{};
    Bytes32 target{};

    [[nodiscard]] std::uint32_t ntime() const;
    [[nodiscard]] std::uint32_t nbits() const;
    // The version that midstate `index` was built with.
    [[nodiscard]] std::uint32_t rolled_version(std::size_t index) const;
    // The full 80-byte header of midstate `index` with `nonce`.
    [[nodiscard]] BlockHeader header(std::size_t index, std::uint32_t nonce) const;
    // The same with any version, e.g. one a chip rolled past the midstates.
    [[nodiscard]] BlockHeader header_with_version(std::uint32_t version, std::uint32_t nonce) const;

    friend bool operator==(const StratumWork&, const StratumWork&) = default;
};

// The version after `version` under `mask`: counts up through the masked bits
// only, carrying across the others, wrapping to zero after all ones.
[[nodiscard]] constexpr std::uint32_t next_rolled_version(std::uint32_t version, std::uint32_t mask) {
    return (version & ~mask) | (((version | ~mask) + 1u) & mask);
}

// Uses one extranonce2 value of `counter`. For a job with a ready root and a
// rolling mask (header-only work), the same value picks the item's first
// version, eight versions past the last item's, and adds a second to ntime
// for each full pass over the mask's versions. Never fails.
[[nodiscard]] StratumWork build_work(WorkCounter& counter, const StratumJob& job);

// SHA-256 of SHA-256 of `data`, in digest order.
[[nodiscard]] Bytes32 double_sha256(std::span<const std::uint8_t> data);

// Result of a target check, with the hash that decided it.
struct TargetCheck {
    bool meets = false;
    // The header hash as a big-endian number.
    Bytes32 hash_be{};
};

// The header whose first-block state is `midstate` and whose bytes 64..79 are
// `tail` and `nonce` (little-endian, as the chip reports it): does its hash
// not exceed `target`?
[[nodiscard]] bool midstate_nonce_meets_target(const Bytes32& midstate, const HeaderTail& tail, std::uint32_t nonce,
                                               const Bytes32& target);
[[nodiscard]] TargetCheck midstate_nonce_check(const Bytes32& midstate, const HeaderTail& tail, std::uint32_t nonce,
                                               const Bytes32& target);

// The same test on a complete header.
[[nodiscard]] bool header_meets_target(const BlockHeader& header, const Bytes32& target);
[[nodiscard]] TargetCheck header_check(const BlockHeader& header, const Bytes32& target);
// header_check of the header whose first 64 bytes hash to `midstate` and whose
// bytes 64..79 are `tail` and `nonce`: one compression less, same diagnostics.
[[nodiscard]] TargetCheck header_check_from_midstate(const Bytes32& midstate, const HeaderTail& tail,
                                                     std::uint32_t nonce, const Bytes32& target);

// Header bytes 64..79, `tail` then the nonce, as the four big-endian words
// the second block begins with.
[[nodiscard]] constexpr std::array<std::uint32_t, 4> header_tail_words(const HeaderTail& tail, std::uint32_t nonce) {
    using brovand_common::load_be32;
    return {load_be32(tail.data()), load_be32(tail.data() + 4), load_be32(tail.data() + 8), std::byteswap(nonce)};
}

// One of the two checks above, by its inputs: `full_header` picks
// header_check_from_midstate's diagnostics, else midstate_nonce_check's.
struct NonceCheck {
    const Bytes32* midstate = nullptr;
    // header_tail_words() of the header's tail and nonce.
    std::array<std::uint32_t, 4> tail{};
    const Bytes32* target = nullptr;
    bool full_header = false;
};
[[nodiscard]] TargetCheck nonce_check(const NonceCheck& check);
// Two checks hashed together, which costs well under two one after the
// other where the hardware allows it. Each result and its diagnostics are
// exactly those of nonce_check; a's diagnostics come first.
[[nodiscard]] std::array<TargetCheck, 2> nonce_checks(const NonceCheck& a, const NonceCheck& b);

// hash_be <= target, byte by byte from the most significant.
[[nodiscard]] bool hash_meets_target(const Bytes32& hash_be, const Bytes32& target);

// The same operations with an explicit compression function (one of
// brovand_common::sha256_compress_fn's), for checking each implementation.
// The checks here emit no diagnostic events.
namespace with_compress {
using brovand_common::Sha256CompressFn;
[[nodiscard]] StratumWork build_work(WorkCounter& counter, const StratumJob& job, Sha256CompressFn compress);
[[nodiscard]] Bytes32 double_sha256(std::span<const std::uint8_t> data, Sha256CompressFn compress);
[[nodiscard]] TargetCheck midstate_nonce_check(const Bytes32& midstate, const HeaderTail& tail, std::uint32_t nonce,
                                               const Bytes32& target, Sha256CompressFn compress);
[[nodiscard]] TargetCheck header_check(const BlockHeader& header, const Bytes32& target, Sha256CompressFn compress);
}  // namespace with_compress

namespace test_support {
// Restarts both checks' diagnostic call counters at 0.
void reset_diagnostic_counters() noexcept;
}  // namespace test_support

}  // namespace brovand_stratum::work
