#include <brovand/modes/default/tasks/webhook_sender.hpp>

#include "runtime/unix_time.hpp"

#include <brovand/config/load.hpp>
#include <brovand/modes/default/tasks/webhook_delivery.hpp>
#include <brovand/modes/default/webhook_redact.hpp>
#include <brovand/runtime/notifications.hpp>
#include <brovand_common/http.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/log_budget.hpp>
#include <brovand_common/select.hpp>

#include <variant>

namespace brovand::daemon {

namespace {

constexpr std::string_view TARGET = "brovand::daemon";
namespace blog = brovand_common::log;
namespace http = brovand_common::http;
using brovand_common::runtime::select;
using brovand_common::runtime::Task;

void reload(config::WebhookConfig& current, const WebhookSenderSeams& seams, const std::string& path,
            blog::LineBudget& failures) {
    auto loaded = config::reload(seams.root, path);
    if (!loaded) {
        if (const std::optional<std::uint64_t> unlogged = failures.admit(seams.clock->now())) {
            BROVAND_WARN(TARGET, "Failed to reload webhook config — keeping previous runtime settings",
                         blog::display("error", without_source_lines(loaded.error().display_chain())),
                         blog::text("path", path), blog::field("failures_unlogged", *unlogged));
        }
        return;
    }
    failures.reset();
    config::WebhookConfig next = runtime::notifications::NotificationSettings::from_config(*loaded).webhook;
    if (next == current) return;
    current = std::move(next);
    BROVAND_INFO(TARGET, "Reloaded webhook config from brovand.toml", blog::field("enabled", current.enabled),
                 blog::text("url", redact_webhook_url(current.url.expose())), blog::debug("events", current.events));
}

Task<void> deliver(config::WebhookConfig settings, AlertNotice notice, WebhookSenderSeams seams, std::string miner) {
    const std::string event(alert_kind_name(notice.event));
    if (!settings.enabled || !webhook_destination_configured(settings)) {
        BROVAND_DEBUG(TARGET, "Webhook disabled — alert dropped", blog::text("event", event));
        co_return;
    }
    if (!webhook_event_allowed(settings, event)) {
        BROVAND_DEBUG(TARGET, "Webhook: event filtered out by config", blog::text("event", event));
        co_return;
    }
    notice.event = masked_alert(std::move(notice.event));
    const auto request =
        build_notice_request(settings, notice, miner, unix_seconds(seams.clock->wall_now()), seams.telegram_api_base);
    const http::ClientOptions options{.timeout = seams.timeout, .accept_invalid_certs = false,
                                      .trust_pem = seams.trust_pem};
    // A named vector: GCC 12 cannot keep an initializer list alive across
    // a suspension point.
    std::vector<http::Header> headers;
    headers.emplace_back("Content-Type", "application/json");
    auto outcome = co_await http::async_post(options, request.url, std::move(headers), request.body.dump());
    if (!outcome) {
        const std::string token = settings.telegram_bot_token ? settings.telegram_bot_token->expose() : std::string();
        BROVAND_WARN(TARGET, "Webhook send failed — alert was not delivered",
                     blog::display("error", scrub_delivery_error(outcome.error(), request.url, token)),
                     blog::text("event", event));
    } else if (outcome->status >= 200 && outcome->status <= 299) {
        BROVAND_DEBUG(TARGET, "Webhook sent", blog::display("status", http::status_text(outcome->status)),
                      blog::text("event", event));
    } else {
        BROVAND_WARN(TARGET, "Webhook send failed with non-success HTTP status",
                     blog::display("status", http::status_text(outcome->status)), blog::text("event", event));
    }
}

}  // namespace

Task<void> webhook_sender_task(std::optional<config::WebhookConfig> settings,
                               brovand_common::sync::CancellationToken shutdown, AlertReceiver alerts,
                               std::string hostname, std::string config_source, WebhookSenderSeams seams) {
    config::WebhookConfig current = settings ? std::move(*settings) : config::WebhookConfig{};
    // Reloads that fall behind (a slow delivery) are skipped, not made up.
    auto reload_timer = brovand_common::clock::interval(*seams.clock, WEBHOOK_RELOAD_PERIOD,
                                                        brovand_common::clock::MissedTickBehavior::Skip);
    blog::LineBudget reload_failures(runtime::notifications::CONFIG_RELOAD_FAILURE_LOG_PERIOD);
    bool alerts_open = true;
    for (;;) {
        if (alerts_open) {
            auto woke = co_await select(shutdown.cancelled(), reload_timer.tick(), alerts.recv());
            if (woke.index() == 0) break;
            if (woke.index() == 1) {
                reload(current, seams, config_source, reload_failures);
                continue;
            }
            std::optional<AlertNotice>& alert = std::get<2>(woke);
            if (!alert) {
                alerts_open = false;
                continue;
            }
            // Deliveries are sequential: the stop is looked at only between them.
            co_await deliver(current, std::move(*alert), seams, hostname);
        } else {
            auto woke = co_await select(shutdown.cancelled(), reload_timer.tick());
            if (woke.index() == 0) break;
            reload(current, seams, config_source, reload_failures);
        }
    }
    BROVAND_INFO(TARGET, "Webhook alert task stopping");
}

AlertSender start_alert_webhook(brovand_common::runtime::TaskScope& scope, const config::BrovandConfig& config,
                                brovand_common::sync::CancellationToken shutdown, std::string config_source,
                                WebhookSenderSeams seams) {
    auto [alert_tx, alert_rx] = alert_channel(ALERT_QUEUE_CAPACITY, seams.clock);
    const std::optional<config::WebhookConfig>& webhook = config.webhook;
    // A Telegram destination has no URL of its own.
    if (webhook && webhook->enabled && webhook_destination_configured(*webhook)) {
        BROVAND_INFO(TARGET, "Webhook alert system enabled — critical events will POST to configured URL",
                     blog::text("url", redact_webhook_url(webhook->url.expose())),
                     blog::debug("events", webhook->events));
    } else {
        BROVAND_DEBUG(TARGET, "Webhook disabled at startup — daemon will poll for config changes");
    }
    scope.spawn(webhook_sender_task(webhook, std::move(shutdown), std::move(alert_rx), config.general.hostname,
                                    std::move(config_source), std::move(seams)));
    return std::move(alert_tx);
}

}  // namespace brovand::daemon
