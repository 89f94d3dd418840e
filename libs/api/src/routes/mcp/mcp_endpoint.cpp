#include <brovand_api/routes/mcp/mcp_endpoint.hpp>

#include "routes/integrations/any_json_body.hpp"

#include <brovand_api/cgminer_luxos.hpp>
#include <brovand_api/http/readers.hpp>
#include <brovand_api/router/host_utils.hpp>
#include <brovand_api/routes/mcp/mcp.hpp>
#include <brovand_api/state.hpp>
#include <brovand_api_types/version.hpp>
#include <brovand_common/decode.hpp>
#include <brovand_common/json.hpp>

#include <nlohmann/json.hpp>

namespace brovand_api::rest {

// Only the method is read as a record: its absence or wrong type is the JSON
// layer's refusal; id and params may be any JSON value.
struct McpJsonRpcRequest {
    std::string method;
};

const brovand_common::decode::RecordSpec<McpJsonRpcRequest>& decode_spec(std::type_identity<McpJsonRpcRequest>) {
    namespace decode = brovand_common::decode;
    static const decode::RecordSpec<McpJsonRpcRequest> spec = decode::record<McpJsonRpcRequest>(
        "McpJsonRpcRequest", decode::UnknownKeys::Skip,
        {decode::field<&McpJsonRpcRequest::method>("method", decode::Need::Required)});
    return spec;
}

namespace {

using brovand_common::runtime::Task;
using nlohmann::json;

McpSources sources_of(std::shared_ptr<AppState> state) {
    return McpSources{
        .miner_state = [state] { return MinerState(*state->runtime_rx.borrow()); },
        .hardware_info = [state] { return state->hardware_info->get(); },
        .operating_mode =
            [state] {
                return state->operating_mode ? state->operating_mode->get() : brovand_api_types::OperatingMode::Home;
            },
        .classify_power =
            [state](const MinerState& runtime, std::string_view chip_type) {
                const LivePowerState live =
                    state->live_power ? LivePowerState(*state->live_power->borrow()) : LivePowerState{};
                return cgminer_luxos::classify_power_source(live, runtime, chip_type);
            },
        .read_hostname = [state] { return read_hostname(state->root); },
        .read_eth0_ipv4 =
            [state]() -> std::optional<std::string> {
                std::optional<std::string> ip;
                if (state->runner) ip = read_eth0_ipv4(*state->runner);
                return ip.value_or("unknown");
            },
        .room_temp_tenths = [state] { return state->room_temp_tenths->load(); },
        .wall_now =
            [state] {
                return state->clock ? state->clock->wall_now() : brovand_common::clock::SystemTime::clock::now();
            },
        .root = state->root,
    };
}

json initialize_result() {
    json tools = json::object();
    tools["listChanged"] = false;
    json capabilities = json::object();
    capabilities["tools"] = std::move(tools);
    json server = json::object();
    server["name"] = "brovaos-brovand";
    server["version"] = brovand_api_types::version::CURRENT_VERSION;
    json r = json::object();
    r["capabilities"] = std::move(capabilities);
    r["profile"] = MCP_PROFILE;
    r["protocolVersion"] = MCP_PROTOCOL_VERSION;
    r["readOnly"] = true;
    r["serverInfo"] = std::move(server);
    r["transport"] = MCP_TRANSPORT;
    return r;
}

json tools_list_result() {
    const McpToolCatalog catalog = mcp_tool_catalog();
    json tools = json::array();
    auto it = catalog.tools.cbegin();
    while (auto entry = serialize_mcp_tool(it, catalog.tools.cend())) tools.push_back(std::move(*entry));
    json r = json::object();
    r["tools"] = std::move(tools);
    return r;
}

// The envelope of one request; the tools run on the blocking pool (they
// read files and may run `ip`).
json answer_of(const McpSources& sources, const std::string& method, const std::optional<json>& id,
               const json& params) {
    if (method == "initialize") return mcp_result_response(id, initialize_result());
    if (method == "tools/list") return mcp_result_response(id, tools_list_result());
    if (method == "tools/call") {
        const json* name = nullptr;
        if (params.is_object()) {
            if (auto it = params.find("name"); it != params.end() && it->is_string()) name = &*it;
        }
        if (name == nullptr) return mcp_error_response(id, MCP_INVALID_PARAMS, "Missing MCP tool name");
        auto result = mcp_call_tool(sources, name->get<std::string>());
        if (!result) return mcp_error_response(id, MCP_METHOD_NOT_FOUND, result.error());
        return mcp_result_response(id, mcp_tool_content(*result));
    }
    if (method == "get_status" || method == "get_device_info" || method == "get_swarm_status") {
        auto result = mcp_call_tool(sources, method);
        if (!result) return mcp_error_response(id, MCP_METHOD_NOT_FOUND, result.error());
        return mcp_result_response(id, std::move(*result));
    }
    return mcp_error_response(id, MCP_METHOD_NOT_FOUND, "Unknown MCP method");
}

}  // namespace

Task<http::Response> mcp_endpoint(http::Request request, std::shared_ptr<AppState> state) {
    auto typed = http::read_json<McpJsonRpcRequest>(request);
    if (!typed) co_return std::move(typed.error());
    auto value = read_any_json(request);
    if (!value) co_return std::move(value.error());
    std::optional<json> id;
    json params;
    if (auto it = value->find("id"); it != value->end() && !it->is_null()) id = *it;
    if (auto it = value->find("params"); it != value->end()) params = *it;
    auto job = [sources = sources_of(state), method = std::move(typed->method), id = std::move(id),
                params = std::move(params)] { return brovand_common::json::to_string(answer_of(sources, method, id, params)); };
    auto done = co_await brovand_common::runtime::run_blocking(std::move(job));
    if (!done) co_return http::Response::text(500, "MCP request did not finish");
    co_return http::Response::json(200, std::move(*done));
}

}  // namespace brovand_api::rest
