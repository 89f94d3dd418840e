/*
 * Records log events in memory so a test can ask afterwards what was logged. The constructor
 * installs the object as scoped subscriber and the destructor puts the previous one back, so
 * nested captures must end in reverse order. Events enter through on_event(), and the queries hand
 * out copies made under the mutex.
 */
#include <brovand_common/sim/capture_subscriber.hpp>

namespace brovand_common::sim {

std::optional<std::string> CapturedEvent::field(std::string_view name) const {
    for (const auto& f : fields) {
        if (f.name == name) return f.value;
    }
    return std::nullopt;
}

CaptureSubscriber::CaptureSubscriber(log::Level min_level) : m_level(min_level) {
    m_previous = log::test_support::exchange_scoped_subscriber(this);
}

CaptureSubscriber::~CaptureSubscriber() { log::test_support::exchange_scoped_subscriber(m_previous); }

void CaptureSubscriber::set_level(log::Level min_level) {
    {
        std::lock_guard lock(m_mutex);
        m_level = min_level;
    }
    // The lock is released first: max_level() takes the same mutex, and a refresh that asks for
    // the level would otherwise deadlock.
    log::refresh_max_level();
}

std::vector<CapturedEvent> CaptureSubscriber::events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
}

std::vector<CapturedEvent> CaptureSubscriber::with_message(std::string_view message) const {
    std::lock_guard lock(m_mutex);
    std::vector<CapturedEvent> out;
    for (const auto& e : m_events) {
        // The whole text must match; a part of a message finds nothing.
        if (e.message == message) out.push_back(e);
    }
    return out;
}

bool CaptureSubscriber::contains(std::string_view message) const { return !with_message(message).empty(); }

void CaptureSubscriber::clear() {
    std::lock_guard lock(m_mutex);
    m_events.clear();
}

std::optional<log::Level> CaptureSubscriber::max_level() const noexcept {
    std::lock_guard lock(m_mutex);
    return m_level;
}

bool CaptureSubscriber::enabled(log::Level level, std::string_view) const noexcept {
    std::lock_guard lock(m_mutex);
    return level >= m_level;
}

void CaptureSubscriber::on_event(const log::Event& event) noexcept {
    // Copied and formatted before locking, so the mutex covers just the append.
    CapturedEvent rec{event.level, std::string(event.target), event.message, {}, log::format_body(event)};
    rec.fields.reserve(event.fields.size());
    for (const auto& f : event.fields) rec.fields.push_back({std::string(f.name), f.kind, f.value});
    std::lock_guard lock(m_mutex);
    m_events.push_back(std::move(rec));
}

}  // namespace brovand_common::sim
