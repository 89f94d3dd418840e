#include <brovand_api/routes/mcp/mcp.hpp>

#include <brovand_common/json.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace brovand_api::rest;
using brovand_api::MinerState;
using brovand_api_types::OperatingMode;
using brovand_common::sim::TempRoot;
using nlohmann::json;

ClassifiedPower measured(std::uint32_t wall) {
    ClassifiedPower p;
    p.watts = wall - 200;
    p.wall_watts = wall;
    p.efficiency_jth = 29.5;
    p.btu_h = wall * 3.412;
    p.source = "apw";
    p.source_detail = "pmbus_measured";
    p.note = "Power is sourced from live measured telemetry.";
    p.live_power_available = true;
    p.modeled = false;
    return p;
}

ClassifiedPower modelled() {
    ClassifiedPower p;
    p.watts = 3000;
    p.wall_watts = 3409;
    p.efficiency_jth = 32.0;
    p.btu_h = 11631.5;
    p.source = "static_model_fallback";
    p.source_detail = "static_power_fallback_from_miner_state";
    p.note = "Live power has not published a positive reading; values are modeled from miner state and chip-profile "
             "defaults.";
    p.modeled = true;
    return p;
}

// A unit with a resolved identity and a live measured wall reading.
struct Unit {
    TempRoot root;
    MinerState state;
    std::optional<IdentityFacts> hardware;
    OperatingMode mode = OperatingMode::Hacker;
    ClassifiedPower power = measured(3250);
    std::optional<std::string> ipv4 = "192.168.1.20";
    std::uint32_t room_tenths = 0;
    int state_reads = 0;

    Unit() {
        state.version = "1.2.3";
        state.hashrate_ghs = 104'000.5;
        state.accepted = 41;
        state.rejected = 2;
        state.uptime_s = 3600;
        state.fans.rpm = 4200;
        state.fans.pwm_percent = 55;
        state.pool.url = " stratum+tcp://worker:secret@pool.example:3333/path ";
        state.pool.status = "Mining";
        IdentityFacts h;
        h.control_board = "Zynq am2-s17";
        h.chip_type = "BM1362";
        h.hb_type = "BHB42601";
        h.identification_confidence = "high";
        h.identification_sources = {"board_target:am2-s19jpro-zynq"};
        h.identification_note.reset();
        hardware = h;
        root.attribute("/sys/class/net/eth0/address", "AA:BB:CC:DD:EE:FF");
    }

