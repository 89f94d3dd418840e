#pragma once
// The fleet routes as this unit serves them: the fleet is the unit alone.
// GET "/api/fleet/pool-stats", POST "/api/fleet/discover" and
// GET "/api/fleet/miners" describe the local miner from its own state; none
// of them scans a network, probes an address it is given or contacts another
// host or pool.

#include <brovand_api/cgminer_luxos.hpp>
#include <brovand_api/http/types.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_api_types/hardware_info.hpp>
#include <brovand_api_types/mining_pipeline.hpp>
#include <brovand_common/decode.hpp>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brovand_api {
struct AppState;
}

namespace brovand_api::rest {

// What the unit knows of itself on the network: the host name, the wired
// interface's IPv4 address ("unknown" when none) and its MAC address.
struct FleetHostFacts {
    std::string hostname;
    std::string ip = "unknown";
    std::string mac = "00:00:00:00:00:00";
};

// The discovery request; every member only echoed.
struct FleetDiscoverRequest {
    bool include_configured = false;
    std::vector<std::string> manual_ips;
    std::vector<std::string> hint_ips;
};
const brovand_common::decode::RecordSpec<FleetDiscoverRequest>& decode_spec(
    std::type_identity<FleetDiscoverRequest>);

// The answers, from copies of the state (generic values: sorted keys, except
// the miner listing, which keeps its records' field order).
[[nodiscard]] nlohmann::json fleet_pool_stats_document(const MinerState& miner,
                                                       const brovand_api_types::hardware_info::HardwareInfo& hardware,
                                                       const FleetHostFacts& host, std::uint64_t now_ms);
[[nodiscard]] nlohmann::json fleet_discover_document(const FleetDiscoverRequest& request, const MinerState& miner,
                                                     const brovand_api_types::hardware_info::HardwareInfo& hardware,
                                                     const cgminer_luxos::PowerReading& power,
                                                     const FleetHostFacts& host, std::uint64_t now_ms);
[[nodiscard]] std::string fleet_miners_document(const MinerState& miner,
                                                const brovand_api_types::hardware_info::HardwareInfo& hardware,
                                                const FleetHostFacts& host,
                                                const brovand_api_types::MiningPipelineSnapshot& snapshot,
                                                std::uint64_t now_ms);

[[nodiscard]] brovand_common::runtime::Task<http::Response> fleet_pool_stats(http::Request request,
                                                                             std::shared_ptr<AppState> state);
[[nodiscard]] brovand_common::runtime::Task<http::Response> fleet_discover(http::Request request,
                                                                           std::shared_ptr<AppState> state);
[[nodiscard]] brovand_common::runtime::Task<http::Response> fleet_miners(http::Request request,
                                                                         std::shared_ptr<AppState> state);

[[nodiscard]] http::RouteList fleet_routes();

}  // namespace brovand_api::rest
