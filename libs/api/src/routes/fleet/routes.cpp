// The fleet handlers: copy the unit's records one lock at a time, read the
// host facts on the blocking pool (a file read and one `ip` child), answer.
#include <brovand_api/routes/fleet/fleet.hpp>

#include "routes/posture/observation.hpp"

#include <brovand_api/cgminer/commands.hpp>
#include <brovand_api/http/readers.hpp>
#include <brovand_api/router/host_utils.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/text.hpp>

#include <nlohmann/json.hpp>

namespace brovand_api::rest {

namespace {

using brovand_common::runtime::Task;

FleetHostFacts read_host_facts(const AppState& state) {
    FleetHostFacts facts;
    facts.hostname = read_hostname(state.root);
    if (state.runner) {
        if (std::optional<std::string> ip = read_eth0_ipv4(*state.runner)) facts.ip = std::move(*ip);
    }
    if (auto mac = brovand_common::fs::read_to_string(state.root, "/sys/class/net/eth0/address")) {
        facts.mac = std::string(brovand_common::text::trim(*mac));
    }
    return facts;
}

// The host facts, read off the reactor; defaults when the job failed.
Task<FleetHostFacts> host_facts(std::shared_ptr<AppState> state) {
    auto job = [state] { return read_host_facts(*state); };
    auto facts = co_await brovand_common::runtime::run_blocking(std::move(job));
    if (!facts) co_return FleetHostFacts{.hostname = "brovaos"};
    co_return std::move(*facts);
}

}  // namespace

Task<http::Response> fleet_pool_stats(http::Request /*request*/, std::shared_ptr<AppState> state) {
    const MinerState miner = observation::miner_copy(*state);
    const auto hardware = cgminer::hardware_info_or_unknown(*state);
    const FleetHostFacts host = co_await host_facts(state);
    const std::uint64_t now = observation::now_ms(*state);
    co_return observation::json_answer(fleet_pool_stats_document(miner, hardware, host, now));
}

Task<http::Response> fleet_discover(http::Request request, std::shared_ptr<AppState> state) {
    auto body = http::read_json<FleetDiscoverRequest>(request);
    if (!body) co_return std::move(body.error());
    const MinerState miner = observation::miner_copy(*state);
    const auto hardware = cgminer::hardware_info_or_unknown(*state);
    const LivePowerState live = observation::live_power_copy(*state);
    const cgminer_luxos::PowerReading power = cgminer_luxos::classify_power_source(live, miner, hardware.chip_type);
    const FleetHostFacts host = co_await host_facts(state);
    const std::uint64_t now = observation::now_ms(*state);
    co_return observation::json_answer(fleet_discover_document(*body, miner, hardware, power, host, now));
}

Task<http::Response> fleet_miners(http::Request /*request*/, std::shared_ptr<AppState> state) {
    const MinerState miner = observation::miner_copy(*state);
    const auto hardware = cgminer::hardware_info_or_unknown(*state);
    const std::uint64_t now = observation::now_ms(*state);
    const brovand_api_types::MiningPipelineSnapshot snapshot = observation::pipeline_snapshot(*state, now);
    const FleetHostFacts host = co_await host_facts(state);
    co_return http::Response::json(200, fleet_miners_document(miner, hardware, host, snapshot, now));
}

http::RouteList fleet_routes() {
    using http::Method;
    auto bind = [](Method method, std::string path, http::Handler handler) {
        return http::Binding{.method = method, .path = std::move(path), .handler = std::move(handler)};
    };
    return {
        bind(Method::Get, "/api/fleet/pool-stats", fleet_pool_stats),
        bind(Method::Post, "/api/fleet/discover", fleet_discover),
        bind(Method::Get, "/api/fleet/miners", fleet_miners),
    };
}

}  // namespace brovand_api::rest
