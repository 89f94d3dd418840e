#pragma once
// Asks for a stop at a chosen point of a run: the `nth` time a log event
// whose message contains `needle` is emitted, `at_stop` runs (to note what
// the devices had seen by then) and the token is cancelled, on the thread
// that logged, before that thread goes on. While it lives it takes the place
// of the current scoped subscriber and passes every event on to it, so a
// CaptureSubscriber made before it still records the run.

#include <brovand_common/log.hpp>
#include <brovand_common/sync/cancellation_token.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace brovand_common::sim {

class StopWhenLogged final : public log::Subscriber {
public:
    StopWhenLogged(sync::CancellationToken token, std::string needle, std::size_t nth = 1,
                   std::function<void()> at_stop = {})
        : m_token(std::move(token)), m_needle(std::move(needle)), m_nth(nth), m_at_stop(std::move(at_stop)) {
        log::test_support::exchange_scoped_subscriber(this, m_previous);
    }
    ~StopWhenLogged() override { log::test_support::exchange_scoped_subscriber(m_previous); }
    StopWhenLogged(const StopWhenLogged&) = delete;
    StopWhenLogged& operator=(const StopWhenLogged&) = delete;

    // Whether the line came and the stop was asked for.
    [[nodiscard]] bool fired() const noexcept { return m_fired.load(); }

    [[nodiscard]] std::optional<log::Level> max_level() const noexcept override {
        const std::optional<log::Level> previous = m_previous != nullptr ? m_previous->max_level() : std::nullopt;
        return previous ? std::min(*previous, log::Level::Info) : log::Level::Info;
    }
    [[nodiscard]] bool enabled(log::Level level, std::string_view target) const noexcept override {
        return level >= log::Level::Info || (m_previous != nullptr && m_previous->enabled(level, target));
    }
    void on_event(const log::Event& event) noexcept override {
        if (m_previous != nullptr && m_previous->enabled(event.level, event.target)) m_previous->on_event(event);
        if (event.message.find(m_needle) == std::string::npos || m_seen.fetch_add(1) + 1 != m_nth) return;
        m_fired.store(true);
        if (m_at_stop) m_at_stop();
        m_token.cancel();
    }

private:
    sync::CancellationToken m_token;
    std::string m_needle;
    std::size_t m_nth;
    std::function<void()> m_at_stop;
    std::atomic<std::size_t> m_seen{0};
    std::atomic<bool> m_fired{false};
    log::Subscriber* m_previous = nullptr;
};

}  // namespace brovand_common::sim
