#pragma once
// The MQTT settings as the management API reads, checks, saves and tries
// them. Saving only writes [mqtt] of the configuration file; the running
// publisher picks the change up through the configuration watch.

#include <brovand_api/http/types.hpp>
#include <brovand_api/config/config_table.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/decode.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/runtime.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace brovand_api::mqtt {

// Stands for the stored password in answers and requests.
inline constexpr std::string_view REDACTED_PASSWORD = "<redacted>";
inline constexpr std::chrono::seconds CONNECTION_TEST_DEADLINE{5};

struct MqttConfigPayload {
    bool enabled = false;
    std::string broker = "mqtt://localhost:1883";
    std::string topic_prefix = "brovand";
    bool discovery = true;
    std::string username;
    std::string password;
    std::uint16_t publish_interval_s = 5;

    friend bool operator==(const MqttConfigPayload&, const MqttConfigPayload&) = default;
};

// The camelCase body; unknown keys skipped, duplicates and wrong types refused.
[[nodiscard]] const brovand_common::decode::RecordSpec<MqttConfigPayload>& decode_spec(
    std::type_identity<MqttConfigPayload>);

struct MqttSettingsView {
    bool enabled = false;
    std::string broker;
    std::string topic_prefix;
    bool discovery = true;
    std::string username;
    std::string password;  // "<redacted>" or empty
    std::uint16_t publish_interval_s = 5;

    // The answer in declaration order, with restartRequired and runtimeMessage.
    [[nodiscard]] std::string to_json() const;
};

[[nodiscard]] MqttConfigPayload load_mqtt_settings(const rest::TomlValue& document);
[[nodiscard]] MqttSettingsView redacted_mqtt_settings(const MqttConfigPayload& payload);
[[nodiscard]] std::optional<std::string> validate_mqtt_settings(const MqttConfigPayload& payload);
[[nodiscard]] std::string resolve_mqtt_password(std::string_view password, const rest::TomlValue& document);
// A save whose "<redacted>" password would keep the stored one for another
// broker than the one it was saved for: the refusal's text (the operator
// must enter the password again). None when the save may go ahead.
[[nodiscard]] std::optional<std::string_view> stored_password_refusal(const brovand_common::fs::Root& root,
                                                                      const MqttConfigPayload& payload);
// Under the configuration-file lock; the file is written 0600.
[[nodiscard]] std::expected<void, std::string> save_mqtt_settings(const brovand_common::fs::Root& root,
                                                                  const MqttConfigPayload& payload);

// Broker and user name trimmed; the topic prefix trimmed and without leading
// and trailing "/".
[[nodiscard]] MqttConfigPayload normalized_mqtt_payload(MqttConfigPayload payload);

struct ConnectionTestAnswer {
    std::uint16_t status = 200;
    // Compact JSON, members sorted.
    std::string body;
};

// One connection attempt with the body's settings; waits for CONNACK until
// the deadline on `clock`.
[[nodiscard]] brovand_common::runtime::Task<ConnectionTestAnswer> test_mqtt_connection(
    brovand_common::fs::Root root, std::shared_ptr<brovand_common::clock::Clock> clock, MqttConfigPayload body,
    std::chrono::milliseconds deadline = CONNECTION_TEST_DEADLINE);

// POST /api/config/mqtt/test.
[[nodiscard]] brovand_common::runtime::Task<http::Response> mqtt_test_route(http::Request request,
                                                                           std::shared_ptr<AppState> state);
[[nodiscard]] http::RouteList mqtt_test_routes();

}  // namespace brovand_api::mqtt
