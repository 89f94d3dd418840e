// brovand-sim publishing to a real mosquitto broker: [mqtt] is switched on
// in the unit's configuration file while it runs; the broker then receives
// the Home Assistant discovery documents, "online" and state documents, and
// a command published by another client is applied and echoed. The daemon
// itself, parked with mining off, reaches the broker too.
#include "api_unit.hpp"
#include "daemon_process.hpp"
#include "sim_process.hpp"

#include <brovand_common/sim/mosquitto_broker.hpp>
#include <brovand_common/sim/proc_threads.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_data.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace {

using brovand_common::sim::MosquittoBroker;
using brovand_common::sim::MqttRecorder;
using brovand_common::sim::TempRoot;
using Messages = std::vector<brovand_common::sim::ReceivedMessage>;

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t count(const Messages& ms, std::string_view prefix) {
    return static_cast<std::size_t>(
        std::ranges::count_if(ms, [&](const auto& m) { return m.topic.starts_with(prefix); }));
}

// Starts brovand-sim (`unit_args` first) and switches [mqtt] on once it has
// read its file; returns when the broker got two state documents.
void start_publishing(brovand_e2e::SimProcess& sim, const TempRoot& unit_root, const std::string& log,
                      const MosquittoBroker& broker, MqttRecorder& rec) {
    ASSERT_TRUE(sim.started());
    const std::string config = unit_root.path("/data/brovand.toml").string();
    // The unit writes its configuration first; the edit comes while it runs.
    // The publisher starts once bring-up is through, which takes a while in
    // real time.
    for (int i = 0; i < 200 && read_file(config).find("[pool]") == std::string::npos; ++i) {
        (void)rec.wait_for([](const Messages&) { return false; }, std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(read_file(config).empty()) << read_file(log);
    // The edit must come after the daemon has read its file at start: on a
    // loaded machine it could otherwise start with the publisher on and
    // never reload.
    ASSERT_TRUE(brovand_e2e::wait_for_text(log, "brovand run() entered", 1, std::chrono::seconds(240)))
        << read_file(log);
    {
        std::ofstream out(config, std::ios::app);
        out << "\n[mqtt]\nenabled = true\nbroker = \"mqtt://127.0.0.1:" << broker.port()
            << "\"\ntopic_prefix = \"sim\"\npublish_interval_s = 1\n";
    }
    ASSERT_TRUE(rec.wait_for([](const Messages& ms) { return count(ms, "sim/state") >= 2; },
                             std::chrono::seconds(240)))
        << read_file(log);
}

std::vector<std::string> sim_args(const TempRoot& unit_root, std::vector<std::string> unit_args) {
    std::vector<std::string> args = std::move(unit_args);
    for (std::string a : {"--seconds", "300", "--http-port"}) args.push_back(a);
    args.push_back(std::to_string(brovand_e2e::free_loopback_port()));
    args.push_back("--cgminer-port");
    args.push_back(std::to_string(brovand_e2e::free_loopback_port()));
    args.push_back("--root");
    args.push_back(unit_root.root().base().string());
    return args;
}

const std::vector<std::string> CONTROL_TOPICS = {"homeassistant/number/brovand_", "homeassistant/climate/brovand_"};

// The default unit is an S19 Pro, which is only experimental: none of the
// three controls it would refuse is advertised.
TEST(E2eMqtt, SimulatedUnitAppearsOnTheBroker) {
    if (!MosquittoBroker::binary()) GTEST_SKIP() << "mosquitto is not installed";
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    MqttRecorder rec(broker.port(), "#");
    ASSERT_TRUE(rec.subscribed());

    TempRoot unit_root;
    TempRoot logs;
    const std::string log = logs.path("/sim.log").string();
    brovand_e2e::SimProcess sim(sim_args(unit_root, {}), log);
    ASSERT_NO_FATAL_FAILURE(start_publishing(sim, unit_root, log, broker, rec));
    const Messages ms = rec.messages();
    EXPECT_EQ(count(ms, "homeassistant/"), 16U);
    for (const auto& m : ms) {
        const bool control = std::ranges::any_of(CONTROL_TOPICS, [&](const auto& p) { return m.topic.starts_with(p); });
        if (m.topic.starts_with("homeassistant/")) {
            EXPECT_EQ(m.payload.empty(), control) << m.topic;
        }
    }
    EXPECT_EQ(count(ms, "sim/fan_pwm/state"), 0U);
    EXPECT_GE(count(ms, "sim/availability"), 1U);
    const auto state = std::ranges::find_if(ms, [](const auto& m) { return m.topic == "sim/state"; });
    const auto doc = nlohmann::json::parse(state->payload, nullptr, false);
    EXPECT_EQ(doc.value("type", ""), "stats") << state->payload;
    EXPECT_TRUE(doc.contains("hashrate_ghs"));

    EXPECT_EQ(sim.stop(), 0) << read_file(log);
    EXPECT_NE(read_file(log).find("Reloaded MQTT config from brovand.toml"), std::string::npos);
}

// The S9 is granted every control: each is advertised with the daemon's
// bounds, and the retained fan state is the duty the fans run, also after
// the thermal loop moved them away from a commanded one.
TEST(E2eMqtt, S9ControlsCarryTheDaemonsBoundsAndTheFanStateFollowsTheFans) {
    if (!MosquittoBroker::binary()) GTEST_SKIP() << "mosquitto is not installed";
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    MqttRecorder rec(broker.port(), "#");
    ASSERT_TRUE(rec.subscribed());

    TempRoot unit_root;
    TempRoot logs;
    const std::string log = logs.path("/sim.log").string();
    brovand_e2e::SimProcess sim(sim_args(unit_root, {"--unit", "s9"}), log);
    ASSERT_NO_FATAL_FAILURE(start_publishing(sim, unit_root, log, broker, rec));
    Messages ms = rec.messages();
    auto doc_of = [&](std::string_view kind, std::string_view key) {
        for (const auto& m : ms) {
            if (m.topic.starts_with("homeassistant/" + std::string(kind) + "/") &&
                m.topic.ends_with("/" + std::string(key) + "/config")) {
                return nlohmann::json::parse(m.payload, nullptr, false);
            }
        }
        return nlohmann::json();
    };
    const auto fan = doc_of("number", "fan_pwm_set");
    EXPECT_EQ(fan.value("min", -1), 20) << fan.dump();
    EXPECT_EQ(fan.value("max", -1), 30) << fan.dump();
    const auto watts = doc_of("number", "target_watts_set");
    EXPECT_EQ(watts.value("min", -1), 100) << watts.dump();
    EXPECT_EQ(watts.value("max", -1), 1800) << watts.dump();
    const auto heater = doc_of("climate", "heater");
    EXPECT_EQ(heater.value("min_temp", -1), 40) << heater.dump();
    EXPECT_EQ(heater.value("max_temp", -1), 60) << heater.dump();

    // The applied duty is what the state documents report for the fans.
    auto applied = [](const Messages& all) -> std::optional<int> {
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (it->topic != "sim/state") continue;
            const auto doc = nlohmann::json::parse(it->payload, nullptr, false);
            if (!doc.contains("fans") || !doc["fans"].contains("pwm")) return std::nullopt;
            return doc["fans"]["pwm"].get<int>();
        }
        return std::nullopt;
    };
    auto retained = [](const Messages& all) -> std::optional<std::string> {
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (it->topic == "sim/fan_pwm/state") return it->payload;
        }
        return std::nullopt;
    };
    auto agree = [&](const Messages& all) {
        const auto duty = applied(all);
        return duty && retained(all) == std::to_string(*duty);
    };
    ASSERT_TRUE(rec.wait_for(agree, std::chrono::seconds(10))) << read_file(log);

    // Commanded to 30 %: echoed, and whatever the thermal loop then runs is
    // on the state topic within a few seconds.
    ASSERT_TRUE(broker.publish({{"sim/fan_pwm/set", "30"}}, false));
    ASSERT_TRUE(rec.wait_for([&](const Messages& all) { return retained(all) == "30"; }, std::chrono::seconds(10)))
        << read_file(log);
    const std::size_t seen = rec.messages().size();
    ASSERT_TRUE(rec.wait_for(
        [&](const Messages& all) {
            // Two state documents after the echo, the last agreeing.
            const Messages after(all.begin() + static_cast<long>(std::min(seen, all.size())), all.end());
            return count(after, "sim/state") >= 2 && agree(all);
        },
        std::chrono::seconds(10)))
        << read_file(log);
    MqttRecorder late(broker.port(), "sim/fan_pwm/state");
    ASSERT_TRUE(late.wait_for([](const Messages& m) { return !m.empty(); }));
    EXPECT_TRUE(late.messages()[0].retain);
    EXPECT_EQ(sim.stop(), 0) << read_file(log);
}