    McpSources sources() {
        return McpSources{
            .miner_state = [this] { ++state_reads; return state; },
            .hardware_info = [this] { return hardware; },
            .operating_mode = [this] { return mode; },
            .classify_power = [this](const MinerState&, std::string_view) { return power; },
            .read_hostname = [] { return std::string("miner-1"); },
            .read_eth0_ipv4 = [this] { return ipv4; },
            .room_temp_tenths = [this] { return room_tenths; },
            .wall_now = [] { return brovand_common::clock::SystemTime{std::chrono::seconds(1'767'225'600)}; },
            .root = root.root(),
        };
    }

    json call(std::string_view name) {
        auto result = mcp_call_tool(sources(), name);
        EXPECT_TRUE(result.has_value()) << name;
        return result.value_or(json());
    }
};

TEST(ApiMcp, ToolListHoldsOnlyTheReadOnlyToolsInCatalogueOrder) {
    const McpToolCatalog catalog = mcp_tool_catalog();
    EXPECT_EQ(catalog.profile, "brova.cross-firmware.minimal.v1");
    EXPECT_EQ(catalog.protocol_version, "2024-11-05");
    EXPECT_EQ(catalog.transport, "streamable-http");
    ASSERT_EQ(catalog.tools.size(), 6U);

    std::vector<json> entries;
    auto it = catalog.tools.cbegin();
    while (auto entry = serialize_mcp_tool(it, catalog.tools.cend())) entries.push_back(*entry);
    ASSERT_EQ(entries.size(), 3U);
    EXPECT_EQ(entries[0].at("name"), "get_status");
    EXPECT_EQ(entries[1].at("name"), "get_device_info");
    EXPECT_EQ(entries[2].at("name"), "get_swarm_status");
    EXPECT_EQ(brovand_common::json::to_string(entries[0]),
              R"({"annotations":{"readOnlyHint":true},"description":"Read the current miner status summary",)"
              R"("inputSchema":{"additionalProperties":false,"properties":{},"type":"object"},"name":"get_status"})");
    // Exhausted stays exhausted.
    EXPECT_FALSE(serialize_mcp_tool(it, catalog.tools.cend()));
}

TEST(ApiMcp, WriteAndUnknownToolsAreRefusedByExactName) {
    struct Case {
        std::string_view name;
        std::string_view message;
    };
    const Case cases[] = {
        {"set_pool", "MCP tool is not available on this read-only mount"},
        {"identify_device", "MCP tool is not available on this read-only mount"},
        {"restart_mining", "MCP tool is not available on this read-only mount"},
        {"Set_pool", "Unknown MCP tool"},
        {"set_pool ", "Unknown MCP tool"},
        {"Get_Status", "Unknown MCP tool"},
        {"get_status_v2", "Unknown MCP tool"},
        {"tools/list", "Unknown MCP tool"},
        {"", "Unknown MCP tool"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Unit unit;
        const auto result = mcp_call_tool(unit.sources(), c.name);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.message);
        const json answer = mcp_error_response(json(3), MCP_METHOD_NOT_FOUND, result.error());
        EXPECT_EQ(brovand_common::json::to_string(answer),
                  R"({"error":{"code":-32601,"message":")" + std::string(c.message) + R"("},"id":3,"jsonrpc":"2.0"})");
    }
}

TEST(ApiMcp, EnvelopesCarryTheRequestIdOrNull) {
    EXPECT_EQ(brovand_common::json::to_string(mcp_result_response(std::nullopt, json::object())),
              R"({"id":null,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(brovand_common::json::to_string(mcp_result_response(json("req-1"), json(5))),
              R"({"id":"req-1","jsonrpc":"2.0","result":5})");
    EXPECT_EQ(brovand_common::json::to_string(mcp_error_response(std::nullopt, MCP_INVALID_PARAMS,
                                                                 "Missing MCP tool name")),
              R"({"error":{"code":-32602,"message":"Missing MCP tool name"},"id":null,"jsonrpc":"2.0"})");
}

TEST(ApiMcp, GetStatusReadsTheStateModePoolAndPower) {
    Unit unit;
    unit.state.hashrate_ghs = std::numeric_limits<double>::quiet_NaN();
    const json status = unit.call("get_status");
    EXPECT_EQ(
        brovand_common::json::to_string(status),
        R"({"fans":{"pwm":55,"rpm":4200},"firmware_version":"1.2.3","hashrate_ghs":null,"mode":"hacker",)"
        R"("pool":{"connected":true,"connecting":false,"mining_capable":true,"status":"Mining",)"
        R"("url":"stratum+tcp://pool.example:3333/path"},"power":{"board_watts":3050,"btu_h":11089.0,)"
        R"("calibrated":false,"calibration_multiplier":null,"efficiency_jth":29.5,"live_power_available":true,)"
        R"("modeled":false,"note":"Power is sourced from live measured telemetry.","source":"apw",)"
        R"("source_detail":"pmbus_measured","wall_watts":3250},"shares":{"accepted":41,"rejected":2},)"
        R"("source":"brovand-api","status":"ok","uptime_s":3600})");
    EXPECT_EQ(unit.state_reads, 1);
}

TEST(ApiMcp, PowerFiguresAreNullUnlessLiveAndMeaningful) {
    struct Case {
        const char* name;
        ClassifiedPower power;
        json board;
        json wall;
        json btu;
        json efficiency;
        json multiplier;
    };
    ClassifiedPower zeros = measured(3250);
    zeros.watts = 0;
    zeros.efficiency_jth = std::numeric_limits<double>::infinity();
    zeros.btu_h = -1.0;
    zeros.calibration_multiplier = std::numeric_limits<double>::quiet_NaN();
    ClassifiedPower calibrated = measured(1000);
    calibrated.calibrated = true;
    calibrated.calibration_multiplier = 1.05;
    const Case cases[] = {
        {"modelled", modelled(), nullptr, nullptr, nullptr, nullptr, nullptr},
        {"live with zero, infinite and negative figures", zeros, nullptr, 3250, nullptr, nullptr, nullptr},
        {"live calibrated", calibrated, 800, 1000, 3412.0, 29.5, 1.05},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Unit unit;
        unit.power = c.power;
        const json power = unit.call("get_status").at("power");
        EXPECT_EQ(power.at("board_watts"), c.board);
        EXPECT_EQ(power.at("wall_watts"), c.wall);
        EXPECT_EQ(power.at("btu_h"), c.btu);
        EXPECT_EQ(power.at("efficiency_jth"), c.efficiency);
        EXPECT_EQ(power.at("calibration_multiplier"), c.multiplier);
        EXPECT_EQ(power.at("modeled"), c.power.modeled);
        EXPECT_EQ(power.at("source_detail"), c.power.source_detail);
    }
}

TEST(ApiMcp, ToolsCallWrapsTheSameResultAsCompactText) {
    Unit unit;
    const json bare = unit.call("get_status");
    const json content = mcp_tool_content(bare);
    EXPECT_EQ(content.at("content").size(), 1U);
    EXPECT_EQ(content.at("content")[0].at("type"), "text");
    EXPECT_EQ(content.at("content")[0].at("text"), brovand_common::json::to_string(bare));
    EXPECT_EQ(json::parse(content.at("content")[0].at("text").get<std::string>()), bare);
    EXPECT_EQ(brovand_common::json::to_string(mcp_tool_content(json::object())),
              R"({"content":[{"text":"{}","type":"text"}],"control_actions":false,"hardware_writes":false,)"
              R"("isError":false,"read_only":true})");
    // A result that cannot travel as JSON text becomes an empty object.
    EXPECT_EQ(mcp_tool_content(json("\xff\xfe")).at("content")[0].at("text"), "{}");
}

TEST(ApiMcp, DeviceInfoBeforeAndAfterTheIdentityIsResolved) {
    Unit unit;
    EXPECT_EQ(brovand_common::json::to_string(unit.call("get_device_info")),
              R"({"board_target":"antminer-zynq-am2","board_version":"Zynq am2-s17","chip_type":"BM1362",)"
              R"("control_board":"Zynq am2-s17","firmware_version":"1.2.3","hashboard_type":"BHB42601",)"
              R"("hostname":"miner-1","identification":{"confidence":"high","sources":)"
              R"(["board_target:am2-s19jpro-zynq"]},"identification_confidence":"high","ipv4":"192.168.1.20",)"
              R"("source":"brovand-api","status":"ok"})");

    unit.hardware.reset();
    unit.ipv4.reset();
    const json info = unit.call("get_device_info");
    EXPECT_EQ(info.at("chip_type"), "");
    EXPECT_EQ(info.at("control_board"), "");
    EXPECT_TRUE(info.at("hashboard_type").is_null());
    EXPECT_EQ(info.at("identification_confidence"), "unknown");
    EXPECT_EQ(info.at("identification"),
              json::parse(R"({"confidence":"unknown","note":"hardware identity has not been resolved","sources":[]})"));
    EXPECT_EQ(info.at("board_version"), "am1-s9");
    EXPECT_EQ(info.at("board_target"), "antminer-zynq-am1");
    EXPECT_TRUE(info.at("ipv4").is_null());
}

TEST(ApiMcp, SwarmStatusUsesOnlyMeasuredWallPowerAndTheEth0Identity) {
    struct Case {
        const char* name;
        ClassifiedPower power;
        double watts;
    };
    ClassifiedPower adc = measured(1200);
    adc.source_detail = "adc_measured";
    ClassifiedPower calibrated = measured(1200);
    calibrated.source_detail = "wall_calibrated_estimate";
    ClassifiedPower not_live = measured(1200);
    not_live.live_power_available = false;
    const Case cases[] = {
        {"pmbus", measured(3250), 3250.0}, {"adc", adc, 1200.0},           {"calibrated estimate", calibrated, 0.0},
        {"modelled", modelled(), 0.0},     {"measured but not live", not_live, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Unit unit;
        unit.power = c.power;
        unit.room_tenths = 215;
        const json swarm = unit.call("get_swarm_status");
        EXPECT_EQ(swarm.at("powerWatts"), c.watts);
        EXPECT_EQ(swarm.at("nodeId"), "brovaos-AABBCCDDEEFF");
        EXPECT_EQ(swarm.at("observedRoomTempC"), 21.5);
        EXPECT_EQ(swarm.at("local").at("ip"), "192.168.1.20");
        EXPECT_EQ(swarm.at("local").at("hostname"), "miner-1");
        EXPECT_EQ(swarm.at("updatedAt"), 1'767'225'600U);
    }

    Unit bare;
    std::filesystem::remove(bare.root.path("/sys/class/net/eth0/address"));
    bare.ipv4.reset();
    const json swarm = bare.call("get_swarm_status");
    EXPECT_EQ(swarm.at("nodeId"), "brovaos-000000000000");
    EXPECT_EQ(swarm.at("local").at("ip"), "unknown");
    EXPECT_TRUE(swarm.at("discovery").at("apiUrl").is_null());
    EXPECT_EQ(read_eth0_mac(bare.root.root()), "00:00:00:00:00:00");
}

}  // namespace
