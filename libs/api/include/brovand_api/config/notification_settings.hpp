#pragma once
// The webhook settings as the settings routes see them: read from the
// document's [webhook] section with every gap defaulted, checked before a
// save or a test send, and shown with the URL and the bot token masked.

#include <brovand_api/config/config_table.hpp>
#include <brovand_api/webhook.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovand_api::rest {

inline constexpr std::array<std::string_view, 14> SUPPORTED_WEBHOOK_EVENTS = {
    "emergency_shutdown", "fan_failure",      "pool_disconnected",           "mining_stopped",
    "hashboard_offline",  "thermal_restart",  "hashrate_degraded",           "hashrate_recovery_exhausted",
    "mining_started",     "pool_failover",    "thermal_safety",              "share_milestone",
    "lucky_share",        "ota",
};

struct WebhookSettings {
    std::string url;
    std::vector<std::string> events;
    std::string telegram_bot_token;
    std::string telegram_chat_id;
    bool enabled = false;
    webhook::WebhookFormat format = webhook::WebhookFormat::Generic;

    friend bool operator==(const WebhookSettings&, const WebhookSettings&) = default;
};

struct WebhookSettingsView {
    bool enabled = false;
    std::string url;  // the placeholder when a URL is stored
    std::vector<std::string> events;
    std::vector<std::string> supported_events;
    bool restart_required = false;
    webhook::WebhookFormat format = webhook::WebhookFormat::Generic;
    std::string telegram_bot_token;  // the placeholder when a token is stored
    std::string telegram_chat_id;

    // {"enabled", "url", "events", "supported_events", "restart_required",
    //  "format", "telegram_bot_token", "telegram_chat_id"} in that order.
    [[nodiscard]] std::string to_json() const;
    friend bool operator==(const WebhookSettingsView&, const WebhookSettingsView&) = default;
};

// "generic", "discord", "slack", "telegram".
[[nodiscard]] std::string_view webhook_format_text(webhook::WebhookFormat format);

[[nodiscard]] WebhookSettings read_webhook_settings(const TomlValue& root);
[[nodiscard]] std::vector<std::string> webhook_events_or_default(const std::vector<std::string>& events);
// The names not in SUPPORTED_WEBHOOK_EVENTS, in order, repeats kept.
[[nodiscard]] std::vector<std::string> unsupported_webhook_events(const std::vector<std::string>& events);
// Nothing when acceptable, else the one message of the first failing rule.
[[nodiscard]] std::optional<std::string> validate_webhook_settings(const WebhookSettings& settings);
[[nodiscard]] WebhookSettingsView webhook_settings_view(WebhookSettings settings);

}  // namespace brovand_api::rest
