#pragma once
// The decisions the webhook sender makes for each alert before posting it:
// whether a destination is configured, whether the alert passes the event
// list, and how a delivery failure is shown in the log. Discord and Slack
// URLs carry their token in the path and Telegram's in the path too, so no
// log line may quote a target URL or a bot token.

#include <brovand/config/notify.hpp>
#include <brovand/modes/default/alerts.hpp>
#include <brovand_api/webhook.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace brovand::daemon {

// Telegram needs a non-blank bot token and chat id; every other format a
// non-blank url.
[[nodiscard]] bool webhook_destination_configured(const config::WebhookConfig& settings);

// An empty event list lets every alert through; otherwise `kind` must be
// listed exactly ("thermal_safety" also stands for "emergency_shutdown").
[[nodiscard]] bool webhook_event_allowed(const config::WebhookConfig& settings, std::string_view kind);

// `text` (a transport error, which may quote the request URL) with every
// occurrence of `target` shown as its redacted form, and every occurrence of
// the bot token, the target's path or its query replaced by "<redacted>".
[[nodiscard]] std::string scrub_delivery_error(std::string_view text, std::string_view target,
                                               std::string_view bot_token);

// A loader error as the reload warning may show it: a parser report quotes
// the operator's line (which may hold a token), so every quoted source line
// and its caret line go; the "TOML parse error at line L, column C" headline
// and the message stay.
[[nodiscard]] std::string without_source_lines(std::string_view text);

// The alert with its pool URL reduced to host[:port] and wallet-like text in
// a mining-stopped reason masked.
[[nodiscard]] AlertEvent masked_alert(AlertEvent alert);

// The chat-format event an alert is posted as.
[[nodiscard]] brovand_api::webhook::WebhookEvent to_webhook_event(const AlertEvent& alert);

// The request for one (already masked) alert in the configured format: the
// generic body {"alert": {"data": ..., "event": ...}, "miner", "timestamp"}
// or the chat form of its webhook event. `now_unix_s` is the generic
// timestamp; `telegram_api_base` where Telegram calls go.
[[nodiscard]] brovand_api::webhook::WebhookRequest build_alert_request(const config::WebhookConfig& settings,
                                                                       const AlertEvent& alert,
                                                                       std::string_view miner,
                                                                       std::uint64_t now_unix_s,
                                                                       std::string_view telegram_api_base);

// How long a condition held, for a chat line: "45s", "15m", "2h 5m".
[[nodiscard]] std::string held_for_text(std::chrono::seconds held);

// The request for one (already masked) notice. A start is the alert's own
// request. A reminder or a clear adds its phase and how long the condition
// has held: the generic body's "alert" gains "phase" ("reminder" or
// "cleared") and "duration_s"; the chat text ends " (still active after 15m)"
// or " (cleared after 30m)".
[[nodiscard]] brovand_api::webhook::WebhookRequest build_notice_request(const config::WebhookConfig& settings,
                                                                        const AlertNotice& notice,
                                                                        std::string_view miner,
                                                                        std::uint64_t now_unix_s,
                                                                        std::string_view telegram_api_base);

}  // namespace brovand::daemon
