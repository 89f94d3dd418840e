#pragma once
// The live runtime state every API surface serves. Producers publish it on a
// latest-value channel; the API reads the newest copy.

#include <brovand_api_types/operating_mode.hpp>
#include <brovand_autotuner/power_budget.hpp>
#include <brovand_stratum/acceptance_tracker.hpp>
#include <brovand_stratum/events.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovand_api {

// Where a group of figures comes from; "honest_default" until a producer
// measured it.
inline constexpr const char* HONEST_DEFAULT = "honest_default";
// A chain frequency the work dispatcher published as applied to the chips.
inline constexpr const char* FREQUENCY_DISPATCHER_APPLIED = "dispatcher_applied";

struct DataSourceTags {
    std::string hashrate = HONEST_DEFAULT;
    std::string power = HONEST_DEFAULT;
    std::string temperature = HONEST_DEFAULT;
    std::string fans = HONEST_DEFAULT;

    friend bool operator==(const DataSourceTags&, const DataSourceTags&) = default;
};

// The pool session's status blocks, as the pool client reports them.
using PoolFailoverStatus = brovand_stratum::PoolFailoverStatus;
using HashrateSplitStatus = brovand_stratum::HashrateSplitStatus;
using Sv2SessionInfo = brovand_stratum::Sv2SessionStats;

// Accepted shares per unit of estimated wall energy since the pool-state
// task started; optional members stay absent until they mean something.
struct ShareEfficiency {
    std::uint64_t window_s = 0;
    std::uint64_t accepted_share_count = 0;
    double accepted_difficulty_sum = 0.0;
    double accepted_pool_target_difficulty_sum = 0.0;
    std::optional<double> achieved_difficulty_sum;
    double estimated_wall_energy_kwh = 0.0;
    std::optional<double> accepted_shares_per_kwh;
    std::optional<double> accepted_difficulty_per_kwh;
    std::optional<double> accepted_pool_target_difficulty_per_kwh;
    std::optional<double> achieved_difficulty_per_kwh;
    std::string difficulty_source = "pool_target_minimum";
    std::string power_source;
    bool calibrated = false;

    // Compact JSON, keys in member order, absent members left out.
    [[nodiscard]] std::string to_json() const;
    friend bool operator==(const ShareEfficiency&, const ShareEfficiency&) = default;
};
using PoolShareEfficiency = ShareEfficiency;

// The last Job Declaration custom job the upstream pool answered about.
struct CustomJobRecord {
    // "declared", "accepted" or "rejected".
    std::string status;
    std::optional<std::uint32_t> channel_id{};
    std::optional<std::uint32_t> request_id{};
    std::optional<std::uint64_t> template_id{};
    std::optional<std::uint32_t> job_id{};
    // Unix seconds of the update.
    std::optional<std::uint64_t> updated_at_s{};
    // The pool's reason for a rejection.
    std::optional<std::string> last_error{};

    friend bool operator==(const CustomJobRecord&, const CustomJobRecord&) = default;
};

struct PoolState {
    std::string url;
    std::string status = "connecting";
    std::string protocol = "sv1";
    // The configured worker name, beside the URL.
    std::string worker;
    double difficulty = 0.0;
    bool encrypted = false;
    bool donating = false;
    std::string donation_active_url;
    std::string donation_active_worker;
    std::uint32_t donation_pool_index = 0;
    bool auto_fallback_active = false;
    std::optional<std::string> auto_fallback_reason;
    std::optional<std::uint64_t> auto_retry_sv2_after_s;
    PoolFailoverStatus failover{};
    std::optional<Sv2SessionInfo> sv2_session;
    std::optional<ShareEfficiency> share_efficiency;
    // Rejected shares per brovand_stratum::acceptance_tracker::RejectReason, in its order.
    std::array<std::uint64_t, brovand_stratum::acceptance_tracker::REJECT_REASON_COUNT> reject_reason_counts{};
    double rolling_acceptance_pct_30min = 100.0;
    // The 30-minute window's answered shares (accepted or rejected) and, of
    // those, the accepted ones.
    std::uint64_t rolling_acceptance_count_30min = 0;
    std::uint64_t rolling_acceptance_accepted_30min = 0;
    HashrateSplitStatus hashrate_split{};
    std::uint64_t latency_ms = 0;
    // Unix seconds of the last accepted share; 0 when none was accepted.
    std::uint64_t last_share_s = 0;
    std::optional<CustomJobRecord> last_custom_job;
    // Where each group's value came from: HONEST_DEFAULT until a pool
    // session reported it. encrypted_source also stands for `protocol`.
    std::string encrypted_source = HONEST_DEFAULT;
    std::string sv2_session_source = HONEST_DEFAULT;
    std::string donating_source = HONEST_DEFAULT;
    std::string auto_fallback_source = HONEST_DEFAULT;
    std::string failover_source = HONEST_DEFAULT;
    std::string hashrate_split_source = HONEST_DEFAULT;
    std::string latency_ms_source = HONEST_DEFAULT;
    std::string reject_reason_counts_source = HONEST_DEFAULT;
    std::string rolling_acceptance_source = HONEST_DEFAULT;

