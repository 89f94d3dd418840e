#include <brovand_api/routes/integrations/integration_settings.hpp>

#include "routes/setup/answers.hpp"

#include <brovand_api/capability.hpp>
#include <brovand_api/capability_gate.hpp>
#include <brovand_api/http/readers.hpp>
#include <brovand_api/mqtt/settings.hpp>
#include <brovand_api/config/config_cache.hpp>
#include <brovand_api/config/config_document.hpp>
#include <brovand_api/routes/diagnostics/reports.hpp>
#include <brovand_api/config/notification_settings.hpp>
#include <brovand_api/routes/history/audit_log.hpp>
#include <brovand_api/state.hpp>
#include <brovand_api/webhook.hpp>
#include <brovand_common/decode.hpp>
#include <brovand_common/http.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace brovand_api::webhook {

const brovand_common::decode::PlainEnumSpec<WebhookFormat>& decode_spec(std::type_identity<WebhookFormat>) {
    static const brovand_common::decode::PlainEnumSpec<WebhookFormat> spec{{"generic", WebhookFormat::Generic},
                                                                           {"discord", WebhookFormat::Discord},
                                                                           {"slack", WebhookFormat::Slack},
                                                                           {"telegram", WebhookFormat::Telegram}};
    return spec;
}

}  // namespace brovand_api::webhook

