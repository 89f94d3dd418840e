#pragma once
// Critical events of the run on their way to the webhook sender. Producers
// report conditions through one AlertSender, whose gate turns them into
// edge-triggered notices on a bounded queue (an alert that finds the queue
// full or closed is dropped).

#include <brovand_api/webhook_events.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/sync/mpsc.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// Least time between two notices of one condition while it persists.
inline constexpr std::chrono::minutes ALERT_REMINDER_PERIOD{15};

// One condition: an alert kind, and the chain for the kinds that name one.
struct AlertKey {
    std::size_t kind = 0;
    std::uint8_t chain = 0;
    friend auto operator<=>(const AlertKey&, const AlertKey&) = default;
};
[[nodiscard]] AlertKey alert_key(const AlertEvent& event);
// The key of kind `K` (one of the AlertEvent alternatives) on `chain`.
template <class K>
[[nodiscard]] AlertKey alert_key_of(std::uint8_t chain = 0) {
    return AlertKey{AlertEvent(std::in_place_type<K>).index(), chain};
}
// The thermal restart and the exhausted recovery ladder are one-time events;
// every other kind is a condition that holds until its producer clears it.
[[nodiscard]] bool alert_is_condition(const AlertEvent& event);

enum class AlertPhase : std::uint8_t {
    // The condition began (or a one-time event happened).
    Started,
    // The condition still holds.
    Reminder,
    // The condition ended.
    Cleared,
};

// What the webhook sender delivers.
struct AlertNotice {
    AlertEvent event;
    AlertPhase phase = AlertPhase::Started;
    // How long the condition has held (reminders and clears).
    std::chrono::seconds lasted{0};
    friend bool operator==(const AlertNotice&, const AlertNotice&) = default;
};

// The notification rule, one state per condition: a notice when a condition
// starts, at most one per ALERT_REMINDER_PERIOD while it persists, and one
// when it clears. A condition that starts again within the period of its
// last start or reminder stays quiet (and so does its clear) until the period
// has passed, so a flapping fan or pool cannot flood a chat bot. One-time
// events pass unchanged. Pure: the caller gives the time.
class AlertGate {
public:
    [[nodiscard]] std::optional<AlertNotice> raise(AlertEvent event, brovand_common::clock::Instant now);
    [[nodiscard]] std::optional<AlertNotice> clear(AlertKey key, brovand_common::clock::Instant now);

private:
    struct Condition {
        bool active = false;
        // The current run: when it began, its first event, whether a notice
        // told of it.
        brovand_common::clock::Instant since{};
        std::optional<AlertEvent> first;
        bool announced = false;
        // The last start or reminder sent, across runs.
        std::optional<brovand_common::clock::Instant> last_notice;
    };
    std::map<AlertKey, Condition> m_conditions;
};

using AlertReceiver = brovand_common::sync::mpsc::Receiver<AlertNotice>;

// Why a raised alert did not reach the queue: "no available capacity" or
// "channel closed".
struct AlertDropped {
    std::string_view text;
    [[nodiscard]] std::string_view message() const noexcept { return text; }
};

// The producers' end of the alert queue. Copies share one gate, so every
// producer of a condition goes through the same rule; safe from any thread.
class AlertSender {
public:
    AlertSender(brovand_common::sync::mpsc::Sender<AlertNotice> queue,
                std::shared_ptr<brovand_common::clock::Clock> clock);

    // The condition of `event` holds now (or the one-time event happened).
    // Success also when the gate keeps it quiet.
    [[nodiscard]] std::expected<void, AlertDropped> try_send(AlertEvent event) const;
    // The condition no longer holds; nothing when it was not active.
    void clear(AlertKey key) const;

private:
    struct Shared {
        std::mutex mutex;
        AlertGate gate;
    };
    [[nodiscard]] std::expected<void, AlertDropped> enqueue(std::optional<AlertNotice> notice) const;

    brovand_common::sync::mpsc::Sender<AlertNotice> m_queue;
    std::shared_ptr<brovand_common::clock::Clock> m_clock;
    std::shared_ptr<Shared> m_shared;
};

// A queue of `capacity` notices with its gated sender.
[[nodiscard]] std::pair<AlertSender, AlertReceiver> alert_channel(std::size_t capacity,
                                                                  std::shared_ptr<brovand_common::clock::Clock> clock);

}  // namespace brovand::daemon
