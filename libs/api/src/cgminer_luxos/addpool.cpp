#include <brovand_api/cgminer_luxos/commands.hpp>

#include "cgminer_luxos/reuse.hpp"

#include <brovand_api/capability_gate.hpp>
#include <brovand_api/routes/pools/pool_audit.hpp>
#include <brovand_api/config/pool_config.hpp>

namespace brovand_api::cgminer_luxos {

Task<nlohmann::json> handle_addpool(Args arguments, std::shared_ptr<AppState> state) {
    if (arguments.size() < 3) co_return status_error(*state, 28, "addpool: expected <sid>,<url>,<user>,<password>");
    const nlohmann::json value = {
        {"pools", nlohmann::json::array({{{"url", arguments[0]}, {"worker", arguments[1]}, {"password", arguments[2]}}})}};
    auto request = rest::read_pool_config_request(value);
    if (!request) co_return status_error_owned(*state, 28, "addpool: invalid pool spec: " + request.error().message);
    if (auto refused = rest::require_capability(*state, Capability::PoolsRw, "/api/pools")) {
        co_return reuse::wrap(*state, "POOLS", *refused, 7);
    }
    // The same save, audit records and answer as POST /api/pools with a
    // one-entry list: a refused pool is 400 "pool_validation", a failed
    // write 500 "pool_config_write_failed".
    auto saving = rest::save_pools_audited(state, std::move(request->pools), std::nullopt);
    const http::Response answer = co_await std::move(saving);
    co_return reuse::wrap(*state, "POOLS", answer, 7);
}

}  // namespace brovand_api::cgminer_luxos
