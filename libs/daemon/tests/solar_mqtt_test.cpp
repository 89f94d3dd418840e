// The MQTT providers against a real mosquitto broker on a loopback port.
// Messages are published retained before the poll, so the broker hands them
// over as soon as the subscription lands and the shortened window suffices.

#include <brovand/solar/providers.hpp>

#include <brovand_common/sim/loopback_port.hpp>
#include <brovand_common/sim/mosquitto_broker.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using brovand::config::SolarConfig;
namespace solar = brovand::solar;

namespace {

// Gives each test its own broker, so messages retained by one test are not seen by the next.
class SimSolarMqtt : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here, like a failed ASSERT in SetUp, keeps the test body from running, so no test
        // polls a broker that is not up.
        if (!brovand_common::sim::MosquittoBroker::binary()) GTEST_SKIP() << "mosquitto broker not installed";
        ASSERT_TRUE(m_broker.start());
    }
    [[nodiscard]] std::string authority() const { return "127.0.0.1:" + std::to_string(m_broker.port()); }

    // The 300 ms window bounds how long a poll collects messages, and the fixed clock value keeps
    // results independent of the time of the run.
    static solar::PollOptions fast() {
        solar::PollOptions o;
        o.mqtt_window = 300ms;
        o.now_unix_ms = 1'700'000'000'000;
        return o;
    }
    static SolarConfig config(std::string brand, std::string endpoint) {
        SolarConfig c;
        c.inverterBrand = std::move(brand);
        c.apiEndpoint = std::move(endpoint);
        return c;
    }

    // Retained at QoS 1, each PUBACK awaited.
    void retain(const std::vector<std::pair<std::string, std::string>>& messages) const {
        // A fatal failure in a helper returns from the helper alone; the calling test goes on and
        // polls, so later failures may follow from this one.
        ASSERT_TRUE(m_broker.publish(messages, true));
    }

    brovand_common::sim::MosquittoBroker m_broker;
};

}  // namespace

TEST_F(SimSolarMqtt, VictronCollectsSystemTopicsForTheWindow) {
    // Only the first two messages yield metrics. The serial is a string, one payload is not JSON,
    // and the last topic lies outside the system subtree; none of these may fail the poll or
    // replace the 87.5 charge with 12.
    retain({
        {"N/c0619ab1/system/0/Dc/Pv/Power", R"({"value": 1500})"},
        {"N/c0619ab1/system/0/Dc/Battery/Soc", R"({"value": 87.5})"},
        {"N/c0619ab1/system/0/Serial", R"({"value": "c0619ab1"})"},
        {"N/c0619ab1/system/0/Broken", "not json"},
        {"N/c0619ab1/battery/0/Soc", R"({"value": 12})"},
    });
    SolarConfig c = config("victron", "mqtt://" + authority());
    c.baseLoadWatts = 300;
    // The miner's 1200 W and the base load of 300 W make up the 1500 W site load expected below.
    // Production is also 1500 W, so the net grid power is 0.
    auto s = solar::poll_provider_blocking(c, 1200, fast());
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->source, "mqtt");
    EXPECT_EQ(s->production_watts, 1500u);
    EXPECT_EQ(s->battery_soc_pct, 87.5f);
    EXPECT_EQ(s->site_load_watts, 1500u);  // base load plus the miner: no consumption published
    EXPECT_EQ(s->net_grid_watts, 0);
    EXPECT_EQ(s->sample_age_ms, 0u);
    EXPECT_EQ(s->detail, "Victron mqtt provider connected. Fields matched: Dc/Pv/Power, Dc/Battery/Soc.");
}

TEST_F(SimSolarMqtt, VictronWithoutSystemMetricsFails) {
    // A valid number on a battery topic is still not a system metric, so the poll ends in an error
    // rather than an empty sample.
    retain({{"N/c0619ab1/battery/0/Soc", R"({"value": 12})"}});
    auto s = solar::poll_provider_blocking(config("victron", authority()), 0, fast());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "No Victron MQTT metrics were received");
}