    friend bool operator==(const PoolState&, const PoolState&) = default;
};

// The wall-power cap as the dispatcher last measured against it: headroom
// and overage in watts, draw as a percentage of the cap, and whether a chain
// currently holds a power-cap frequency ceiling.
using PowerCapState = brovand_autotuner::power_budget::PowerCapState;

// The status of a chain bring-up readied, or whose board a thermal restart
// switched back on.
inline constexpr std::string_view CHAIN_ACTIVE = "Active";
// The status of a chain a wake brought back.
inline constexpr std::string_view CHAIN_MINING = "Mining";
// The status of a chain whose board the thermal protection powered down.
inline constexpr std::string_view CHAIN_DISABLED = "Disabled";
// The status of a chain of a stopped run whose teardown could not confirm
// every rail off: not mining, and not known to be off either.
inline constexpr std::string_view CHAIN_POWER_OFF_UNCONFIRMED = "Power-off unconfirmed";
// The status of a chain while the unit sleeps, shown once the sleep's
// power-down confirmed its board off.
inline constexpr std::string_view CHAIN_SLEEPING = "Sleeping";
inline constexpr std::string_view CHAIN_SLEEP_PENDING = "Sleep pending";
// The status of a chain while a wake brings its board back: not hashing yet.
inline constexpr std::string_view CHAIN_WAKING = "Waking";

// Counted work over the last 1, 5 and 15 minutes and since mining began,
// GH/s; time before the first counted nonce is left out.
struct HashrateWindows {
    double m1_ghs = 0.0;
    double m5_ghs = 0.0;
    double m15_ghs = 0.0;
    double mean_ghs = 0.0;

    friend bool operator==(const HashrateWindows&, const HashrateWindows&) = default;
};

// The windows to show: the kept ones, or, where the mode keeps none, its one
// rate in each.
[[nodiscard]] inline HashrateWindows windows_or_rate(const std::optional<HashrateWindows>& windows,
                                                     double rate_ghs) {
    return windows.value_or(
        HashrateWindows{.m1_ghs = rate_ghs, .m5_ghs = rate_ghs, .m15_ghs = rate_ghs, .mean_ghs = rate_ghs});
}

// One hash chain as the API shows it.
struct ChainState {
    std::uint8_t id = 0;
    // "Active" or "Idle"; "Disabled" while the thermal protection holds its
    // board off; "Failed" for a chain bring-up left off, with the reason
    // (none for every other chain).
    std::string status = "Idle";
    std::optional<std::string> reason{};
    // The frequency the chain runs, MHz (the mean over its chips).
    std::uint16_t frequency_mhz = 0;
    std::uint8_t chips = 0;
    // The commanded board voltage set-point, mV; 0 until one is known.
    std::uint16_t voltage_mv = 0;
    // Measurements; empty until a producer measured them.
    std::optional<float> temp_c{};
    // Where temp_c comes from: "board_sensor" or "soc_die_fallback".
    std::optional<std::string> temp_source{};
    // Written by the work dispatcher: the chain's hashrate (GH/s), its
    // errors (the FPGA's CRC count plus the chain's hardware errors: nonces
    // that failed to decode or missed the chips' ticket difficulty) and the
    // nonces counted as work (0 where the mode does not count them).
    double hashrate_ghs = 0.0;
    // The chain's counted work over the last 1, 5 and 15 minutes and since
    // mining began, over the same spans as the unit's figures so that the
    // chains add up to the unit; none where the mode keeps no windows.
    std::optional<HashrateWindows> windows{};
    std::uint32_t errors = 0;
    std::uint64_t nonces = 0;
    // Where frequency_mhz comes from: "dispatcher_applied" once the work
    // dispatcher published what it applied after every ceiling; empty while
    // it is the configured start-up value.
    std::string frequency_source{};
    // The ceiling that holds the chain below what was asked for
    // ("power_cap", "thermal", ...); none while nothing does.
    std::optional<std::string> frequency_limited_by{};
    // Per chip, in chip order, as applied; empty until published.
    std::vector<std::uint16_t> chip_frequency_mhz{};

    friend bool operator==(const ChainState&, const ChainState&) = default;
};

// Whether a chain's board is in a curtailment: asleep, going to sleep or
// waking.
[[nodiscard]] inline bool chain_asleep(const ChainState& chain) {
    return chain.status == CHAIN_SLEEPING || chain.status == CHAIN_SLEEP_PENDING || chain.status == CHAIN_WAKING;
}

