#include <brovand_api/cgminer_luxos/commands.hpp>

#include "cgminer_luxos/reuse.hpp"
#include "config/write_gates.hpp"

#include <brovand_api/capability_gate.hpp>
#include <brovand_api/rest/pool_config.hpp>
#include <brovand_api/rest/pool_save.hpp>
#include <brovand_common/log.hpp>

namespace brovand_api::cgminer_luxos {

namespace {

constexpr const char* CONFIG_PATH = "/data/brovand.toml";

nlohmann::json optional_text(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

nlohmann::json pool_object(const rest::PoolRequest& pool) {
    return {
        {"priority", pool.priority.value_or(0)},
        {"protocol", optional_text(pool.protocol)},
        {"split_bps", pool.split_bps ? nlohmann::json(*pool.split_bps) : nlohmann::json()},
        {"sv2_url", optional_text(pool.sv2_url)},
        {"url", pool.url},
        {"worker", pool.worker},
    };
}

}  // namespace

Task<nlohmann::json> handle_addpool(Args arguments, std::shared_ptr<AppState> state) {
    if (arguments.size() < 3) co_return status_error(*state, 28, "addpool: expected <sid>,<url>,<user>,<password>");
    const nlohmann::json value = {
        {"pools", nlohmann::json::array({{{"url", arguments[0]}, {"worker", arguments[1]}, {"password", arguments[2]}}})}};
    auto request = rest::read_pool_config_request(value);
    if (!request) co_return status_error_owned(*state, 28, "addpool: invalid pool spec: " + request.error().message);
    if (auto refused = rest::require_capability(*state, Capability::PoolsRw, "/api/pools")) {
        co_return reuse::wrap(*state, "POOLS", *refused, 7);
    }
    const std::string previous_url = state->runtime_rx.borrow()->pool.url;
    auto saving = rest::save_pool_config(state, request->pools, std::nullopt);
    auto saved = co_await std::move(saving);
    if (!saved) {
        // The save reports no HTTP status of its own: a refused save reads as
        // a failed write.
        const nlohmann::json body = {{"code", "pool_config_write_failed"}, {"error", saved.error()}};
        co_return reuse::wrap(*state, "POOLS", reuse::json_answer(500, body), 7);
    }
    BROVAND_INFO("brovand_api::cgminer", "Pool config saved \u2014 stratum client will reconnect on next cycle",
                 brovand_common::log::text("config_path", CONFIG_PATH));
    const std::string& primary = saved->front().url;
    if (previous_url != primary) {
        brovand_api_types::audit_log::PoolSwitch event;
        if (!previous_url.empty()) event.from = previous_url;
        event.to = primary;
        config_gates::record_dashboard_event(*state, std::move(event));
    }
    nlohmann::json pools = nlohmann::json::array();
    for (const rest::PoolRequest& pool : *saved) pools.push_back(pool_object(pool));
    const nlohmann::json body = {
        {"config_path", CONFIG_PATH},
        {"hashrate_split", nullptr},
        {"message",
         "Pool configuration saved to disk with primary and failover pools. Existing mining enable state was "
         "preserved."},
        {"pool", pools.at(0)},
        {"pools", pools},
        {"status", "ok"},
    };
    co_return reuse::wrap(*state, "POOLS", reuse::json_answer(200, body), 7);
}

}  // namespace brovand_api::cgminer_luxos
