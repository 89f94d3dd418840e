#pragma once
// Waiting for edges on a sysfs GPIO line. With "edge" set to "falling" (or
// "rising", "both") the kernel flags the line's value file as urgent when an
// edge arrives; a waiter polls for that condition (POLLPRI | POLLERR) and
// re-arms by reading the file from its start. Fan tachometers are counted
// this way.
//
// The waiter is a seam: the board polls the real value file, tests play a
// script of edges, stalls, interrupted waits and failures in the virtual time
// of a FakeHwClock (brovand_hal/sim/edge_script.hpp).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include <brovand_common/fs.hpp>
#include <brovand_hal/error.hpp>

namespace brovand_hal::gpio {

// How one wait ended.
enum class EdgeWake : std::uint8_t {
    // The file reported an urgent or error condition: an edge.
    Edge,
    // Nothing happened within the timeout.
    Timeout,
    // A signal interrupted the wait (EINTR); nothing is known about the line.
    Interrupted,
    // The wait returned without the urgent or error condition.
    Other,
};

// One opened value file, armed for edge waits. Not thread-safe: one sampler
// owns it. Closed when released.
class EdgeSource {
public:
    virtual ~EdgeSource() = default;
    // Seeks to the start and reads up to 8 bytes, discarding them, which
    // clears the pending edge. A failed seek skips the read.
    virtual void rearm() = 0;
    // Waits up to `timeout` (whole milliseconds; 0 polls once) for an edge.
    // A failure other than EINTR is the OS error.
    [[nodiscard]] virtual std::expected<EdgeWake, OsError> wait(std::chrono::milliseconds timeout) = 0;
};

// How a wait on several sources ended: the source that woke it (the lowest
// index when several have an edge pending) and how; `index` is 0 on a
// timeout or an interrupted wait.
struct AnyEdgeWake {
    std::size_t index = 0;
    EdgeWake wake = EdgeWake::Timeout;
};

class EdgeWaiter {
public:
    virtual ~EdgeWaiter() = default;
    // Opens the logical path (a line's "value" file) read-only and
    // non-blocking.
    [[nodiscard]] virtual std::expected<std::unique_ptr<EdgeSource>, OsError> open(std::string_view path) = 0;
    // Waits up to `timeout` for an edge on any of `sources`, every one opened
    // by this waiter, so several lines are counted over one window. A waiter
    // that cannot wait on more than one at a time fails with ENOSYS when
    // given several.
    [[nodiscard]] virtual std::expected<AnyEdgeWake, OsError> wait_any(std::span<EdgeSource* const> sources,
                                                                       std::chrono::milliseconds timeout);
};

// poll(2) on the files under `root`.
[[nodiscard]] std::shared_ptr<EdgeWaiter> host_edge_waiter(brovand_common::fs::Root root);

}  // namespace brovand_hal::gpio
