#pragma once
// Webhook and MQTT notifications. The dispatcher and the publisher come with
// the notifications subsystem; today the start hands nothing to any task.

#include <brovand/config/config.hpp>
#include <brovand/config/notify.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/secret.hpp>
#include <brovand_common/sync/broadcast.hpp>
#include <brovand_common/sync/cancellation_token.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace brovand::runtime::notifications {

struct MqttSettings {
    bool enabled = false;
    std::string broker;
    std::string topic_prefix;
    std::optional<std::string> username;
    std::optional<brovand_common::SecretString> password;
    bool discovery = true;
    std::uint16_t publish_interval_s = 5;
};

struct NotificationSettings {
    // An absent [webhook] is an empty, disabled webhook.
    config::WebhookConfig webhook;
    MqttSettings mqtt;

    [[nodiscard]] static NotificationSettings from_config(const config::BrovandConfig& config);
};

// Starts nothing yet.
void start_notifications(NotificationSettings settings, std::optional<std::string> instance,
                         std::string network_identity, std::string hostname,
                         brovand_common::sync::broadcast::Sender<std::string> ws_stats_tx,
                         brovand_common::sync::broadcast::Sender<std::string> mining_sync_tx,
                         brovand_common::sync::CancellationToken shutdown,
                         std::shared_ptr<brovand_api::AppState> state);

}  // namespace brovand::runtime::notifications
