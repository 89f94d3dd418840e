// The hashrate split document of the pool view.

#include <brovand_api/routes/pools/pools.hpp>

#include <brovand_api/nullable_json.hpp>

#include "view_common.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace brovand_api::rest {

namespace {

using brovand_api::nullable_json::finite_or_null;

constexpr std::uint64_t DEFAULT_PRIMARY_BPS = 8000;
constexpr std::uint64_t TOTAL_BPS = 10000;
constexpr std::uint64_t DEFAULT_CYCLE_S = 1800;
constexpr double DEFAULT_DONATION_PCT = 2.0;

std::optional<std::uint16_t> bps_of(const TomlValue* value) {
    if (value == nullptr || !is_integer(*value) || value->integer < 0 ||
        value->integer > std::numeric_limits<std::uint16_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value->integer);
}

}  // namespace

nlohmann::json hashrate_split_contract(const brovand_common::fs::Root& root, const MinerState& state,
                                       const std::vector<ConfiguredPool>& pools) {
    return hashrate_split_contract(pool_view::config_lookup(root), state, pools);
}

nlohmann::json hashrate_split_contract(const std::optional<TomlValue>& document, const MinerState& state,
                                       const std::vector<ConfiguredPool>& pools) {
    std::string routing_mode = "failover";
    if (const TomlValue* v = pool_view::lookup(document, "pool", "routing_mode"); v != nullptr && is_string(*v)) {
        routing_mode = v->text;
    }
    const bool enabled = routing_mode == "weighted_split" && pools.size() > 1;

    std::uint64_t primary_bps = DEFAULT_PRIMARY_BPS;
    if (auto bps = bps_of(pool_view::lookup(document, "pool", "split_bps"))) {
        primary_bps = *bps;
    } else if (!pools.empty() && pools[0].split_bps) {
        primary_bps = *pools[0].split_bps;
    }
    const TomlValue* failover1 = pool_view::lookup(document, "pool", "failover1");
    std::uint64_t secondary_bps = primary_bps >= TOTAL_BPS ? 0 : TOTAL_BPS - primary_bps;
    if (auto bps = bps_of(failover1 != nullptr && is_table(*failover1) ? table_get(*failover1, "split_bps") : nullptr)) {
        secondary_bps = *bps;
    } else if (pools.size() > 1 && pools[1].split_bps) {
        secondary_bps = *pools[1].split_bps;
    }
    std::uint64_t cycle = DEFAULT_CYCLE_S;
    if (const TomlValue* v = pool_view::lookup(document, "pool", "split_cycle_duration_s");
        v != nullptr && is_integer(*v) && v->integer >= 0) {
        cycle = static_cast<std::uint64_t>(v->integer);
    }
    bool donation = true;
    if (const TomlValue* v = pool_view::lookup(document, "donation", "enabled"); v != nullptr && v->kind == TomlKind::Bool) {
        donation = v->boolean;
    }
    double donation_pct = DEFAULT_DONATION_PCT;
    if (const TomlValue* v = pool_view::lookup(document, "donation", "percent"); v != nullptr && v->kind == TomlKind::Float) {
        donation_pct = v->number;
    }

    const double primary_pct = static_cast<double>(primary_bps) / 100.0;
    const double secondary_pct = static_cast<double>(secondary_bps) / 100.0;
    double user_share = 100.0;
    if (donation) {
        user_share = 100.0 - donation_pct;
        if (user_share < 0.0) user_share = 0.0;
        if (user_share > 100.0) user_share = 100.0;
    }

    const HashrateSplitStatus& split = state.pool.hashrate_split;
    nlohmann::json out;
    out["active_pool_index"] = split.active_pool_index;
    out["active_pool_priority"] = split.active_pool_priority;
    out["active_route"] = split.active_route;
    out["algorithm"] = "weighted_time_slice_v1";
    out["configured_effective_primary_pct"] = finite_or_null(primary_pct * user_share / 100.0);
    out["configured_effective_secondary_pct"] = finite_or_null(secondary_pct * user_share / 100.0);
    out["cycle_duration_s"] = cycle;
    out["cycle_remaining_s"] = split.cycle_remaining_s;
    out["dispatcher_flush_on_switch"] = true;
    out["donation_composed"] = donation;
    out["donation_pct"] = donation ? finite_or_null(donation_pct) : nlohmann::json();
    out["enabled"] = enabled;
    out["hardware_writes"] = false;
    out["primary_bps"] = primary_bps;
    out["primary_pct"] = primary_pct;
    out["primary_pool_index"] = 0;
    out["requires_restart_or_reconnect"] = true;
    out["routing_mode"] = routing_mode;
    out["runtime_active"] = split.active;
    out["schema"] = "brovaos.hashrate_split.v1";
    out["secondary_bps"] = secondary_bps;
    out["secondary_pct"] = secondary_pct;
    out["secondary_pool_index"] = 1;
    out["secondary_shares"] = split.secondary_shares;
    out["simultaneous_clients"] = false;
    out["source_basis"] = {"local_config", "stratum_v1_runtime_state"};
    out["switch_count"] = split.switch_count;
    out["telemetry_source"] = split.telemetry_source;
    out["v1_only"] = true;
    return out;
}

}  // namespace brovand_api::rest
