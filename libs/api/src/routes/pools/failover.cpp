// The failover document of the pool view.

#include <brovand_api/routes/pools/pools.hpp>

#include <brovand_api/nullable_json.hpp>
#include "view_common.hpp"
#include "ascii_case.hpp"

#include <brovand_api/routes/pools/pool_url.hpp>
#include <brovand_api/routes/catalogs/readiness.hpp>
#include <brovand_stratum/events.hpp>
#include <brovand_stratum/v2/client.hpp>

#include <nlohmann/json.hpp>

#include <cmath>

namespace brovand_api::rest {

namespace {

using nullable_json::optional_or_null;

constexpr std::string_view L1 =
    "Read-only failover contract; it does not connect to pools, test pools, switch pools, write config, or touch "
    "hardware.";
constexpr std::string_view L2 =
    "No-notify timeout failover, reject-rate failover, and stable primary return are not implemented yet.";
constexpr std::string_view L3 =
    "Pending submit ages and disconnected-share drop counters are not yet fully published by the Stratum task.";

std::string host_of(std::string_view url) {
    // A Stratum V2 endpoint, under either of its schemes, carries the pool's
    // authority key as its path: its host is the one the router dials.
    if (auto v2 = brovand_stratum::v2::client::validate_sv2_url(url)) return v2->host;
    auto split = parse_pool_url(pool_url_authority(url));
    return split ? split->host : std::string("unavailable");
}

std::string current_pool_role(const MinerState& state, std::size_t n, std::size_t index) {
    const PoolState& pool = state.pool;
    if (pool.donating) return "donation";
    if (n == 0) return "disabled";
    if (ascii_case::equals_ignoring_case(pool.status, "disabled")) return "disabled";
    if (pool.hashrate_split.enabled && pool.hashrate_split.active) {
        return index == 1 ? "user_split_secondary" : "user_split_primary";
    }
    if (index == 0) return "user_primary";
    if (index < n) return "user_failover";
    if (ascii_case::equals_ignoring_case(pool.status, "connecting") ||
        ascii_case::equals_ignoring_case(pool.status, "disconnected")) {
        return "reconnecting";
    }
    return "unknown";
}

nlohmann::json donation_block(const std::optional<TomlValue>& document, const MinerState& state) {
    auto boolean = [&document](std::string_view key, bool fallback) {
        const TomlValue* v = pool_view::lookup(document, "donation", key);
        return v != nullptr && v->kind == TomlKind::Bool ? v->boolean : fallback;
    };
    auto text = [&document](std::string_view key, std::string_view fallback) {
        const TomlValue* v = pool_view::lookup(document, "donation", key);
        return v != nullptr && is_string(*v) ? v->text : std::string(fallback);
    };
    double percent = 2.0;
    if (const TomlValue* v = pool_view::lookup(document, "donation", "percent"); v != nullptr && v->kind == TomlKind::Float) {
        percent = v->number;
    }
    std::uint64_t cycle = 3600;
    if (const TomlValue* v = pool_view::lookup(document, "donation", "cycle_duration_s");
        v != nullptr && is_integer(*v) && v->integer >= 0) {
        cycle = static_cast<std::uint64_t>(v->integer);
    }
    nlohmann::json out;
    out["active"] = state.pool.donating;
    out["cycle_duration_s"] = cycle;
    out["cycle_remaining_s"] = nullptr;
    out["disable_supported"] = true;
    out["enabled"] = boolean("enabled", true);
    out["excluded_from_user_failover"] = true;
    out["fallback_enabled"] = boolean("fallback_enabled", true);
    out["fallback_policy"] = "primary_donation_pool_then_visible_braiins_account";
    out["fallback_pool_host"] =
        host_of(brovand_stratum::redact_url(text("fallback_pool_url", BUILTIN_DONATION_FALLBACK_POOL_URL)));
    out["fallback_worker_redacted"] = abbreviate_identifier(text("fallback_worker", BUILTIN_DONATION_WORKER));
    out["percent"] = std::isfinite(percent) ? nlohmann::json(percent) : nlohmann::json();
    out["pool_host"] = host_of(brovand_stratum::redact_url(text("pool_url", BUILTIN_DONATION_POOL_URL)));
    out["pool_visible"] = true;
    out["telemetry_source"] = "config_plus_miner_state_pool";
    return out;
}

}  // namespace

nlohmann::json pool_failover_contract(const brovand_common::fs::Root& root, const MinerState& state,
                                      const std::vector<ConfiguredPool>& pools,
                                      brovand_common::clock::SystemTime now) {
    return pool_failover_contract(pool_view::config_lookup(root), state, pools, now);
}

nlohmann::json pool_failover_contract(const std::optional<TomlValue>& document, const MinerState& state,
                                      const std::vector<ConfiguredPool>& pools,
                                      brovand_common::clock::SystemTime now) {
    const PoolState& pool = state.pool;
    const PoolFailoverStatus& failover = pool.failover;
    const std::optional<std::size_t> active = active_pool_position(state, pools);
    const std::size_t n = pools.size();
    const std::size_t index = active ? *active : failover.active_pool_index;
    std::string active_url;
    if (active) {
        // The address the session reports is the slot's url, or its V2
        // endpoint while it mines over Stratum V2.
        active_url = pool.url.empty() ? pools[*active].url : pool.url;
    } else {
        active_url = failover.active_pool_url.empty() ? pool.url : failover.active_pool_url;
    }
    const std::string shown_url = brovand_stratum::redact_url(active_url);

    nlohmann::json listed = nlohmann::json::array();
    for (std::size_t i = 0; i < n; ++i) {
        const bool is_active = active == i;
        nlohmann::json entry;
        entry["active"] = is_active;
        entry["configured"] = true;
        entry["index"] = i;
        entry["priority"] = pools[i].index;
        entry["protocol"] = pools[i].protocol.value_or("sv1");
        entry["status"] = is_active ? pool.status : std::string("configured");
        entry["telemetry_source"] = is_active ? "runtime_state" : "local_config";
        entry["url"] = brovand_stratum::redact_url(pools[i].url);
        entry["worker_redacted"] = abbreviate_identifier(pools[i].worker);
        listed.push_back(std::move(entry));
    }

    std::string route_kind = "user";
    if (pool.donating) {
        route_kind = "donation";
    } else if (pool.hashrate_split.enabled && pool.hashrate_split.active) {
        route_kind = "user_split";
    }

    nlohmann::json out;
    out["activation_required"] = false;
    // The display form first, so that user information never reaches the
    // host split.
    out["active_pool_host"] = host_of(shown_url);
    out["active_pool_index"] = index;
    out["active_pool_priority"] = index + 1;
    out["active_pool_url"] = shown_url;
    out["active_route_kind"] = route_kind;
    out["active_worker_redacted"] = active ? abbreviate_identifier(pools[*active].worker) : std::string();
    out["backoff_ms"] = failover.backoff_ms;
    out["configured_pool_count"] = n;
    out["consecutive_failures"] = failover.consecutive_failures;
    out["control_actions"] = false;
    out["current_pool_role"] = current_pool_role(state, n, index);
    out["docs_link"] = PROJECT_REPOSITORY_URL;
    out["donation"] = donation_block(document, state);
    out["external_calls"] = false;
    out["fee_route"] = pool.donating ? "transparent_donation" : "none";
    out["filesystem_mutation"] = false;
    out["flush_event_id"] = failover.stale_jobs_flushed_on_switch ? failover.event : std::string("unavailable");
    out["hardware_writes"] = false;
    out["hashrate_split"] = hashrate_split_contract(document, state, pools);
    out["last_failure_pool_index"] =
        failover.last_failure_pool_index ? nlohmann::json(*failover.last_failure_pool_index) : nlohmann::json();
    out["last_failure_reason"] = optional_or_null(failover.last_failure_reason);
    out["last_flush_at_ms"] = nullptr;
    out["last_switch_reason"] = optional_or_null(failover.last_switch_reason);
    out["last_update_ms"] = pool_view::unix_ms(now);
    out["license_required"] = false;
    out["license_server_required"] = false;
    out["limitations"] = {L1, L2, L3};
    out["local_first"] = true;
    out["mandatory_fee"] = false;
    out["oldest_pending_submit_age_ms"] = nullptr;
    out["pending_share_preserved"] = failover.pending_share_preserved;
    out["pending_submit_correlations"] = nullptr;
    out["pending_submit_correlations_cleared"] = failover.pending_submit_correlations_cleared;
    out["pending_submit_dropped"] = failover.pending_submit_dropped;
    out["pools"] = std::move(listed);
    out["primary_stable_since_ms"] = nullptr;
    out["read_only"] = true;
    out["recovery_link"] = PROJECT_REPOSITORY_URL;
    out["redacted_fields"] = {"password", "token", "authorization"};
    out["repair_diagnostic"] = "read_only_default";
    out["return_blocked_reason"] = nullptr;
    out["return_to_primary_policy"] = "anti_flap_cooldown_window";
    out["schema"] = "brovaos.pool_failover.v1";
    out["secrets_included"] = false;
    out["shares_dropped_while_disconnected"] = nullptr;
    out["shares_unresolved"] = failover.shares_unresolved;
    out["source_basis"] = {"clean_room", "stratum_v1_runtime_state", "local_config"};
    out["stale"] = false;
    out["stale_after_ms"] = 60000;
    out["stale_jobs_flushed_on_switch"] = failover.stale_jobs_flushed_on_switch;
    out["switch_count"] = failover.switch_count;
    out["telemetry_source"] = failover.telemetry_source;
    out["unresolved_submit_count"] = failover.shares_unresolved;
    return out;
}

}  // namespace brovand_api::rest
