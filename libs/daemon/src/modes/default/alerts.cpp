#include <brovand/modes/default/alerts.hpp>

namespace brovand::daemon {

namespace {

using brovand_common::clock::Instant;

std::chrono::seconds whole_seconds(brovand_common::clock::Duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d);
}

}  // namespace

AlertKey alert_key(const AlertEvent& event) {
    // An emergency is the unit's one condition, whichever chain its reading
    // came from (that can change from one emergency tick to the next); a
    // board offline is each board's own.
    AlertKey key{event.index(), 0};
    if (const auto* e = std::get_if<alert::HashboardOffline>(&event)) key.chain = e->chain_id;
    return key;
}

bool alert_is_condition(const AlertEvent& event) {
    return !std::holds_alternative<alert::ThermalRestart>(event) &&
           !std::holds_alternative<alert::HashrateRecoveryExhausted>(event);
}

std::optional<AlertNotice> AlertGate::raise(AlertEvent event, Instant now) {
    if (!alert_is_condition(event)) return AlertNotice{std::move(event), AlertPhase::Started, {}};
    Condition& c = m_conditions[alert_key(event)];
    if (!c.active) {
        c.active = true;
        c.since = now;
        c.first = event;
        c.announced = false;
    }
    if (c.last_notice && now - *c.last_notice < ALERT_REMINDER_PERIOD) return std::nullopt;
    c.last_notice = now;
    const AlertPhase phase = c.announced ? AlertPhase::Reminder : AlertPhase::Started;
    c.announced = true;
    // A start told late (held back by the period) says how long it has held.
    return AlertNotice{std::move(event), phase, whole_seconds(now - c.since)};
}

std::optional<AlertNotice> AlertGate::clear(AlertKey key, Instant now) {
    const auto found = m_conditions.find(key);
    if (found == m_conditions.end() || !found->second.active) return std::nullopt;
    Condition& c = found->second;
    c.active = false;
    if (!c.announced || !c.first) return std::nullopt;
    return AlertNotice{*c.first, AlertPhase::Cleared, whole_seconds(now - c.since)};
}

AlertSender::AlertSender(brovand_common::sync::mpsc::Sender<AlertNotice> queue,
                         std::shared_ptr<brovand_common::clock::Clock> clock)
    : m_queue(std::move(queue)), m_clock(std::move(clock)), m_shared(std::make_shared<Shared>()) {}

std::expected<void, AlertDropped> AlertSender::enqueue(std::optional<AlertNotice> notice) const {
    if (!notice) return {};
    auto sent = m_queue.try_send(std::move(*notice));
    if (sent) return {};
    return std::unexpected(AlertDropped{sent.error().message()});
}

// The queue is filled under the gate's lock (try_send never waits), so the
// notices of one condition keep their order across producers.
std::expected<void, AlertDropped> AlertSender::try_send(AlertEvent event) const {
    const std::lock_guard lock(m_shared->mutex);
    return enqueue(m_shared->gate.raise(std::move(event), m_clock->now()));
}

void AlertSender::clear(AlertKey key) const {
    const std::lock_guard lock(m_shared->mutex);
    (void)enqueue(m_shared->gate.clear(key, m_clock->now()));
}

std::pair<AlertSender, AlertReceiver> alert_channel(std::size_t capacity,
                                                    std::shared_ptr<brovand_common::clock::Clock> clock) {
    auto [tx, rx] = brovand_common::sync::mpsc::channel<AlertNotice>(capacity);
    return {AlertSender(std::move(tx), std::move(clock)), std::move(rx)};
}

}  // namespace brovand::daemon
