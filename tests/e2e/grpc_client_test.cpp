// An integrator's gRPC client (Debian's python3-grpcio) against brovand-sim:
// the daemon's default run on the simulated unit in real time with
// [api.grpc] enabled on loopback. It reads the live snapshot, finds the write
// plane off, lists the services over reflection; then the unit becomes a
// release image and refuses the calls that bring no token.
#include "api_unit.hpp"
#include "sim_process.hpp"

#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_data.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

namespace {

using brovand_common::sim::TempRoot;
using nlohmann::json;

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

json grpc_client(std::uint16_t port, const std::string& scenario, const std::string& log) {
    const std::string command = "/usr/bin/python3 " + brovand_common::sim::test_path_from_env("BROVAND_GRPC_CLIENTS") +
                                "/grpc_client.py " + std::to_string(port) + " " + scenario + " 2>&1";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    char buffer[4096];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    EXPECT_EQ(pclose(pipe), 0) << output << "\n--- brovand-sim ---\n" << read_file(log);
    json parsed = json::parse(output, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << output;
    return parsed.is_discarded() ? json::object() : parsed;
}

// brovand-sim for 300 s with its HTTP, cgminer and gRPC ports on loopback.
struct GrpcSim {
    explicit GrpcSim(std::vector<std::string> args = {}, const brovand_e2e::SimProcessOptions& options = {})
        : sim(with_ports(std::move(args)), log, options) {}

    TempRoot unit_root;
    TempRoot logs;
    const std::uint16_t grpc_port = brovand_e2e::free_loopback_port();
    const std::uint16_t http_port = brovand_e2e::free_loopback_port();
    const std::string log = logs.path("/sim.log").string();
    brovand_e2e::SimProcess sim;

private:
    std::vector<std::string> with_ports(std::vector<std::string> args) const {
        const std::string cgminer_port = std::to_string(brovand_e2e::free_loopback_port());
        args.insert(args.end(), {"--seconds", "300", "--http-port", std::to_string(http_port), "--cgminer-port",
                                 cgminer_port, "--grpc-port", std::to_string(grpc_port), "--root",
                                 unit_root.root().base().string()});
        return args;
    }
};

TEST(E2eGrpcClient, IntegratorReadsTheSimulatedUnitAndAReleaseImageWantsTheToken) {
    GrpcSim unit;
    TempRoot& unit_root = unit.unit_root;
    const std::uint16_t grpc_port = unit.grpc_port;
    const std::string& log = unit.log;
    ASSERT_TRUE(unit.sim.started());

    const json live = grpc_client(grpc_port, "live", log);
    ASSERT_TRUE(live.contains("GetStatus")) << live.dump();
    EXPECT_FALSE(live["GetStatus"].contains("code")) << live["GetStatus"].dump();
    EXPECT_EQ(live["GetStatus"]["chain_count"], 3) << live["GetStatus"].dump();
    EXPECT_FALSE(live["GetTunerMode"].contains("code"));
    EXPECT_FALSE(live["GetConstraints"]["chip_family"].get<std::string>().empty());
    EXPECT_EQ(live["GetFanState"]["control_mode"], "auto");
    ASSERT_EQ(live["GetPools"]["pools"].size(), 1U) << live["GetPools"].dump();
    EXPECT_EQ(live["GetPools"]["pools"][0]["password"], "");
    // BROVA_GRPC_WRITE_CONTROL is not set: the write plane stays off.
    EXPECT_EQ(live["writes"]["SetFanMode"],
              json({{"code", 14},
                    {"details", "gRPC writes unavailable: no write control in this run (BROVA_GRPC_WRITE_CONTROL is "
                                "off, or the mode has no live state to act on)"}}));
    EXPECT_EQ(live["services"].size(), 6U);

    // The marker appears: the next calls need the token, which nobody
    // provisioned; reflection still answers.
    unit_root.write("/etc/brovaos/release-image", "");
    const json gated = grpc_client(grpc_port, "gated", log);
    EXPECT_EQ(gated["GetStatus"],
              json({{"code", 16}, {"details", "release image: gRPC auth token not provisioned — refusing all RPCs"}}));
    EXPECT_EQ(gated["reflection"], json::array({"brova.v1.MinerService"}));

    const std::string text = read_file(log);
    EXPECT_NE(text.find("spawned brovand-api-grpc scaffold server"), std::string::npos) << text;
    EXPECT_NE(text.find("gRPC read-RPC snapshot publisher started"), std::string::npos);
}

// A unit whose bring-up failed parks management-only: its gRPC reads serve
// that state (not "booting" for ever), and every interface says why it does
// not mine.
TEST(E2eGrpcClient, AUnitParkedByAFailedBringUpServesItsStateAndItsReason) {
    // The S19 Pro's chips take 21 s to boot: a 10 s limit fails the bring-up.
    GrpcSim unit({}, brovand_e2e::SimProcessOptions{.env = {{"BROVA_INIT_TIMEOUT_SECS", "10"}}});
    const std::uint16_t grpc_port = unit.grpc_port;
    const std::string& log = unit.log;
    ASSERT_TRUE(unit.sim.started());
    // UNAVAILABLE while the bring-up runs; the parked state once it failed.
    json status;
    (void)brovand_e2e::poll_until(std::chrono::seconds(120), std::chrono::seconds(2), [&] {
        status = grpc_client(grpc_port, "reads", log)["GetStatus"];
        return status.is_object() && !status.contains("code");
    });
    ASSERT_TRUE(status.is_object() && !status.contains("code")) << status.dump() << "\n" << read_file(log);
    EXPECT_NE(status.value("mining_state", ""), "mining") << status.dump();
    EXPECT_EQ(status.value("hashrate_ths", -1.0), 0.0) << status.dump();
    const json rest = json::parse(brovand_e2e::http_get_body(unit.http_port, "/api/status"), nullptr, false);
    ASSERT_TRUE(rest.is_object() && rest["mining_stopped_reason"].is_string()) << rest.dump();
    EXPECT_NE(rest["mining_stopped_reason"].get<std::string>().find("did not complete within 10s"), std::string::npos)
        << rest.dump();
    const std::string text = read_file(log);
    EXPECT_NE(text.find("Hardware bring-up failed — starting dashboard/API in idle-first mode"), std::string::npos);
    EXPECT_EQ(text.find("Mining auto-start disabled"), std::string::npos);
    EXPECT_EQ(unit.sim.stop(), 0) << text;
}

// The other mining modes answer from their own state as well: once the unit
// mines, GetStatus shows it mining, with the chains and frequencies REST
// shows, and the highest duty its fans can reach (a mode whose hardware
// holds them below the configured maximum advertises that cap); the write
// plane stays off.
struct ModeUnit {
    const char* unit;
    int chains;
    int fan_cap;
};

void PrintTo(const ModeUnit& u, std::ostream* os) { *os << u.unit; }

class E2eGrpcModes : public ::testing::TestWithParam<ModeUnit> {};

TEST_P(E2eGrpcModes, GetStatusFollowsTheMiningUnit) {
    GrpcSim unit({"--unit", GetParam().unit});
    const std::uint16_t grpc_port = unit.grpc_port;
    const std::uint16_t http_port = unit.http_port;
    const std::string& log = unit.log;
    brovand_e2e::SimProcess& sim = unit.sim;
    ASSERT_TRUE(sim.started());

    const json live = grpc_client(grpc_port, "live", log);
    EXPECT_EQ(live["writes"]["SetFanMode"]["code"], 14) << live.dump();
    json reads;
    json status;
    (void)brovand_e2e::poll_until(std::chrono::seconds(150), std::chrono::seconds(2), [&] {
        reads = grpc_client(grpc_port, "reads", log);
        status = reads["GetStatus"];
        return status.value("mining_state", "") == "mining";
    });
    ASSERT_EQ(status.value("mining_state", ""), "mining") << status.dump() << "\n" << read_file(log);
    EXPECT_GT(status.value("hashrate_ths", 0.0), 0.0) << status.dump();
    EXPECT_EQ(status["chain_count"], GetParam().chains) << status.dump();
    const json rest = json::parse(brovand_e2e::http_get_body(http_port, "/api/status"), nullptr, false);
    ASSERT_TRUE(rest.is_object() && rest["chains"].is_array()) << rest.dump();
    json frequencies = json::array();
    for (const json& chain : rest["chains"]) frequencies.push_back(chain["frequency_mhz"]);
    EXPECT_EQ(status["chain_frequency_mhz"], frequencies) << status.dump() << "\n" << rest.dump();
    EXPECT_EQ(reads["GetFanState"].value("home_cap_pwm", 0), GetParam().fan_cap) << reads["GetFanState"].dump();
    EXPECT_EQ(sim.stop(), 0) << read_file(log);
}

INSTANTIATE_TEST_SUITE_P(Units, E2eGrpcModes,
                         // The sims configure fan_max_pwm 100; the BeagleBone's fans
                         // stop at 30 %, the S21 NoPic line's at 64 %.
                         ::testing::Values(ModeUnit{"s19jpro", 1, 100}, ModeUnit{"am3-bb", 3, 30},
                                           ModeUnit{"s21-serial", 1, 64}),
                         [](const ::testing::TestParamInfo<ModeUnit>& param_info) {
                             std::string name = param_info.param.unit;
                             std::erase(name, '-');
                             return name;
                         });

}  // namespace
