#include <brovand_api/mqtt/publisher.hpp>

#include <brovand_api/mqtt/broker.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>
#include <brovand_stratum/events.hpp>

#include <algorithm>

namespace brovand_api::mqtt {

namespace {

constexpr std::string_view TARGET = "brovand_api::mqtt";
namespace blog = brovand_common::log;
namespace bmqtt = brovand_common::mqtt;
using brovand_common::runtime::Task;

// Puts the fan duty the daemon runs on the retained state topic whenever it
// differs from what this loop last put there: the thermal loop and the
// clamps move it without any command.
Task<void> follow_fan_duty(bmqtt::Client client, const MqttCommandSink* sink, std::string topic,
                           std::optional<std::uint32_t>* published) {
    if (!sink || !sink->offered_controls().fan_pwm) co_return;
    const std::optional<std::uint32_t> applied = sink->applied_fan_pwm();
    if (!applied || applied == *published) co_return;
    auto sent = co_await client.publish(topic, bmqtt::QoS::AtLeastOnce, true, std::to_string(*applied));
    if (!sent) {
        BROVAND_WARN(TARGET, "MQTT publish failed", blog::text("error", sent.error().message), blog::text("topic", topic));
        co_return;
    }
    *published = applied;
}

}  // namespace

CommandTopics command_topics(std::string_view topic_prefix) {
    const std::string p(topic_prefix);
    return {p + "/fan_pwm/set",      p + "/fan_pwm/state",     p + "/target_watts/set",
            p + "/target_watts/state", p + "/target_temp/set", p + "/target_temp/state"};
}

std::string node_suffix(std::string_view mac_text) {
    std::string compact;
    for (char c : mac_text) {
        if (c != ':') compact.push_back(c);
    }
    if (compact.size() > 6) compact.erase(0, compact.size() - 6);
    return compact;
}

std::string tls_refusal_text(std::string_view display) {
    return "MQTT broker '" + std::string(display) +
           "' requests TLS (mqtts://) but this build has no MQTT TLS transport — refusing to send credentials over "
           "plaintext. Use mqtt:// on a trusted LAN, or build with MQTT TLS support.";
}

Task<std::expected<void, std::string>> publisher_task(PublisherOptions options,
                                                      brovand_common::sync::broadcast::Receiver<std::string> stats,
                                                      brovand_common::sync::CancellationToken token,
                                                      std::shared_ptr<MqttCommandSink> sink,
                                                      std::shared_ptr<brovand_common::clock::Clock> clock,
                                                      brovand_common::runtime::TaskScope* scope) {
    using brovand_common::runtime::select;
    const CommandTopics topics = command_topics(options.topic_prefix);
    auto address = parse_broker_address(options.broker);
    if (!address) co_return std::unexpected(std::move(address.error()));
    const std::string display = brovand_stratum::redact_url(options.broker);
    if (broker_requests_tls(options.broker)) co_return std::unexpected(tls_refusal_text(display));

    const std::string suffix = node_suffix(options.mac_text);
    const std::string client_id = "brovand_" + suffix;
    const std::string availability_topic = options.topic_prefix + "/availability";
    bmqtt::Options mqtt_options;
    mqtt_options.client_id = client_id;
    mqtt_options.host = address->host;
    mqtt_options.port = address->port;
    mqtt_options.keep_alive = std::chrono::seconds(30);
    mqtt_options.clean_session = true;
    if (options.username && options.password) {
        mqtt_options.credentials = bmqtt::Credentials{*options.username, options.password->expose()};
    }
    mqtt_options.last_will = bmqtt::LastWill{availability_topic, "offline", bmqtt::QoS::AtLeastOnce, true};
    mqtt_options.queue_capacity = PUBLISHER_QUEUE_CAPACITY;
    auto [client, event_loop] = bmqtt::create(std::move(mqtt_options));

    // 0 s is not a period; the file may still hold it.
    const std::uint16_t interval_s = std::max<std::uint16_t>(options.publish_interval_s, 1);
    BROVAND_INFO(TARGET, "MQTT publisher connecting", blog::text("broker", display),
                 blog::text("prefix", options.topic_prefix), blog::field("discovery", options.discovery),
                 blog::field("interval_s", interval_s), blog::text("client_id", client_id));

    auto last_state = std::make_shared<LastStatePayload>();
    CommandTaskArgs args;
    args.topics = topics;
    args.topic_prefix = options.topic_prefix;
    args.node_suffix = suffix;
    args.device_info = options.device_info;
    args.discovery = options.discovery;
    args.commands_enabled = sink != nullptr;
    args.last_state = last_state;
    args.sink = sink;
    args.stop = token;
    args.clock = clock;
    (void)scope->spawn(command_task(std::move(event_loop), client, std::move(args)));
    if (sink) {
        BROVAND_INFO(TARGET,
                     "MQTT command subscriber active — Home Assistant can set fan PWM / target watts / target temp; "
                     "every setpoint is clamped to the safety envelope (home fan PWM ≤ 30)");
    }
    if (options.discovery) {
        BROVAND_INFO(TARGET,
                     "Home Assistant MQTT auto-discovery enabled — miner will appear in HA automatically on connect");
    }

    const std::string state_topic = options.topic_prefix + "/state";
    // The fan duty last put on the retained state topic by this loop.
    std::optional<std::uint32_t> published_fan;
    // Ticks missed while a publish waited for room come late, one after another.
    auto ticker = brovand_common::clock::interval(*clock, std::chrono::seconds(interval_s),
                                                  brovand_common::clock::MissedTickBehavior::Burst);
    for (;;) {
        auto woke = co_await select(token.cancelled(), stats.recv(), ticker.tick());
        if (woke.index() == 0) {
            BROVAND_INFO(TARGET, "MQTT publisher shutting down");
            const std::string offline = "offline";
            (void)co_await client.publish(availability_topic, bmqtt::QoS::AtLeastOnce, true, offline);
            co_return std::expected<void, std::string>{};
        }
        if (woke.index() == 1) {
            auto& received = std::get<1>(woke);
            if (received) {
                last_state->store(std::move(*received));
                co_await follow_fan_duty(client, sink.get(), topics[1], &published_fan);
                continue;
            }
            using Kind = brovand_common::sync::broadcast::RecvError::Kind;
            if (received.error().kind == Kind::lagged) {
                BROVAND_DEBUG(TARGET, "MQTT stats receiver lagged — using latest",
                              blog::field("lagged", received.error().skipped));
                continue;
            }
            if (received.error().kind == Kind::closed) {
                BROVAND_INFO(TARGET, "MQTT stats channel closed — publisher stopping");
                co_return std::expected<void, std::string>{};
            }
            continue;
        }
        std::optional<std::string> document = last_state->load();
        if (!document) continue;
        auto sent = co_await client.publish(state_topic, bmqtt::QoS::AtMostOnce, false, std::move(*document));
        if (sent) {
            BROVAND_TRACE(TARGET, "MQTT published to {}", state_topic);
        } else {
            BROVAND_WARN(TARGET, "MQTT publish failed", blog::text("error", sent.error().message),
                         blog::text("topic", state_topic));
        }
        const std::string online = "online";
        (void)co_await client.publish(availability_topic, bmqtt::QoS::AtLeastOnce, true, online);
        co_await follow_fan_duty(client, sink.get(), topics[1], &published_fan);
    }
}

}  // namespace brovand_api::mqtt
