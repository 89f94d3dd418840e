#include <brovand_api/routes/fleet/swarm.hpp>

#include <brovand_common/json.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

namespace {

using namespace brovand_api::rest;
using brovand_api::MinerState;
using nlohmann::json;

// 2026-01-01T00:00:00.250Z
const brovand_common::clock::SystemTime NOW =
    brovand_common::clock::SystemTime{std::chrono::milliseconds(1'767'225'600'250)};

IdentityFacts s19j() {
    IdentityFacts h;
    h.control_board = "Zynq am2-s17";
    h.chip_type = "BM1362";
    h.identification_confidence = "high";
    return h;
}

SwarmStatus status_for(std::uint32_t tenths, std::string_view mac, std::string_view ip, double watts = 0.0) {
    MinerState state;
    state.hashrate_ghs = 95'000.0;
    state.pool.status = "Mining";
    return build_swarm_status(tenths, state, s19j(), watts, "miner-1", mac, ip, NOW);
}

TEST(ApiSwarm, NodeIdDropsColonsKeepingCaseInTheStatusAndLowerCasedInTheSummary) {
    const SwarmStatus s = status_for(0, "AA:BB:CC:0D:0E:0F", "10.0.0.7");
    EXPECT_EQ(s.node_id, "brovaos-AABBCC0D0E0F");
    EXPECT_EQ(s.local.id, s.node_id);
    const SwarmNodeSummary n = build_swarm_node_summary(0, 0, MinerState{}, "AA:BB:CC:0D:0E:0F", 0.0);
    EXPECT_EQ(n.node_id, "brovaos-aabbcc0d0e0f");
    EXPECT_EQ(status_for(0, NO_ETH0_MAC, "10.0.0.7").node_id, "brovaos-000000000000");
}

TEST(ApiSwarm, DiscoveryUrlsNeedAnAddress) {
    struct Case {
        std::string_view ip;
        bool urls;
    };
    const Case cases[] = {{"10.0.0.7", true}, {"unknown", false}, {"", false}, {"Unknown", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip);
        const json d = serialize_swarm_discovery(status_for(0, "aa:bb", c.ip).discovery);
        EXPECT_EQ(d.at("discoveryHint"), "LAN discovery is not linked yet; use the shared /api/swarm status surface");
        EXPECT_EQ(d.at("mdnsEnabled"), false);
        EXPECT_TRUE(d.at("mdnsHostname").is_null());
        if (c.urls) {
            EXPECT_EQ(d.at("apiUrl"), "http://" + std::string(c.ip) + "/api/swarm");
            EXPECT_EQ(d.at("mcpUrl"), "http://" + std::string(c.ip) + "/mcp");
            EXPECT_EQ(d.at("mcpTransport"), "streamable-http");
            EXPECT_EQ(d.at("mcpProfile"), "brova.cross-firmware.minimal.v1");
        } else {
            for (const char* key : {"apiUrl", "mcpUrl", "mcpTransport", "mcpProfile"}) {
                EXPECT_TRUE(d.at(key).is_null()) << key;
            }
        }
    }
}

TEST(ApiSwarm, RoomTemperatureDecidesTheControlModeAndPowerTheHeat) {
    struct Case {
        std::uint32_t tenths;
        double watts;
        json control_mode;
        json observed;
        json heat_btu_h;
    };
    const Case cases[] = {
        {215, 1000.0, "thermal", 21.5, 3412.142},
        {0, 0.0, "manual", nullptr, 0.0},
        {1, 3250.0, "thermal", 0.1, 11089.4615},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tenths);
        const json s = swarm_status_json(status_for(c.tenths, "aa", "10.0.0.7", c.watts));
        EXPECT_EQ(s.at("controlMode"), c.control_mode);
        EXPECT_EQ(s.at("observedRoomTempC"), c.observed);
        EXPECT_EQ(s.at("heatWatts"), c.watts);
        EXPECT_EQ(s.at("powerWatts"), c.watts);
        EXPECT_DOUBLE_EQ(s.at("heatBtuH").get<double>(), c.heat_btu_h.get<double>());

        const SwarmNodeSummary n = build_swarm_node_summary(c.tenths, 0, MinerState{}, "aa", c.watts);
        EXPECT_EQ(n.heat_watts, c.watts);
        EXPECT_EQ(n.heat_btu_h, s.at("heatBtuH").get<double>());
        EXPECT_EQ(n.control_mode == SwarmControlMode::Thermal, c.control_mode == "thermal");
        EXPECT_EQ(n.observed_room_temp_c.has_value(), !c.observed.is_null());
    }
    EXPECT_TRUE(build_swarm_node_summary(0, 1, MinerState{}, "aa", 0.0).capabilities.identify);
    EXPECT_FALSE(build_swarm_node_summary(0, 0, MinerState{}, "aa", 0.0).capabilities.identify);
}

