#include <brovand_api/cgminer/commands.hpp>
#include <brovand_api/cgminer/envelope.hpp>
#include <brovand_api/config/config_cache.hpp>
#include <brovand_api/config/config_document.hpp>
#include <brovand_api/routes/pools/configured_pools.hpp>

#include "ascii_case.hpp"
#include "cgminer/reads.hpp"

#include <brovand_common/fs.hpp>
#include <brovand_common/text.hpp>
#include <brovand_common/toml.hpp>
#include <brovand_common/wallet_mask.hpp>
#include <brovand_stratum/events.hpp>

namespace brovand_api::cgminer {

namespace {

using brovand_common::decode::Kind;
using brovand_common::decode::Node;

struct PoolSlot {
    std::string url;
    std::string worker;
    std::uint32_t slot = 0;
    // The Stratum V2 endpoint saved beside the url, if any.
    std::optional<std::string> sv2_url;
};

std::optional<PoolSlot> read_pool_slot(const Node& table, std::uint32_t slot) {
    const Node* url = rest::table_member(table, "url");
    if (url == nullptr || url->kind != Kind::String) return std::nullopt;
    const std::string_view trimmed = brovand_common::text::trim(url->text);
    if (trimmed.empty()) return std::nullopt;
    const Node* worker = rest::table_member(table, "worker");
    const Node* sv2_url = rest::table_member(table, "sv2_url");
    return PoolSlot{std::string(trimmed), worker != nullptr && worker->kind == Kind::String ? worker->text : "", slot,
                    sv2_url != nullptr && sv2_url->kind == Kind::String ? std::optional(sv2_url->text) : std::nullopt};
}

// The pool slots as saved on disk; empty when the file is missing or invalid.
std::vector<PoolSlot> configured_slots(const brovand_common::fs::Root& root) {
    std::vector<PoolSlot> slots;
    auto text = brovand_common::fs::read_to_string(root, rest::config_read_path(root));
    if (!text) return slots;
    auto doc = brovand_common::toml::parse(*text);
    if (!doc) return slots;
    const Node* pool = rest::table_member(*doc, "pool");
    if (pool == nullptr || pool->kind != Kind::Table) return slots;
    if (auto slot = read_pool_slot(*pool, 0)) slots.push_back(std::move(*slot));
    for (std::uint32_t n : {1u, 2u}) {
        const Node* failover = rest::table_member(*pool, n == 1 ? "failover1" : "failover2");
        if (failover == nullptr || failover->kind != Kind::Table) continue;
        if (auto slot = read_pool_slot(*failover, n)) slots.push_back(std::move(*slot));
    }
    return slots;
}

// A pool session that is up and taking shares: the "Alive" most modes
// publish, or the "mining" of the hybrid mode's own vocabulary (its
// "stalled", "rejecting" and "connecting" are not).
bool session_active(std::string_view status) {
    return ascii_case::equals_ignoring_case(status, "alive") || ascii_case::equals_ignoring_case(status, "mining");
}

nlohmann::json build_pool_entry(std::size_t position, std::string_view url, double best, std::string_view worker,
                                std::uint32_t slot, std::string status, bool active, const MinerState& ms) {
    const std::string shown_url = brovand_stratum::redact_url(url);
    const double difficulty = active ? ms.pool.difficulty : 0.0;
    nlohmann::json e = nlohmann::json::object();
    e["Accepted"] = active ? ms.accepted : 0;
    e["Best Share"] = detail::real(active ? best : 0.0);
    e["Diff1 Shares"] = 0;
    e["Difficulty Accepted"] = active ? static_cast<double>(ms.accepted) : 0.0;
    e["Difficulty Rejected"] = active ? static_cast<double>(ms.rejected) : 0.0;
    e["Difficulty Stale"] = 0.0;
    e["Discarded"] = 0;
    e["Get Failures"] = 0;
    e["Getworks"] = 0;
    e["Has GBT"] = false;
    e["Has Stratum"] = true;
    e["Last Share Difficulty"] = 0.0;
    e["Last Share Time"] = active ? ms.pool.last_share_s : 0;
    e["Long Poll"] = "N";
    e["POOL"] = position;
    e["Pool Rejected%"] = 0.0;
    e["Pool Stale%"] = 0.0;
    e["Priority"] = slot;
    e["Proxy"] = "";
    e["Proxy Type"] = "";
    e["Quota"] = 1;
    e["Rejected"] = active ? ms.rejected : 0;
    e["Remote Failures"] = 0;
    e["Stale"] = 0;
    e["Stratum Active"] = active && session_active(status);
    e["Stratum Difficulty"] = detail::real(difficulty);
    e["Stratum URL"] = shown_url;
    e["URL"] = shown_url;
    e["User"] = brovand_common::wallet_mask::mask_middle(worker);
    e["Work Difficulty"] = detail::real(difficulty);
    e["Works"] = 0;
    // cgminer clients read a live pool as the word "Alive" (pyasic's
    // "alive" is that comparison); the hybrid mode's "mining" means the same.
    if (active && session_active(status)) status = "Alive";
    e["Status"] = active ? std::move(status) : std::string("Standby");

    std::vector<std::string> unsupported = {"Getworks",     "Works",           "Discarded",
                                            "Stale",        "Get Failures",    "Remote Failures",
                                            "Diff1 Shares", "Difficulty Stale", "Has GBT",
                                            "Last Share Difficulty", "Pool Rejected%", "Pool Stale%"};
    if (!active) unsupported.emplace_back("Best Share");
    e["_BROVAUnsupported"] = json_string_array(unsupported);
    e["_BROVAFieldSources"] = {
        {"Accepted", active ? "miner_state.accepted (active pool only)"
                            : "0 (standby pool \u2014 runtime tracks one active session)"},
        {"Rejected", active ? "miner_state.rejected (active pool only)" : "0 (standby pool)"},
        {"User", "config[pool*].worker (masked via wallet_mask::mask_wallet \u2014 TEL-4)"},
        {"Priority", "config[pool*] slot (0=primary,1=failover1,2=failover2)"},
        {"Status", "active=miner_state.pool.status; standby=\"Standby\""},
        {"Work Difficulty", "miner_state.pool.difficulty_current_pool_target (active only)"},
        {"Best Share", active ? "max(recent_share_history[].achieved_difficulty) \u2014 active session best (0 = none yet)"
                              : "0 (standby pool \u2014 no achieved difficulty of its own)"},
    };
    return e;
}

}  // namespace

nlohmann::json pools_reply(const AppState& state) {
    const MinerState ms = detail::miner_state_copy(state);
    const std::vector<PoolSlot> slots = configured_slots(state.root);
    const double best = best_share(state.recent_share_history->snapshot());

    nlohmann::json entries = nlohmann::json::array();
    if (slots.empty()) {
        entries.push_back(build_pool_entry(0, ms.pool.url, best, ms.pool.worker, 0, ms.pool.status, true, ms));
    } else {
        std::optional<std::size_t> active;
        const std::string_view runtime_url = brovand_common::text::trim(ms.pool.url);
        if (!runtime_url.empty()) {
            // A url that no slot holds under the running worker is a pool the
            // file no longer lists (a save the running client has not taken
            // up): no slot is in use.
            for (std::size_t i = 0; i < slots.size() && !active; ++i) {
                if (rest::saved_address_runs(slots[i].url, slots[i].sv2_url, runtime_url) &&
                    rest::saved_worker_runs(ms.pool.worker, slots[i].worker)) {
                    active = i;
                }
            }
        } else if (ms.pool.failover.active_pool_index < slots.size()) {
            // Without a url the runtime keeps no separately selected pool
            // index, so the failover record's active index is the one to follow.
            active = ms.pool.failover.active_pool_index;
        }
        for (std::size_t i = 0; i < slots.size(); ++i) {
            const bool is_active = active == i;
            // The slot in use shows the address its session runs on: its
            // Stratum V2 endpoint while it mines over V2.
            const std::string_view url = is_active && !runtime_url.empty() ? runtime_url : slots[i].url;
            entries.push_back(build_pool_entry(i, url, best, slots[i].worker, slots[i].slot,
                                               is_active ? ms.pool.status : std::string(), is_active, ms));
        }
    }
    nlohmann::json reply = nlohmann::json::object();
    reply["POOLS"] = std::move(entries);
    return with_status(std::move(reply), CgminerStatus::make(7, "Pools", status_time(state)));
}

}  // namespace brovand_api::cgminer
