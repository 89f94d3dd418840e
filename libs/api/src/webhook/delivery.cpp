#include <brovand_api/webhook/delivery.hpp>

#include <brovand_common/http.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/text.hpp>
#include <brovand_common/unix_time.hpp>

#include <algorithm>

namespace brovand_api::webhook {

namespace {

constexpr std::string_view TARGET = "brovand_api::webhook";
namespace blog = brovand_common::log;
namespace http = brovand_common::http;
using brovand_common::runtime::Task;

bool blank(std::string_view s) { return brovand_common::text::trim(s).empty(); }

bool allowed(const WebhookSettings& settings, std::string_view kind) {
    if (settings.events.empty()) return true;
    return std::ranges::find(settings.events, kind) != settings.events.end();
}

}  // namespace

bool webhook_deliverable(const WebhookSettings& s) {
    if (!s.enabled) return false;
    if (s.format == WebhookFormat::Telegram) return !blank(s.telegram_bot_token) && !blank(s.telegram_chat_id);
    return !blank(s.url);
}

Task<void> delivery_task(WebhookRetryPolicy policy, brovand_common::sync::watch::Receiver<WebhookSettings> settings_rx,
                         WebhookQueueReceiver queue, brovand_common::sync::CancellationToken shutdown,
                         DeliverySeams seams) {
    using brovand_common::runtime::select;
    const http::ClientOptions options{.timeout = policy.request_timeout, .accept_invalid_certs = false,
                                      .trust_pem = seams.trust_pem};
    const unsigned attempts = std::min(255U, static_cast<unsigned>(policy.max_retries) + 1U);
    for (;;) {
        auto woke = co_await select(shutdown.cancelled(), queue.recv());
        if (woke.index() == 0) {
            BROVAND_DEBUG(TARGET, "webhook dispatcher stopping (shutdown)");
            co_return;
        }
        std::optional<WebhookEvent>& received = std::get<1>(woke);
        if (!received) co_return;
        WebhookEvent event = std::move(*received);
        const WebhookSettings settings = *settings_rx.borrow();
        const std::string kind(event.kind_name());
        if (!webhook_deliverable(settings)) {
            BROVAND_DEBUG(TARGET, "webhook disabled — event dropped", blog::text("event", kind));
            continue;
        }
        if (!allowed(settings, kind)) {
            BROVAND_DEBUG(TARGET, "webhook: event filtered out by allow-list", blog::text("event", kind));
            continue;
        }
        event.redact();
        PayloadSettings payload{settings.format, settings.host, settings.url, settings.telegram_bot_token,
                                settings.telegram_chat_id, seams.telegram_api_base};
        const WebhookRequest request =
            build_webhook_payload(payload, event, brovand_common::clock::unix_seconds(seams.clock->wall_now()));
        const std::string body = request.body.dump();
        bool done = false;
        bool given_up = false;
        for (unsigned attempt = 0; attempt < attempts && !done; ++attempt) {
            std::vector<http::Header> headers;
            headers.emplace_back("Content-Type", "application/json");
            auto outcome = co_await http::async_post_classified(options, request.url, std::move(headers), body);
            if (outcome && outcome->status >= 200 && outcome->status <= 299) {
                BROVAND_DEBUG(TARGET, "webhook delivered", blog::field("status", outcome->status),
                              blog::text("event", kind), blog::field("attempt", attempt));
                done = true;
                break;
            }
            if (outcome) {
                BROVAND_WARN(TARGET, "webhook non-success HTTP status", blog::field("status", outcome->status),
                             blog::text("event", kind), blog::field("attempt", attempt));
            } else {
                const http::ErrorKind k = outcome.error().kind;
                BROVAND_WARN(TARGET, "webhook send failed (endpoint down/slow/unreachable)",
                             blog::field("error_timeout", k == http::ErrorKind::Timeout),
                             blog::field("error_connect", k == http::ErrorKind::Connect),
                             blog::field("error_request", k == http::ErrorKind::Request),
                             blog::field("error_body", k == http::ErrorKind::Body),
                             blog::field("error_decode", k == http::ErrorKind::Decode), blog::text("event", kind),
                             blog::field("attempt", attempt));
            }
            if (attempt + 1 < attempts) {
                auto paused = co_await select(shutdown.cancelled(), seams.clock->sleep(policy.retry_delay));
                if (paused.index() == 0) {
                    given_up = true;
                    break;
                }
            }
        }
        if (!done && !given_up) {
            BROVAND_WARN(TARGET, "webhook NOT delivered after all retries — alert lost (best-effort)",
                         blog::text("event", kind), blog::field("attempts", attempts));
        }
    }
}

}  // namespace brovand_api::webhook
