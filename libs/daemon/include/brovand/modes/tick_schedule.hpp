#pragma once
// The periodic ticks of the FPGA modes' loops, kept by the loop itself: one
// sleep until the earliest due tick per pass, so a tick that loses a select
// to a job or the shutdown is not consumed, and ticks missed while the loop
// was busy come back to back (one per pass) until the schedule caught up.

#include <brovand_common/clock.hpp>

#include <algorithm>

namespace brovand::modes {

class TickSchedule {
public:
    TickSchedule(brovand_common::clock::Instant start, brovand_common::clock::Duration period)
        : m_next(start), m_period(period) {}

    [[nodiscard]] brovand_common::clock::Instant next() const { return m_next; }
    // Due at `now`: takes the tick and schedules the following one.
    [[nodiscard]] bool take(brovand_common::clock::Instant now) {
        if (m_next > now) return false;
        m_next += m_period;
        return true;
    }

private:
    brovand_common::clock::Instant m_next;
    brovand_common::clock::Duration m_period;
};

template <class... Schedules>
[[nodiscard]] brovand_common::clock::Instant earliest(const Schedules&... schedules) {
    return std::min({schedules.next()...});
}

}  // namespace brovand::modes
