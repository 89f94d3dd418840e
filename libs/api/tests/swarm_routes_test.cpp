#include <brovand_api/routes/fleet/swarm_routes.hpp>

#include "config_io_fixture.hpp"

#include <brovand_common/sim/fake_command_runner.hpp>
#include <brovand_common/sync/watch.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace {

namespace rest = brovand_api::rest;
namespace audit = brovand_api_types::audit_log;
using brovand_api::test::body_of;
using nlohmann::json;

class SwarmRoutes : public brovand_api::test::ConfigIoFixture {
protected:
    brovand_api::http::Response room_temp(std::string body) {
        return post(rest::set_swarm_room_temp, "/api/swarm/room-temp", std::move(body));
    }
    json view() {
        const auto r = get(rest::swarm_status, "/api/swarm");
        EXPECT_EQ(r.status, 200);
        return json::parse(r.body);
    }
};

TEST_F(SwarmRoutes, RoomTemperatureIsCheckedAndStoredInTruncatedTenths) {
    struct Case {
        std::string body;
        int status;
        std::uint32_t stored;  // after the request
    };
    const std::vector<Case> cases{
        {R"({"tempC":80.0})", 200, 800},
        {R"({"tempC":80.01})", 400, 800},
        {R"({"tempC":-0.5})", 400, 800},
        {R"({"tempC":21.57})", 200, 215},
        {R"({"temp_c":22,"ttl_sec":60})", 200, 220},
        {R"({"tempC":0.0})", 200, 0},
        {R"({"tempC":0.05,"source":"thermostat"})", 200, 0},
        {R"({"tempC":20,"temp_c":21})", 422, 0},
        {R"({"source":"x"})", 422, 0},
        {R"({"tempC":"20"})", 422, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const auto r = room_temp(c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 400) {
            EXPECT_EQ(r.body, R"({"message":"temp_c must be in range [0.0, 80.0]","status":"error"})");
        }
        EXPECT_EQ(state->room_temp_tenths->load(), c.stored);
    }
    const auto records = audit_records();
    ASSERT_EQ(records.size(), 5U) << "refused requests are not audited";
    EXPECT_EQ(records[1].event, audit::AuditEvent(audit::Free{
                                    "room_temperature", "Swarm room temperature updated: temp_c=21.57, source=unspecified"}));
    EXPECT_EQ(records[4].event, audit::AuditEvent(audit::Free{
                                    "room_temperature", "Swarm room temperature updated: temp_c=0.05, source=thermostat"}));

    const auto answer = room_temp(R"({"tempC":21.0,"ttlSec":5,"source":"ha"})");
    EXPECT_EQ(answer.body, R"({"acceptedTempC":21.0,"message":"Swarm room temperature updated","source":"ha",)"
                           R"("status":"ok","ttlSupported":false})");
    EXPECT_EQ(body_of(room_temp(R"({"tempC":21.57})"))["acceptedTempC"], static_cast<double>(21.57F));
    EXPECT_TRUE(body_of(room_temp(R"({"tempC":21.57})"))["source"].is_null());
}

TEST_F(SwarmRoutes, ViewOfAnUnresolvedUnitWithoutAddress) {
    const json v = view();
    // The view keeps its records' member order: check the wire text.
    const std::string wire = get(rest::swarm_status, "/api/swarm").body;
    EXPECT_TRUE(wire.starts_with(R"({"schema":1,"nodeId":"brovaos-000000000000","role":"worker","clusterId":null,)"
                                 R"("queenId":null,"hashrateGhs":0.0,"powerWatts":0.0,"heatWatts":0.0,"heatBtuH":0.0,)"
                                 R"("controlMode":"manual","observedRoomTempC":null,"targetRoomTempC":null,)"
                                 R"("targetWatts":null,"heatingActive":false,"updatedAt":)"))
        << wire;
    EXPECT_NE(wire.find(R"(,"local":{"id":"brovaos-000000000000","hostname":"brovaos","display_name":"Antminer",)"
                        R"("ip":"unknown","board_model":"Antminer","board_version":"am1-s9",)"
                        R"("board_target":"antminer-zynq-am1","asic_model":"","firmware_version":")" +
                        brovand_api::MinerState{}.version +
                        R"(","mining_enabled":false,"pool_connected":false,"hashrate_ghs":0.0,"last_seen_unix_ms":)"),
              std::string::npos)
        << wire;
    EXPECT_NE(wire.find(R"(,"peers":[],"peerCount":0,"discovery":{"mdnsEnabled":false,"mdnsHostname":null,)"
                        R"("discoveryHint":"LAN discovery is not linked yet; use the shared /api/swarm status )"
                        R"(surface","apiUrl":null,"mcpUrl":null,"mcpTransport":null,"mcpProfile":null},)"
                        R"("coordination":{"schema":1,"enrollmentSupported":false,"reportEndpoint":null,)"
                        R"("desiredStateEndpoint":null,"heartbeatTtlSec":300,"desiredState":null}})"),
              std::string::npos)
        << wire;
    const auto now_ms = brovand_common::clock::unix_ms(clock->wall_now());
    EXPECT_EQ(v["updatedAt"], now_ms / 1000);
    EXPECT_EQ(v["local"]["last_seen_unix_ms"], now_ms);
}

