#pragma once
// The decisions the webhook sender makes for each alert before posting it:
// whether a destination is configured, whether the alert passes the event
// list, and how a delivery failure is shown in the log. Discord and Slack
// URLs carry their token in the path and Telegram's in the path too, so no
// log line may quote a target URL or a bot token.

#include <brovand/config/notify.hpp>

#include <string>
#include <string_view>

namespace brovand::daemon {

// Telegram needs a non-blank bot token and chat id; every other format a
// non-blank url.
[[nodiscard]] bool webhook_destination_configured(const config::WebhookConfig& settings);

// An empty event list lets every alert through; otherwise `kind` must be
// listed exactly.
[[nodiscard]] bool webhook_event_allowed(const config::WebhookConfig& settings, std::string_view kind);

// `text` (a transport error, which may quote the request URL) with every
// occurrence of `target` shown as its redacted form, and every occurrence of
// the bot token, the target's path or its query replaced by "<redacted>".
[[nodiscard]] std::string scrub_delivery_error(std::string_view text, std::string_view target,
                                               std::string_view bot_token);

}  // namespace brovand::daemon