TEST_F(SimSolarMqtt, BridgeTakesTheFirstMessageOnItsTopic) {
    // The extra topic sits below the one subscribed to. Its 9999 W would show up in the result if
    // the subscription took in subtopics.
    retain({
        {"brovaos/solar/extra", R"({"productionWatts": 9999})"},
        {"brovaos/solar", R"({"productionWatts": 2000, "consumptionWatts": 900, "sampleAgeMs": 1500})"},
    });
    // The doubled slash and the trailing blank must both be stripped, leaving the topic
    // "brovaos/solar".
    auto s = solar::poll_provider_blocking(config("bridge", "mqtt://" + authority() + "//brovaos/solar "), 200,
                                           fast());
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->source, "mqtt");
    EXPECT_EQ(s->production_watts, 2000u);
    EXPECT_EQ(s->site_load_watts, 900u);
    EXPECT_EQ(s->sample_age_ms, 1500u);

    // The message is retained, so a second connection receives it again without another publish.
    // The ecoflow brand takes the same bridge path and differs in the source label.
    auto eco = solar::poll_provider_blocking(config("ecoflow", "mqtt://" + authority() + "/brovaos/solar"), 600,
                                             fast());
    ASSERT_TRUE(eco) << eco.error();
    EXPECT_EQ(eco->source, "ecoflow-mqtt-bridge");
    EXPECT_EQ(eco->production_watts, 2000u);
}

TEST_F(SimSolarMqtt, BridgeFailures) {
    retain({{"site/bad", "{oops"}, {"site/text", R"({"state": "ok"})"}});
    const std::string base = "mqtt://" + authority();
    struct Case {
        std::string endpoint;
        std::string error_prefix;
    };
    // The bad payload and the text-only payload fail differently: one is not JSON, the other
    // parses but holds no metric. A topic without messages ends with the same error as the
    // text-only one once the window closes. The hostname error names Victron even though the
    // bridge is called.
    for (const Case& k : {
             Case{base, "Bridge MQTT endpoint must include a topic path, for example mqtt://broker:1883/brovaos/solar"},
             Case{base + "/site/bad", "Bridge MQTT payload on 'site/bad' was not valid JSON: "},
             Case{base + "/site/text", "No bridge MQTT metrics were received on topic 'site/text'"},
             Case{base + "/site/silent", "No bridge MQTT metrics were received on topic 'site/silent'"},
             Case{"mqtt://:1883/x", "Victron MQTT endpoint must include a hostname"},
             Case{"mqtts://" + authority() + "/x", "Invalid MQTT port: "},
         }) {
        SCOPED_TRACE(k.endpoint);
        auto s = solar::bridge_mqtt_metrics(k.endpoint, "", fast());
        ASSERT_FALSE(s);
        // Compares only the prefix, because some messages continue with parser detail that the
        // test does not pin down.
        EXPECT_EQ(s.error().substr(0, k.error_prefix.size()), k.error_prefix);
    }
}

TEST_F(SimSolarMqtt, UnreachableBrokerIsAPollingFailureWithoutTheKey) {
    // Nothing is expected to listen on a port just reported as free, so the connection fails.
    const std::string dead = "127.0.0.1:" + std::to_string(brovand_common::sim::free_loopback_port());
    auto bridge = solar::bridge_mqtt_metrics("mqtt://" + dead + "/t", "s3cret", fast());
    ASSERT_FALSE(bridge);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the error begins with this text.
    EXPECT_EQ(bridge.error().rfind("Bridge MQTT polling failed: ", 0), 0U) << bridge.error();
    auto victron = solar::victron_mqtt_metrics(dead, "s3cret", fast());
    ASSERT_FALSE(victron);
    EXPECT_EQ(victron.error().rfind("Victron MQTT polling failed: ", 0), 0U) << victron.error();
    // The key is passed as a credential, and error texts may be shown or logged, so it must not
    // appear in them.
    EXPECT_EQ(victron.error().find("s3cret"), std::string::npos);
}
