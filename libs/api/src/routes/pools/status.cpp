// The pool status model and the per-pool objects of GET /api/pools.

#include <brovand_api/routes/pools/pools.hpp>

#include "view_common.hpp"

#include <brovand_api/config/config_document.hpp>
#include <brovand_api/nullable_json.hpp>
#include <brovand_api/routes/pools/pool_words.hpp>
#include <brovand_common/text.hpp>
#include <brovand_common/wallet_mask.hpp>
#include <brovand_stratum/acceptance_tracker.hpp>
#include <brovand_stratum/events.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>

namespace brovand_api::rest {

namespace pool_view {

std::optional<TomlValue> config_lookup(const brovand_common::fs::Root& root) {
    auto raw = brovand_common::fs::read_to_string(root, config_read_path(root));
    if (!raw) return std::nullopt;
    auto document = parse_config_text(*raw);
    if (!document) return std::nullopt;
    return std::move(*document);
}

const TomlValue* lookup(const std::optional<TomlValue>& document, std::string_view section, std::string_view key) {
    if (!document) return nullptr;
    const TomlValue* table = table_get(*document, section);
    if (table == nullptr || !is_table(*table)) return nullptr;
    return table_get(*table, key);
}

std::uint64_t unix_ms(brovand_common::clock::SystemTime now) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::optional<std::string> published(const std::string& tag) {
    if (tag.empty() || tag == HONEST_DEFAULT) return std::nullopt;
    return tag;
}

}  // namespace pool_view

namespace {

using nullable_json::optional_or_null;

namespace text = brovand_common::text;
using brovand_stratum::acceptance_tracker::RejectReason;

constexpr std::string_view T1 = "last_share_s is accepted-share age, not mining.notify age";
constexpr std::string_view T2 = "no_notify_age_s is unavailable until stratum notify timestamps are tracked";
constexpr std::string_view T3 = "GET /api/pools is read-only and does not switch pools or trigger failover";
constexpr std::string_view T4 = "inactive configured pool; live counters are unavailable until stratum selects it";

// The first byte of the character that holds byte `i`.
std::size_t char_start(std::string_view s, std::size_t i) {
    while (i > 0 && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0U) == 0x80U) --i;
    return i;
}

std::uint64_t last_share_age_s(std::uint64_t last_share_s, brovand_common::clock::SystemTime now) {
    if (last_share_s == 0) return 0;
    const std::uint64_t now_s = pool_view::unix_ms(now) / 1000;
    return now_s > last_share_s ? now_s - last_share_s : 0;
}

nlohmann::json rejects_by_reason(const PoolState& pool) {
    auto count = [&pool](RejectReason reason) { return pool.reject_reason_counts[static_cast<std::size_t>(reason)]; };
    nlohmann::json out;
    out["above_target"] = count(RejectReason::AboveTarget);
    out["duplicate"] = count(RejectReason::Duplicate);
    out["low_difficulty"] = count(RejectReason::LowDifficulty);
    out["other"] = count(RejectReason::Other);
    out["stale"] = count(RejectReason::Stale);
    out["unauthorized"] = count(RejectReason::Unauthorized);
    return out;
}

nlohmann::json share_efficiency(const std::optional<ShareEfficiency>& record) {
    if (!record) return nullptr;
    nlohmann::json out;
    out["accepted_difficulty_per_kwh"] = optional_or_null(record->accepted_difficulty_per_kwh);
    out["accepted_difficulty_sum"] = record->accepted_difficulty_sum;
    out["accepted_pool_target_difficulty_per_kwh"] = optional_or_null(record->accepted_pool_target_difficulty_per_kwh);
    out["accepted_pool_target_difficulty_sum"] = record->accepted_pool_target_difficulty_sum;
    out["accepted_share_count"] = record->accepted_share_count;
    out["accepted_shares_per_kwh"] = optional_or_null(record->accepted_shares_per_kwh);
    out["achieved_difficulty_per_kwh"] = optional_or_null(record->achieved_difficulty_per_kwh);
    out["achieved_difficulty_sum"] = optional_or_null(record->achieved_difficulty_sum);
    out["calibrated"] = record->calibrated;
    out["difficulty_source"] = record->difficulty_source;
    out["estimated_wall_energy_kwh"] = record->estimated_wall_energy_kwh;
    out["power_source"] = record->power_source;
    out["window_s"] = record->window_s;
    return out;
}

// The state keeps the window's answered count and its acceptance
// percentage, computed from the accepted count; the accepted count is
// recovered from the two.
std::uint64_t accepted_in_window(const PoolState& pool) {
    const double total = static_cast<double>(pool.rolling_acceptance_count_30min);
    const double accepted = std::round(pool.rolling_acceptance_pct_30min * total / 100.0);
    if (!std::isfinite(accepted) || accepted <= 0.0) return 0;
    return accepted >= total ? pool.rolling_acceptance_count_30min : static_cast<std::uint64_t>(accepted);
}

// The members that read the live session: the active object and the
// runtime-only one.
void live_members(nlohmann::json& out, const MinerState& state, brovand_common::clock::SystemTime now) {
    const PoolState& pool = state.pool;
    const PoolFailoverStatus& failover = pool.failover;
    out["accepted"] = state.accepted;
    out["auto_fallback_active"] = pool.auto_fallback_active;
    out["auto_fallback_reason"] = optional_or_null(pool.auto_fallback_reason);
    out["auto_fallback_source"] = optional_or_null(pool_view::published(pool.auto_fallback_source));
    out["auto_retry_sv2_after_s"] =
        pool.auto_retry_sv2_after_s ? nlohmann::json(*pool.auto_retry_sv2_after_s) : nlohmann::json();
    out["difficulty"] = pool.difficulty;
    out["encrypted"] = pool.encrypted;
    out["encrypted_source"] = optional_or_null(pool_view::published(pool.encrypted_source));
    out["failover_last_switch_reason"] = optional_or_null(failover.last_switch_reason);
    out["failover_source"] = optional_or_null(pool_view::published(pool.failover_source));
    out["hashrate_split_source"] = optional_or_null(pool_view::published(pool.hashrate_split_source));
    out["health_limitations"] = {T1, T2, T3};
    out["last_share_s"] = last_share_age_s(pool.last_share_s, now);
    const std::optional<std::string> latency_source = pool_view::published(pool.latency_ms_source);
    out["latency_measured"] = latency_source.has_value();
    out["latency_ms"] = pool.latency_ms;
    out["latency_ms_source"] = optional_or_null(latency_source);
    out["pending_submit_dropped"] = failover.pending_submit_dropped;
    out["pool_target_difficulty"] = pool.difficulty;
    out["reject_reason_counts_source"] = optional_or_null(pool_view::published(pool.reject_reason_counts_source));
    out["rejected"] = state.rejected;
    out["rejects_by_reason"] = rejects_by_reason(pool);
    out["rolling_acceptance_count_30min"] = {accepted_in_window(pool), pool.rolling_acceptance_count_30min};
    out["rolling_acceptance_pct_30min"] = pool.rolling_acceptance_pct_30min;
    out["rolling_acceptance_source"] = optional_or_null(pool_view::published(pool.rolling_acceptance_source));
    out["share_efficiency"] = share_efficiency(pool.share_efficiency);
    out["shares_unresolved"] = failover.shares_unresolved;
    out["status"] = pool.status;
    const bool hashing = pool_status_is_hashing(pool.status);
    out["stratum_active"] = hashing;
    out["stratum_connected"] = pool_status_is_connected(pool.status);
    out["stratum_connecting"] = pool_status_is_connecting(pool.status);
    out["stratum_mining_capable"] = hashing;
    out["sv2_session_source"] = optional_or_null(pool_view::published(pool.sv2_session_source));
}

void idle_members(nlohmann::json& out) {
    out["accepted"] = 0;
    out["auto_fallback_active"] = false;
    out["difficulty"] = 0.0;
    out["health_limitations"] = {T4, T3};
    out["last_share_s"] = 0;
    out["latency_measured"] = false;
    out["pool_target_difficulty"] = 0.0;
    out["rejected"] = 0;
    out["status"] = "Configured";
    out["stratum_active"] = false;
    out["stratum_connected"] = false;
    out["stratum_connecting"] = false;
    out["stratum_mining_capable"] = false;
    for (const char* key :
         {"auto_fallback_reason", "auto_fallback_source", "auto_retry_sv2_after_s", "encrypted", "encrypted_source",
          "failover_last_switch_reason", "failover_source", "hashrate_split_source", "latency_ms", "latency_ms_source",
          "pending_submit_dropped", "reject_reason_counts_source", "rejects_by_reason",
          "rolling_acceptance_count_30min", "rolling_acceptance_pct_30min", "rolling_acceptance_source",
          "share_efficiency", "shares_unresolved", "sv2_session_source"}) {
        out[key] = nullptr;
    }
}

// Members every kind of object carries alike.
void common_members(nlohmann::json& out, const MinerState& state) {
    const PoolFailoverStatus& failover = state.pool.failover;
    out["failover_active_pool_index"] = failover.active_pool_index;
    out["failover_policy"] = "runtime_observed_read_only";
    out["failover_stale_jobs_flushed_on_switch"] = failover.stale_jobs_flushed_on_switch;
    out["failover_switch_count"] = failover.switch_count;
    out["no_notify_age_s"] = nullptr;
    out["pending_submit_correlations_cleared"] = failover.pending_submit_correlations_cleared;
}

}  // namespace

