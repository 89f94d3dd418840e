#include <brovand/runtime/notifications.hpp>

#include <utility>

namespace brovand::runtime::notifications {

NotificationSettings NotificationSettings::from_config(const config::BrovandConfig& config) {
    NotificationSettings settings;
    if (config.webhook) settings.webhook = *config.webhook;
    const config::MqttConfig& mqtt = config.mqtt;
    settings.mqtt = MqttSettings{mqtt.enabled,  mqtt.broker,    mqtt.topic_prefix,      mqtt.username,
                                 mqtt.password, mqtt.discovery, mqtt.publish_interval_s};
    return settings;
}

void start_notifications(NotificationSettings settings, std::optional<std::string> instance,
                         std::string network_identity, std::string hostname,
                         brovand_common::sync::broadcast::Sender<std::string> ws_stats_tx,
                         brovand_common::sync::broadcast::Sender<std::string> mining_sync_tx,
                         brovand_common::sync::CancellationToken shutdown,
                         std::shared_ptr<brovand_api::AppState> state) {
    // The webhook dispatcher and the MQTT publisher are not built yet; the
    // arguments are what they will take.
    (void)settings;
    (void)instance;
    (void)network_identity;
    (void)hostname;
    (void)ws_stats_tx;
    (void)mining_sync_tx;
    (void)shutdown;
    (void)state;
}

}  // namespace brovand::runtime::notifications
