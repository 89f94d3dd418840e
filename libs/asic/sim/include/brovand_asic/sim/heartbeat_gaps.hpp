#pragma once
// The longest heartbeat silence a controller saw while its rail was on: from
// the rail's switch-on or the last heartbeat, whichever came later, to the
// next heartbeat or the rail's switch-off. A controller's own watchdog cuts
// the rail on such a silence, so a run that keeps every live rail fed keeps
// this under the watchdog's timeout. Not locked: the owning model's lock
// covers it.

#include <brovand_hal/hw_clock.hpp>

#include <algorithm>
#include <optional>

namespace brovand_asic::sim {

class HeartbeatGaps {
public:
    using Instant = brovand_hal::HwClock::Instant;
    using Duration = brovand_hal::HwClock::Duration;

    // The rail is on (true) or off from `now`.
    void rail(bool on, Instant now) {
        if (on && !m_on) m_fed_at = now;
        if (!on && m_on) {
            m_longest = std::max(m_longest, now - m_fed_at);
            m_off_at = now;
        }
        m_on = on;
    }
    void heartbeat(Instant now) {
        if (m_on) m_longest = std::max(m_longest, now - m_fed_at);
        m_fed_at = now;
    }
    // Silence of the live rail so far (zero with the rail off).
    [[nodiscard]] Duration silent_for(Instant now) const { return m_on ? now - m_fed_at : Duration::zero(); }
    [[nodiscard]] Duration longest(Instant now) const { return std::max(m_longest, silent_for(now)); }
    // When the rail last went from on to off (none: never).
    [[nodiscard]] std::optional<Instant> last_off() const { return m_off_at; }

private:
    bool m_on = false;
    Instant m_fed_at{};
    Duration m_longest = Duration::zero();
    std::optional<Instant> m_off_at;
};

}  // namespace brovand_asic::sim