// Whether a chain's board is meant to be powered: bring-up did not leave it
// off, and it is neither switched off (confirmed or not) nor in a
// curtailment.
[[nodiscard]] inline bool board_powered(const ChainState& chain) {
    return !chain.reason && chain.status != CHAIN_DISABLED && chain.status != CHAIN_POWER_OFF_UNCONFIRMED &&
           !chain_asleep(chain);
}

// Whether a chain hashes: it has chips and its board is powered (a chain
// whose rails are off, switched off or asleep, may still list its chips).
[[nodiscard]] inline bool chain_alive(const ChainState& chain) { return chain.chips > 0 && board_powered(chain); }

// A chain whose board is switched or held off: no hashrate and no reading,
// shown with `status`. A chain bring-up left off keeps its own status.
void show_chain_off(ChainState& chain, std::string_view status);
// The same for a board whose rails are confirmed off: no voltage either (the
// set-point would read as a live board).
void show_board_powered_off(ChainState& chain, std::string_view status);

// One fan as the thermal task last read it.
struct FanEntry {
    std::uint8_t id = 0;
    std::uint32_t rpm = 0;
    std::uint8_t pwm = 0;

    friend bool operator==(const FanEntry&, const FanEntry&) = default;
};

// The fans as a whole.
struct FanState {
    std::uint32_t rpm = 0;
    std::uint8_t pwm_percent = 0;
    // Per fan, in fan order; empty without a fan controller.
    std::vector<FanEntry> per_fan{};

    friend bool operator==(const FanState&, const FanState&) = default;
};

struct MinerState {
    PoolState pool;
    std::string version = "0.9.0";
    // Whole-unit figures: averaged hashrate (GH/s), share counts, seconds
    // since the run started, fans.
    double hashrate_ghs = 0.0;
    // The hashrate of the last 5-second window (GH/s).
    double hashrate_5s_ghs = 0.0;
    // Counted work over the last 1, 5 and 15 minutes and since mining began
    // (GH/s; time before the first counted nonce is left out); none where
    // the mode keeps no windows.
    std::optional<HashrateWindows> windows{};
    std::uint64_t accepted = 0;
    std::uint64_t rejected = 0;
    std::uint64_t uptime_s = 0;
    // The highest per-chip hardware-error rate currently seen.
    std::optional<double> worst_chip_hw_err_rate;
    FanState fans{};
    // The highest duty the mode lets its fans reach (the AM3 BeagleBone's
    // fans stop at 30 %, the S21 NoPic line's at 64 %); none: the configured
    // maximum stands.
    std::optional<std::uint8_t> fan_cap_pwm;
    // Nonzero while the unit mines; the bridge reports "mining" while it is
    // set and an idle "mining_heating" while it is clear.
    std::uint8_t mining_flag = 0;
    // Why the unit stopped mining on its own (a thermal or fan stop, a run
    // that ended in management-only) or is stopping (an orderly stop of the
    // daemon); none while it mines.
    std::optional<std::string> mining_stopped_reason{};
    DataSourceTags data_sources;
    std::vector<ChainState> chains;
    // Present while a wall-power cap is configured and measured against.
    std::optional<PowerCapState> watt_cap;
    brovand_api_types::OperatingMode operating_mode = brovand_api_types::OperatingMode::Standard;

    friend bool operator==(const MinerState&, const MinerState&) = default;
};

// No work in any window: both unit hashrates, every chain's hashrate, and
// the windows (where the mode keeps them) at zero.
void clear_hashrates(MinerState& state);

// The addresses the pool router dials: the V1 URL and the Stratum V2
// endpoint (empty when it dials none).
struct PoolAddresses {
    std::string v1_url;
    std::string sv2_url;
};

// Folds a pool session's view into the pool group: flags, blocks and
// counters with their provenance labels, the active pool URL (not while
// donating) and the status word of the connection state. The active URL is
// the V2 endpoint while a V2 session runs, else the one the V1 client
// reports, else the V1 URL while the automatic mode falls back to it; an
// empty address leaves the shown URL as it stands.
void apply_pool_telemetry(MinerState& state, const brovand_stratum::acceptance_tracker::PoolSessionTelemetry& telemetry,
                          const PoolAddresses& addresses = {});

// The highest fan duty the unit can reach: the configured maximum, or the
// mode's cap below it.
[[nodiscard]] std::uint8_t reachable_fan_max_pwm(const MinerState& state, std::uint8_t configured_max_pwm);

// The pool session is over (the unit is stopping): the pool shows as
// disconnected rather than as the last word the session sent.
void show_pool_session_ended(MinerState& state);

}  // namespace brovand_api
