#pragma once
// A Stratum V2 pool for the simulated units, in-process or in brovand-sim:
// the Noise handshake with fixed keys, then one channel of the kind the
// daemon asks for over block 100000 (the job the simulated chips find a
// nonce for), every share rebuilt from the job it names, hashed and judged,
// and one the pool already took refused as a duplicate.

#include <brovand_common/clock.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_stratum/sim/sv2_pool_sim.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brovand_e2e {

struct PoolSide;

struct SimSv2Pool {
    std::unique_ptr<brovand_stratum::sim::Sv2PoolSim> pool;
    // The pool section's lines that name it: sv2_url with its authority key
    // and protocol "v2".
    std::string pool_lines;
};

// Listens on 127.0.0.1; `clock` outlives the pool.
[[nodiscard]] std::expected<SimSv2Pool, std::string> start_sv2_pool(brovand_common::runtime::Executor executor,
                                                                     brovand_common::clock::Clock& clock);

// Serves every connection in turn, for as long as the run lasts: the
// channel the daemon opens with its target at difficulty 1, job 1 and the
// previous hash, then each share judged and answered, and after each share
// taken the same block again under the next job id. What it sees goes to
// `side` (submits, valid, duplicates, the channel kind). With `gone_for`,
// once it took a share the pool drops the connection and refuses new ones
// for that long, once ("sim: pool gone for <s> s", then "sim: pool back").
[[nodiscard]] brovand_common::runtime::Task<void> serve_sv2_pool(
    brovand_stratum::sim::Sv2PoolSim* pool, PoolSide* side,
    std::optional<std::chrono::seconds> gone_for = std::nullopt);

// brovand-sim's pool side for a `channel` ("standard" or "extended"): the
// pool started as above, its lines followed by the [sv2] table that has the
// daemon open that kind of channel; with no channel, no pool and no lines
// (the V1 pool serves). None when the pool could not start, the reason
// printed.
[[nodiscard]] std::optional<SimSv2Pool> start_sim_sv2_pool(brovand_common::runtime::Executor executor,
                                                           brovand_common::clock::Clock& clock,
                                                           std::string_view channel);

// The pool's share counts as brovand-sim's status and last lines give them
// ("accepted=<a> rejected=<r>"): with a Stratum V2 pool, also the shares it
// refused as duplicates (" duplicates=<d>", counted in the rejected too).
[[nodiscard]] std::string share_counts(const PoolSide& side, bool sv2);

}  // namespace brovand_e2e
