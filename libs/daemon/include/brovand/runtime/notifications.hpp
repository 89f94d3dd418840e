#pragma once
// Webhook and MQTT notifications. `start_notifications` starts the webhook
// delivery task, the mining-sync listener and the configuration watch; the
// watch owns the MQTT publisher: it starts it when [mqtt] is enabled, re-reads
// the configuration file every 5 seconds (when given its path), resends the
// webhook settings, and restarts the publisher on a changed [mqtt] or after
// the publisher ended by itself.

#include <brovand/config/config.hpp>
#include <brovand/config/notify.hpp>
#include <brovand_api/mqtt/commands.hpp>
#include <brovand_api/mqtt/publisher.hpp>
#include <brovand_api/webhook/delivery.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/broadcast.hpp>
#include <brovand_common/sync/cancellation_token.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace brovand::runtime::notifications {

using brovand_api::mqtt::MqttRuntimeSettings;

inline constexpr std::chrono::seconds CONFIG_WATCH_PERIOD{5};
// A file refused at every reload tick is told at most this often: a warning
// pair every 5 s would push the unit's own history out of the log ring.
inline constexpr std::chrono::minutes CONFIG_RELOAD_FAILURE_LOG_PERIOD{10};

struct NotificationSettings {
    // An absent [webhook] is an empty, disabled webhook.
    config::WebhookConfig webhook;
    MqttRuntimeSettings mqtt;

    [[nodiscard]] static NotificationSettings from_config(const config::BrovandConfig& config);
};

[[nodiscard]] brovand_api::webhook::WebhookSettings webhook_settings(const NotificationSettings& settings,
                                                                     const std::string& host_label);

// What the tasks reach the outside through; tests shorten the periods and
// point the webhook side at loopback.
struct NotificationSeams {
    brovand_common::fs::Root root;
    std::shared_ptr<brovand_common::clock::Clock> clock;
    // Owns every task started here; outlives them.
    brovand_common::runtime::TaskScope* scope = nullptr;
    brovand_api::webhook::WebhookRetryPolicy retry_policy{};
    brovand_api::webhook::DeliverySeams delivery{};
};

struct PublisherHandle {
    brovand_common::sync::CancellationToken token;
    brovand_common::runtime::JoinHandle<void> task;
};

// A publisher run under a child token of `shutdown`; its failure is logged.
[[nodiscard]] PublisherHandle spawn_mqtt_publisher(const MqttRuntimeSettings& settings,
                                                   const brovand_common::sync::broadcast::Sender<std::string>& stats_tx,
                                                   const std::string& mac_text,
                                                   const brovand_common::sync::CancellationToken& shutdown,
                                                   std::shared_ptr<brovand_api::mqtt::MqttCommandSink> sink,
                                                   const NotificationSeams& seams);

// Without `config_path` nothing is ever reloaded. `command_sink` empty:
// MQTT commands are off.
void start_notifications(NotificationSettings settings, std::optional<std::string> config_path,
                         std::string mac_text, std::string host_label,
                         brovand_common::sync::broadcast::Sender<std::string> stats_tx,
                         brovand_common::sync::broadcast::Sender<std::string> mining_sync_tx,
                         brovand_common::sync::CancellationToken shutdown,
                         std::shared_ptr<brovand_api::mqtt::MqttCommandSink> command_sink, NotificationSeams seams);

}  // namespace brovand::runtime::notifications
