#include <brovand/runtime/notifications.hpp>

#include <brovand/config/load.hpp>
#include <brovand/modes/default/tasks/webhook_delivery.hpp>
#include <brovand/modes/default/webhook_redact.hpp>
#include <brovand_api/webhook/listener.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/log_budget.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/sync/watch.hpp>
#include <brovand_common/text.hpp>
#include <brovand_stratum/events.hpp>

#include <utility>

namespace brovand::runtime::notifications {

namespace {

constexpr std::string_view TARGET = "brovand::runtime::notifications";
namespace blog = brovand_common::log;
namespace bsync = brovand_common::sync;
namespace webhook = brovand_api::webhook;
namespace mqtt = brovand_api::mqtt;
using brovand_common::runtime::Task;

webhook::WebhookFormat api_format(config::WebhookFormat f) {
    switch (f) {
        case config::WebhookFormat::Generic: return webhook::WebhookFormat::Generic;
        case config::WebhookFormat::Discord: return webhook::WebhookFormat::Discord;
        case config::WebhookFormat::Slack: return webhook::WebhookFormat::Slack;
        case config::WebhookFormat::Telegram: return webhook::WebhookFormat::Telegram;
    }
    return webhook::WebhookFormat::Generic;
}

Task<void> run_publisher(mqtt::PublisherOptions options, bsync::broadcast::Receiver<std::string> stats,
                         bsync::CancellationToken token, std::shared_ptr<mqtt::MqttCommandSink> sink,
                         std::shared_ptr<brovand_common::clock::Clock> clock,
                         brovand_common::runtime::TaskScope* scope) {
    auto outcome = co_await mqtt::publisher_task(std::move(options), std::move(stats), std::move(token),
                                                 std::move(sink), std::move(clock), scope);
    if (!outcome) BROVAND_ERROR(TARGET, "MQTT publisher stopped", blog::text("error", outcome.error()));
}

struct WatchState {
    MqttRuntimeSettings current;
    std::optional<std::string> config_path;
    std::string mac_text;
    std::string host_label;
    bsync::broadcast::Sender<std::string> stats_tx;
    bsync::CancellationToken shutdown;
    bsync::watch::Sender<webhook::WebhookSettings> settings_tx;
    webhook::WebhookQueueSender queue_tx;
    brovand_common::runtime::JoinHandle<void> delivery;
    std::shared_ptr<mqtt::MqttCommandSink> sink;
    NotificationSeams seams;
};

Task<void> config_watch_task(WatchState state) {
    using brovand_common::runtime::select;
    auto ticker = brovand_common::clock::interval(*state.seams.clock, CONFIG_WATCH_PERIOD,
                                                  brovand_common::clock::MissedTickBehavior::Skip);
    std::optional<PublisherHandle> publisher;
    if (state.current.enabled) {
        publisher = spawn_mqtt_publisher(state.current, state.stats_tx, state.mac_text, state.shutdown, state.sink,
                                         state.seams);
    }
    blog::LineBudget reload_failures(CONFIG_RELOAD_FAILURE_LOG_PERIOD);
    for (;;) {
        auto woke = co_await select(state.shutdown.cancelled(), ticker.tick());
        if (woke.index() == 0) break;
        if (!state.config_path) continue;
        // Reading and parsing the file stays off the runtime's workers.
        auto load = [root = state.seams.root, path = *state.config_path] { return config::reload(root, path); };
        auto loaded = co_await brovand_common::runtime::run_blocking(std::move(load));
        if (!loaded || !*loaded) {
            const std::string error = !loaded ? loaded.error().panic_message()
                                              : daemon::without_source_lines(loaded->error().display_chain());
            if (const std::optional<std::uint64_t> unlogged = reload_failures.admit(state.seams.clock->now())) {
                BROVAND_WARN(TARGET, "Failed to reload MQTT config — keeping previous runtime settings",
                             blog::text("error", error), blog::text("path", *state.config_path),
                             blog::field("failures_unlogged", *unlogged));
            }
            continue;
        }
        reload_failures.reset();
        const NotificationSettings next = NotificationSettings::from_config(**loaded);
        if (!state.settings_tx.is_closed()) (void)state.settings_tx.send(webhook_settings(next, state.host_label));
        if (next.mqtt != state.current) {
            const MqttRuntimeSettings old = std::exchange(state.current, next.mqtt);
            if (publisher) {
                publisher->token.cancel();
                publisher.reset();
            }
            if (state.current.enabled) {
                publisher = spawn_mqtt_publisher(state.current, state.stats_tx, state.mac_text, state.shutdown,
                                                 state.sink, state.seams);
            }
            BROVAND_INFO(TARGET, "Reloaded MQTT config from brovand.toml", blog::field("old_enabled", old.enabled),
                         blog::field("new_enabled", state.current.enabled),
                         blog::text("broker", brovand_stratum::redact_url(state.current.broker)),
                         blog::text("prefix", state.current.topic_prefix),
                         blog::field("discovery", state.current.discovery),
                         blog::field("interval_s", state.current.publish_interval_s));
        } else if (state.current.enabled && publisher && publisher->task.is_finished()) {
            BROVAND_WARN(TARGET, "MQTT publisher exited unexpectedly — restarting with current config");
            publisher = spawn_mqtt_publisher(state.current, state.stats_tx, state.mac_text, state.shutdown,
                                             state.sink, state.seams);
        }
    }
    if (publisher) publisher->token.cancel();
}

}  // namespace

NotificationSettings NotificationSettings::from_config(const config::BrovandConfig& config) {
    NotificationSettings settings;
    if (config.webhook) settings.webhook = *config.webhook;
    const config::MqttConfig& m = config.mqtt;
    settings.mqtt = MqttRuntimeSettings{m.enabled,  m.broker,   m.topic_prefix,         m.discovery,
                                        m.username, m.password, m.publish_interval_s};
    return settings;
}

webhook::WebhookSettings webhook_settings(const NotificationSettings& settings, const std::string& host_label) {
    const config::WebhookConfig& w = settings.webhook;
    webhook::WebhookSettings out;
    out.url = w.url.expose();
    out.events = w.events;
    out.host = host_label;
    out.telegram_bot_token = w.telegram_bot_token ? w.telegram_bot_token->expose() : std::string();
    out.telegram_chat_id = w.telegram_chat_id.value_or(std::string());
    out.enabled = w.enabled;
    out.format = api_format(w.format);
    return out;
}

PublisherHandle spawn_mqtt_publisher(const MqttRuntimeSettings& settings,
                                     const bsync::broadcast::Sender<std::string>& stats_tx, const std::string& mac_text,
                                     const bsync::CancellationToken& shutdown,
                                     std::shared_ptr<mqtt::MqttCommandSink> sink, const NotificationSeams& seams) {
    mqtt::PublisherOptions options;
    options.broker = settings.broker;
    options.topic_prefix = settings.topic_prefix;
    options.username = settings.username;
    options.password = settings.password;
    options.publish_interval_s = settings.publish_interval_s;
    options.discovery = settings.discovery;
    options.device_info.device_model =
        brovand_common::fs::read_trimmed_nonempty(seams.root, "/etc/brovaos/platform");
    options.device_info.host_name =
        brovand_common::fs::read_trimmed_nonempty(seams.root, "/proc/sys/kernel/hostname");
    options.mac_text = mac_text;
    bsync::CancellationToken token = shutdown.child_token();
    auto task = seams.scope->spawn(run_publisher(std::move(options), stats_tx.subscribe(), token, std::move(sink),
                                                 seams.clock, seams.scope));
    return PublisherHandle{token, std::move(task)};
}

void start_notifications(NotificationSettings settings, std::optional<std::string> config_path, std::string mac_text,
                         std::string host_label, bsync::broadcast::Sender<std::string> stats_tx,
                         bsync::broadcast::Sender<std::string> mining_sync_tx, bsync::CancellationToken shutdown,
                         std::shared_ptr<mqtt::MqttCommandSink> command_sink, NotificationSeams seams) {
    if (!seams.clock) seams.clock = std::make_shared<brovand_common::clock::RealClock>();
    if (!seams.delivery.clock) seams.delivery.clock = seams.clock;
    auto [settings_tx, settings_rx] = bsync::watch::channel(webhook_settings(settings, host_label));
    auto [queue_tx, queue_rx] = bsync::mpsc::channel<webhook::WebhookEvent>(webhook::WEBHOOK_QUEUE_CAPACITY);
    auto delivery = seams.scope->spawn(webhook::delivery_task(seams.retry_policy, std::move(settings_rx),
                                                              std::move(queue_rx), shutdown.child_token(),
                                                              seams.delivery));
    (void)seams.scope->spawn(webhook::event_listener_task(mining_sync_tx.subscribe(),
                                                          webhook::SHARE_MILESTONE_INTERVAL, shutdown.child_token(),
                                                          queue_tx));

    const config::WebhookConfig& w = settings.webhook;
    // A Telegram destination has no URL of its own.
    if (w.enabled && daemon::webhook_destination_configured(w)) {
        BROVAND_INFO(TARGET,
                     "Webhook event dispatcher enabled — share milestones / lucky shares will POST to configured URL",
                     blog::text("url", daemon::redact_webhook_url(w.url.expose())), blog::debug("events", w.events));
    } else {
        BROVAND_DEBUG(TARGET,
                      "Webhook event dispatcher idle at startup (default-OFF) — daemon will poll for config changes");
    }
    const MqttRuntimeSettings& m = settings.mqtt;
    if (m.enabled) {
        BROVAND_INFO(TARGET, "MQTT publisher started — your miner will appear in Home Assistant automatically",
                     blog::text("broker", brovand_stratum::redact_url(m.broker)), blog::text("prefix", m.topic_prefix),
                     blog::field("discovery", m.discovery));
    } else {
        BROVAND_DEBUG(TARGET, "MQTT disabled at startup — daemon will poll for config changes");
    }
    brovand_common::runtime::TaskScope* scope = seams.scope;
    (void)scope->spawn(config_watch_task(WatchState{std::move(settings.mqtt), std::move(config_path),
                                                    std::move(mac_text), std::move(host_label), std::move(stats_tx),
                                                    std::move(shutdown), std::move(settings_tx), std::move(queue_tx),
                                                    std::move(delivery), std::move(command_sink), std::move(seams)}));
}

}  // namespace brovand::runtime::notifications