// Mining off: the idle-first API with every interface on. The MQTT client
// connects as in the mining run (the broker holds its retained "online"),
// and gRPC, called meanwhile, runs on a few threads of its own: apart from
// the HTTP API's lanes ("api-lane…") the parked daemon names no other
// thread, so the rest of those named apart from the process are gRPC's.
TEST(E2eMqtt, ParkedDaemonWithEveryInterfaceOnIsOnTheBroker) {
    if (!MosquittoBroker::binary()) GTEST_SKIP() << "mosquitto is not installed";
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    MqttRecorder rec(broker.port(), "#");
    ASSERT_TRUE(rec.subscribed());

    TempRoot root;
    const std::uint16_t grpc_port = brovand_e2e::free_loopback_port();
    root.write("/data/brovand.toml",
               "[mining]\nenabled = false\n\n[api]\nhttp_bind = \"127.0.0.1\"\nhttp_port = " +
                   std::to_string(brovand_e2e::free_loopback_port()) +
                   "\ncgminer_port = " + std::to_string(brovand_e2e::free_loopback_port()) +
                   "\n\n[api.grpc]\nenabled = true\nport = " + std::to_string(grpc_port) +
                   "\n\n[mqtt]\nenabled = true\nbroker = \"mqtt://127.0.0.1:" + std::to_string(broker.port()) +
                   "\"\ntopic_prefix = \"parked\"\n");
    brovand_e2e::Daemon daemon(root, {});
    ASSERT_TRUE(daemon.wait_for("Waiting for SIGTERM.")) << daemon.err() << daemon.out();
    ASSERT_TRUE(rec.wait_for(
        [](const Messages& ms) {
            return std::ranges::any_of(
                ms, [](const auto& m) { return m.topic == "parked/availability" && m.payload == "online"; });
        },
        std::chrono::seconds(30)))
        << daemon.out();
    EXPECT_GE(count(rec.messages(), "homeassistant/"), 1U);

    const std::string command = "/usr/bin/python3 " + brovand_common::sim::test_path_from_env("BROVAND_GRPC_CLIENTS") +
                                "/grpc_client.py " + std::to_string(grpc_port) + " reads 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string reads;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) reads += buffer;
    ASSERT_EQ(::pclose(pipe), 0) << reads;
    EXPECT_NE(reads.find("\"chip_family\""), std::string::npos) << reads;

    const auto threads = brovand_common::sim::process_threads(brovand_common::fs::Root{}, daemon.pid());
    std::string names;
    std::size_t grpc_threads = 0;
    for (const std::string& name : threads.named) {
        names += name + " ";
        if (!name.starts_with("api-lane")) ++grpc_threads;
    }
    EXPECT_LE(grpc_threads, 4U) << names;

    daemon.terminate();
    EXPECT_EQ(daemon.finish(), 0) << daemon.err();
}

}  // namespace
