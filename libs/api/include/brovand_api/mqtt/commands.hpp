#pragma once
// The MQTT command task: it drives the one connection of a publisher run.
// On every accepted connection it (re)subscribes the three "/set" topics,
// (re)publishes the Home Assistant discovery documents, "online", the applied
// fan duty and the last state document; it hands setpoint commands to the sink, which clamps and
// applies them, and echoes applied values retained on the "/state" topics.
// Retained commands are never applied.

#include <brovand_api/mqtt/discovery.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/mqtt.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

namespace brovand_api {
struct AppState;
}

namespace brovand_api::mqtt {

// How commands take effect; each operation clamps to the safety envelope.
class MqttCommandSink {
public:
    virtual ~MqttCommandSink() = default;
    // The controls the unit grants now, with the bounds the operations keep
    // to; only these are subscribed and advertised.
    [[nodiscard]] virtual OfferedControls offered_controls() const = 0;
    // The fan duty the daemon runs now, in percent; none while unknown.
    [[nodiscard]] virtual std::optional<std::uint32_t> applied_fan_pwm() const = 0;
    [[nodiscard]] virtual brovand_common::runtime::Task<std::expected<std::uint32_t, std::string>> set_fan_pwm(
        std::uint32_t requested) = 0;
    [[nodiscard]] virtual brovand_common::runtime::Task<std::expected<std::uint32_t, std::string>>
    set_target_watts(std::uint32_t requested) = 0;
    [[nodiscard]] virtual brovand_common::runtime::Task<std::expected<std::uint8_t, std::string>> set_target_temp(
        double requested) = 0;
};

// The sink over the shared API state (fan, target watts, target temperature).
[[nodiscard]] std::shared_ptr<MqttCommandSink> app_state_command_sink(std::shared_ptr<AppState> state);

// The latest state document of a publisher run, read by its command task on
// every connect.
struct LastStatePayload {
    mutable std::shared_mutex mutex;
    std::optional<std::string> text;

    void store(std::string value);
    [[nodiscard]] std::optional<std::string> load() const;
};

struct OnConnectOp {
    struct Subscribe {
        std::string topic;
        brovand_common::mqtt::QoS qos;
    };
    struct Publish {
        std::string topic;
        std::string payload;
        bool retain;
        brovand_common::mqtt::QoS qos;
    };
    std::variant<Subscribe, Publish> op;

    // `Subscribe { topic: "...", qos: AtLeastOnce }` and alike.
    [[nodiscard]] std::string debug() const;
};

// fan set, fan state, watts set, watts state, temp set, temp state.
using CommandTopics = std::array<std::string, 6>;

struct CommandTaskArgs {
    CommandTopics topics;
    std::string topic_prefix;
    std::string node_suffix;
    DiscoveryDeviceInfo device_info;
    bool discovery = true;
    bool commands_enabled = false;
    std::shared_ptr<LastStatePayload> last_state;
    std::shared_ptr<MqttCommandSink> sink;
    brovand_common::sync::CancellationToken stop;
    std::shared_ptr<brovand_common::clock::Clock> clock;
    // Pause after an event-loop error.
    brovand_common::clock::Duration reconnect_pause = std::chrono::seconds(5);
};

// The plan of one connection, in execution order: the "/set" topics of the
// offered controls, the discovery documents, "online", the applied fan duty
// (retained) and the last state document.
[[nodiscard]] std::vector<OnConnectOp> on_connect_plan(const CommandTaskArgs& args,
                                                       const std::optional<std::string>& last_state);

// A command payload as a finite number: UTF-8, trimmed, decimal.
[[nodiscard]] std::optional<double> parse_command_number(std::string_view payload);

// Ends only once `args.stop` is cancelled; drops the event loop then, which
// closes the request queue.
[[nodiscard]] brovand_common::runtime::Task<void> command_task(brovand_common::mqtt::EventLoop event_loop,
                                                               brovand_common::mqtt::Client client,
                                                               CommandTaskArgs args);

}  // namespace brovand_api::mqtt