std::string abbreviate_identifier(std::string_view identifier) {
    const std::string_view trimmed = text::trim(identifier);
    if (trimmed.size() <= 18) return std::string(trimmed);
    const std::size_t head_end = char_start(trimmed, 10);
    const std::size_t tail_start = char_start(trimmed, trimmed.size() - 6);
    std::string out(trimmed.substr(0, head_end));
    out += "...";
    out += trimmed.substr(tail_start);
    return out;
}

std::optional<std::size_t> active_pool_position(const MinerState& state, const std::vector<ConfiguredPool>& pools) {
    // The client's indexes count its own pool list, which is the saved one
    // only until the file is saved again: an index names the pool in use only
    // where that pool is the one the client reports connected to.
    const auto is_running = [&state](const ConfiguredPool& pool) {
        return saved_address_runs(pool.url, pool.sv2_url, state.pool.url) &&
               saved_worker_runs(state.pool.worker, pool.worker);
    };
    const auto runs = [&state, &pools, &is_running](std::size_t index) {
        return index < pools.size() && (state.pool.url.empty() || is_running(pools[index]));
    };
    const HashrateSplitStatus& split = state.pool.hashrate_split;
    if (split.enabled && split.active && runs(split.active_pool_index)) return split.active_pool_index;
    const PoolFailoverStatus& failover = state.pool.failover;
    if (failover.configured_pool_count != 0 && runs(failover.active_pool_index)) {
        return failover.active_pool_index;
    }
    for (std::size_t i = 0; i < pools.size(); ++i) {
        if (is_running(pools[i])) return i;
    }
    return std::nullopt;
}