TEST_F(SwarmRoutes, ViewOfARunningUnit) {
    tmp.write("/etc/hostname", "  rig-9\n");
    tmp.write("/sys/class/net/eth0/address", "AA:BB:CC:DD:EE:0F\n");
    auto runner = std::make_shared<brovand_common::sim::FakeCommandRunner>();
    runner->push_output("ip", 0, "2: eth0: <UP>\n    inet 192.168.1.50/24 brd 192.168.1.255 scope global eth0\n");
    state->runner = runner;
    brovand_api_types::hardware_info::HardwareInfo info;
    info.chip_type = "BM1398";
    info.control_board = "Zynq am2-s19";
    state->hardware_info->set(info);
    auto [power_tx, power_rx] = brovand_common::sync::watch::channel(
        brovand_api::LivePowerState{.watts = 3250.0, .source = "apw", .board_watts = 3000.0});
    state->live_power.emplace(power_rx);
    brovand_api::MinerState runtime;
    runtime.hashrate_ghs = 0.0;
    runtime.pool.status = "connected";
    runtime.version = "1.2.3";
    auto [runtime_tx, runtime_rx] = brovand_common::sync::watch::channel(runtime);
    state->runtime_rx = runtime_rx;
    state->room_temp_tenths->store(215);

    const json v = view();
    EXPECT_EQ(v["nodeId"], "brovaos-aabbccddee0f");
    EXPECT_EQ(v["controlMode"], "thermal");
    EXPECT_EQ(v["observedRoomTempC"], 21.5);
    EXPECT_EQ(v["powerWatts"], 3250.0);
    EXPECT_EQ(v["heatWatts"], 3250.0);
    EXPECT_NEAR(v["heatBtuH"].get<double>(), 11089.4615, 1e-9);
    EXPECT_FALSE(v["heatingActive"]);
    const json& local = v["local"];
    EXPECT_EQ(local["id"], "brovaos-aabbccddee0f");
    EXPECT_EQ(local["hostname"], "rig-9");
    EXPECT_EQ(local["ip"], "192.168.1.50");
    EXPECT_EQ(local["display_name"], "Antminer S19 Pro");
    EXPECT_EQ(local["board_version"], "Zynq am2-s19");
    EXPECT_EQ(local["board_target"], "antminer-zynq-am2");
    EXPECT_EQ(local["asic_model"], "BM1398");
    EXPECT_EQ(local["firmware_version"], "1.2.3");
    EXPECT_FALSE(local["mining_enabled"]) << "connected but not hashing";
    EXPECT_TRUE(local["pool_connected"]);
    EXPECT_EQ(v["discovery"]["apiUrl"], "http://192.168.1.50/api/swarm");
    EXPECT_EQ(v["discovery"]["mcpUrl"], "http://192.168.1.50/mcp");
    EXPECT_EQ(v["discovery"]["mcpTransport"], "streamable-http");
    EXPECT_EQ(v["discovery"]["mcpProfile"], "brova.cross-firmware.minimal.v1");

    // A modelled figure is no heat reading.
    ASSERT_TRUE(power_tx.send(brovand_api::LivePowerState{.watts = 3250.0, .source = "estimated", .board_watts = 3000.0}));
    runner->push_output("ip", 0, "");
    EXPECT_EQ(view()["powerWatts"], 0.0);
}

}  // namespace
