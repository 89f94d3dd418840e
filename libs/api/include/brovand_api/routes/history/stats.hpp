#pragma once
// GET /api/stats: the dashboard's and scripts' summary of the miner (totals,
// chains, fans, the pool session with its telemetry, the power reading with
// its provenance, a daily cost estimate with a heat-reuse credit), built from
// copies of the shared records on every request. Changes nothing.

#include <brovand_api/cgminer_luxos.hpp>
#include <brovand_api/live_power.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_api/config/config_document.hpp>
#include <brovand_api/config/power_target.hpp>
#include <brovand_api_types/operating_mode.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace brovand_api {
struct AppState;
}

namespace brovand_api::rest {

// The process-wide network figures (difficulty, hashrate). Nothing fetches
// them yet, so the snapshot is always empty.
struct NetworkStatsSnapshot {
    std::optional<double> network_hashrate_ehs;
    std::string source;
    double difficulty = 0.0;
    double difficulty_change_percent = 0.0;
    std::uint64_t fetched_at_ms = 0;
};
[[nodiscard]] std::optional<NetworkStatsSnapshot> network_stats_snapshot();

// Everything the answer is built from, copied one lock at a time.
struct StatsInputs {
    MinerState miner;
    brovand_api_types::OperatingMode mode = brovand_api_types::OperatingMode::Standard;
    LivePowerState live;
    cgminer_luxos::PowerReading power;
    PowerTargetSummary targeting;
    ElectricityRateSettings rate;
    // [home] heating_offset_fraction as read (only a TOML float counts).
    double heating_offset_fraction = 0.0;
    std::optional<NetworkStatsSnapshot> network;
    // Wall clock, whole seconds since the epoch (0 before it).
    std::uint64_t now_unix_s = 0;
};

[[nodiscard]] StatsInputs take_stats_inputs(const AppState& state);
// The answer's JSON text (keys in byte order at every level).
[[nodiscard]] std::string stats_answer(const StatsInputs& inputs);
// The whole answer after the mode gate.
[[nodiscard]] std::string get_stats(const AppState& state);

}  // namespace brovand_api::rest
