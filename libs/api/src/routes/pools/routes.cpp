// GET and POST /api/pools.

#include <brovand_api/routes/pools/pools.hpp>

#include "view_common.hpp"

#include <brovand_api/capability_gate.hpp>
#include <brovand_api/http/readers.hpp>
#include <brovand_api/config/config_document.hpp>
#include <brovand_api/routes/pools/pool_audit.hpp>
#include <brovand_api/routes/pools/pool_save.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/wallet_mask.hpp>
#include <brovand_stratum/events.hpp>

#include <nlohmann/json.hpp>

namespace brovand_api::rest {

namespace {

namespace blog = brovand_common::log;
using brovand_common::runtime::Task;

constexpr std::string_view TARGET = "brovand_api::rest";

http::Response json_answer(std::uint16_t status, const nlohmann::json& body) {
    return http::Response::json(status, brovand_common::json::to_string(body));
}

http::Response internal_error(const brovand_common::runtime::JoinError& error) {
    return http::Response::text(500, error.to_error().message());
}

Task<http::Response> get_pools_route(http::Request request, std::shared_ptr<AppState> state) {
    (void)request;
    auto job = [state] { return get_pools(*state); };
    auto building = brovand_common::runtime::run_blocking(std::move(job));
    auto answer = co_await std::move(building);
    if (!answer) co_return internal_error(answer.error());
    co_return json_answer(200, *answer);
}

struct SaveOutcome {
    PoolConfigSnapshot before;
    std::expected<SavedPoolConfig, PoolSaveError> saved;
};

Task<http::Response> post_pools_route(http::Request request, std::shared_ptr<AppState> state) {
    std::expected<PoolConfigRequest, http::Response> body = http::read_json<PoolConfigRequest>(request);
    if (!body) co_return std::move(body.error());
    if (auto refused = require_capability(*state, Capability::PoolsRw, "/api/pools")) co_return std::move(*refused);
    auto saving = save_pools_audited(state, std::move(body->pools), std::move(body->hashrate_split));
    co_return co_await std::move(saving);
}

}  // namespace

Task<http::Response> save_pools_audited(std::shared_ptr<AppState> state, std::vector<PoolRequest> pools,
                                        std::optional<HashrateSplitRequest> split) {
    std::string previous_url = state->runtime_rx.borrow()->pool.url;
    auto job = [root = state->root, pools = std::move(pools), split = std::move(split)]() mutable {
        // The before-picture is taken outside the configuration-file lock,
        // which the save takes for itself.
        PoolConfigSnapshot before = read_pool_config_snapshot(root);
        auto saved = save_pool_config_now(root, std::move(pools), std::move(split));
        return SaveOutcome{std::move(before), std::move(saved)};
    };
    auto saving = brovand_common::runtime::run_blocking(std::move(job));
    auto outcome = co_await std::move(saving);
    if (!outcome) co_return internal_error(outcome.error());
    if (!outcome->saved) {
        const PoolSaveError& error = outcome->saved.error();
        co_return json_answer(error.status, pool_save_error_body(error));
    }
    BROVAND_INFO(TARGET, "Pool config saved \u2014 stratum client will reconnect on next cycle",
                 blog::text("config_path", PRIMARY_CONFIG_PATH));
    const nlohmann::json answer = saved_pool_answer(*outcome->saved);
    auto recording = record_pool_save_audit(state, std::move(outcome->before), std::move(*outcome->saved),
                                            std::move(previous_url));
    co_await std::move(recording);
    co_return json_answer(200, answer);
}

nlohmann::json get_pools(const AppState& state) {
    const MinerState copy = *state.runtime_rx.borrow();
    return pools_answer(state.root, copy, state.clock->wall_now());
}

nlohmann::json pools_answer(const brovand_common::fs::Root& root, const MinerState& copy,
                            brovand_common::clock::SystemTime now) {
    // One read for the whole answer: its documents agree on one version of
    // the file even while a save replaces it.
    const std::optional<TomlValue> document = pool_view::config_lookup(root);
    const std::vector<ConfiguredPool> configured =
        document ? configured_pool_entries(*document) : std::vector<ConfiguredPool>{};
    nlohmann::json failover = pool_failover_contract(document, copy, configured, now);
    const std::optional<std::size_t> active = active_pool_position(copy, configured);
    nlohmann::json pools = nlohmann::json::array();
    if (configured.empty()) {
        pools.push_back(runtime_pool_status_entry(copy, now));
    } else {
        for (std::size_t i = 0; i < configured.size(); ++i) {
            pools.push_back(pool_status_entry(copy, active, i, configured[i], now));
        }
    }
    const PoolState& pool = copy.pool;
    nlohmann::json donation;
    donation["active"] = pool.donating;
    donation["active_url"] = brovand_stratum::redact_url(pool.donation_active_url);
    donation["active_worker"] = brovand_common::wallet_mask::mask_middle(pool.donation_active_worker);
    donation["pool_index"] = pool.donation_pool_index;
    if (!pool.donating) {
        donation["route"] = "user_pool";
    } else {
        donation["route"] = pool.donation_pool_index == 0 ? "donation_primary" : "donation_fallback";
    }
    nlohmann::json out;
    out["donation"] = std::move(donation);
    out["failover"] = std::move(failover);
    out["hashrate_split"] = hashrate_split_contract(document, copy, configured);
    out["pools"] = std::move(pools);
    return out;
}

http::RouteList pool_routes() {
    using http::Method;
    return {
        http::Binding{.method = Method::Get, .path = "/api/pools", .handler = get_pools_route},
        http::Binding{.method = Method::Post, .path = "/api/pools", .handler = post_pools_route},
    };
}

}  // namespace brovand_api::rest
