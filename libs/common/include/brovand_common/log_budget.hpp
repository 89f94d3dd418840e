#pragma once
// A budget for log lines that anyone who can reach a listener provokes at
// will, such as one per refused connection: at most one of them goes out per
// period and the ones held back are counted into the next that does, so that
// a flood of them cannot push the unit's own history out of the log ring.

#include <brovand_common/clock.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace brovand_common::log {

// How often a listener logs the connections it refuses at one of its caps.
inline constexpr clock::Duration REFUSED_CONNECTION_LOG_PERIOD = std::chrono::seconds(60);

class LineBudget {
public:
    explicit LineBudget(clock::Duration period) : m_period(period) {}

    // How many lines were held back since the last one let through, when a
    // line may go out at `now`; none when this one is held back (it is
    // counted).
    [[nodiscard]] std::optional<std::uint64_t> admit(clock::Instant now) {
        const std::lock_guard lock(m_mutex);
        if (m_last && now - *m_last < m_period) {
            ++m_held_back;
            return std::nullopt;
        }
        m_last = now;
        return std::exchange(m_held_back, 0);
    }

    // The condition the lines tell of has ended: the next one goes out at
    // once, and the held-back count starts again.
    void reset() {
        const std::lock_guard lock(m_mutex);
        m_last.reset();
        m_held_back = 0;
    }

private:
    std::mutex m_mutex;
    clock::Duration m_period;
    std::optional<clock::Instant> m_last;
    std::uint64_t m_held_back = 0;
};

}  // namespace brovand_common::log
