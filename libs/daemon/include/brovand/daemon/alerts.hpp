#pragma once
// Critical events of the run (fan failure, emergency shutdown, pool
// disconnected, hashrate degraded) on their way to the webhook sender.

#include <brovand_api/webhook.hpp>
#include <brovand_common/sync/mpsc.hpp>

#include <optional>

#include <cstddef>
#include <string>

namespace brovand::daemon {

struct DaemonAlert {
    // "fan_failure", "emergency_shutdown", "pool_disconnected", ...
    std::string kind;
    std::string detail;
    // The figures the webhook payload carries, when the raiser has them.
    std::optional<brovand_api::webhook::WebhookEvent> event{};
    friend bool operator==(const DaemonAlert&, const DaemonAlert&) = default;
};

inline constexpr std::size_t ALERT_QUEUE_CAPACITY = 64;
using AlertSender = brovand_common::sync::mpsc::Sender<DaemonAlert>;
using AlertReceiver = brovand_common::sync::mpsc::Receiver<DaemonAlert>;

}  // namespace brovand::daemon
