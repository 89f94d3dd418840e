#pragma once
// The mining-sync listener: every hundredth accepted share becomes a
// share_milestone event and every lucky share a lucky_share event, put on the
// webhook queue without waiting (a full queue drops the event).

#include <brovand_api/webhook.hpp>
#include <brovand_api/webhook/delivery.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/broadcast.hpp>
#include <brovand_common/sync/cancellation_token.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brovand_api::webhook {

inline constexpr std::uint64_t SHARE_MILESTONE_INTERVAL = 100;

// The two mining-sync kinds the listener acts on.
enum class ListenedKind : std::uint8_t { ShareAccepted, LuckyShare, Other };

struct ListenedMessage {
    ListenedKind kind = ListenedKind::Other;
    std::optional<double> difficulty;
};

// A mining-sync text read strictly (members, types, duplicates, the eight
// event names); nothing for an unreadable one. Texts that cannot name either
// kind are passed over undecoded.
[[nodiscard]] std::optional<ListenedMessage> read_mining_sync(std::string_view text);
// The strict read alone, without the shortcut.
[[nodiscard]] std::optional<ListenedMessage> decode_mining_sync(std::string_view text);

[[nodiscard]] brovand_common::runtime::Task<void> event_listener_task(
    brovand_common::sync::broadcast::Receiver<std::string> bus, std::uint64_t milestone_interval,
    brovand_common::sync::CancellationToken shutdown, WebhookQueueSender queue);

}  // namespace brovand_api::webhook
