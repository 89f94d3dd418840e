#include <brovand_api/routes/mcp/mcp.hpp>

#include <brovand_api/cgminer_luxos.hpp>
#include <brovand_api/identity.hpp>
#include <brovand_api/routes/pools/pool_words.hpp>

#include <brovand_common/json.hpp>
#include <brovand_common/text.hpp>
#include <brovand_stratum/events.hpp>

#include <cmath>

#include <nlohmann/json.hpp>

namespace brovand_api::rest {

namespace {

using nlohmann::json;

constexpr std::string_view READ_ONLY_MOUNT = "MCP tool is not available on this read-only mount";
constexpr std::string_view UNKNOWN_TOOL = "Unknown MCP tool";
constexpr std::string_view SOURCE = "brovand-api";

json request_id(const std::optional<json>& id) { return id ? *id : json(nullptr); }

// Whole watts while live power is available and the value is not 0.
json live_watts(const ClassifiedPower& p, std::uint32_t watts) {
    if (!p.live_power_available || watts == 0) return nullptr;
    return watts;
}

// A live figure that means something: finite and above 0.
json live_figure(const ClassifiedPower& p, double value) {
    if (!p.live_power_available || !std::isfinite(value) || value <= 0.0) return nullptr;
    return value;
}

json power_object(const ClassifiedPower& p) {
    json o = json::object();
    o["board_watts"] = live_watts(p, p.watts);
    o["btu_h"] = live_figure(p, p.btu_h);
    o["calibrated"] = p.calibrated;
    o["calibration_multiplier"] =
        p.calibration_multiplier && std::isfinite(*p.calibration_multiplier) ? json(*p.calibration_multiplier)
                                                                             : json(nullptr);
    o["efficiency_jth"] = live_figure(p, p.efficiency_jth);
    o["live_power_available"] = p.live_power_available;
    o["modeled"] = p.modeled;
    o["note"] = p.note;
    o["source"] = p.source;
    o["source_detail"] = p.source_detail;
    o["wall_watts"] = live_watts(p, p.wall_watts);
    return o;
}

json get_status(const McpSources& sources, const MinerState& state, const IdentityFacts& hardware) {
    json fans = json::object();
    fans["pwm"] = state.fans.pwm_percent;
    fans["rpm"] = state.fans.rpm;

    const std::string& word = state.pool.status;
    json pool = json::object();
    pool["connected"] = pool_status_is_connected(word);
    pool["connecting"] = pool_status_is_connecting(word);
    pool["mining_capable"] = pool_status_is_hashing(word);
    pool["status"] = word;
    pool["url"] = brovand_stratum::redact_url(state.pool.url);

    json shares = json::object();
    shares["accepted"] = state.accepted;
    shares["rejected"] = state.rejected;

    json r = json::object();
    r["fans"] = std::move(fans);
    r["firmware_version"] = state.version;
    r["hashrate_ghs"] = std::isfinite(state.hashrate_ghs) ? json(state.hashrate_ghs) : json(nullptr);
    r["mode"] = brovand_api_types::to_string(sources.operating_mode());
    r["pool"] = std::move(pool);
    r["power"] = power_object(sources.classify_power(state, hardware.chip_type));
    r["shares"] = std::move(shares);
    r["source"] = SOURCE;
    r["status"] = "ok";
    r["uptime_s"] = state.uptime_s;
    return r;
}

json get_device_info(const McpSources& sources, const MinerState& state, const IdentityFacts& hardware) {
    const std::optional<std::string> ipv4 = sources.read_eth0_ipv4();
    json r = json::object();
    r["board_target"] = platform_family_id(hardware.control_board);
    r["board_version"] = board_version_text(hardware.control_board);
    r["chip_type"] = hardware.chip_type;
    r["control_board"] = hardware.control_board;
    r["firmware_version"] = state.version;
    r["hashboard_type"] = hardware.hb_type ? json(*hardware.hb_type) : json(nullptr);
    r["hostname"] = sources.read_hostname();
    r["identification"] = serialize_sources_note(hardware);
    r["identification_confidence"] = hardware.identification_confidence;
    r["ipv4"] = ipv4 ? json(*ipv4) : json(nullptr);
    r["source"] = SOURCE;
    r["status"] = "ok";
    return r;
}

json get_swarm_status(const McpSources& sources, const MinerState& state, const IdentityFacts& hardware) {
    const std::string mac = read_eth0_mac(sources.root);
    const std::string hostname = sources.read_hostname();
    const std::string ip = sources.read_eth0_ipv4().value_or("unknown");
    const ClassifiedPower power = sources.classify_power(state, hardware.chip_type);
    // Heat is reported only from a measured wall reading, never a model.
    const bool measured = power.source_detail == "pmbus_measured" || power.source_detail == "adc_measured";
    const double watts = power.live_power_available && measured ? static_cast<double>(power.wall_watts) : 0.0;
    const SwarmStatus status = build_swarm_status(sources.room_temp_tenths(), state, hardware, watts, hostname, mac,
                                                  ip, sources.wall_now());
    return swarm_status_json(status);
}

}  // namespace

McpToolCatalog mcp_tool_catalog() {
    return McpToolCatalog{
        .profile = MCP_PROFILE,
        .protocol_version = MCP_PROTOCOL_VERSION,
        .transport = MCP_TRANSPORT,
        .tools =
            {
                {"get_status", "Read the current miner status summary", false},
                {"get_device_info", "Read the current device identity and ASIC metadata", false},
                {"get_swarm_status", "Read the shared swarm and discovery status", false},
                {"identify_device", "Toggle the physical identify signal for the device", true},
                {"restart_mining", "Restart mining without redefining the pool configuration", true},
                {"set_pool", "Update the active mining pool target", true},
            },
    };
}

std::optional<json> serialize_mcp_tool(std::vector<McpTool>::const_iterator& it,
                                       std::vector<McpTool>::const_iterator end) {
    while (it != end && it->mutating) ++it;
    if (it == end) return std::nullopt;
    const McpTool& tool = *it++;

    json annotations = json::object();
    annotations["readOnlyHint"] = true;
    json schema = json::object();
    schema["additionalProperties"] = false;
    schema["properties"] = json::object();
    schema["type"] = "object";

    json entry = json::object();
    entry["annotations"] = std::move(annotations);
    entry["description"] = tool.description;
    entry["inputSchema"] = std::move(schema);
    entry["name"] = tool.name;
    return entry;
}

json mcp_result_response(const std::optional<json>& id, json result) {
    json o = json::object();
    o["id"] = request_id(id);
    o["jsonrpc"] = "2.0";
    o["result"] = std::move(result);
    return o;
}

json mcp_error_response(const std::optional<json>& id, std::int64_t code, std::string_view message) {
    json error = json::object();
    error["code"] = code;
    error["message"] = message;
    json o = json::object();
    o["error"] = std::move(error);
    o["id"] = request_id(id);
    o["jsonrpc"] = "2.0";
    return o;
}

json mcp_tool_content(const json& result) {
    std::string text = brovand_common::json::to_string(result);
    // Text that is not UTF-8 cannot travel as a JSON string.
    if (!brovand_common::text::is_valid_utf8(text)) text = "{}";
    json item = json::object();
    item["text"] = std::move(text);
    item["type"] = "text";

    json o = json::object();
    o["content"] = json::array({std::move(item)});
    o["control_actions"] = false;
    o["hardware_writes"] = false;
    o["isError"] = false;
    o["read_only"] = true;
    return o;
}

std::string read_eth0_mac(const brovand_common::fs::Root& root) {
    const auto text = brovand_common::fs::read_to_string(root, "/sys/class/net/eth0/address");
    if (!text) return std::string(NO_ETH0_MAC);
    return std::string(brovand_common::text::trim(*text));
}

std::expected<json, std::string> mcp_call_tool(const McpSources& sources, std::string_view name) {
    const McpToolCatalog catalog = mcp_tool_catalog();
    for (const McpTool& tool : catalog.tools) {
        if (tool.mutating && tool.name == name) return std::unexpected(std::string(READ_ONLY_MOUNT));
    }

    const MinerState state = sources.miner_state();
    const IdentityFacts hardware = sources.hardware_info().value_or(IdentityFacts{});

    if (name == "get_swarm_status") return get_swarm_status(sources, state, hardware);
    if (name == "get_device_info") return get_device_info(sources, state, hardware);
    if (name == "get_status") return get_status(sources, state, hardware);
    return std::unexpected(std::string(UNKNOWN_TOOL));
}

}  // namespace brovand_api::rest
