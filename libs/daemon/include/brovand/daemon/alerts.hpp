#pragma once
// Critical events of the run on their way to the webhook sender: producers
// try-send on a bounded queue and drop an alert that finds it full or closed.

#include <brovand_common/sync/mpsc.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace brovand::daemon {

namespace alert {
struct EmergencyShutdown {
    float temp_c = 0.0F;
    std::uint8_t chain_id = 0;
    friend bool operator==(const EmergencyShutdown&, const EmergencyShutdown&) = default;
};
struct FanFailure {
    std::uint32_t rpm = 0;
    friend bool operator==(const FanFailure&, const FanFailure&) = default;
};
struct PoolDisconnected {
    std::string url;
    friend bool operator==(const PoolDisconnected&, const PoolDisconnected&) = default;
};
struct MiningStopped {
    std::string reason;
    friend bool operator==(const MiningStopped&, const MiningStopped&) = default;
};
struct HashboardOffline {
    std::uint8_t chain_id = 0;
    friend bool operator==(const HashboardOffline&, const HashboardOffline&) = default;
};
struct ThermalRestart {
    friend bool operator==(const ThermalRestart&, const ThermalRestart&) = default;
};
struct HashrateDegraded {
    double observed_ghs = 0.0;
    double floor_ghs = 0.0;
    friend bool operator==(const HashrateDegraded&, const HashrateDegraded&) = default;
};
struct HashrateRecoveryExhausted {
    double observed_ghs = 0.0;
    double floor_ghs = 0.0;
    std::uint32_t attempts = 0;
    friend bool operator==(const HashrateRecoveryExhausted&, const HashrateRecoveryExhausted&) = default;
};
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
