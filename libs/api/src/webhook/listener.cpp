#include <brovand_api/webhook/listener.hpp>

#include <brovand_api/mining_pipeline_snapshot.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>

namespace brovand_api::webhook {

namespace {

constexpr std::string_view TARGET = "brovand_api::webhook";
namespace blog = brovand_common::log;
using brovand_api_types::MiningSyncEventKind;
using brovand_common::runtime::Task;

void emit(const WebhookQueueSender& queue, WebhookEvent event) {
    const std::string kind(event.kind_name());
    auto sent = queue.try_send(std::move(event));
    if (sent) return;
    if (sent.error().kind == brovand_common::sync::mpsc::TrySendError<WebhookEvent>::Kind::full) {
        BROVAND_DEBUG(TARGET, "webhook queue full — event dropped (endpoint slow/down)", blog::text("event", kind));
    } else {
        BROVAND_DEBUG(TARGET, "webhook dispatcher gone — event dropped", blog::text("event", kind));
    }
}

}  // namespace

std::optional<ListenedMessage> decode_mining_sync(std::string_view text) {
    // The same strict reading as the pipeline snapshot's, so the webhook and
    // the snapshot never disagree on which texts are mining-sync events.
    const auto decoded = mining_pipeline_snapshot::decode_mining_sync_message(text);
    if (!decoded) return std::nullopt;
    ListenedMessage out;
    if (decoded->message.event == MiningSyncEventKind::ShareAccepted) out.kind = ListenedKind::ShareAccepted;
    if (decoded->message.event == MiningSyncEventKind::LuckyShare) out.kind = ListenedKind::LuckyShare;
    out.difficulty = decoded->message.difficulty;
    return out;
}

std::optional<ListenedMessage> read_mining_sync(std::string_view text) {
    // Without either name, spelled out or escaped, no message can name one
    // of the two kinds: skipping it undecoded is what the strict read gives.
    if (text.find("share_accepted") == std::string_view::npos && text.find("lucky_share") == std::string_view::npos &&
        text.find('\\') == std::string_view::npos) {
        return ListenedMessage{};
    }
    return decode_mining_sync(text);
}

Task<void> event_listener_task(brovand_common::sync::broadcast::Receiver<std::string> bus,
                               std::uint64_t milestone_interval, brovand_common::sync::CancellationToken shutdown,
                               WebhookQueueSender queue) {
    using brovand_common::runtime::select;
    using Kind = brovand_common::sync::broadcast::RecvError::Kind;
    std::uint64_t accepted_shares = 0;
    std::uint64_t last_milestone = 0;
    for (;;) {
        auto woke = co_await select(shutdown.cancelled(), bus.recv());
        if (woke.index() == 0) {
            BROVAND_DEBUG(TARGET, "webhook mining-sync bridge stopping (shutdown)");
            co_return;
        }
        auto& received = std::get<1>(woke);
        if (!received) {
            if (received.error().kind == Kind::closed) {
                BROVAND_DEBUG(TARGET, "mining-sync bus closed — webhook bridge exiting");
                co_return;
            }
            if (received.error().kind == Kind::lagged) {
                BROVAND_DEBUG(TARGET, "webhook bridge lagged mining-sync bus",
                              blog::field("skipped", received.error().skipped));
            }
            continue;
        }
        const std::optional<ListenedMessage> message = read_mining_sync(*received);
        if (!message) continue;
        // A lucky share is an accepted share the pool state announces in
        // the other's place: it counts towards the milestones as well.
        if (message->kind != ListenedKind::ShareAccepted && message->kind != ListenedKind::LuckyShare) continue;
        ++accepted_shares;
        if (message->kind == ListenedKind::LuckyShare) emit(queue, WebhookEvent{LuckyShare{message->difficulty}});
        if (milestone_interval != 0 && accepted_shares - last_milestone >= milestone_interval) {
            last_milestone = accepted_shares;
            emit(queue, WebhookEvent{ShareMilestone{accepted_shares}});
        }
    }
}

}  // namespace brovand_api::webhook
