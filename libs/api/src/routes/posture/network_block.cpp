#include <brovand_api/routes/posture/network_block.hpp>

#include "observation.hpp"

#include <brovand_api/mode_middleware.hpp>
#include <brovand_api/nullable_json.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/text.hpp>

#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>

namespace brovand_api::rest {

namespace {

using nlohmann::json;
using brovand_common::text::trim;
using brovand_api::nullable_json::finite_or_null;

constexpr std::string_view ROUTE = "/api/network/block";

json pool_job(const std::vector<share_history::ShareHistoryEntry>& history) {
    const share_history::ShareHistoryEntry* linked = nullptr;
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
        if (!trim(it->job_id).empty()) {
            linked = &*it;
            break;
        }
    }
    json j = json::object();
    if (linked == nullptr) {
        j["available"] = false;
        j["difficulty"] = nullptr;
        j["job_id"] = nullptr;
        j["last_share_timestamp_ms"] = nullptr;
        j["protocol_meta_present"] = false;
        j["reason"] = "No pool job metadata has been recorded in recent share history.";
        j["source"] = "not_persisted";
        j["target_difficulty"] = nullptr;
        return j;
    }
    j["available"] = true;
    j["difficulty"] = finite_or_null(linked->difficulty);
    j["job_id"] = linked->job_id;
    j["last_share_timestamp_ms"] = linked->timestamp_ms;
    j["protocol_meta_present"] = linked->protocol_meta_present;
    j["reason"] =
        "Recent share history links this miner to a pool job, but REST state does not persist current "
        "mining.notify block metadata yet.";
    j["source"] = "recent_share_history";
    j["target_difficulty"] = finite_or_null(linked->target_difficulty);
    return j;
}

}  // namespace

std::string node_endpoint_label(std::string_view url) {
    const std::string_view trimmed = trim(url);
    const std::size_t sep = trimmed.find("://");
    if (sep == std::string_view::npos) return std::string(trimmed);
    const std::string_view scheme = trimmed.substr(0, sep);
    const std::string_view rest = trimmed.substr(sep + 3);
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    std::string path;
    if (slash != std::string_view::npos) path = "/" + std::string(rest.substr(slash + 1));
    const std::size_t at = authority.rfind('@');
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    // A query or fragment right after the host ("node:1?k=v") is left out
    // like one after a path.
    host = host.substr(0, host.find_first_of("?#"));
    const std::size_t cut = path.find_first_of("?#");
    if (cut != std::string::npos) path.resize(cut);
    std::string label(scheme);
    label += "://";
    label += host;
    label += path;
    return label;
}

std::string_view node_credential_mode(const NetworkBlockSettings& settings) {
    if (!trim(settings.local_node_rpc_cookie).empty()) return "cookie_file";
    if (!trim(settings.local_node_rpc_user).empty() || !trim(settings.local_node_rpc_password.expose()).empty()) {
        return "user_password";
    }
    return "none";
}

json network_block_document(const NetworkBlockSettings& settings,
                            const std::vector<share_history::ShareHistoryEntry>& history, std::uint64_t now_ms) {
    const bool enabled = settings.enabled;
    const std::string_view source_word = enabled ? "local_node" : "unavailable";
    const std::string_view source_label = enabled ? "Local node manifest" : "Unavailable";
    const std::string_view node_reason =
        enabled ? "Local Bitcoin node source is configured, but this Loop 14 endpoint is manifest-only and performs "
                  "no live RPC probe yet."
                : "Local Bitcoin node source is disabled by default.";

    json mempool = {
        {"available", false},
        {"fastest_fee_sat_vb", nullptr},
        {"fee_rate_sat_vb", nullptr},
        {"half_hour_fee_sat_vb", nullptr},
        {"hour_fee_sat_vb", nullptr},
        {"reason", "No local node mempool source or explicitly enabled public fallback is configured."},
        {"source", "unavailable"},
    };
    json cache = {
        {"age_ms", nullptr},
        {"enabled", false},
        {"reason",
         "Cache policy is visible for future live local-node lookups; no cached block data exists because live RPC "
         "probing is not active."},
        {"ttl_ms", settings.cache_ttl_ms},
    };
    json local_node = {
        {"available", false},
        {"configured", enabled && !trim(settings.local_node_rpc_url).empty()},
        {"credential_mode", node_credential_mode(settings)},
        {"enabled", enabled},
        {"endpoint_label", node_endpoint_label(settings.local_node_rpc_url)},
        {"live_rpc", false},
        {"reason", node_reason},
        {"request_timeout_ms", settings.request_timeout_ms},
    };
    json public_fallback = {
        {"available", false},
        {"enabled", false},
        {"reason",
         "Public blockchain API fallback is disabled by default and no public provider is called by this endpoint."},
    };

    json doc = json::object();
    for (const char* key : {"age_s", "block_hash", "block_height", "difficulty", "fees_btc", "hash", "height",
                            "previous_hash", "reward_btc", "reward_source", "subsidy_btc", "timestamp_ms",
                            "transaction_count", "tx_count"}) {
        doc[key] = nullptr;
    }
    doc["available"] = false;
    doc["cache_ttl_ms"] = settings.cache_ttl_ms;
    doc["fetched_at_ms"] = now_ms;
    doc["internet_dependency"] = false;
    doc["limitations"] = {
        "Dashboard rendering does not depend on internet availability.",
        "This endpoint is read-only and does not collect logs or mutate miner state.",
        "Local node settings are reported as source capability only; credentials are never exposed and no RPC "
        "request is made by this loop.",
        "Pool job linkage, when present, comes from real recent share history and may be stale.",
        "Block height, hash, previous hash, difficulty, timestamp, transaction count, reward, and mempool fees stay "
        "null until backed by a real configured source.",
    };
    doc["mempool"] = std::move(mempool);
    doc["pool_job"] = pool_job(history);
    doc["read_only"] = true;
    doc["reasons"] = {
        node_reason,
        "Stratum jobs do not provide block height.",
        "Public blockchain API fallback is disabled by default.",
        "No live RPC probe is performed in this manifest-only build.",
        "No fabricated block or mempool data is returned.",
    };
    doc["source"] = source_word;
    doc["source_label"] = source_label;
    doc["source_manifest"] = {
        {"cache", std::move(cache)}, {"local_node", std::move(local_node)}, {"public_fallback", std::move(public_fallback)}};
    doc["status"] = "unavailable";
    return doc;
}

http::Response network_block(http::Request /*request*/,
                                                             std::shared_ptr<AppState> state) {
    if (auto refusal = mode_middleware::check_mode_allowed(ROUTE, observation::current_mode(*state))) {
        return std::move(*refusal);
    }
    const std::vector<share_history::ShareHistoryEntry> history =
        state->recent_share_history ? state->recent_share_history->snapshot()
                                    : std::vector<share_history::ShareHistoryEntry>{};
    const std::uint64_t now = observation::now_ms(*state);
    return observation::json_answer(network_block_document(state->network_block, history, now));
}

http::RouteList network_block_routes() {
    return {http::Binding{.method = http::Method::Get, .path = std::string(ROUTE), .handler = http::at_once(network_block)}};
}

}  // namespace brovand_api::rest
