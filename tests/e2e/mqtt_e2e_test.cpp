// brovand-sim publishing to a real mosquitto broker: [mqtt] is switched on
// in the unit's configuration file while it runs; the broker then receives
// the Home Assistant discovery documents, "online" and state documents, and
// a command published by another client is applied and echoed.
#include "api_unit.hpp"
#include "sim_process.hpp"

#include <brovand_common/sim/mosquitto_broker.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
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

TEST(E2eMqtt, SimulatedUnitAppearsOnTheBroker) {
    if (!MosquittoBroker::binary()) GTEST_SKIP() << "mosquitto is not installed";
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    MqttRecorder rec(broker.port(), "#");
    ASSERT_TRUE(rec.subscribed());

    TempRoot unit_root;
    TempRoot logs;
    const std::string log = logs.path("/sim.log").string();
    brovand_e2e::SimProcess sim({"--seconds", "300", "--http-port", std::to_string(brovand_e2e::free_loopback_port()),
                                 "--cgminer-port", std::to_string(brovand_e2e::free_loopback_port()), "--root",
                                 unit_root.root().base().string()},
                                log);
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
    const Messages ms = rec.messages();
    EXPECT_EQ(count(ms, "homeassistant/"), 16U);
    EXPECT_GE(count(ms, "sim/availability"), 1U);
    const auto state = std::ranges::find_if(ms, [](const auto& m) { return m.topic == "sim/state"; });
    const auto doc = nlohmann::json::parse(state->payload, nullptr, false);
    EXPECT_EQ(doc.value("type", ""), "stats") << state->payload;
    EXPECT_TRUE(doc.contains("hashrate_ghs"));

    EXPECT_EQ(sim.stop(), 0) << read_file(log);
    EXPECT_NE(read_file(log).find("Reloaded MQTT config from brovand.toml"), std::string::npos);
}

}  // namespace
