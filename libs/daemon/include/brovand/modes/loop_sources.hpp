#pragma once
// What the FPGA modes' loops wait on besides the shutdown token.
//
// The periodic ticks of the FPGA modes' loops, kept by the loop itself: one
// sleep until the earliest due tick per pass, so a tick that loses a select
// to a job or the shutdown is not consumed, and ticks missed while the loop
// was busy come back to back (one per pass) until the schedule caught up.

#include <brovand_common/clock.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/sync/mpsc.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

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

// What one wait of a loop that takes jobs between its ticks ended on. A
// Job wake without a job is the queue closing.
enum class Wake : std::uint8_t { Shutdown, Job, Tick };
template <class T>
struct Woken {
    Wake wake = Wake::Tick;
    std::optional<T> job;
};

// Waits for the shutdown, the next job of `rx` or the time `due`, whichever
// comes first; a closed queue sets `*open` false, and later waits leave it
// alone. The receiver, the flag and the clock outlive the wait.
template <class T>
[[nodiscard]] brovand_common::runtime::Task<Woken<T>> next_job_or_tick(
    const brovand_common::sync::mpsc::Receiver<T>* rx, bool* open, brovand_common::sync::CancellationToken shutdown,
    brovand_common::clock::Clock* clock, brovand_common::clock::Instant due) {
    auto stop = shutdown.cancelled();
    auto job = next_or_shutdown(rx, *open, shutdown);
    auto tick = clock->sleep_until(due);
    auto woke = co_await brovand_common::runtime::select(std::move(stop), std::move(job), std::move(tick));
    if (woke.index() == 0) co_return Woken<T>{Wake::Shutdown, std::nullopt};
    if (woke.index() == 2) co_return Woken<T>{Wake::Tick, std::nullopt};
    std::optional<T>& got = std::get<1>(woke);
    if (!got) *open = false;
    co_return Woken<T>{Wake::Job, std::move(got)};
}

}  // namespace brovand::modes