TEST(ApiSwarm, ModelTextComesFromTheChipCatalogue) {
    struct Case {
        std::string_view chip_type;
        std::string_view model;
    };
    const Case cases[] = {
        {"BM1362", "Antminer S19j Pro"}, {"bm1398", "Antminer S19 Pro"}, {" BM1370 ", "Antminer S21 Pro"},
        {"BM1387", "Antminer S9"},       {"", "Antminer"},               {"BM9999", "Antminer"},
        {"BM13620", "Antminer"},         {"BM1373", "Antminer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chip_type);
        EXPECT_EQ(swarm_model_text(c.chip_type), c.model);
    }
}

TEST(ApiSwarm, LocalNodeFollowsTheBoardAndThePoolWord) {
    struct Case {
        std::string_view control_board;
        std::string_view board_version;
        std::string_view board_target;
    };
    const Case boards[] = {
        {"", "am1-s9", "antminer-zynq-am1"},
        {"Zynq am1-s9", "am1-s9", "antminer-zynq-am1"},
        {"Zynq am2-s17", "Zynq am2-s17", "antminer-zynq-am2"},
        {"AML Amlogic", "AML Amlogic", "antminer-amlogic"},
        {"BeagleBone S9", "BeagleBone S9", "antminer-zynq-am1"},
    };
    for (const auto& c : boards) {
        SCOPED_TRACE(c.control_board);
        IdentityFacts h;
        h.control_board = std::string(c.control_board);
        const SwarmStatus s = build_swarm_status(0, MinerState{}, h, 0.0, "h", "aa", "ip", NOW);
        EXPECT_EQ(s.local.board_version, c.board_version);
        EXPECT_EQ(s.local.board_target, c.board_target);
        EXPECT_EQ(s.local.asic_model, "");
        EXPECT_EQ(s.local.display_name, "Antminer");
    }

    struct Pool {
        double hashrate;
        std::string_view status;
        bool mining;
        bool connected;
    };
    const Pool pools[] = {
        {0.0, "connected", false, true}, {0.0, " Mining ", true, true}, {0.0, "connecting", false, false},
        {5.0, "connecting", true, false}, {0.0, "Authorized", false, true},
    };
    for (const auto& p : pools) {
        SCOPED_TRACE(p.status);
        MinerState state;
        state.hashrate_ghs = p.hashrate;
        state.pool.status = std::string(p.status);
        const SwarmStatus s = build_swarm_status(0, state, s19j(), 0.0, "h", "aa", "ip", NOW);
        EXPECT_EQ(s.local.mining_enabled, p.mining);
        EXPECT_EQ(s.local.pool_connected, p.connected);
        EXPECT_EQ(s.heating_active, p.hashrate > 0.0);
    }
}

TEST(ApiSwarm, StatusJsonHasEveryKeyInByteOrder) {
    const SwarmStatus s = status_for(215, "aa:bb:cc:dd:ee:ff", "10.0.0.7", 1000.0);
    EXPECT_EQ(
        brovand_common::json::to_string(swarm_status_json(s)),
        R"({"clusterId":null,"controlMode":"thermal","coordination":{"desiredState":null,"desiredStateEndpoint":null,)"
        R"("enrollmentSupported":false,"heartbeatTtlSec":300,"reportEndpoint":null,"schema":1},"discovery":)"
        R"({"apiUrl":"http://10.0.0.7/api/swarm","discoveryHint":"LAN discovery is not linked yet; use the shared )"
        R"(/api/swarm status surface","mcpProfile":"brova.cross-firmware.minimal.v1","mcpTransport":"streamable-http",)"
        R"("mcpUrl":"http://10.0.0.7/mcp","mdnsEnabled":false,"mdnsHostname":null},"hashrateGhs":95000.0,)"
        R"("heatBtuH":3412.142,"heatWatts":1000.0,"heatingActive":true,"local":{"asic_model":"BM1362",)"
        R"("board_model":"Antminer S19j Pro","board_target":"antminer-zynq-am2","board_version":"Zynq am2-s17",)"
        R"("display_name":"Antminer S19j Pro","firmware_version":"0.9.0","hashrate_ghs":95000.0,"hostname":"miner-1",)"
        R"("id":"brovaos-aabbccddeeff","ip":"10.0.0.7","last_seen_unix_ms":1767225600250,"mining_enabled":true,)"
        R"("pool_connected":true,"source":"SelfReported"},"nodeId":"brovaos-aabbccddeeff","observedRoomTempC":21.5,)"
        R"("peerCount":0,"peers":[],"powerWatts":1000.0,"queenId":null,"role":"worker","schema":1,)"
        R"("targetRoomTempC":null,"targetWatts":null,"updatedAt":1767225600})");
}

TEST(ApiSwarm, FieldWriters) {
    json o = json::object();
    serialize_role_block(o, SwarmRole::Standalone);
    serialize_control_mode_block(o, SwarmControlMode::Manual);
    EXPECT_EQ(o, json::parse(R"({"role":"standalone","controlMode":"manual"})"));
    serialize_role_block(o, SwarmRole::Queen);
    EXPECT_EQ(o.at("role"), "queen");

    SwarmCoordination c;
    c.desired_state = SwarmDesiredState{.mining_enabled = true,
                                        .control_mode = SwarmControlMode::Thermal,
                                        .target_room_temp_c = 21.0,
                                        .target_watts = std::nullopt,
                                        .issued_by = "queen-1",
                                        .issued_at_epoch_s = 10,
                                        .expires_at_epoch_s = std::nullopt,
                                        .reason = std::nullopt};
    EXPECT_EQ(brovand_common::json::to_string(serialize_swarm_coordination(c).at("desiredState")),
              R"({"controlMode":"thermal","expiresAtEpochS":null,"issuedAtEpochS":10,"issuedBy":"queen-1",)"
              R"("miningEnabled":true,"reason":null,"targetRoomTempC":21.0,"targetWatts":null})");

    IdentityFacts unresolved;
    EXPECT_EQ(brovand_common::json::to_string(serialize_sources_note(unresolved)),
              R"({"confidence":"unknown","note":"hardware identity has not been resolved","sources":[]})");
    IdentityFacts resolved = s19j();
    resolved.identification_note.reset();
    resolved.identification_sources = {"board_target:am2-s19jpro-zynq"};
    EXPECT_EQ(brovand_common::json::to_string(serialize_sources_note(resolved)),
              R"({"confidence":"high","sources":["board_target:am2-s19jpro-zynq"]})");
}

}  // namespace
