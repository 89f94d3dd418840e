#pragma once
// The core of the Model Context Protocol endpoint: the tool catalogue, the
// JSON-RPC 2.0 answer envelopes, the tool-list entries, the MCP content
// wrapper and the executor of the three read-only tools. The endpoint is
// read-only: the catalogue names three write tools, which are never listed
// and never run.

#include <brovand_api/cgminer_luxos.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_api/routes/fleet/swarm.hpp>
#include <brovand_api_types/operating_mode.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/fs.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace brovand_api::rest {

struct McpTool {
    std::string_view name;
    std::string_view description;
    bool mutating = false;
};

struct McpToolCatalog {
    std::string_view profile;
    std::string_view protocol_version;
    std::string_view transport;
    std::vector<McpTool> tools;
};

inline constexpr std::string_view MCP_PROTOCOL_VERSION = "2024-11-05";
inline constexpr std::int64_t MCP_INVALID_PARAMS = -32602;
inline constexpr std::int64_t MCP_METHOD_NOT_FOUND = -32601;

[[nodiscard]] McpToolCatalog mcp_tool_catalog();

// The next tool-list entry at or after `it`, skipping mutating tools; `it`
// is left after the tool it listed. Empty when the tools are exhausted.
[[nodiscard]] std::optional<nlohmann::json> serialize_mcp_tool(std::vector<McpTool>::const_iterator& it,
                                                               std::vector<McpTool>::const_iterator end);

// Envelopes; an absent request id is answered with a null id.
[[nodiscard]] nlohmann::json mcp_result_response(const std::optional<nlohmann::json>& id, nlohmann::json result);
[[nodiscard]] nlohmann::json mcp_error_response(const std::optional<nlohmann::json>& id, std::int64_t code,
                                                std::string_view message);

// The MCP result of a tools/call: the tool result as compact JSON text in
// one text content item, flagged read-only.
[[nodiscard]] nlohmann::json mcp_tool_content(const nlohmann::json& result);

// The API's classified power reading, as the power classification of the
// cgminer-compatible API gives it.
using ClassifiedPower = cgminer_luxos::PowerReading;

// Where the tools read the live state, each read taken when a tool needs
// it. Built from the application state by whoever serves the endpoint.
struct McpSources {
    // A deep copy of the runtime state.
    std::function<MinerState()> miner_state;
    // A copy of the resolved hardware identity; empty while unresolved.
    std::function<std::optional<IdentityFacts>()> hardware_info;
    std::function<brovand_api_types::OperatingMode()> operating_mode;
    // Copies the live power snapshot and classifies it with the state copy
    // and the chip type.
    std::function<ClassifiedPower(const MinerState& state, std::string_view chip_type)> classify_power;
    // The host name ("/etc/hostname", trimmed; "brovaos" when unreadable).
    std::function<std::string()> read_hostname;
    // eth0's IPv4 address; empty when it has none. May run a child process.
    std::function<std::optional<std::string>()> read_eth0_ipv4;
    // The application state's room temperature, tenths of a degree (0: none).
    std::function<std::uint32_t()> room_temp_tenths;
    std::function<brovand_common::clock::SystemTime()> wall_now;
    // Where "/sys/class/net/eth0/address" is read.
    brovand_common::fs::Root root;
};

// "/sys/class/net/eth0/address", trimmed; "00:00:00:00:00:00" when it
// cannot be read.
[[nodiscard]] std::string read_eth0_mac(const brovand_common::fs::Root& root);

// The result of the read-only tool `name`, or the JSON-RPC error message:
// "MCP tool is not available on this read-only mount" for a write tool,
// "Unknown MCP tool" for any other name. Names compare exactly.
[[nodiscard]] std::expected<nlohmann::json, std::string> mcp_call_tool(const McpSources& sources,
                                                                       std::string_view name);

}  // namespace brovand_api::rest
