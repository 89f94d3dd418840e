#pragma once
// The read-only pool view (GET /api/pools) and the pool save route (POST
// /api/pools): the configured pools from the configuration file joined with
// what the pool client reports in the runtime state, the failover and
// hashrate-split documents, and the donation block. The view never connects
// to or switches a pool and never writes anything.

#include <brovand_api/http/types.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_api/routes/pools/configured_pools.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/runtime.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace brovand_api::rest {

// The donation endpoints a file without a [donation] table mines on; the
// configuration loader's defaults are the same.
inline constexpr std::string_view BUILTIN_DONATION_POOL_URL = "stratum+tcp://donate.brovaos.example:3333";
inline constexpr std::string_view BUILTIN_DONATION_FALLBACK_POOL_URL = "stratum+tcp://public-pool.example:3333";
inline constexpr std::string_view BUILTIN_DONATION_WORKER = "brovaos-donor";

// Trimmed; at most 18 bytes unchanged, else the first 10 bytes, "..." and
// the last 6 (a cut inside a multi-byte character moves to that character's
// first byte, so the result is always valid text).
[[nodiscard]] std::string abbreviate_identifier(std::string_view identifier);

// The position in `pools` of the pool the client runs: the split's active
// index while the split runs, else the failover's active index once the
// client has published its list, else the first pool whose URL equals the
// runtime URL byte for byte; none otherwise.
[[nodiscard]] std::optional<std::size_t> active_pool_position(const MinerState& state,
                                                              const std::vector<ConfiguredPool>& pools);

// One configured pool's object: live counters only on the active one.
[[nodiscard]] nlohmann::json pool_status_entry(const MinerState& state, std::optional<std::size_t> active,
                                               std::size_t position, const ConfiguredPool& pool,
                                               brovand_common::clock::SystemTime now);
// The single object shown when no pool is configured, from the runtime
// state alone.
[[nodiscard]] nlohmann::json runtime_pool_status_entry(const MinerState& state,
                                                       brovand_common::clock::SystemTime now);

// "brovaos.hashrate_split.v1"; reads the configuration file itself.
[[nodiscard]] nlohmann::json hashrate_split_contract(const brovand_common::fs::Root& root, const MinerState& state,
                                                     const std::vector<ConfiguredPool>& pools);
// The same from the configuration file as parsed (none: unreadable or not
// parsable), so that the documents of one answer read the file once.
[[nodiscard]] nlohmann::json hashrate_split_contract(const std::optional<TomlValue>& document,
                                                     const MinerState& state,
                                                     const std::vector<ConfiguredPool>& pools);
// "brovaos.pool_failover.v1"; reads the configuration file itself, for its
// [donation] table and the embedded split document.
[[nodiscard]] nlohmann::json pool_failover_contract(const brovand_common::fs::Root& root, const MinerState& state,
                                                    const std::vector<ConfiguredPool>& pools,
                                                    brovand_common::clock::SystemTime now);
// The same from the configuration file as parsed.
[[nodiscard]] nlohmann::json pool_failover_contract(const std::optional<TomlValue>& document,
                                                    const MinerState& state,
                                                    const std::vector<ConfiguredPool>& pools,
                                                    brovand_common::clock::SystemTime now);

// The whole GET /api/pools answer: donation, failover, hashrate_split,
// pools. Copies the runtime state, then reads the file once; blocks on the
// read.
[[nodiscard]] nlohmann::json get_pools(const AppState& state);
// The same from a copy already taken.
[[nodiscard]] nlohmann::json pools_answer(const brovand_common::fs::Root& root, const MinerState& copy,
                                          brovand_common::clock::SystemTime now);

// GET and POST /api/pools.
[[nodiscard]] http::RouteList pool_routes();

}  // namespace brovand_api::rest
