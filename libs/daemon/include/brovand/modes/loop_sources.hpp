#pragma once
// What the FPGA modes' loops wait on besides the shutdown token.
//
// The periodic ticks of the FPGA modes' loops, kept by the loop itself: one
// sleep until the earliest due tick per pass, so a tick that loses a select
// to a job or the shutdown is not consumed, and ticks missed while the loop
// was busy come back to back (one per pass) until the schedule caught up.

#include <brovand_common/clock.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/sync/mpsc.hpp>

#include <algorithm>
#include <optional>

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

// The next value of `rx` (nothing once it is closed); once `open` is false,
// only waits for the shutdown, whose own branch then wins. The receiver
// outlives the wait.
template <class T>
[[nodiscard]] brovand_common::runtime::Task<std::optional<T>> next_or_shutdown(
    const brovand_common::sync::mpsc::Receiver<T>* rx, bool open, brovand_common::sync::CancellationToken shutdown) {
    if (!open) {
        co_await shutdown.cancelled();
        co_return std::nullopt;
    }
    std::optional<T> value = co_await rx->recv();
    co_return value;
}

}  // namespace brovand::modes
