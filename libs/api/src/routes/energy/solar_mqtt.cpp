// The provider MQTT links: broker addresses, the bridge topic reader and the
// Victron GX probe. Each read opens its own short session and drops it.
#include <brovand_api/routes/energy/solar_providers.hpp>

#include <brovand_common/json_reader.hpp>
#include <brovand_common/mqtt_session.hpp>
#include <brovand_common/text.hpp>

#include <fmt/format.h>

#include <chrono>

namespace brovand_api::rest {

namespace {

namespace mqtt = brovand_common::mqtt;
using brovand_common::runtime::Task;
using brovand_common::text::trim;
using nlohmann::json;

std::string_view strip_mqtt_scheme(std::string_view e) {
    while (e.starts_with("mqtt://")) e.remove_prefix(7);
    return e;
}

// Digits with at most one leading "+", 0 to 65535.
std::optional<std::uint16_t> port_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

mqtt::SessionOptions session_options(const BrokerAddress& broker, std::string_view key, std::string topic,
                                     const ProviderLinkOptions& options) {
    using namespace std::chrono;
    const auto unix_ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    mqtt::SessionOptions s;
    s.client_id = fmt::format("brovaos-solar-{}", unix_ms < 0 ? 0 : unix_ms);
    s.host = broker.host;
    s.port = broker.port;
    const std::string_view password = trim(key);
    if (!password.empty()) set_solar_mqtt_credentials(s, password);
    s.topic_filter = std::move(topic);
    s.window = options.mqtt_window;
    s.max_wait = options.mqtt_max_wait;
    s.stop_on_silence = true;
    return s;
}

// The session on the blocking pool.
Task<std::expected<void, mqtt::SessionFailure>> run_session(mqtt::SessionOptions options,
                                                           std::function<bool(const mqtt::SessionMessage&)> on_message) {
    auto job = [options = std::move(options), on_message = std::move(on_message)] {
        return mqtt::collect_session(options, on_message);
    };
    auto joined = co_await brovand_common::runtime::run_blocking(std::move(job));
    if (!joined) {
        co_return std::unexpected(mqtt::SessionFailure{mqtt::SessionFailureStage::Polling, "MQTT session task failed"});
    }
    co_return std::move(*joined);
}

std::string session_failure(std::string_view who, const mqtt::SessionFailure& failure) {
    const bool subscribe = failure.stage == mqtt::SessionFailureStage::Subscribe;
    return fmt::format("{} MQTT {} failed: {}", who, subscribe ? "subscribe" : "polling", failure.text);
}

}  // namespace

void set_solar_mqtt_credentials(mqtt::SessionOptions& options, std::string_view password) {
    options.credentials = mqtt::Credentials{.username = "brovaos", .password = std::string(password)};
}

std::expected<BrokerAddress, std::string> parse_mqtt_endpoint(std::string_view endpoint) {
    const std::string_view e = strip_mqtt_scheme(trim(endpoint));
    const std::string_view authority = e.substr(0, e.find('/'));
    const std::size_t colon = authority.find(':');
    BrokerAddress address;
    address.host = std::string(trim(authority.substr(0, colon)));
    if (address.host.empty()) return std::unexpected(std::string("Victron MQTT endpoint must include a hostname"));
    if (colon == std::string_view::npos) return address;
    const std::string_view after = authority.substr(colon + 1);
    const std::string_view port_text = after.substr(0, after.find(':'));
    const std::optional<std::uint16_t> port = port_number(port_text);
    if (!port) return std::unexpected(fmt::format("Invalid MQTT port: {}", port_text));
    address.port = *port;
    return address;
}

Task<std::expected<MetricMap, std::string>> read_bridge_mqtt(std::string endpoint, std::string key,
                                                             ProviderLinkOptions options) {
    const std::string_view e = strip_mqtt_scheme(trim(endpoint));
    const std::size_t slash = e.find('/');
    std::expected<BrokerAddress, std::string> broker = parse_mqtt_endpoint(e.substr(0, slash));
    if (!broker) co_return std::unexpected(std::move(broker.error()));
    std::string_view topic_view = slash == std::string_view::npos ? std::string_view{} : trim(e.substr(slash + 1));
    while (topic_view.starts_with('/')) topic_view.remove_prefix(1);
    while (topic_view.ends_with('/')) topic_view.remove_suffix(1);
    const std::string topic(topic_view);
    if (topic.empty()) {
        co_return std::unexpected(std::string(
            "Bridge MQTT endpoint must include a topic path, for example mqtt://broker:1883/brovaos/solar"));
    }

    // Only the first document on the topic is read.
    auto first = std::make_shared<std::optional<std::string>>();
    auto on_message = [first, topic](const mqtt::SessionMessage& m) {
        if (m.topic != topic) return false;
        *first = m.payload;
        return true;
    };
    auto session = run_session(session_options(*broker, key, topic, options), std::move(on_message));
    std::expected<void, mqtt::SessionFailure> ran = co_await std::move(session);
    if (!ran) co_return std::unexpected(session_failure("Bridge", ran.error()));
    MetricMap map;
    if (*first) {
        std::expected<json, brovand_common::json::ReadError> document = brovand_common::json::parse_value(**first);
        if (!document) {
            co_return std::unexpected(
                fmt::format("Bridge MQTT payload on '{}' was not valid JSON: {}", topic, document.error().text()));
        }
        flatten_metrics("", *document, map);
    }
    if (map.empty()) co_return std::unexpected(fmt::format("No bridge MQTT metrics were received on topic '{}'", topic));
    co_return map;
}

Task<std::expected<VictronProbe, std::string>> probe_victron(std::string endpoint, std::string key,
                                                            ProviderLinkOptions options) {
    const std::string e(trim(endpoint));
    if (e.empty()) co_return std::unexpected(std::string("Victron endpoint is empty."));
    if (e.starts_with("http://") || e.starts_with("https://")) {
        auto fetching = http_get_json({.url = e, .key = std::move(key), .label = "Victron"}, std::move(options));
        std::expected<json, std::string> document = co_await std::move(fetching);
        if (!document) co_return std::unexpected(std::move(document.error()));
        VictronProbe probe{.metrics = {}, .transport = "http-json"};
        flatten_metrics("", *document, probe.metrics);
        co_return probe;
    }
    std::expected<BrokerAddress, std::string> broker = parse_mqtt_endpoint(e);
    if (!broker) co_return std::unexpected(std::move(broker.error()));

    auto metrics = std::make_shared<MetricMap>();
    auto on_message = [metrics](const mqtt::SessionMessage& m) {
        constexpr std::string_view MARK = "/system/0";
        const std::size_t at = m.topic.find("/system/0/");
        if (at == std::string::npos) return false;
        // The device's D-Bus path: "/Ac/Grid/L1/Power" of
        // "N/<id>/system/0/Ac/Grid/L1/Power".
        const std::string path = m.topic.substr(at + MARK.size());
        if (path.size() <= 1) return false;
        std::expected<json, brovand_common::json::ReadError> payload = brovand_common::json::parse_value(m.payload);
        if (payload) flatten_metrics(path, *payload, *metrics);
        return false;
    };
    auto session = run_session(session_options(*broker, key, "N/+/system/0/#", options), std::move(on_message));
    std::expected<void, mqtt::SessionFailure> ran = co_await std::move(session);
    if (!ran) co_return std::unexpected(session_failure("Victron", ran.error()));
    if (metrics->empty()) {
        co_return std::unexpected(std::string("No Victron MQTT metrics were received. Enable GX LAN MQTT and verify "
                                              "retained system/0 topics are available."));
    }
    co_return VictronProbe{.metrics = std::move(*metrics), .transport = "mqtt"};
}

}  // namespace brovand_api::rest
