#include <brovand_api/routes/fleet/swarm.hpp>
#include <brovand_common/unix_time.hpp>

#include <brovand_api/cgminer_luxos.hpp>
#include <brovand_api/identity.hpp>
#include <brovand_api/nullable_json.hpp>
#include <brovand_api/routes/pools/pool_words.hpp>

#include <brovand_asic/drivers/chip_spec.hpp>

#include "ascii_case.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

namespace brovand_api::rest {

namespace {

using nullable_json::optional_or_null;

using nlohmann::json;

constexpr std::string_view DISCOVERY_HINT = "LAN discovery is not linked yet; use the shared /api/swarm status surface";

std::string node_id_of(std::string_view mac) {
    std::string id = "brovaos-";
    for (const char c : mac) {
        if (c != ':') id += c;
    }
    return id;
}

std::optional<double> room_temp_c(std::uint32_t tenths) {
    if (tenths == 0) return std::nullopt;
    return static_cast<double>(tenths) / 10.0;
}

SwarmControlMode control_mode_for(std::uint32_t tenths) {
    return tenths != 0 ? SwarmControlMode::Thermal : SwarmControlMode::Manual;
}

using brovand_common::clock::unix_ms;

std::string_view control_mode_slug(SwarmControlMode mode) {
    return mode == SwarmControlMode::Thermal ? "thermal" : "manual";
}

SwarmDiscovery discovery_for(std::string_view eth0_ip) {
    SwarmDiscovery d;
    d.discovery_hint = std::string(DISCOVERY_HINT);
    if (!eth0_ip.empty() && eth0_ip != "unknown") {
        d.api_url = "http://" + std::string(eth0_ip) + "/api/swarm";
        d.mcp_url = "http://" + std::string(eth0_ip) + "/mcp";
        d.mcp_transport = std::string(MCP_TRANSPORT);
        d.mcp_profile = std::string(MCP_PROFILE);
    }
    return d;
}

}  // namespace

std::string swarm_model_text(std::string_view chip_type) {
    if (const auto* spec = cgminer_luxos::chip_profile_for(chip_type)) return std::string(spec->model);
    return "Antminer";
}

SwarmStatus build_swarm_status(std::uint32_t room_temp_tenths, const MinerState& state, const IdentityFacts& hardware,
                               double power_watts, std::string_view hostname, std::string_view eth0_mac,
                               std::string_view eth0_ip, brovand_common::clock::SystemTime now) {
    const std::uint64_t now_ms = unix_ms(now);
    const std::string model = swarm_model_text(hardware.chip_type);

    SwarmStatus s;
    s.node_id = node_id_of(eth0_mac);
    s.hashrate_ghs = state.hashrate_ghs;
    s.power_watts = power_watts;
    s.heat_watts = power_watts;
    s.heat_btu_h = power_watts * WATTS_TO_BTU_H;
    s.control_mode = control_mode_for(room_temp_tenths);
    s.observed_room_temp_c = room_temp_c(room_temp_tenths);
    s.heating_active = state.hashrate_ghs > 0.0;
    s.updated_at = now_ms / 1000;

    SwarmPeer& local = s.local;
    local.id = s.node_id;
    local.hostname = std::string(hostname);
    local.display_name = model;
    local.ip = std::string(eth0_ip);
    local.board_model = model;
    local.board_version = board_version_text(hardware.control_board);
    local.board_target = std::string(platform_family_id(hardware.control_board));
    local.asic_model = hardware.chip_type;
    local.firmware_version = state.version;
    local.mining_enabled = state.hashrate_ghs > 0.0 || pool_status_is_hashing(state.pool.status);
    local.pool_connected = pool_status_is_connected(state.pool.status);
    local.hashrate_ghs = state.hashrate_ghs;
    local.last_seen_unix_ms = now_ms;
    local.source = SwarmNodeSource::SelfReported;

    s.discovery = discovery_for(eth0_ip);
    return s;
}

SwarmNodeSummary build_swarm_node_summary(std::uint32_t room_temp_tenths, std::uint32_t identify_value,
                                          const MinerState& state, std::string_view eth0_mac, double power_watts) {
    SwarmNodeSummary n;
    n.node_id = ascii_case::to_lower(node_id_of(eth0_mac));
    n.capabilities.identify = identify_value != 0;
    n.observed_room_temp_c = room_temp_c(room_temp_tenths);
    n.heat_watts = power_watts;
    n.heat_btu_h = power_watts * WATTS_TO_BTU_H;
    n.control_mode = control_mode_for(room_temp_tenths);
    n.heating_active = state.hashrate_ghs > 0.0;
    return n;
}

void serialize_role_block(json& object, SwarmRole role) {
    switch (role) {
        case SwarmRole::Standalone: object["role"] = "standalone"; return;
        case SwarmRole::Worker: object["role"] = "worker"; return;
        case SwarmRole::Queen: object["role"] = "queen"; return;
    }
}

void serialize_control_mode_block(json& object, SwarmControlMode mode) {
    object["controlMode"] = control_mode_slug(mode);
}

json serialize_swarm_peer(const SwarmPeer& p) {
    json o = json::object();
    o["asic_model"] = p.asic_model;
    o["board_model"] = p.board_model;
    o["board_target"] = p.board_target;
    o["board_version"] = p.board_version;
    o["display_name"] = p.display_name;
    o["firmware_version"] = p.firmware_version;
    o["hashrate_ghs"] = p.hashrate_ghs;
    o["hostname"] = p.hostname;
    o["id"] = p.id;
    o["ip"] = p.ip;
    o["last_seen_unix_ms"] = p.last_seen_unix_ms;
    o["mining_enabled"] = p.mining_enabled;
    o["pool_connected"] = p.pool_connected;
    o["source"] = p.source == SwarmNodeSource::SelfReported ? "SelfReported" : "Reported";
    return o;
}

json serialize_swarm_peers(const std::vector<SwarmPeer>& peers) {
    json list = json::array();
    for (const auto& p : peers) list.push_back(serialize_swarm_peer(p));
    return list;
}

json serialize_swarm_discovery(const SwarmDiscovery& d) {
    json o = json::object();
    o["apiUrl"] = optional_or_null(d.api_url);
    o["discoveryHint"] = d.discovery_hint;
    o["mcpProfile"] = optional_or_null(d.mcp_profile);
    o["mcpTransport"] = optional_or_null(d.mcp_transport);
    o["mcpUrl"] = optional_or_null(d.mcp_url);
    o["mdnsEnabled"] = d.mdns_enabled;
    o["mdnsHostname"] = optional_or_null(d.mdns_hostname);
    return o;
}

json serialize_swarm_coordination(const SwarmCoordination& c) {
    json o = json::object();
    if (c.desired_state) {
        const SwarmDesiredState& d = *c.desired_state;
        json desired = json::object();
        desired["controlMode"] = d.control_mode ? json(control_mode_slug(*d.control_mode)) : json(nullptr);
        desired["expiresAtEpochS"] = optional_or_null(d.expires_at_epoch_s);
        desired["issuedAtEpochS"] = optional_or_null(d.issued_at_epoch_s);
        desired["issuedBy"] = optional_or_null(d.issued_by);
        desired["miningEnabled"] = optional_or_null(d.mining_enabled);
        desired["reason"] = optional_or_null(d.reason);
        desired["targetRoomTempC"] = optional_or_null(d.target_room_temp_c);
        desired["targetWatts"] = optional_or_null(d.target_watts);
        o["desiredState"] = std::move(desired);
    } else {
        o["desiredState"] = nullptr;
    }
    o["desiredStateEndpoint"] = optional_or_null(c.desired_state_endpoint);
    o["enrollmentSupported"] = c.enrollment_supported;
    o["heartbeatTtlSec"] = c.heartbeat_ttl_sec;
    o["reportEndpoint"] = optional_or_null(c.report_endpoint);
    o["schema"] = c.schema;
    return o;
}

json serialize_sources_note(const IdentityFacts& hardware) {
    json o = json::object();
    o["confidence"] = hardware.identification_confidence;
    if (hardware.identification_note) o["note"] = *hardware.identification_note;
    json sources = json::array();
    for (const auto& s : hardware.identification_sources) sources.push_back(s);
    o["sources"] = std::move(sources);
    return o;
}

json swarm_status_json(const SwarmStatus& s) {
    json o = json::object();
    o["clusterId"] = optional_or_null(s.cluster_id);
    serialize_control_mode_block(o, s.control_mode);
    o["coordination"] = serialize_swarm_coordination(s.coordination);
    o["discovery"] = serialize_swarm_discovery(s.discovery);
    o["hashrateGhs"] = s.hashrate_ghs;
    o["heatBtuH"] = s.heat_btu_h;
    o["heatWatts"] = s.heat_watts;
    o["heatingActive"] = s.heating_active;
    o["local"] = serialize_swarm_peer(s.local);
    o["nodeId"] = s.node_id;
    o["observedRoomTempC"] = optional_or_null(s.observed_room_temp_c);
    o["peerCount"] = s.peer_count;
    o["peers"] = serialize_swarm_peers(s.peers);
    o["powerWatts"] = s.power_watts;
    o["queenId"] = optional_or_null(s.queen_id);
    serialize_role_block(o, s.role);
    o["schema"] = s.schema;
    o["targetRoomTempC"] = optional_or_null(s.target_room_temp_c);
    o["targetWatts"] = optional_or_null(s.target_watts);
    o["updatedAt"] = s.updated_at;
    return o;
}

}  // namespace brovand_api::rest