nlohmann::json pool_status_entry(const MinerState& state, std::optional<std::size_t> active, std::size_t position,
                                 const ConfiguredPool& pool, brovand_common::clock::SystemTime now) {
    const bool is_active = active == position;
    nlohmann::json out;
    common_members(out, state);
    if (is_active) {
        live_members(out, state, now);
    } else {
        idle_members(out);
    }
    const HashrateSplitStatus& split = state.pool.hashrate_split;
    const bool split_here = split.enabled && split.active_pool_index == position;
    out["hashrate_split_active"] = split_here && split.active;
    out["hashrate_split_bps"] = pool.split_bps ? nlohmann::json(*pool.split_bps) : nlohmann::json();
    out["hashrate_split_pct"] =
        pool.split_bps ? nlohmann::json(static_cast<double>(*pool.split_bps) / 100.0) : nlohmann::json();
    out["hashrate_split_route"] = split_here ? split.active_route : std::string();
    out["id"] = position;
    out["priority"] = pool.index;
    if (pool.protocol) {
        out["protocol"] = *pool.protocol;
    } else {
        out["protocol"] = is_active ? state.pool.protocol : std::string("sv1");
    }
    out["sv2_url"] = optional_or_null(pool.sv2_url);
    out["telemetry_source"] = is_active ? "runtime_state" : "configured_pool";
    out["url"] = brovand_stratum::redact_url(pool.url);
    out["worker"] = brovand_common::wallet_mask::mask_middle(pool.worker);
    return out;
}

nlohmann::json runtime_pool_status_entry(const MinerState& state, brovand_common::clock::SystemTime now) {
    nlohmann::json out;
    common_members(out, state);
    live_members(out, state, now);
    out["hashrate_split_active"] = false;
    out["hashrate_split_bps"] = nullptr;
    out["hashrate_split_pct"] = nullptr;
    out["hashrate_split_route"] = state.pool.hashrate_split.active_route;
    out["id"] = 0;
    out["priority"] = 0;
    out["protocol"] = state.pool.protocol;
    out["sv2_url"] = nullptr;
    out["telemetry_source"] = "runtime_state_unconfigured";
    out["url"] = brovand_stratum::redact_url(state.pool.url);
    out["worker"] = "";
    return out;
}

}  // namespace brovand_api::rest
