// The MQTT broker address rules, the settings reader, checks and save, the
// Home Assistant discovery documents, the on-connect plan and the command
// payload reader.

#include <brovand_api/mqtt/broker.hpp>
#include <brovand_api/mqtt/commands.hpp>
#include <brovand_api/mqtt/discovery.hpp>
#include <brovand_api/mqtt/publisher.hpp>
#include <brovand_api/mqtt/settings.hpp>
#include <brovand_api/config/config_table.hpp>
#include <brovand_common/json_reader.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

namespace brovand_api::mqtt {
namespace {

TEST(MqttBroker, AddressesAndTls) {
    struct Case {
        std::string broker;
        std::optional<BrokerAddress> address;  // empty: "broker hostname is required"
    };
    const std::vector<Case> cases = {
        {"mqtt://localhost:1883", BrokerAddress{"localhost", 1883}},
        {"localhost", BrokerAddress{"localhost", 1883}},
        {"tcp://10.0.0.2:1884", BrokerAddress{"10.0.0.2", 1884}},
        {"mqtts://broker-host", BrokerAddress{"broker-host", 1883}},
        {"mqtt://mqtt://broker-host:1885", BrokerAddress{"broker-host", 1885}},
        {"broker-host:", BrokerAddress{"broker-host", 1883}},
        {"broker-host:99999", BrokerAddress{"broker-host", 1883}},
        {"broker-host:-1", BrokerAddress{"broker-host", 1883}},
        {"broker-host:12ab", BrokerAddress{"broker-host", 1883}},
        {"broker-host:+1886", BrokerAddress{"broker-host", 1886}},
        {"broker-host:0", BrokerAddress{"broker-host", 0}},
        {"ssl://broker-host:8883", BrokerAddress{"ssl://broker-host", 8883}},
        {"", std::nullopt},
        {"mqtt://", std::nullopt},
        {"mqtt://:1883", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.broker);
        auto parsed = parse_broker_address(c.broker);
        if (c.address) {
            ASSERT_TRUE(parsed) << parsed.error();
            EXPECT_EQ(*parsed, *c.address);
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error(), "broker hostname is required");
        }
    }
    EXPECT_TRUE(broker_requests_tls("mqtts://broker-host"));
    EXPECT_TRUE(broker_requests_tls("  tls://broker-host"));
    EXPECT_TRUE(broker_requests_tls(" ssl://broker-host:8883"));
    EXPECT_FALSE(broker_requests_tls("MQTTS://broker-host"));
    EXPECT_FALSE(broker_requests_tls("tcp://broker-host"));
    EXPECT_FALSE(broker_requests_tls("broker-host"));
}

TEST(MqttSettings, Validation) {
    struct Case {
        const char* name;
        MqttConfigPayload payload;
        std::optional<std::string> message;
    };
    auto with = [](auto change) {
        MqttConfigPayload p;
        change(p);
        return p;
    };
    const std::vector<Case> cases = {
        {"defaults", {}, std::nullopt},
        {"enabled blank broker", with([](auto& p) { p.enabled = true; p.broker = "  "; }),
         "MQTT broker is required when MQTT publishing is enabled"},
        {"enabled blank prefix", with([](auto& p) { p.enabled = true; p.topic_prefix = " "; }),
         "MQTT topic prefix is required when MQTT publishing is enabled"},
        {"multi-level wildcard in the prefix", with([](auto& p) { p.topic_prefix = "probe/#"; }),
         "MQTT topic prefix must not contain the wildcards '+' or '#'"},
        {"single-level wildcard in the prefix", with([](auto& p) { p.enabled = true; p.topic_prefix = "pr+be"; }),
         "MQTT topic prefix must not contain the wildcards '+' or '#'"},
        {"NUL in the prefix", with([](auto& p) { p.topic_prefix = std::string("a\0b", 3); }),
         "MQTT topic prefix must not contain a NUL character"},
        {"a nested prefix passes", with([](auto& p) { p.topic_prefix = "farm/rack-2/miner"; }), std::nullopt},
        {"no host", with([](auto& p) { p.broker = "mqtt://:1883"; }), "Invalid MQTT broker: broker hostname is required"},
        {"interval 0 while off", with([](auto& p) { p.publish_interval_s = 0; }),
         "MQTT publish interval must be at least 1 second"},
        {"interval 3600", with([](auto& p) { p.publish_interval_s = 3600; }), std::nullopt},
        {"interval 3601", with([](auto& p) { p.publish_interval_s = 3601; }),
         "MQTT publish interval must be 3600 seconds or less"},
        {"blank user, no password", with([](auto& p) { p.username = "  "; }), std::nullopt},
        {"user without password", with([](auto& p) { p.username = "ha"; }),
         "MQTT username and password must either both be set or both be empty"},
        {"password without user", with([](auto& p) { p.password = "pw"; }),
         "MQTT username and password must either both be set or both be empty"},
        {"blank password counts", with([](auto& p) { p.username = "ha"; p.password = "  "; }), std::nullopt},
        {"tls broker passes", with([](auto& p) { p.broker = "mqtts://broker-host:8883"; }), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validate_mqtt_settings(c.payload), c.message);
    }
}

TEST(MqttSettings, LoadFromDocument) {
    auto doc = [](std::string_view text) {
        auto parsed = rest::parse_config_text(text);
        EXPECT_TRUE(parsed) << parsed.error();
        return parsed ? *parsed : rest::toml_table();
    };
    EXPECT_EQ(load_mqtt_settings(doc("")), MqttConfigPayload{});
    EXPECT_EQ(load_mqtt_settings(doc("mqtt = 5\n")), MqttConfigPayload{});
    const MqttConfigPayload read = load_mqtt_settings(
        doc("[mqtt]\nenabled = true\nbroker = \"\"\ntopicPrefix = \"rig\"\ndiscovery = \"yes\"\n"
            "username = \"ha\"\npassword = \"pw\"\npublish_interval_s = 70000\n"));
    EXPECT_TRUE(read.enabled);
    EXPECT_EQ(read.broker, "");
    EXPECT_EQ(read.topic_prefix, "rig");
    EXPECT_TRUE(read.discovery);
    EXPECT_EQ(read.username, "ha");
    EXPECT_EQ(read.password, "pw");
    EXPECT_EQ(read.publish_interval_s, 5);
    EXPECT_EQ(load_mqtt_settings(doc("[mqtt]\npublishIntervalS = 9\n")).publish_interval_s, 9);
    EXPECT_EQ(resolve_mqtt_password("<redacted>", doc("[mqtt]\npassword = \"pw\"\n")), "pw");
    EXPECT_EQ(resolve_mqtt_password("<redacted>", doc("")), "");
    EXPECT_EQ(resolve_mqtt_password("new", doc("[mqtt]\npassword = \"pw\"\n")), "new");

    EXPECT_EQ(redacted_mqtt_settings(MqttConfigPayload{}).to_json(),
              R"({"enabled":false,"broker":"mqtt://localhost:1883","topicPrefix":"brovand","discovery":true,)"
              R"("username":"","password":"","publishIntervalS":5,"restartRequired":false,"runtimeMessage":)"
              R"("MQTT settings are saved to brovand.toml immediately. The running daemon polls for [mqtt] changes )"
              R"(and restarts the lightweight publisher task within a few seconds."})");
    MqttConfigPayload secret;
    secret.password = "hunter2";
    EXPECT_EQ(redacted_mqtt_settings(secret).password, "<redacted>");
}

