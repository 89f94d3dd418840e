#pragma once
// Critical events of the run on their way to the webhook sender: producers
// try-send on a bounded queue and drop an alert that finds it full or closed.

#include <brovand_api/webhook_events.hpp>
#include <brovand_common/sync/mpsc.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace brovand::daemon {

namespace alert {
// The two kinds whose form differs from the webhook event they are sent as:
// the generic payload names the first "emergency_shutdown" (the chat forms
// "thermal_safety") and carries the second's address as `url`.
struct EmergencyShutdown {
    float temp_c = 0.0F;
    std::uint8_t chain_id = 0;
    friend bool operator==(const EmergencyShutdown&, const EmergencyShutdown&) = default;
};
struct PoolDisconnected {
    std::string url;
    friend bool operator==(const PoolDisconnected&, const PoolDisconnected&) = default;
};
// The rest travel as the webhook events themselves.
using FanFailure = brovand_api::webhook::FanFailure;
using MiningStopped = brovand_api::webhook::MiningStopped;
using HashboardOffline = brovand_api::webhook::HashBoardOffline;
using ThermalRestart = brovand_api::webhook::ThermalRestart;
using HashrateDegraded = brovand_api::webhook::HashrateDegraded;
using HashrateRecoveryExhausted = brovand_api::webhook::HashrateRecoveryExhausted;
}  // namespace alert

// The eight kinds; the variant index is the kind's code (0-7).
using AlertEvent = std::variant<alert::EmergencyShutdown, alert::FanFailure, alert::PoolDisconnected,
                                alert::MiningStopped, alert::HashboardOffline, alert::ThermalRestart,
                                alert::HashrateDegraded, alert::HashrateRecoveryExhausted>;

// The kind's name, which the webhook `events` list is matched against.
[[nodiscard]] inline std::string_view alert_kind_name(const AlertEvent& event) {
    static constexpr std::array<std::string_view, 8> NAMES{
        "emergency_shutdown", "fan_failure",      "pool_disconnected", "mining_stopped",
        "hashboard_offline",  "thermal_restart", "hashrate_degraded", "hashrate_recovery_exhausted"};
    return NAMES[event.index()];
}

// The `event` member of the generic payload (differs from the kind name
// only for the board-offline alert).
[[nodiscard]] inline std::string_view alert_generic_event(const AlertEvent& event) {
    if (std::holds_alternative<alert::HashboardOffline>(event)) return "hash_board_offline";
    return alert_kind_name(event);
}

inline constexpr std::size_t ALERT_QUEUE_CAPACITY = 64;
using AlertSender = brovand_common::sync::mpsc::Sender<AlertEvent>;
using AlertReceiver = brovand_common::sync::mpsc::Receiver<AlertEvent>;

}  // namespace brovand::daemon
