#pragma once
// The webhook delivery task: the one consumer of the webhook queue. Each
// event is checked against the current settings (on, complete, allowed),
// redacted, built in the configured format and posted, up to three attempts.
// Best effort: a lost event is logged, never stored or resent.

#include <brovand_api/webhook.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/sync/mpsc.hpp>
#include <brovand_common/sync/watch.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brovand_api::webhook {

inline constexpr std::size_t WEBHOOK_QUEUE_CAPACITY = 64;

struct WebhookSettings {
    std::string url;
    std::vector<std::string> events;
    std::string host;
    std::string telegram_bot_token;
    std::string telegram_chat_id;
    bool enabled = false;
    WebhookFormat format = WebhookFormat::Generic;

    friend bool operator==(const WebhookSettings&, const WebhookSettings&) = default;
};

struct WebhookRetryPolicy {
    std::chrono::milliseconds request_timeout{5000};
    std::chrono::milliseconds retry_delay{500};
    std::uint8_t max_retries = 2;
};

// What the task reaches the outside through; tests point it at loopback.
struct DeliverySeams {
    std::shared_ptr<brovand_common::clock::Clock> clock;
    // PEM trust anchors in place of the system store (tests only).
    std::optional<std::string> trust_pem;
    std::string telegram_api_base = std::string(TELEGRAM_API_BASE);
};

using WebhookQueueSender = brovand_common::sync::mpsc::Sender<WebhookEvent>;
using WebhookQueueReceiver = brovand_common::sync::mpsc::Receiver<WebhookEvent>;

// On, and with the destination its format needs (a URL, or both Telegram fields).
[[nodiscard]] bool webhook_deliverable(const WebhookSettings& settings);

// Ends on shutdown or when the queue closes.
[[nodiscard]] brovand_common::runtime::Task<void> delivery_task(
    WebhookRetryPolicy policy, brovand_common::sync::watch::Receiver<WebhookSettings> settings,
    WebhookQueueReceiver queue, brovand_common::sync::CancellationToken shutdown, DeliverySeams seams);

}  // namespace brovand_api::webhook
