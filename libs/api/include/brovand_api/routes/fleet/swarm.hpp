#pragma once
// The unit as a node of a heating swarm. Coordination over the LAN is not
// linked: every unit reports itself as a worker with no cluster, queen or
// peers, with its own heat output, room temperature and the URLs where
// dashboards and MCP clients find it. Served by the MCP tool
// get_swarm_status and the swarm route; the system routes use the smaller
// node summary.

#include <brovand_api_types/hardware_info.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_common/clock.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace brovand_api::rest {

// What the swarm view and the MCP tools read of the resolved hardware
// identity. The default value is the placeholder shown before the identity
// has been resolved.
using IdentityFacts = brovand_api_types::hardware_info::HardwareInfo;

enum class SwarmRole : std::uint8_t { Standalone, Worker, Queen };
enum class SwarmControlMode : std::uint8_t { Manual, Thermal };
enum class SwarmNodeSource : std::uint8_t { SelfReported, Reported };

inline constexpr double WATTS_TO_BTU_H = 3.412142;
inline constexpr std::string_view MCP_PROFILE = "brova.cross-firmware.minimal.v1";
inline constexpr std::string_view MCP_TRANSPORT = "streamable-http";
inline constexpr std::string_view NO_ETH0_MAC = "00:00:00:00:00:00";

// One node of the swarm: this unit (self-reported) or a peer.
struct SwarmPeer {
    std::string id;
    std::string hostname;
    std::string display_name;
    std::string ip;
    std::string board_model;
    std::string board_version;
    std::string board_target;
    std::string asic_model;
    std::string firmware_version;
    bool mining_enabled = false;
    bool pool_connected = false;
    double hashrate_ghs = 0.0;
    std::uint64_t last_seen_unix_ms = 0;
    SwarmNodeSource source = SwarmNodeSource::SelfReported;

    friend bool operator==(const SwarmPeer&, const SwarmPeer&) = default;
};

struct SwarmDiscovery {
    bool mdns_enabled = false;
    std::optional<std::string> mdns_hostname;
    std::string discovery_hint;
    // Absent when the unit has no usable eth0 address.
    std::optional<std::string> api_url;
    std::optional<std::string> mcp_url;
    std::optional<std::string> mcp_transport;
    std::optional<std::string> mcp_profile;

    friend bool operator==(const SwarmDiscovery&, const SwarmDiscovery&) = default;
};

// A coordinator's orders to this node.
struct SwarmDesiredState {
    std::optional<bool> mining_enabled;
    std::optional<SwarmControlMode> control_mode;
    std::optional<double> target_room_temp_c;
    std::optional<double> target_watts;
    std::optional<std::string> issued_by;
    std::optional<std::uint64_t> issued_at_epoch_s;
    std::optional<std::uint64_t> expires_at_epoch_s;
    std::optional<std::string> reason;

    friend bool operator==(const SwarmDesiredState&, const SwarmDesiredState&) = default;
};

struct SwarmCoordination {
    std::uint32_t schema = 1;
    bool enrollment_supported = false;
    std::optional<std::string> report_endpoint;
    std::optional<std::string> desired_state_endpoint;
    std::uint64_t heartbeat_ttl_sec = 300;
    std::optional<SwarmDesiredState> desired_state;

    friend bool operator==(const SwarmCoordination&, const SwarmCoordination&) = default;
};

struct SwarmStatus {
    std::uint32_t schema = 1;
    std::string node_id;
    SwarmRole role = SwarmRole::Worker;
    std::optional<std::string> cluster_id;
    std::optional<std::string> queen_id;
    double hashrate_ghs = 0.0;
    double power_watts = 0.0;
    double heat_watts = 0.0;
    double heat_btu_h = 0.0;
    SwarmControlMode control_mode = SwarmControlMode::Manual;
    std::optional<double> observed_room_temp_c;
    std::optional<double> target_room_temp_c;
    std::optional<double> target_watts;
    bool heating_active = false;
    // Unix seconds at build time.
    std::uint64_t updated_at = 0;
    SwarmPeer local;
    std::vector<SwarmPeer> peers;
    std::uint32_t peer_count = 0;
    SwarmDiscovery discovery;
    SwarmCoordination coordination;

    friend bool operator==(const SwarmStatus&, const SwarmStatus&) = default;
};

struct SwarmNodeCapabilities {
    bool can_coordinate = true;
    bool room_temp_input = true;
    bool target_temp_control = false;
    bool target_watts_control = true;
    bool identify = false;
    bool mcp = true;

    friend bool operator==(const SwarmNodeCapabilities&, const SwarmNodeCapabilities&) = default;
};

// The node's swarm identity as the system routes show it.
struct SwarmNodeSummary {
    std::uint32_t schema = 1;
    std::string node_id;
    std::string family = "antminer";
    SwarmRole role = SwarmRole::Worker;
    std::optional<std::string> cluster_id;
    std::optional<std::string> queen_id;
    SwarmNodeCapabilities capabilities;
    std::optional<double> observed_room_temp_c;
    std::optional<double> target_room_temp_c;
    std::optional<double> target_watts;
    double heat_watts = 0.0;
    double heat_btu_h = 0.0;
    SwarmControlMode control_mode = SwarmControlMode::Manual;
    bool heating_active = false;

    friend bool operator==(const SwarmNodeSummary&, const SwarmNodeSummary&) = default;
};

// The model name of the chip catalogue row of the identity's chip type;
// "Antminer" when the chip type names no catalogued family.
[[nodiscard]] std::string swarm_model_text(std::string_view chip_type);

// The swarm view of this unit. `room_temp_tenths` is the application
// state's room temperature (tenths of a degree Celsius, 0 = none);
// `power_watts` the measured wall power, or 0; `eth0_mac` and `eth0_ip` the
// interface's hardware address and IPv4 address text. Never fails.
[[nodiscard]] SwarmStatus build_swarm_status(std::uint32_t room_temp_tenths, const MinerState& state,
                                             const IdentityFacts& hardware, double power_watts,
                                             std::string_view hostname, std::string_view eth0_mac,
                                             std::string_view eth0_ip, brovand_common::clock::SystemTime now);

// `identify_value` is the application state's identify word (non-zero: the
// unit can signal identify).
[[nodiscard]] SwarmNodeSummary build_swarm_node_summary(std::uint32_t room_temp_tenths, std::uint32_t identify_value,
                                                        const MinerState& state, std::string_view eth0_mac,
                                                        double power_watts);

// JSON writers; objects hold their keys in byte order.
void serialize_role_block(nlohmann::json& object, SwarmRole role);
void serialize_control_mode_block(nlohmann::json& object, SwarmControlMode mode);
[[nodiscard]] nlohmann::json serialize_swarm_peer(const SwarmPeer& peer);
[[nodiscard]] nlohmann::json serialize_swarm_peers(const std::vector<SwarmPeer>& peers);
[[nodiscard]] nlohmann::json serialize_swarm_discovery(const SwarmDiscovery& discovery);
[[nodiscard]] nlohmann::json serialize_swarm_coordination(const SwarmCoordination& coordination);
// The identification block: confidence, the note when there is one, sources.
[[nodiscard]] nlohmann::json serialize_sources_note(const IdentityFacts& hardware);
[[nodiscard]] nlohmann::json swarm_status_json(const SwarmStatus& status);

}  // namespace brovand_api::rest
