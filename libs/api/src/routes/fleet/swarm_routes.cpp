// POST /api/swarm/room-temp and GET /api/swarm.
#include <brovand_api/nullable_json.hpp>
#include <brovand_api/routes/fleet/swarm_routes.hpp>

#include "ascii_case.hpp"
#include "routes/setup/answers.hpp"

#include <brovand_api/cgminer_luxos.hpp>
#include <brovand_api/http/readers.hpp>
#include <brovand_api/router/host_utils.hpp>
#include <brovand_api/routes/mcp/mcp.hpp>
#include <brovand_api/routes/history/audit_log.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/decode.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/text.hpp>

#include <nlohmann/json.hpp>

namespace brovand_api::rest {

struct SwarmRoomTempRequest {
    float temp_c = 0.0F;
    // Accepted for compatibility; a stored temperature never expires.
    std::optional<std::uint64_t> ttl_sec;
    std::optional<std::string> source;
};

const brovand_common::decode::RecordSpec<SwarmRoomTempRequest>& decode_spec(std::type_identity<SwarmRoomTempRequest>) {
    namespace decode = brovand_common::decode;
    static const decode::RecordSpec<SwarmRoomTempRequest> spec = decode::record<SwarmRoomTempRequest>(
        "SwarmRoomTempRequest", decode::UnknownKeys::Skip,
        {decode::field<&SwarmRoomTempRequest::temp_c>("tempC", decode::Need::Required, {"temp_c"}),
         decode::field<&SwarmRoomTempRequest::ttl_sec>("ttlSec", decode::Need::Default, {"ttl_sec"}),
         decode::field<&SwarmRoomTempRequest::source>("source")});
    return spec;
}

namespace {

using brovand_common::runtime::Task;
using ojson = nlohmann::ordered_json;
using nullable_json::optional_or_null;

constexpr float MAX_ROOM_TEMP_C = 80.0F;

std::string_view control_mode_text(SwarmControlMode mode) {
    return mode == SwarmControlMode::Thermal ? "thermal" : "manual";
}

std::string_view role_text(SwarmRole role) {
    switch (role) {
        case SwarmRole::Standalone: return "standalone";
        case SwarmRole::Queen: return "queen";
        case SwarmRole::Worker: break;
    }
    return "worker";
}

ojson node_json(const SwarmPeer& p) {
    ojson o;
    o["id"] = p.id;
    o["hostname"] = p.hostname;
    o["display_name"] = p.display_name;
    o["ip"] = p.ip;
    o["board_model"] = p.board_model;
    o["board_version"] = p.board_version;
    o["board_target"] = p.board_target;
    o["asic_model"] = p.asic_model;
    o["firmware_version"] = p.firmware_version;
    o["mining_enabled"] = p.mining_enabled;
    o["pool_connected"] = p.pool_connected;
    o["hashrate_ghs"] = p.hashrate_ghs;
    o["last_seen_unix_ms"] = p.last_seen_unix_ms;
    o["source"] = p.source == SwarmNodeSource::SelfReported ? "SelfReported" : "Reported";
    return o;
}

ojson discovery_json(const SwarmDiscovery& d) {
    ojson o;
    o["mdnsEnabled"] = d.mdns_enabled;
    o["mdnsHostname"] = optional_or_null<ojson>(d.mdns_hostname);
    o["discoveryHint"] = d.discovery_hint;
    o["apiUrl"] = optional_or_null<ojson>(d.api_url);
    o["mcpUrl"] = optional_or_null<ojson>(d.mcp_url);
    o["mcpTransport"] = optional_or_null<ojson>(d.mcp_transport);
    o["mcpProfile"] = optional_or_null<ojson>(d.mcp_profile);
    return o;
}

ojson desired_json(const SwarmDesiredState& d) {
    ojson o;
    o["miningEnabled"] = optional_or_null<ojson>(d.mining_enabled);
    o["controlMode"] = d.control_mode ? ojson(control_mode_text(*d.control_mode)) : ojson();
    o["targetRoomTempC"] = optional_or_null<ojson>(d.target_room_temp_c);
    o["targetWatts"] = optional_or_null<ojson>(d.target_watts);
    o["issuedBy"] = optional_or_null<ojson>(d.issued_by);
    o["issuedAtEpochS"] = optional_or_null<ojson>(d.issued_at_epoch_s);
    o["expiresAtEpochS"] = optional_or_null<ojson>(d.expires_at_epoch_s);
    o["reason"] = optional_or_null<ojson>(d.reason);
    return o;
}

ojson coordination_json(const SwarmCoordination& c) {
    ojson o;
    o["schema"] = c.schema;
    o["enrollmentSupported"] = c.enrollment_supported;
    o["reportEndpoint"] = optional_or_null<ojson>(c.report_endpoint);
    o["desiredStateEndpoint"] = optional_or_null<ojson>(c.desired_state_endpoint);
    o["heartbeatTtlSec"] = c.heartbeat_ttl_sec;
    o["desiredState"] = c.desired_state ? desired_json(*c.desired_state) : ojson();
    return o;
}

// The measured wall power; a modelled figure is no heat reading.
double measured_watts(const AppState& state, const MinerState& runtime, std::string_view chip_type) {
    const LivePowerState live = state.live_power ? LivePowerState(*state.live_power->borrow()) : LivePowerState{};
    const cgminer_luxos::PowerReading power = cgminer_luxos::classify_power_source(live, runtime, chip_type);
    const bool measured = power.source_detail == "pmbus_measured" || power.source_detail == "adc_measured";
    return power.live_power_available && measured ? static_cast<double>(power.wall_watts) : 0.0;
}

}  // namespace

std::string swarm_view_body(const SwarmStatus& s) {
    ojson o;
    o["schema"] = s.schema;
    o["nodeId"] = s.node_id;
    o["role"] = role_text(s.role);
    o["clusterId"] = optional_or_null<ojson>(s.cluster_id);
    o["queenId"] = optional_or_null<ojson>(s.queen_id);
    o["hashrateGhs"] = s.hashrate_ghs;
    o["powerWatts"] = s.power_watts;
    o["heatWatts"] = s.heat_watts;
    o["heatBtuH"] = s.heat_btu_h;
    o["controlMode"] = control_mode_text(s.control_mode);
    o["observedRoomTempC"] = optional_or_null<ojson>(s.observed_room_temp_c);
    o["targetRoomTempC"] = optional_or_null<ojson>(s.target_room_temp_c);
    o["targetWatts"] = optional_or_null<ojson>(s.target_watts);
    o["heatingActive"] = s.heating_active;
    o["updatedAt"] = s.updated_at;
    o["local"] = node_json(s.local);
    ojson peers = ojson::array();
    for (const SwarmPeer& p : s.peers) peers.push_back(node_json(p));
    o["peers"] = std::move(peers);
    o["peerCount"] = s.peer_count;
    o["discovery"] = discovery_json(s.discovery);
    o["coordination"] = coordination_json(s.coordination);
    return brovand_common::json::to_string(o);
}

SwarmStatus current_swarm_status(const AppState& state) {
    const MinerState runtime = *state.runtime_rx.borrow();
    const IdentityFacts hardware = state.hardware_info->get().value_or(IdentityFacts{});
    const std::string hostname = read_hostname(state.root);
    const std::string mac = ascii_case::to_lower(read_eth0_mac(state.root));
    std::optional<std::string> ip;
    if (state.runner) ip = read_eth0_ipv4(*state.runner);
    const double watts = measured_watts(state, runtime, hardware.chip_type);
    const brovand_common::clock::SystemTime now =
        state.clock ? state.clock->wall_now() : brovand_common::clock::SystemTime::clock::now();
    return build_swarm_status(state.room_temp_tenths->load(), runtime, hardware, watts, hostname, mac,
                              ip.value_or("unknown"), now);
}

Task<http::Response> set_swarm_room_temp(http::Request request, std::shared_ptr<AppState> state) {
    std::expected<SwarmRoomTempRequest, http::Response> body = http::read_json<SwarmRoomTempRequest>(request);
    if (!body) co_return std::move(body.error());
    const float t = body->temp_c;
    if (!(t >= 0.0F) || t > MAX_ROOM_TEMP_C) co_return answers::status_error(400, "temp_c must be in range [0.0, 80.0]");
    // Truncated tenths: 21.57 is stored as 215.
    state->room_temp_tenths->store(brovand_common::num::saturating_cast<std::uint32_t>(t * 10.0F));

    std::string message = "Swarm room temperature updated: temp_c=" + brovand_common::text::display_f32(t) +
                           ", source=" + body->source.value_or("unspecified");
    brovand_api_types::audit_log::Free event{"room_temperature", std::move(message)};
    Task<void> audit = routes::audit_log::record_audit_event(state, "rest_dashboard", std::move(event));
    co_await std::move(audit);

    nlohmann::json answer;
    answer["acceptedTempC"] = static_cast<double>(t);
    answer["message"] = "Swarm room temperature updated";
    answer["source"] = body->source ? nlohmann::json(*body->source) : nlohmann::json();
    answer["status"] = "ok";
    answer["ttlSupported"] = false;
    co_return answers::json(200, answer);
}

Task<http::Response> swarm_status(http::Request /*request*/, std::shared_ptr<AppState> state) {
    auto job = [state] { return swarm_view_body(current_swarm_status(*state)); };
    auto done = co_await brovand_common::runtime::run_blocking(std::move(job));
    if (!done) co_return answers::join_failure(done.error());
    co_return http::Response::json(200, std::move(*done));
}

}  // namespace brovand_api::rest