TEST(MqttSettings, BodyReader) {
    auto read = [](std::string_view body) { return brovand_common::json::from_str<MqttConfigPayload>(body); };
    ASSERT_TRUE(read("{}"));
    EXPECT_EQ(*read("{}"), MqttConfigPayload{});
    auto full = read(R"({"enabled":true,"topicPrefix":"x","publishIntervalS":7,"extra":1})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->topic_prefix, "x");
    EXPECT_EQ(full->publish_interval_s, 7);
    EXPECT_FALSE(read(R"({"publishIntervalS":70000})"));
    EXPECT_FALSE(read(R"({"enabled":"yes"})"));
    EXPECT_FALSE(read(R"({"broker":"a","broker":"b"})"));
}

TEST(MqttSettings, SaveUnderTheLock) {
    brovand_common::sim::TempRoot tmp;
    tmp.mkdir("/data");
    tmp.write("/data/brovand.toml", "[general]\nhostname = \"rig-7\"\n\n[mqtt]\npassword = \"old\"\nusername = \"u\"\n");
    MqttConfigPayload p;
    p.enabled = true;
    p.broker = "mqtt://10.0.0.5:1883";
    p.username = "  ha  ";
    p.password = "<redacted>";
    ASSERT_TRUE(save_mqtt_settings(tmp.root(), p));
    std::string text = tmp.read("/data/brovand.toml");
    EXPECT_NE(text.find("password = \"old\""), std::string::npos) << text;
    EXPECT_NE(text.find("username = \"ha\""), std::string::npos) << text;
    EXPECT_NE(text.find("hostname = \"rig-7\""), std::string::npos) << text;
    EXPECT_NE(text.find("broker = \"mqtt://10.0.0.5:1883\""), std::string::npos) << text;
    struct stat st{};
    ASSERT_EQ(::stat(tmp.root().resolve("/data/brovand.toml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);

    p.username = "   ";
    p.password = "";
    ASSERT_TRUE(save_mqtt_settings(tmp.root(), p));
    text = tmp.read("/data/brovand.toml");
    EXPECT_EQ(text.find("password"), std::string::npos) << text;
    EXPECT_EQ(text.find("username"), std::string::npos) << text;

    const std::string not_a_table = "mqtt = 5\n";
    tmp.write("/data/brovand.toml", not_a_table);
    auto refused = save_mqtt_settings(tmp.root(), p);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "[mqtt] is not a TOML table");
    EXPECT_EQ(tmp.read("/data/brovand.toml"), not_a_table);
}

TEST(MqttDiscovery, DocumentsAndOrder) {
    DiscoveryDeviceInfo info;
    info.host_name = "  rig-7  ";
    // Nothing granted: the three control topics are still published, empty,
    // so a control an earlier run advertised disappears from Home Assistant.
    const auto plain = build_discovery_messages("rig", "ddeeff", {}, info);
    ASSERT_EQ(plain.size(), 16U);
    const OfferedControls all{ControlRange{20, 30}, ControlRange{100, 1800}, ControlRange{40, 60}};
    const auto full = build_discovery_messages("rig", "ddeeff", all, info);
    ASSERT_EQ(full.size(), 16U);
    const std::vector<std::string> control_topics = {"homeassistant/number/brovand_ddeeff/fan_pwm_set/config",
                                                     "homeassistant/number/brovand_ddeeff/target_watts_set/config",
                                                     "homeassistant/climate/brovand_ddeeff/heater/config"};
    for (std::size_t i = 0; i < CONTROL_COUNT; ++i) {
        EXPECT_EQ(full[13 + i].topic, control_topics[i]);
        EXPECT_EQ(plain[13 + i].topic, control_topics[i]);
        EXPECT_EQ(plain[13 + i].document, "");
    }
    for (std::size_t i = 0; i < 13; ++i) EXPECT_EQ(plain[i].document, full[i].document);

    // One control granted: only its document, with the bounds it was given.
    const auto watts_only = build_discovery_messages("rig", "ddeeff", {std::nullopt, ControlRange{100, 1800}, {}}, info);
    EXPECT_EQ(watts_only[13].document, "");
    EXPECT_EQ(watts_only[15].document, "");
    const auto watts_doc = nlohmann::json::parse(watts_only[14].document);
    EXPECT_EQ(watts_doc["min"], 100);
    EXPECT_EQ(watts_doc["max"], 1800);
    EXPECT_EQ(watts_doc["command_topic"], "rig/target_watts/set");

    const std::string device =
        R"("device":{"configuration_url":"http://rig-7","identifiers":["brovand_ddeeff"],"manufacturer":"Zelvane",)"
        R"("model":"Antminer","name":"BROVA_OS Miner ddeeff","sw_version":"0.9.0"})";
    struct Case {
        std::size_t index;
        std::string topic;
        std::string document;
    };
    const std::vector<Case> cases = {
        {1, "homeassistant/sensor/brovand_ddeeff/temperature/config",
         R"({"availability_topic":"rig/availability",)" + device +
             R"(,"device_class":"temperature","icon":"mdi:thermometer","name":"Temperature",)"
             R"("state_class":"measurement","state_topic":"rig/state","unique_id":"brovand_ddeeff_temperature",)"
             R"("unit_of_measurement":"°C","value_template":"{{ value_json.chains | map(attribute='temp_c') | )"
             R"(select('number') | max | default(none, true) if value_json.chains else none }}"})"},
        {10, "homeassistant/sensor/brovand_ddeeff/power_provenance/config",
         R"({"availability_topic":"rig/availability",)" + device +
             R"(,"entity_category":"diagnostic","icon":"mdi:information-outline","name":"Power Provenance",)"
             R"("state_topic":"rig/state","unique_id":"brovand_ddeeff_power_provenance",)"
             R"("value_template":"{{ value_json.power_note }}"})"},
        {11, "homeassistant/binary_sensor/brovand_ddeeff/mining/config",
         R"({"availability_topic":"rig/availability",)" + device +
             R"(,"device_class":"running","icon":"mdi:pickaxe","name":"Mining Active","state_topic":"rig/state",)"
             R"("unique_id":"brovand_ddeeff_mining","value_template":"{{ 'ON' if value_json.hashrate_5s_ghs > 0 else )"
             R"('OFF' }}"})"},
        {13, "homeassistant/number/brovand_ddeeff/fan_pwm_set/config",
         R"({"availability_topic":"rig/availability","command_topic":"rig/fan_pwm/set",)" + device +
             R"(,"icon":"mdi:fan","max":30,"min":20,"mode":"slider","name":"Fan PWM","state_topic":"rig/fan_pwm/state",)"
             R"("step":1,"unique_id":"brovand_ddeeff_fan_pwm_set","unit_of_measurement":"%"})"},
        {15, "homeassistant/climate/brovand_ddeeff/heater/config",
         R"({"availability_topic":"rig/availability","current_temperature_template":"{{ )"
         R"(value_json.chains | map(attribute='temp_c') | select('number') | max | default(none, true) if )"
         R"(value_json.chains else none }}",)"
         R"("current_temperature_topic":"rig/state",)" +
             device +
             R"(,"icon":"mdi:radiator","max_temp":60,"min_temp":40,"modes":["heat"],"name":"Space Heater",)"
             R"("temp_step":1,"temperature_command_topic":"rig/target_temp/set",)"
             R"("temperature_state_topic":"rig/target_temp/state","temperature_unit":"C",)"
             R"("unique_id":"brovand_ddeeff_heater"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topic);
        EXPECT_EQ(full[c.index].topic, c.topic);
        EXPECT_EQ(full[c.index].document, c.document);
    }
    EXPECT_EQ(nlohmann::json::parse(full[5].document)["value_template"],
              "{{ (value_json.efficiency_jth | round(1)) if value_json.live_power_available and "
              "value_json.efficiency_jth else none }}");
    // The attribute template rides on power, btu, efficiency and energy only.
    for (std::size_t i = 0; i < 13; ++i) {
        const bool attrs = i == 2 || i == 3 || i == 5 || i == 9;
        EXPECT_EQ(plain[i].document.find("json_attributes_template") != std::string::npos, attrs) << plain[i].topic;
    }
    EXPECT_EQ(plain[6].document.find("unit_of_measurement"), std::string::npos);

    struct Host {
        DiscoveryDeviceInfo info;
        std::string url;
    };
    const std::vector<Host> hosts = {
        {{std::nullopt, std::string("   "), std::nullopt}, "http://brovaos.local"},
        {{std::nullopt, std::string("rig"), std::string("  ")}, "http://rig"},
        {{std::string("S9"), std::string("rig"), std::string("cfg.lan")}, "http://cfg.lan"},
    };
    for (const Host& h : hosts) {
        const auto doc = nlohmann::json::parse(build_discovery_messages("p", "x", {}, h.info)[0].document);
        EXPECT_EQ(doc["device"]["configuration_url"], h.url);
    }
    const auto empty = nlohmann::json::parse(build_discovery_messages("p", "", {}, {})[0].document);
    EXPECT_EQ(empty["unique_id"], "brovand__hashrate");
    EXPECT_EQ(empty["device"]["name"], "BROVA_OS Miner ");
}

// Grants what it is given; applies nothing.
class FixedSink final : public MqttCommandSink {
public:
    FixedSink(OfferedControls offered, std::optional<std::uint32_t> fan) : m_offered(offered), m_fan(fan) {}
    OfferedControls offered_controls() const override { return m_offered; }
    std::optional<std::uint32_t> applied_fan_pwm() const override { return m_fan; }
    brovand_common::runtime::Task<std::expected<std::uint32_t, std::string>> set_fan_pwm(std::uint32_t) override {
        co_return std::unexpected(std::string("unused"));
    }
    brovand_common::runtime::Task<std::expected<std::uint32_t, std::string>> set_target_watts(std::uint32_t) override {
        co_return std::unexpected(std::string("unused"));
    }
    brovand_common::runtime::Task<std::expected<std::uint8_t, std::string>> set_target_temp(double) override {
        co_return std::unexpected(std::string("unused"));
    }

private:
    OfferedControls m_offered;
    std::optional<std::uint32_t> m_fan;
};

TEST(MqttCommands, PayloadsPlanAndNames) {
    struct Case {
        std::string payload;
        std::optional<double> number;
    };
    const std::vector<Case> cases = {
        {" 25 ", 25.0}, {"29.5", 29.5}, {"-3", -3.0}, {"1e9", 1e9},   {"22.4", 22.4},
        {"NaN", {}},    {"inf", {}},    {"abc", {}},  {"", {}},       {"1e999", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(parse_command_number(c.payload), c.number);
    }
    EXPECT_EQ(node_suffix("aa:bb:cc:dd:ee:ff"), "ddeeff");
    EXPECT_EQ(node_suffix("abc"), "abc");
    EXPECT_EQ(node_suffix("00:00:00:00:00:00"), "000000");

    CommandTaskArgs args;
    args.topic_prefix = "rig";
    args.topics = command_topics("rig");
    args.discovery = false;
    EXPECT_EQ(on_connect_plan(args, std::nullopt).size(), 1U);
    args.discovery = true;
    args.commands_enabled = true;
    // Commands on but no sink: nothing is granted, nothing subscribed.
    EXPECT_EQ(on_connect_plan(args, std::nullopt).size(), 17U);
}

// Only what the unit grants is subscribed; the applied fan duty goes out
// retained with the plan.
TEST(MqttCommands, PlanFollowsTheGrantedControls) {
    CommandTaskArgs args;
    args.topic_prefix = "rig";
    args.topics = command_topics("rig");
    args.discovery = true;
    args.commands_enabled = true;
    struct Case {
        const char* name;
        OfferedControls offered;
        std::optional<std::uint32_t> fan;
        std::vector<std::string> subscribed;
        bool fan_state;
    };
    const std::vector<Case> cases = {
        {"all granted", {ControlRange{20, 30}, ControlRange{100, 1800}, ControlRange{40, 60}}, 25,
         {"rig/fan_pwm/set", "rig/target_watts/set", "rig/target_temp/set"}, true},
        {"fan duty unknown", {ControlRange{20, 30}, {}, {}}, std::nullopt, {"rig/fan_pwm/set"}, false},
        {"temperature only", {{}, {}, ControlRange{40, 60}}, 25, {"rig/target_temp/set"}, false},
        {"nothing granted", {}, 25, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        args.sink = std::make_shared<FixedSink>(c.offered, c.fan);
        const auto plan = on_connect_plan(args, std::string("{}"));
        std::vector<std::string> subscribed;
        for (const OnConnectOp& op : plan) {
            if (const auto* s = std::get_if<OnConnectOp::Subscribe>(&op.op)) subscribed.push_back(s->topic);
        }
        EXPECT_EQ(subscribed, c.subscribed);
        const std::size_t n = c.subscribed.size();
        ASSERT_EQ(plan.size(), n + 16 + 1 + (c.fan_state ? 1 : 0) + 1);
        EXPECT_EQ(plan[n + 16].debug(),
                  R"(Publish { topic: "rig/availability", payload_len: 6, retain: true, qos: AtLeastOnce })");
        if (c.fan_state) {
            const auto& p = std::get<OnConnectOp::Publish>(plan[n + 17].op);
            EXPECT_EQ(p.topic, "rig/fan_pwm/state");
            EXPECT_EQ(p.payload, "25");
            EXPECT_TRUE(p.retain);
        }
        EXPECT_EQ(plan.back().debug(), R"(Publish { topic: "rig/state", payload_len: 2, retain: false, qos: AtMostOnce })");
    }
}

}  // namespace
}  // namespace brovand_api::mqtt
