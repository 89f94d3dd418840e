#include <brovand_api/config/notification_settings.hpp>
#include "ascii_case.hpp"

#include <brovand_api/config/config_checks.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/text.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace brovand_api::rest {

namespace {

using webhook::WebhookFormat;

WebhookFormat parse_format(std::string_view text) {
    const std::string word = ascii_case::to_lower(brovand_common::text::trim(text));
    if (word == "discord") return WebhookFormat::Discord;
    if (word == "slack") return WebhookFormat::Slack;
    if (word == "telegram") return WebhookFormat::Telegram;
    return WebhookFormat::Generic;
}

bool blank(std::string_view s) { return brovand_common::text::trim(s).empty(); }

std::string masked(const std::string& value) { return value.empty() ? std::string() : std::string(REDACTED_PLACEHOLDER); }

}  // namespace

std::string_view webhook_format_text(WebhookFormat format) {
    switch (format) {
        case WebhookFormat::Discord: return "discord";
        case WebhookFormat::Slack: return "slack";
        case WebhookFormat::Telegram: return "telegram";
        case WebhookFormat::Generic: break;
    }
    return "generic";
}

WebhookSettings read_webhook_settings(const TomlValue& root) {
    WebhookSettings out;
    const TomlValue* section = table_get(root, "webhook");
    if (section != nullptr && is_table(*section)) {
        auto text_of = [section](std::string_view key, std::string& into) {
            if (const TomlValue* v = table_get(*section, key); v != nullptr && is_string(*v)) into = v->text;
        };
        text_of("url", out.url);
        text_of("telegram_bot_token", out.telegram_bot_token);
        text_of("telegram_chat_id", out.telegram_chat_id);
        if (const TomlValue* events = table_get(*section, "events");
            events != nullptr && events->kind == TomlKind::Array) {
            for (const TomlValue& item : events->items) {
                if (is_string(item)) out.events.push_back(item.text);
            }
        }
        if (const TomlValue* enabled = table_get(*section, "enabled");
            enabled != nullptr && enabled->kind == TomlKind::Bool) {
            out.enabled = enabled->boolean;
        }
        if (const TomlValue* format = table_get(*section, "format"); format != nullptr && is_string(*format)) {
            out.format = parse_format(format->text);
        }
    }
    out.events = webhook_events_or_default(out.events);
    return out;
}

std::vector<std::string> webhook_events_or_default(const std::vector<std::string>& events) {
    if (!events.empty()) return events;
    return {SUPPORTED_WEBHOOK_EVENTS.begin(), SUPPORTED_WEBHOOK_EVENTS.end()};
}

std::vector<std::string> unsupported_webhook_events(const std::vector<std::string>& events) {
    std::vector<std::string> out;
    for (const auto& name : events) {
        if (std::find(SUPPORTED_WEBHOOK_EVENTS.begin(), SUPPORTED_WEBHOOK_EVENTS.end(), name) ==
            SUPPORTED_WEBHOOK_EVENTS.end()) {
            out.push_back(name);
        }
    }
    return out;
}

std::optional<std::string> validate_webhook_settings(const WebhookSettings& settings) {
    if (settings.enabled) {
        if (settings.format == WebhookFormat::Telegram) {
            if (blank(settings.telegram_bot_token) || blank(settings.telegram_chat_id)) {
                return std::string(
                    "Telegram bot token and chat id are required when the Telegram webhook format is enabled");
            }
        } else if (blank(settings.url)) {
            return std::string("Webhook URL is required when webhook notifications are enabled");
        }
    }
    const auto unsupported = unsupported_webhook_events(settings.events);
    if (unsupported.empty()) return std::nullopt;
    std::string message = "Unsupported webhook events: ";
    for (std::size_t i = 0; i < unsupported.size(); ++i) {
        if (i > 0) message += ", ";
        message += unsupported[i];
    }
    return message;
}

WebhookSettingsView webhook_settings_view(WebhookSettings settings) {
    WebhookSettingsView view;
    view.enabled = settings.enabled;
    view.url = masked(settings.url);
    view.events = webhook_events_or_default(settings.events);
    view.supported_events.assign(SUPPORTED_WEBHOOK_EVENTS.begin(), SUPPORTED_WEBHOOK_EVENTS.end());
    view.format = settings.format;
    view.telegram_bot_token = masked(settings.telegram_bot_token);
    view.telegram_chat_id = std::move(settings.telegram_chat_id);
    return view;
}

std::string WebhookSettingsView::to_json() const {
    nlohmann::ordered_json out;
    out["enabled"] = enabled;
    out["url"] = url;
    out["events"] = events;
    out["supported_events"] = supported_events;
    out["restart_required"] = restart_required;
    out["format"] = webhook_format_text(format);
    out["telegram_bot_token"] = telegram_bot_token;
    out["telegram_chat_id"] = telegram_chat_id;
    return brovand_common::json::to_string(out);
}

}  // namespace brovand_api::rest
