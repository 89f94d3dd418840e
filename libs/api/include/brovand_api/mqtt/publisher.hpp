#pragma once
// The MQTT publisher: one run owns one client connection. It refuses a
// broker that asks for TLS, sets up the client (client id from the MAC, the
// "offline" last will, credentials only when both are set), starts the
// command task that drives the connection, and publishes the newest state
// document every period followed by "online".

#include <brovand_api/mqtt/commands.hpp>
#include <brovand_api/mqtt/discovery.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/secret.hpp>
#include <brovand_common/sync/broadcast.hpp>
#include <brovand_common/sync/cancellation_token.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brovand_api::mqtt {

inline constexpr std::size_t PUBLISHER_QUEUE_CAPACITY = 64;

struct MqttRuntimeSettings {
    bool enabled = false;
    std::string broker = "mqtt://localhost:1883";
    std::string topic_prefix = "brovand";
    bool discovery = true;
    std::optional<std::string> username;
    std::optional<brovand_common::SecretString> password;
    std::uint16_t publish_interval_s = 5;

    friend bool operator==(const MqttRuntimeSettings&, const MqttRuntimeSettings&) = default;
};

struct PublisherOptions {
    std::string broker;
    std::string topic_prefix;
    std::optional<std::string> username;
    std::optional<brovand_common::SecretString> password;
    std::uint16_t publish_interval_s = 5;
    bool discovery = true;
    DiscoveryDeviceInfo device_info;
    std::string mac_text;
};

[[nodiscard]] CommandTopics command_topics(std::string_view topic_prefix);

// The MAC without ":", its last six characters.
[[nodiscard]] std::string node_suffix(std::string_view mac_text);

// The refusal of a broker that asks for TLS (`display` is the redacted form).
[[nodiscard]] std::string tls_refusal_text(std::string_view display);

// One run; an error ends it before it connects. The command task goes into
// `scope` (which outlives it) and ends with `token`, not with this run.
[[nodiscard]] brovand_common::runtime::Task<std::expected<void, std::string>> publisher_task(
    PublisherOptions options, brovand_common::sync::broadcast::Receiver<std::string> stats,
    brovand_common::sync::CancellationToken token, std::shared_ptr<MqttCommandSink> sink,
    std::shared_ptr<brovand_common::clock::Clock> clock, brovand_common::runtime::TaskScope* scope);

}  // namespace brovand_api::mqtt
