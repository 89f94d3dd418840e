/*
 * Carries remote setpoints from MQTT to the application and reports the applied values back.
 * command_task polls the event loop it owns: a ConnAck makes run_plan submit what on_connect_plan
 * lists, and a Publish goes to handle_command, which parses the number, awaits the sink and echoes
 * the sink's answer as a retained message. Both paths index the same topic array, where a command
 * topic sits at an even index and its echo topic right after it. LastStatePayload holds the latest
 * state text behind a lock for the plan to resend.
 */
#include <brovand_api/mqtt/commands.hpp>

#include <brovand_api/routes/actions/remote.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/text.hpp>

#include <fmt/format.h>

#include <cmath>
#include <mutex>

namespace brovand_api::mqtt {

namespace {

constexpr std::string_view TARGET = "brovand_api::mqtt";
namespace blog = brovand_common::log;
namespace bmqtt = brovand_common::mqtt;
using brovand_common::runtime::Task;

class AppStateSink final : public MqttCommandSink {
public:
    // Members are initialised in declaration order, so m_state copies the pointer before m_handler
    // takes it by move. Declaring m_handler first would leave m_state empty.
    explicit AppStateSink(std::shared_ptr<AppState> state) : m_state(state), m_handler(std::move(state)) {}
    OfferedControls offered_controls() const override { return rest::remote_controls(*m_state); }
    std::optional<std::uint32_t> applied_fan_pwm() const override {
        return m_state->runtime_rx.borrow()->fans.pwm_percent;
    }
    Task<std::expected<std::uint32_t, std::string>> set_fan_pwm(std::uint32_t requested) override {
        co_return co_await m_handler.set_fan_pwm(requested);
    }
    Task<std::expected<std::uint32_t, std::string>> set_target_watts(std::uint32_t requested) override {
        co_return co_await m_handler.set_target_watts(requested);
    }
    Task<std::expected<std::uint8_t, std::string>> set_target_temp(double requested) override {
        co_return co_await m_handler.set_target_temp(requested);
    }

private:
    std::shared_ptr<AppState> m_state;
    rest::RemoteCommandHandler m_handler;
};

std::string_view qos_name(bmqtt::QoS qos) {
    switch (qos) {
        case bmqtt::QoS::AtMostOnce: return "AtMostOnce";
        case bmqtt::QoS::AtLeastOnce: return "AtLeastOnce";
        case bmqtt::QoS::ExactlyOnce: return "ExactlyOnce";
    }
    return "AtMostOnce";
}

bmqtt::Request to_request(const OnConnectOp& op) {
    if (const auto* s = std::get_if<OnConnectOp::Subscribe>(&op.op)) return bmqtt::SubscribeRequest{s->topic, s->qos};
    const auto& p = std::get<OnConnectOp::Publish>(op.op);
    return bmqtt::PublishRequest{p.topic, p.payload, p.qos, p.retain};
}

void run_plan(bmqtt::EventLoop& loop, const CommandTaskArgs& args) {
    // Built anew on each connect, so the subscriptions and discovery follow the controls offered
    // at that moment.
    const std::vector<OnConnectOp> plan = on_connect_plan(args, args.last_state->load());
    // Straight to the connection this task owns: behind a full queue the plan
    // would wait for the only task that drains it.
    for (const OnConnectOp& op : plan) {
        auto handed = loop.submit(to_request(op));
        // A failed op is logged and the rest are still submitted, so one refused subscription does
        // not hold back the availability message.
        if (!handed) {
            BROVAND_WARN(TARGET, "MQTT on-connect plan op failed", blog::text("error", handed.error().message),
                         blog::text("op", op.debug()));
        }
    }
    BROVAND_INFO(TARGET,
                 "MQTT connected — (re)subscribed command topics and (re)published HA discovery/availability/state",
                 blog::field("ops", plan.size()), blog::field("discovery", args.discovery),
                 blog::field("commands_enabled", args.commands_enabled));
}

// Rounds first, since a cast alone would drop the fraction: 74.6 asks for 75, not 74. Parsed
// payloads may be negative or beyond 32 bits, where a plain static_cast from double would be
// undefined.
std::uint32_t rounded_u32(double value) {
    return brovand_common::num::saturating_cast<std::uint32_t>(brovand_common::num::round_f64(value));
}

// loop and args_ptr point into the frame of command_task, which awaits this coroutine and so
// outlives it; do not spawn it detached. The event is taken by value and lives in this frame
// across the awaits.
Task<void> handle_command(bmqtt::EventLoop* loop, const CommandTaskArgs* args_ptr, bmqtt::Event event) {
    const CommandTaskArgs& args = *args_ptr;
    if (!args.sink) co_return;
    // A broker replays a retained message on a new subscription, and the plan subscribes on every
    // connect. Acting on it would apply an old setpoint again after each reconnect.
    if (event.retain) {
        BROVAND_DEBUG(TARGET, "ignoring retained MQTT command message", blog::text("topic", event.topic));
        co_return;
    }
    const std::optional<double> number = parse_command_number(event.payload);
    if (!number) co_return;
    const CommandTopics& t = args.topics;
    std::string applied_text;
    std::string_view echo_topic;
    if (event.topic == t[0]) {
        const std::uint32_t requested = rounded_u32(*number);
        auto r = co_await args.sink->set_fan_pwm(requested);
        // A rejected command leaves without an echo, so the retained value on the echo topic stays
        // at the last one published.
        if (!r) {
            BROVAND_WARN(TARGET, "MQTT/HA fan PWM command rejected", blog::field("requested", requested),
                         blog::text("error", r.error()));
            co_return;
        }
        BROVAND_INFO(TARGET, "MQTT/HA fan PWM command applied (clamped to safety envelope)",
                     blog::field("requested", requested), blog::field("applied", *r));
        // The echo carries the sink's answer and not the request: if 150 is asked for and the sink
        // answers 100, subscribers see "100".
        applied_text = std::to_string(*r);
        echo_topic = t[1];
    } else if (event.topic == t[2]) {
        const std::uint32_t requested = rounded_u32(*number);
        auto r = co_await args.sink->set_target_watts(requested);
        if (!r) {
            BROVAND_WARN(TARGET, "MQTT/HA target-power command rejected", blog::field("requested", requested),
                         blog::text("error", r.error()));
            co_return;
        }
        BROVAND_INFO(TARGET, "MQTT/HA target-power command applied (clamped)", blog::field("requested", requested),
                     blog::field("applied", *r));
        applied_text = std::to_string(*r);
        echo_topic = t[3];
    } else if (event.topic == t[4]) {
        // Passed on unrounded, unlike the other two setpoints; the sink answers with a whole
        // number.
        const double requested = *number;
        auto r = co_await args.sink->set_target_temp(requested);
        if (!r) {
            BROVAND_WARN(TARGET, "MQTT/HA target-temp command rejected", blog::field("requested", requested),
                         blog::text("error", r.error()));
            co_return;
        }
        BROVAND_INFO(TARGET, "MQTT/HA target-temp command applied (clamped)", blog::field("requested", requested),
                     blog::field("applied", static_cast<unsigned>(*r)));
        applied_text = std::to_string(static_cast<unsigned>(*r));
        echo_topic = t[5];
    } else {
        co_return;
    }
    // Straight to the connection, as the plan: this task is the queue's only
    // drainer. The echo's outcome is not reported.
    (void)loop->submit(bmqtt::PublishRequest{std::string(echo_topic), std::move(applied_text), bmqtt::QoS::AtLeastOnce,
                                             true});
}

}  // namespace

std::shared_ptr<MqttCommandSink> app_state_command_sink(std::shared_ptr<AppState> state) {
    return std::make_shared<AppStateSink>(std::move(state));
}

void LastStatePayload::store(std::string value) {
    std::unique_lock lock(mutex);
    text = std::move(value);
}

// Returns a copy made under the shared lock, so the caller can use the text while a later store
// replaces it.
std::optional<std::string> LastStatePayload::load() const {
    std::shared_lock lock(mutex);
    return text;
}

std::string OnConnectOp::debug() const {
    if (const auto* s = std::get_if<Subscribe>(&op)) {
        return fmt::format("Subscribe {{ topic: {}, qos: {} }}", brovand_common::text::debug_str(s->topic),
                           qos_name(s->qos));
    }
    const auto& p = std::get<Publish>(op);
    // Gives the payload's length in place of its text, which keeps whole discovery documents out
    // of the log.
    return fmt::format("Publish {{ topic: {}, payload_len: {}, retain: {}, qos: {} }}",
                       brovand_common::text::debug_str(p.topic), p.payload.size(), p.retain, qos_name(p.qos));
}

// Lists what a fresh connection needs, in sending order: subscriptions, discovery, availability,
// the fan echo, then the last state. With commands and discovery both off, only "online" and a
// stored state remain.
std::vector<OnConnectOp> on_connect_plan(const CommandTaskArgs& args, const std::optional<std::string>& last_state) {
    std::vector<OnConnectOp> plan;
    const CommandTopics& t = args.topics;
    // Without commands enabled or without a sink nothing counts as offered, so no command topic is
    // subscribed and discovery withdraws the control entities.
    const OfferedControls offered =
        args.commands_enabled && args.sink ? args.sink->offered_controls() : OfferedControls{};
    // The order must match the topic pairs, as index i subscribes t[2 * i]: target_watts is at 1
    // and takes t[2], the topic handle_command compares for watts.
    const std::array<bool, CONTROL_COUNT> granted = {offered.fan_pwm.has_value(), offered.target_watts.has_value(),
                                                     offered.target_temp.has_value()};
    for (std::size_t i = 0; i < CONTROL_COUNT; ++i) {
        if (granted[i]) plan.push_back({OnConnectOp::Subscribe{t[2 * i], bmqtt::QoS::AtLeastOnce}});
    }
    if (args.discovery) {
        for (DiscoveryMessage& m : build_discovery_messages(args.topic_prefix, args.node_suffix, offered, args.device_info)) {
            plan.push_back({OnConnectOp::Publish{std::move(m.topic), std::move(m.document), true,
                                                 bmqtt::QoS::AtLeastOnce}});
        }
    }
    plan.push_back({OnConnectOp::Publish{args.topic_prefix + "/availability", "online", true, bmqtt::QoS::AtLeastOnce}});
    // The fan control is offered only by a sink, so args.sink is not null here. An absent PWM
    // reading publishes nothing, and the retained echo keeps its earlier value.
    if (offered.fan_pwm) {
        if (const std::optional<std::uint32_t> pwm = args.sink->applied_fan_pwm()) {
            plan.push_back({OnConnectOp::Publish{t[1], std::to_string(*pwm), true, bmqtt::QoS::AtLeastOnce}});
        }
    }
    // Comes after discovery, so the entities are announced before the values they read. It is not
    // retained, so a later subscriber waits for the next state message.
    if (last_state) {
        plan.push_back({OnConnectOp::Publish{args.topic_prefix + "/state", *last_state, false, bmqtt::QoS::AtMostOnce}});
    }
    return plan;
}

// Yields a finite number or nothing: " 75 " gives 75 and "1e3" gives 1000, while "75%", "0x10" and
// blank text are refused.
std::optional<double> parse_command_number(std::string_view payload) {
    const std::string_view t = brovand_common::text::trim(payload);
    if (t.empty()) return std::nullopt;
    // Letters only in an exponent: "inf" and "nan" are no setpoints.
    for (char c : t) {
        const bool ok = (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E';
        if (!ok) return std::nullopt;
    }
    auto v = brovand_common::text::parse_f64(t);
    // The character check lets "1e999" through, though no finite double can hold it, so the result
    // is tested as well.
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return *v;
}

// Owns the loop and arguments in its coroutine frame. A command is awaited before the next poll,
// so setpoints are applied one at a time in the order they are polled.
Task<void> command_task(bmqtt::EventLoop event_loop, bmqtt::Client client, CommandTaskArgs args) {
    using brovand_common::runtime::select;
    // The handle keeps the queue's sending side open while the task runs.
    (void)client;
    while (!args.stop.is_cancelled()) {
        bmqtt::Event event = co_await event_loop.poll();
        switch (event.kind) {
            case bmqtt::Event::Kind::Error: {
                BROVAND_WARN(TARGET, "MQTT eventloop error — reconnecting in 5s", blog::text("error", event.error));
                // Racing the pause against the stop token lets a shutdown cut the wait short.
                // Whichever wins, the loop condition decides whether to poll again.
                auto woke = co_await select(args.stop.cancelled(), args.clock->sleep(args.reconnect_pause));
                (void)woke;
                break;
            }
            case bmqtt::Event::Kind::ConnAck: run_plan(event_loop, args); break;
            case bmqtt::Event::Kind::Publish: co_await handle_command(&event_loop, &args, std::move(event)); break;
            case bmqtt::Event::Kind::Other: break;
        }
    }
    // Leaving drops the event loop: the request queue closes and a publisher
    // waiting for room fails.
}

}  // namespace brovand_api::mqtt