namespace brovand_api::rest {

struct WebhookConfigPayload {
    bool enabled = false;
    std::string url;
    std::vector<std::string> events;
    webhook::WebhookFormat format = webhook::WebhookFormat::Generic;
    std::string telegram_bot_token;
    std::string telegram_chat_id;
};

const brovand_common::decode::RecordSpec<WebhookConfigPayload>& decode_spec(std::type_identity<WebhookConfigPayload>) {
    namespace decode = brovand_common::decode;
    using P = WebhookConfigPayload;
    static const decode::RecordSpec<P> spec = decode::record<P>(
        "WebhookConfigPayload", decode::UnknownKeys::Skip,
        {decode::field<&P::enabled>("enabled", decode::Need::Required), decode::field<&P::url>("url"),
         decode::field<&P::events>("events"), decode::field<&P::format>("format"),
         decode::field<&P::telegram_bot_token>("telegram_bot_token"),
         decode::field<&P::telegram_chat_id>("telegram_chat_id")});
    return spec;
}

namespace {

namespace blog = brovand_common::log;
using brovand_common::runtime::Task;
using brovand_common::text::trim;

constexpr std::string_view REDACTED = "<redacted>";
constexpr std::string_view MQTT_STATUS_NOTE =
    "Configured posture only - live broker connection (connected / last-publish) is not tracked in-process; verify "
    "with mosquitto (operator-gated).";

Task<void> audit(std::shared_ptr<AppState> state, std::string category, std::string message) {
    brovand_api_types::audit_log::AuditEvent event =
        brovand_api_types::audit_log::Free{.category = std::move(category), .message = std::move(message)};
    Task<void> record = routes::audit_log::record_audit_event(std::move(state), "rest_dashboard", std::move(event));
    co_await std::move(record);
}

http::Response raw_json(std::uint16_t status, std::string body) { return http::Response::json(status, std::move(body)); }

// The settings of a request with its texts trimmed and a "<redacted>" URL
// or token replaced by the stored one ("" when none is stored).
WebhookSettings resolved_webhook_settings(const WebhookConfigPayload& p, const TomlValue& document) {
    WebhookSettings s;
    s.enabled = p.enabled;
    s.url = std::string(trim(p.url));
    s.events = p.events;
    s.format = p.format;
    s.telegram_bot_token = std::string(trim(p.telegram_bot_token));
    s.telegram_chat_id = std::string(trim(p.telegram_chat_id));
    if (s.url == REDACTED || s.telegram_bot_token == REDACTED) {
        const WebhookSettings stored = read_webhook_settings(document);
        if (s.url == REDACTED) s.url = stored.url;
        if (s.telegram_bot_token == REDACTED) s.telegram_bot_token = stored.telegram_bot_token;
    }
    return s;
}

TomlValue string_array(const std::vector<std::string>& items) {
    TomlValue a;
    a.kind = TomlKind::Array;
    for (const std::string& item : items) a.items.push_back(toml_string(item));
    return a;
}

http::Response get_webhook_config(http::Request /*request*/, std::shared_ptr<AppState> state) {
    const TomlValue config = load_daemon_config(state->root, *state->config_cache);
    return raw_json(200, webhook_settings_view(read_webhook_settings(config)).to_json());
}

Task<http::Response> post_webhook_config(http::Request request, std::shared_ptr<AppState> state) {
    auto body = http::read_json<WebhookConfigPayload>(request);
    if (!body) co_return std::move(body.error());
    if (auto refusal = require_capability(*state, Capability::ConfigRw, "/api/config/webhook")) {
        co_return std::move(*refusal);
    }
    WebhookSettings settings;
    {
        std::expected<TomlValue, std::string> document = TomlValue{};
        const bool needs_stored =
            trim(body->url) == REDACTED || trim(body->telegram_bot_token) == REDACTED;
        if (needs_stored) document = load_config_document(state->root);
        settings = resolved_webhook_settings(*body, document ? *document : toml_table());
    }
    if (auto problem = validate_webhook_settings(settings)) co_return answers::status_error(400, *problem);
    ConfigEntries entries;
    entries.emplace_back("enabled", toml_bool(settings.enabled));
    entries.emplace_back("url", toml_string(settings.url));
    entries.emplace_back("events", string_array(settings.events));
    entries.emplace_back("format", toml_string(std::string(webhook_format_text(settings.format))));
    entries.emplace_back("telegram_bot_token", toml_string(settings.telegram_bot_token));
    entries.emplace_back("telegram_chat_id", toml_string(settings.telegram_chat_id));
    std::expected<void, std::string> saved = save_config_document(state->root, "webhook", std::move(entries));
    if (!saved) co_return answers::status_error(500, saved.error());
    co_await audit(state, "webhook_config",
                   fmt::format("Webhook config saved: enabled={}, event_count={}", settings.enabled, body->events.size()));
    const std::string view = webhook_settings_view(settings).to_json();
    co_return raw_json(200, R"({"config":)" + view +
                                R"(,"message":"Webhook configuration saved. Runtime delivery uses the new values after daemon restart.","status":"ok"})");
}

Task<http::Response> post_webhook_test(http::Request request, std::shared_ptr<AppState> state) {
    auto body = http::read_json<WebhookConfigPayload>(request);
    if (!body) co_return std::move(body.error());
    std::expected<TomlValue, std::string> loaded = load_config_document(state->root);
    const TomlValue document = loaded ? std::move(*loaded) : toml_table();
    const WebhookSettings settings = resolved_webhook_settings(*body, document);
    if (settings.format == webhook::WebhookFormat::Telegram) {
        if (settings.telegram_bot_token.empty() || settings.telegram_chat_id.empty()) {
            co_return answers::status_error(400,
                                            "Telegram bot token and chat id are required to send a test notification");
        }
    } else if (settings.url.empty()) {
        co_return answers::status_error(400, "Webhook URL is required to send a test notification");
    }
    if (auto problem = validate_webhook_settings(settings)) co_return answers::status_error(400, *problem);
    webhook::PayloadSettings payload;
    payload.format = settings.format;
    payload.host = webhook::configured_hostname(document);
    payload.url = settings.url;
    payload.telegram_bot_token = settings.telegram_bot_token;
    payload.telegram_chat_id = settings.telegram_chat_id;
    payload.telegram_api_base = state->telegram_api_base;
    const webhook::WebhookRequest delivery = webhook::build_test_payload(payload);
    brovand_common::http::ClientOptions options;
    options.timeout = state->webhook_test_timeout;
    std::vector<brovand_common::http::Header> headers;
    headers.emplace_back("Content-Type", "application/json");
    auto sent = co_await brovand_common::http::async_post(options, delivery.url, std::move(headers),
                                                          delivery.body.dump());
    if (!sent) {
        // The client's text may quote the target, whose path (and the
        // Telegram URL's token) is a secret.
        const std::string reason = scrub_target(sent.error(), delivery.url, settings.telegram_bot_token);
        BROVAND_WARN(answers::TARGET, "Webhook test failed", blog::text("error", reason));
        co_return answers::status_error(502, "Webhook test failed: " + reason);
    }
    const std::string status = brovand_common::http::status_text(sent->status);
    nlohmann::json answer;
    answer["http_status"] = sent->status;
    if (sent->status >= 200 && sent->status <= 299) {
        answer["message"] = "Test webhook delivered successfully (" + status + ")";
        answer["status"] = "ok";
        co_return answers::json(200, answer);
    }
    answer["message"] = "Webhook endpoint returned " + status;
    answer["status"] = "error";
    co_return answers::json(502, answer);
}

http::Response get_mqtt_config(http::Request /*request*/, std::shared_ptr<AppState> state) {
    const TomlValue config = load_daemon_config(state->root, *state->config_cache);
    return raw_json(200, mqtt::redacted_mqtt_settings(mqtt::load_mqtt_settings(config)).to_json());
}

http::Response get_mqtt_status(http::Request /*request*/, std::shared_ptr<AppState> state) {
    const TomlValue config = load_daemon_config(state->root, *state->config_cache);
    const mqtt::MqttConfigPayload s = mqtt::load_mqtt_settings(config);
    const IntegrationFlags flags = mqtt_enabled_in_config(config);
    nlohmann::ordered_json o;
    o["enabled"] = s.enabled;
    o["broker"] = s.broker;
    o["topic_prefix"] = s.topic_prefix;
    o["discovery"] = s.discovery;
    o["command_subscriber_enabled"] = s.enabled;
    o["integration_up"] = flags.mqtt ? nlohmann::ordered_json(*flags.mqtt) : nlohmann::ordered_json(nullptr);
    o["live_connection_tracked"] = false;
    o["note"] = MQTT_STATUS_NOTE;
    return raw_json(200, o.dump());
}

Task<http::Response> post_mqtt_config(http::Request request, std::shared_ptr<AppState> state) {
    auto body = http::read_json<mqtt::MqttConfigPayload>(request);
    if (!body) co_return std::move(body.error());
    if (auto refusal = require_capability(*state, Capability::ConfigRw, "/api/config/mqtt")) {
        co_return std::move(*refusal);
    }
    const mqtt::MqttConfigPayload p = mqtt::normalized_mqtt_payload(std::move(*body));
    if (auto problem = mqtt::validate_mqtt_settings(p)) co_return answers::status_error(400, *problem);
    if (auto refusal = mqtt::stored_password_refusal(state->root, p)) {
        co_return answers::status_error(400, std::string(*refusal));
    }
    std::expected<void, std::string> saved = mqtt::save_mqtt_settings(state->root, p);
    if (!saved) co_return answers::status_error(500, saved.error());
    co_await audit(state, "mqtt_config",
                   fmt::format("MQTT config saved: enabled={}, discovery={}", p.enabled, p.discovery));
    const mqtt::MqttSettingsView view = mqtt::redacted_mqtt_settings(p);
    nlohmann::ordered_json config = nlohmann::ordered_json::parse(view.to_json());
    nlohmann::json answer;
    answer["message"] = config["runtimeMessage"];
    answer["status"] = "ok";
    // The view keeps its declared order inside the sorted envelope.
    std::string out = answer.dump();
    out.insert(1, R"("config":)" + config.dump() + ",");
    co_return raw_json(200, std::move(out));
}

}  // namespace

std::string scrub_target(std::string text, std::string_view target, std::string_view token) {
    auto replace_all = [&text](std::string_view what, std::string_view with) {
        if (what.empty()) return;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
            text.replace(at, what.size(), with);
        }
    };
    const std::size_t scheme = target.find("://");
    const std::size_t path = target.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
    if (path != std::string_view::npos) {
        replace_all(target, target.substr(0, path));
        // "/" alone hides nothing and would blank every slash of the text.
        if (target.size() - path > 1) replace_all(target.substr(path), "");
    }
    replace_all(token, REDACTED);
    return text;
}

http::RouteList integration_settings_routes() {
    using http::Method;
    return {
        {.method = Method::Get, .path = "/api/config/webhook", .handler = http::at_once(get_webhook_config)},
        {.method = Method::Post, .path = "/api/config/webhook", .handler = post_webhook_config},
        {.method = Method::Post, .path = "/api/config/webhook/test", .handler = post_webhook_test},
        {.method = Method::Get, .path = "/api/config/mqtt", .handler = http::at_once(get_mqtt_config)},
        {.method = Method::Post, .path = "/api/config/mqtt", .handler = post_mqtt_config},
        {.method = Method::Get, .path = "/api/mqtt/status", .handler = http::at_once(get_mqtt_status)},
    };
}

}  // namespace brovand_api::rest
