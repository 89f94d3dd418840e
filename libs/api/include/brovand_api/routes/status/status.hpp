#pragma once
// GET /api/status: the dashboard's main answer, built afresh on every request
// from copies of the runtime state, the live power reading, the hardware
// identity, the fresh chain voltage read-backs and the [donation] settings.
// Writes nothing, talks to no pool and touches no hardware.

#include <brovand_api/cgminer_luxos.hpp>
#include <brovand_api/http/types.hpp>
#include <brovand_api/live_power.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_api/config/power_target.hpp>
#include <brovand_api_types/operating_mode.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/decode_tree.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/misc.hpp>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace brovand_api {
struct AppState;
}

namespace brovand_api::rest {

// The sorted-key JSON objects of the pool client's records.
void serialize_pool_failover_status(brovand_common::json::Writer& w, const PoolFailoverStatus& status);
void serialize_hashrate_split_status(brovand_common::json::Writer& w, const HashrateSplitStatus& status);
// null without a session.
void serialize_sv2_session_stats(brovand_common::json::Writer& w, const std::optional<Sv2SessionInfo>& stats);
// null without a record.
void serialize_share_efficiency(brovand_common::json::Writer& w, const std::optional<ShareEfficiency>& efficiency);
// The six reject-reason counters in reason order (low difficulty, stale,
// duplicate, above target, unauthorized, other).
inline constexpr std::size_t REJECT_REASON_COUNTERS = 6;
void counters_to_value_array(brovand_common::json::Writer& w,
                             std::span<const std::uint64_t, REJECT_REASON_COUNTERS> counters);

// The "pool" member of GET /api/stats and GET /api/status, the last share's
// age taken at `now_unix_s`. The status answer adds the donation pool's
// members and the worst chip's error rate.
enum class PoolBlock { Stats, Status };
void write_pool_block(brovand_common::json::Writer& w, const MinerState& miner, std::uint64_t now_unix_s,
                      PoolBlock form);

// What GET /api/stats and GET /api/status both say of a chain: where its
// frequency figure comes from ("unavailable" for a chain with neither a
// frequency nor chips), and its temperature widened exactly (null without
// one).
[[nodiscard]] std::string_view chain_frequency_source(const ChainState& chain);
[[nodiscard]] std::optional<double> chain_temp_c(const ChainState& chain);

// The loader's built-in [donation] targets.
inline constexpr std::string_view DEFAULT_DONATION_POOL_URL = "stratum+tcp://donate.brovaos.example:3333";
inline constexpr std::string_view DEFAULT_DONATION_FALLBACK_POOL_URL = "stratum+tcp://public-pool.example:3333";
inline constexpr std::string_view DEFAULT_DONATION_WORKER = "brovaos-donor";

// The [donation] settings the status answer shows. A key is taken only when
// it holds the expected TOML type (`percent` only as a float); anything else
// keeps the default.
struct StatusDonationSettings {
    bool enabled = true;
    double percent = 2.0;
    std::string pool_url{DEFAULT_DONATION_POOL_URL};
    std::string worker{DEFAULT_DONATION_WORKER};
    bool fallback_enabled = true;
    std::string fallback_pool_url{DEFAULT_DONATION_FALLBACK_POOL_URL};
    std::string fallback_worker{DEFAULT_DONATION_WORKER};

    friend bool operator==(const StatusDonationSettings&, const StatusDonationSettings&) = default;
};

// From the configuration file's top-level table (empty when unreadable).
[[nodiscard]] StatusDonationSettings read_status_donation_settings(const brovand_common::decode::Node& root);

// Everything the answer is built from, copied out of the shared state one
// lock at a time.
struct StatusInputs {
    MinerState miner;
    brovand_api_types::OperatingMode mode = brovand_api_types::OperatingMode::Standard;
    LivePowerState live;
    // The resolved identity's chip type; empty when unresolved.
    std::string chip_type;
    // Chain id -> millivolts of the read-backs young enough to show.
    std::map<std::uint8_t, std::uint16_t> fresh_readbacks;
    StatusDonationSettings donation;
    cgminer_luxos::PowerReading power;
    PowerTargetSummary targeting;
    // Wall clock, whole seconds since the epoch (0 before it).
    std::uint64_t now_unix_s = 0;
};

// The copies, the power classification and the targeting record. The
// read-backs are those of `registry` at most 90 s old at `monotonic_now`.
[[nodiscard]] StatusInputs take_status_inputs(const AppState& state,
                                              const brovand_common::misc::ChainSetpointRegistry& registry,
                                              brovand_common::clock::Instant monotonic_now);

// The answer's JSON text.
[[nodiscard]] std::string status_answer(const StatusInputs& inputs);

// The whole GET /api/status answer over the process-wide read-back registry
// (stamped on the monotonic clock).
[[nodiscard]] std::string get_status(const AppState& state);

// GET /api/status.
[[nodiscard]] http::RouteList status_routes();

}  // namespace brovand_api::rest
