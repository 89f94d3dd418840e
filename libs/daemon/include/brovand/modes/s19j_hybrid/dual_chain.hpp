#pragma once
// Per-chain state of the dual-chain serial loop: the chain's job, its work
// ids and history, its receive path and counters.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <brovand/modes/s19j_hybrid/nonce_match.hpp>
#include <brovand_asic/drivers/bm1362.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_stratum/events.hpp>
#include <brovand_stratum/work.hpp>

namespace brovand::s19j_hybrid_mining {

struct ChainDispatchState {
    std::optional<brovand_common::clock::Instant> first_work_at;
    std::optional<brovand_stratum::work::StratumJob> current_job;
    std::uint64_t work_built = 0;
    NonceMatcher matcher;
    std::uint8_t chain_index = 0;
    std::uint8_t work_id = 0;
};

[[nodiscard]] ChainDispatchState new_chain_rx_buffers(std::uint8_t chain_index, std::string worker = {});

// A clean job empties the history and the duplicate set first; the
// pool-switch flush marker leaves the chain without a job.
void reset_dual_chain_dispatch_state(ChainDispatchState& state, brovand_stratum::work::StratumJob job);

// The chain's next work frame, none without a job. Both chains draw their
// extranonce2 from the run's one counter, so they never hash the same header.
[[nodiscard]] std::optional<brovand_asic::drivers::bm1362::WorkFrame> build_dual_chain_work(
    ChainDispatchState& state, brovand_stratum::work::WorkCounter& counter, brovand_common::clock::Instant now);

// Cuts the chain's replies out of `bytes`; the shares found, in order,
// appended to `shares`.
void match_chain_nonces(ChainDispatchState& state, std::span<const std::uint8_t> bytes,
                        brovand_common::clock::Instant now, std::vector<brovand_stratum::ShareSubmission>& shares);

}  // namespace brovand::s19j_hybrid_mining
