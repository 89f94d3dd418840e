#include <brovand_api/mqtt/settings.hpp>
#include <brovand_api/config/config_checks.hpp>

#include <brovand_api/http/readers.hpp>
#include <brovand_api/mqtt/broker.hpp>
#include <brovand_api/config/config_document.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/mqtt.hpp>
#include <brovand_common/text.hpp>
#include <brovand_stratum/events.hpp>

#include "ascii_case.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

namespace brovand_api::mqtt {

namespace {

namespace decode = brovand_common::decode;
namespace bmqtt = brovand_common::mqtt;
using brovand_common::runtime::Task;
using rest::TomlValue;

constexpr std::string_view RUNTIME_MESSAGE =
    "MQTT settings are saved to brovand.toml immediately. The running daemon polls for [mqtt] changes and restarts "
    "the lightweight publisher task within a few seconds.";

bool blank(std::string_view s) { return brovand_common::text::trim(s).empty(); }

const TomlValue* key_of(const TomlValue& table, std::string_view key, std::string_view alias = {}) {
    const TomlValue* v = rest::table_get(table, key);
    if (v == nullptr && !alias.empty()) v = rest::table_get(table, alias);
    return v;
}

ConnectionTestAnswer answer(std::uint16_t status, const nlohmann::json& body) { return {status, body.dump()}; }

constexpr std::string_view OTHER_BROKER =
    "The saved MQTT password is sent only to the saved broker — enter the password to test another broker";
constexpr std::string_view OTHER_BROKER_SAVE =
    "The saved MQTT password is kept only for the saved broker — enter the password to save another broker";

// Whether two broker texts name one address (the host in any letter case).
bool same_broker(std::string_view a, std::string_view b) {
    auto x = parse_broker_address(a);
    auto y = parse_broker_address(b);
    return x && y && x->port == y->port && ascii_case::equals_ignoring_case(x->host, y->host);
}

ConnectionTestAnswer refused(std::string_view message) {
    return answer(400, {{"ok", false}, {"connected", false}, {"message", message}});
}

ConnectionTestAnswer failed(const std::string& broker, std::string_view reason) {
    return answer(502, {{"ok", false},
                        {"connected", false},
                        {"broker", broker},
                        {"restart_required", true},
                        {"message", "MQTT connection test failed: " + std::string(reason)}});
}

}  // namespace

const decode::RecordSpec<MqttConfigPayload>& decode_spec(std::type_identity<MqttConfigPayload>) {
    static const decode::RecordSpec<MqttConfigPayload> spec = decode::record<MqttConfigPayload>(
        "MqttConfigPayload", decode::UnknownKeys::Skip,
        {decode::field<&MqttConfigPayload::enabled>("enabled"), decode::field<&MqttConfigPayload::broker>("broker"),
         decode::field<&MqttConfigPayload::topic_prefix>("topicPrefix"),
         decode::field<&MqttConfigPayload::discovery>("discovery"),
         decode::field<&MqttConfigPayload::username>("username"),
         decode::field<&MqttConfigPayload::password>("password"),
         decode::field<&MqttConfigPayload::publish_interval_s>("publishIntervalS")});
    return spec;
}

std::string MqttSettingsView::to_json() const {
    nlohmann::ordered_json out;
    out["enabled"] = enabled;
    out["broker"] = broker;
    out["topicPrefix"] = topic_prefix;
    out["discovery"] = discovery;
    out["username"] = username;
    out["password"] = password;
    out["publishIntervalS"] = publish_interval_s;
    out["restartRequired"] = false;
    out["runtimeMessage"] = RUNTIME_MESSAGE;
    return out.dump();
}

MqttConfigPayload load_mqtt_settings(const TomlValue& document) {
    MqttConfigPayload out;
    const TomlValue* table = rest::table_get(document, "mqtt");
    if (table == nullptr || !rest::is_table(*table)) return out;
    if (const auto* v = key_of(*table, "enabled"); v && v->kind == rest::TomlKind::Bool) out.enabled = v->boolean;
    if (const auto* v = key_of(*table, "broker"); v && rest::is_string(*v)) out.broker = v->text;
    if (const auto* v = key_of(*table, "topic_prefix", "topicPrefix"); v && rest::is_string(*v)) {
        out.topic_prefix = v->text;
    }
    if (const auto* v = key_of(*table, "discovery"); v && v->kind == rest::TomlKind::Bool) out.discovery = v->boolean;
    if (const auto* v = key_of(*table, "username"); v && rest::is_string(*v)) out.username = v->text;
    if (const auto* v = key_of(*table, "password"); v && rest::is_string(*v)) out.password = v->text;
    if (const auto* v = key_of(*table, "publish_interval_s", "publishIntervalS"); v) {
        out.publish_interval_s = rest::is_integer(*v) && v->integer >= 0 && v->integer <= 65535
                                     ? static_cast<std::uint16_t>(v->integer)
                                     : 5;
    }
    return out;
}

MqttSettingsView redacted_mqtt_settings(const MqttConfigPayload& p) {
    return MqttSettingsView{p.enabled,  p.broker, p.topic_prefix, p.discovery, p.username,
                            p.password.empty() ? std::string() : std::string(REDACTED_PASSWORD),
                            p.publish_interval_s};
}

std::optional<std::string> validate_mqtt_settings(const MqttConfigPayload& p) {
    if (p.enabled && blank(p.broker)) return "MQTT broker is required when MQTT publishing is enabled";
    if (p.enabled && blank(p.topic_prefix)) return "MQTT topic prefix is required when MQTT publishing is enabled";
    // Every topic is built on the prefix.
    if (auto problem = brovand_common::mqtt::prefix_problem(p.topic_prefix, "MQTT topic prefix")) return problem;
    if (!blank(p.broker)) {
        auto parsed = parse_broker_address(p.broker);
        if (!parsed) return "Invalid MQTT broker: " + parsed.error();
    }
    if (p.publish_interval_s == 0) return "MQTT publish interval must be at least 1 second";
    if (p.publish_interval_s > 3600) return "MQTT publish interval must be 3600 seconds or less";
    if (!blank(p.username) != !p.password.empty()) {
        return "MQTT username and password must either both be set or both be empty";
    }
    return std::nullopt;
}

std::string resolve_mqtt_password(std::string_view password, const TomlValue& document) {
    if (password == REDACTED_PASSWORD) return load_mqtt_settings(document).password;
    return std::string(password);
}

std::optional<std::string_view> stored_password_refusal(const brovand_common::fs::Root& root,
                                                        const MqttConfigPayload& p) {
    if (p.password != REDACTED_PASSWORD) return std::nullopt;
    auto document = rest::load_config_document(root);
    const MqttConfigPayload saved = load_mqtt_settings(document ? *document : rest::toml_table());
    // Kept for another broker, the password would go to whoever runs that
    // one at the publisher's next connect.
    if (!saved.password.empty() && !same_broker(p.broker, saved.broker)) return OTHER_BROKER_SAVE;
    return std::nullopt;
}

std::expected<void, std::string> save_mqtt_settings(const brovand_common::fs::Root& root,
                                                    const MqttConfigPayload& p) {
    return rest::update_config_section(root, "mqtt", [&p](TomlValue& mqtt) -> std::expected<void, std::string> {
        rest::table_set(mqtt, "enabled", rest::toml_bool(p.enabled));
        rest::table_set(mqtt, "broker", rest::toml_string(p.broker));
        rest::table_set(mqtt, "topic_prefix", rest::toml_string(p.topic_prefix));
        rest::table_set(mqtt, "discovery", rest::toml_bool(p.discovery));
        rest::table_set(mqtt, "publish_interval_s", rest::toml_integer(p.publish_interval_s));
        if (!blank(p.username)) {
            rest::table_set(mqtt, "username", rest::toml_string(std::string(brovand_common::text::trim(p.username))));
        } else {
            (void)rest::table_remove(mqtt, "username");
        }
        if (p.password == REDACTED_PASSWORD) {
            // The stored password stays.
        } else if (p.password.empty()) {
            (void)rest::table_remove(mqtt, "password");
        } else {
            rest::table_set(mqtt, "password", rest::toml_string(p.password));
        }
        return {};
    });
}

MqttConfigPayload normalized_mqtt_payload(MqttConfigPayload p) {
    p.broker = std::string(brovand_common::text::trim(p.broker));
    std::string_view prefix = brovand_common::text::trim(p.topic_prefix);
    while (prefix.starts_with('/')) prefix.remove_prefix(1);
    while (prefix.ends_with('/')) prefix.remove_suffix(1);
    p.topic_prefix = std::string(prefix);
    p.username = std::string(brovand_common::text::trim(p.username));
    return p;
}

Task<ConnectionTestAnswer> test_mqtt_connection(brovand_common::fs::Root root,
                                                std::shared_ptr<brovand_common::clock::Clock> clock,
                                                MqttConfigPayload body, std::chrono::milliseconds deadline) {
    MqttConfigPayload p = normalized_mqtt_payload(std::move(body));
    if (p.password == REDACTED_PASSWORD) {
        auto document = rest::load_config_document(root);
        const MqttConfigPayload saved = load_mqtt_settings(document ? *document : rest::toml_table());
        // The stored password goes only to the broker it was saved for: a
        // test naming another broker would hand it to whoever runs that one.
        if (!same_broker(p.broker, saved.broker)) co_return refused(OTHER_BROKER);
        p.password = saved.password;
    }
    if (p.broker.empty()) co_return refused("MQTT broker is required to run a connection test");
    if (auto problem = validate_mqtt_settings(p)) co_return refused(*problem);
    auto address = parse_broker_address(p.broker);
    if (!address) co_return failed(p.broker, address.error());
    if (broker_requests_tls(p.broker)) {
        co_return failed(p.broker, "MQTT broker '" + brovand_stratum::redact_url(p.broker) +
                                       "' requests TLS (mqtts://) but this build has no MQTT TLS transport — "
                                       "refusing a plaintext connection test with credentials.");
    }
    const auto since_epoch = clock->wall_now().time_since_epoch();
    const long long ms = std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
    const std::string client_id = "brovand_test_" + std::to_string(ms);
    bmqtt::Options options;
    options.client_id = client_id;
    options.host = address->host;
    options.port = address->port;
    options.keep_alive = std::chrono::seconds(10);
    options.clean_session = true;
    if (!p.username.empty() && !p.password.empty()) options.credentials = bmqtt::Credentials{p.username, p.password};
    options.queue_capacity = 8;
    auto [client, loop] = bmqtt::create(std::move(options));
    (void)client;
    const auto until = clock->now() + deadline;
    std::optional<std::string> reason;
    for (;;) {
        const auto now = clock->now();
        if (now >= until) {
            reason = "timed out waiting for MQTT broker connection acknowledgement";
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
        bmqtt::Event event = co_await loop.poll(std::min(left, std::chrono::milliseconds(500)));
        if (event.kind == bmqtt::Event::Kind::ConnAck) break;
        if (event.kind == bmqtt::Event::Kind::Error) {
            reason = event.error;
            break;
        }
    }
    if (reason) co_return failed(p.broker, *reason);
    co_return answer(200, {{"ok", true},
                           {"connected", true},
                           {"client_id", client_id},
                           {"broker", p.broker},
                           {"state_topic", p.topic_prefix + "/state"},
                           {"availability_topic", p.topic_prefix + "/availability"},
                           {"restart_required", true},
                           {"message",
                            "MQTT broker connection succeeded. Saved settings will be used by the daemon after "
                            "restart."}});
}

Task<http::Response> mqtt_test_route(http::Request request, std::shared_ptr<AppState> state) {
    std::expected<MqttConfigPayload, http::Response> body = http::read_json<MqttConfigPayload>(request);
    if (!body) co_return std::move(body.error());
    std::shared_ptr<brovand_common::clock::Clock> clock = state->clock;
    if (!clock) clock = std::make_shared<brovand_common::clock::RealClock>();
    ConnectionTestAnswer result = co_await test_mqtt_connection(state->root, clock, std::move(*body));
    co_return http::Response::json(result.status, std::move(result.body));
}

http::RouteList mqtt_test_routes() {
    return {http::Binding{.method = http::Method::Post, .path = "/api/config/mqtt/test", .handler = mqtt_test_route}};
}

}  // namespace brovand_api::mqtt
