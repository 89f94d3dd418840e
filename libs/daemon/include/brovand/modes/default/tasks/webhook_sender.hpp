#pragma once
// The webhook sender: the one consumer of the alert queue, whose notices the
// producers' gate has already made edge-triggered. Each notice passes
// the current [webhook] settings (destination, event list), is masked, built
// in the configured format and posted, one delivery at a time and never
// retried. Every 5 seconds the settings are re-read from the configuration
// file, so an operator's change applies without a restart.

#include <brovand/config/config.hpp>
#include <brovand/config/notify.hpp>
#include <brovand/modes/default/alerts.hpp>
#include <brovand_api/webhook_events.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brovand::daemon {

inline constexpr std::chrono::seconds WEBHOOK_RELOAD_PERIOD{5};
inline constexpr std::chrono::milliseconds WEBHOOK_TIMEOUT{5000};

// What the sender reaches the outside through.
struct WebhookSenderSeams {
    // The configuration path is resolved under this root.
    brovand_common::fs::Root root;
    // Drives the reload interval and stamps the generic payload.
    std::shared_ptr<brovand_common::clock::Clock> clock;
    // Whole request, connect to last byte.
    std::chrono::milliseconds timeout = WEBHOOK_TIMEOUT;
    // PEM trust anchors in place of the system store (tests only).
    std::optional<std::string> trust_pem{};
    std::string telegram_api_base = std::string(brovand_api::webhook::TELEGRAM_API_BASE);
};

// Ends only when `shutdown` is cancelled (a delivery in flight completes
// first); a closed alert queue leaves the reloads running. `settings` empty
// is the disabled default.
[[nodiscard]] brovand_common::runtime::Task<void> webhook_sender_task(
    std::optional<config::WebhookConfig> settings, brovand_common::sync::CancellationToken shutdown,
    AlertReceiver alerts, std::string hostname, std::string config_source, WebhookSenderSeams seams);

// The alert queue of a mining run with its webhook sender spawned in
// `scope`: every mode notifies through this one path. Logs whether the
// configured webhook is enabled; the sender reloads the section from
// `config_source` either way.
[[nodiscard]] AlertSender start_alert_webhook(brovand_common::runtime::TaskScope& scope,
                                              const config::BrovandConfig& config,
                                              brovand_common::sync::CancellationToken shutdown,
                                              std::string config_source, WebhookSenderSeams seams);

}  // namespace brovand::daemon
