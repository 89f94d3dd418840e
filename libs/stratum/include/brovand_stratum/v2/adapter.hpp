#pragma once
// Stratum V2 work in the one job form the mining pipeline knows.
//
// A job of an extended channel (and a declared custom job) leaves as a
// coinbase job, as a V1 job does: the pool's coinbase parts around its
// extranonce prefix, and the miner's part of the extranonce for the work
// builder to roll, so each work item hashes another coinbase. With the root
// computed once for a fixed extranonce, every work item of a job would be
// the same header, and a miner above a few GH/s would find, and send, the
// same shares again and again. A standard channel's job comes with its
// merkle root (header-only mining): the work builder rolls only the nonce
// and, where allowed, version bits.
//
// Byte orders: SV2 sends the previous-block hash in header order, while
// StratumJob::prev_hash is in notify order (each 4-byte group reversed), so
// every job built here reverses the groups. SV2 256-bit targets are
// little-endian; the daemon's share targets are big-endian.

#include <brovand_stratum/v2/channel.hpp>
#include <brovand_stratum/v2/framing.hpp>
#include <brovand_stratum/work.hpp>

#include <cstdint>
#include <span>
#include <vector>

namespace brovand_stratum::v2::jd {
struct CustomJobCandidate;
}  // namespace brovand_stratum::v2::jd

namespace brovand_stratum::v2::adapter {

using framing::Bytes;
using framing::U256;

// The difficulty of a big-endian target: +infinity when all zero, else
// target_to_difficulty of it, never below 1.0.
[[nodiscard]] double approx_difficulty(const U256& target_be);

// The 32 bytes reversed: an SV2 (little-endian) target as a big-endian one,
// and back.
[[nodiscard]] U256 reverse_u256(const U256& value);

// A header-order hash with each 4-byte group reversed (notify order).
[[nodiscard]] U256 notify_order_prev_hash(const U256& header_order);

// Double SHA-256 of `coinbase`, then folded with each path hash in order
// (h = SHA-256d(h || p)); digest order.
[[nodiscard]] U256 merkle_root(std::span<const std::uint8_t> coinbase, std::span<const U256> merkle_path);

struct ExtendedJobInput {
    Bytes coinbase_tx_prefix;
    Bytes extranonce_prefix;
    // The miner's part: extranonce_size bytes (their values are not read:
    // the work builder chooses them).
    Bytes extranonce;
    Bytes coinbase_tx_suffix;
    std::vector<U256> merkle_path;
    std::uint32_t job_id = 0;
    std::uint32_t version = 0;
    std::uint32_t nbits = 0;
    std::uint32_t ntime = 0;
    std::uint32_t version_mask = 0;
    bool version_rolling_allowed = false;
    // Header order, as SetNewPrevHash carried it.
    U256 prev_hash{};
    // The session's big-endian share target.
    U256 share_target{};
};

// coinbase1 = prefix, extranonce1 = the extranonce prefix, extranonce2_size =
// the miner's part, coinbase2 = suffix, the merkle path as the branches; the
// version mask is kept only when the job allows rolling.
[[nodiscard]] work::StratumJob extended_job_to_stratum_job(const ExtendedJobInput& input);

// A standard-channel job with its own merkle root, the session's share
// target (big-endian) and difficulty. The version mask is the session's.
[[nodiscard]] work::StratumJob standard_job_to_stratum_job(const channel::StandardJob& job, const U256& share_target,
                                                           double difficulty, std::uint32_t version_mask);

// A custom job the pool accepted under `job_id`, mined with the coinbase of
// build_template_coinbase: coinbase1 is the transaction up to the extranonce
// prefix, coinbase2 what follows the miner's part; the version mask is kept
// unconditionally.
[[nodiscard]] work::StratumJob custom_job_to_stratum_job(const jd::CustomJobCandidate& candidate,
                                                         std::uint32_t job_id,
                                                         std::span<const std::uint8_t> extranonce_prefix,
                                                         std::span<const std::uint8_t> extranonce,
                                                         std::uint32_t version_mask, const U256& share_target);

// The candidate's coinbase transaction (no witness): one input spending
// nothing whose script is coinbase_prefix || extranonce prefix || extranonce,
// then the candidate's outputs and lock time.
[[nodiscard]] Bytes build_template_coinbase(const jd::CustomJobCandidate& candidate,
                                            std::span<const std::uint8_t> extranonce_prefix,
                                            std::span<const std::uint8_t> extranonce);

// BROVA_SV2_TP_REQUIRE_NOISE: on for "1", "on", "yes" or "true", trimmed and
// in any letter case; off when unset or anything else.
[[nodiscard]] bool tp_require_noise();

}  // namespace brovand_stratum::v2::adapter
