/*
 * Drives an io_context until a condition holds, or reports a test failure once a budget is spent.
 * Ready handlers go first, then jumps of the virtual clock, and real waiting comes last.
 */
#include <brovand_common/sim/run_until.hpp>

#include <gtest/gtest.h>

namespace brovand_common::sim::detail {

runtime::Executor executor_of(boost::asio::io_context& io) { return io.get_executor(); }

bool drive(boost::asio::io_context& io, TestClock* clock, const std::function<bool()>& done, const Budget& budget) {
    std::size_t handlers = 0;
    // Set only when there is a clock, so it is read only in the branch that has checked clock.
    const std::optional<clock::Instant> start = clock ? std::optional(clock->now()) : std::nullopt;
    for (;;) {
        if (done()) return true;
        // An io_context that ran out of work is stopped, and would run nothing more until
        // restarted.
        if (io.stopped()) io.restart();
        // One handler at a time, so done() is checked after each.
        if (io.poll_one() > 0) {
            if (++handlers > budget.handlers) {
                ADD_FAILURE() << "run_until: task still running after " << budget.handlers << " handlers";
                return false;
            }
            continue;
        }
        // Nothing ready.
        if (clock != nullptr && clock->jump_to_next_deadline()) {
            if (clock->now() - *start > budget.virtual_time) {
                ADD_FAILURE() << "run_until: task still running after "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(budget.virtual_time).count()
                              << " ms of virtual time";
                return false;
            }
            continue;
        }
        // Only outside work can move things on: wait for it, within bounds.
        if (io.stopped()) io.restart();
        if (io.run_one_for(budget.real_wait) == 0) {
            // State may have changed on another thread during the wait, so done() gets a last look
            // before this counts as blocked.
            if (done()) return true;
            ADD_FAILURE() << "run_until: task blocked: nothing ready, no deadline to jump to, and nothing "
                             "arrived from outside within "
                          << budget.real_wait.count() << " ms";
            return false;
        }
        ++handlers;
    }
}

bool wait_on_runtime(runtime::detail::TaskCore& core, const Budget& budget) {
    if (core.wait_blocking_for(budget.real_wait)) return true;
    ADD_FAILURE() << "run_until: task on the runtime still running after " << budget.real_wait.count() << " ms";
    return false;
}

}  // namespace brovand_common::sim::detail
