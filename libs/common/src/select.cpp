/*
 * Runs several coroutines side by side and yields the index of the deciding one, or rethrows the
 * failure that decided. select_run starts the branches, then parks; each completion reaches
 * branch_done, which counts down and wakes the parked coroutine at zero. A decision cancels the
 * other branches, but the select returns only after all of them have ended. The last function uses
 * a timeout to bound the shutdown of a task scope.
 */
#include <brovand_common/select.hpp>

#include <brovand_common/log.hpp>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brovand_common::runtime::detail {

// The count starts at the full number, so a branch that ends while others are still being started
// cannot bring it to zero.
SelectCore::SelectCore(std::size_t branches)
    : m_signals(std::make_unique<boost::asio::cancellation_signal[]>(branches)),
      m_count(branches),
      m_pending(branches) {}

SelectCore::~SelectCore() = default;

void SelectCore::decide(std::size_t index, std::exception_ptr failure) {
    // Nothing here checks for an earlier decision; branch_done tests m_decided first. It is set
    // before the emits, so whatever they run already sees the outcome.
    m_decided = true;
    m_winner = index;
    m_failure = std::move(failure);
    for (std::size_t k = 0; k < m_count; ++k) {
        if (k != index) m_signals[k].emit(boost::asio::cancellation_type::terminal);
    }
}

void SelectCore::branch_done(std::size_t index, const std::exception_ptr& error) {
    // An exception that escaped the branch's own handling (its start failed)
    // still ends the select like any other outcome.
    if (error && !m_decided) decide(index, error);
    // While m_waiting is false nobody is parked yet; SelectWaitOp then finds the count at zero and
    // completes by itself.
    if (--m_pending != 0 || !m_waiting) return;
    m_waiting = false;
    if (m_outer) m_outer->clear();
    (void)unpark(m_parked, {});
}

struct SelectBranchDone {
    std::shared_ptr<SelectCore> core;
    std::size_t index;
    void operator()(const std::exception_ptr& error) const { core->branch_done(index, error); }
};

void select_launch_all(const std::shared_ptr<SelectCore>& core, const Executor& executor, std::size_t first,
                       std::span<Task<void>> branches) {
    const std::size_t count = branches.size();
    for (std::size_t k = 0; k < count; ++k) {
        // Rotates the starting order: with three branches and first = 2 it is 2, 0, 1.
        const std::size_t index = (first + k) % count;
        select_launch(core, executor, index, std::move(branches[index]));
    }
}

void select_launch(const std::shared_ptr<SelectCore>& core, const Executor& executor, std::size_t index,
                   Task<void> branch) {
    // The completion handler holds the core, which keeps the signal behind the bound slot alive
    // until the branch has ended.
    boost::asio::co_spawn(executor, std::move(branch),
                          boost::asio::bind_cancellation_slot(core->m_signals[index].slot(),
                                                              SelectBranchDone{core, index}));
}

struct SelectWaitOp {
    std::shared_ptr<SelectCore> core;
    Executor executor;

    template <class Handler>
    void operator()(Handler&& handler) {
        // With no branch left to call branch_done, a parked handler would not be woken.
        if (core->m_pending == 0) {
            complete_later(executor, WaitHandler(std::forward<Handler>(handler)), {});
            return;
        }
        boost::asio::cancellation_slot slot = boost::asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            // Cancelling the select is forwarded to the branches; the wait itself still lasts
            // until they have ended.
            slot.assign([c = core](boost::asio::cancellation_type type) {
                for (std::size_t k = 0; k < c->m_count; ++k) c->m_signals[k].emit(type);
            });
            core->m_outer = slot;
        }
        // The empty slot hides the outer one from the parking code: a slot holds one handler, and
        // a second would replace the forwarder.
        core->m_parked = park(executor, WaitHandler(boost::asio::bind_cancellation_slot(
                                            boost::asio::cancellation_slot(), std::forward<Handler>(handler))));
        core->m_waiting = true;
    }
};

Task<std::size_t> select_run(std::shared_ptr<SelectCore> core, std::size_t first) {
    const Executor executor = co_await boost::asio::this_coro::executor;
    select_launch_all(core, executor, first, core->m_branches);
    {
        // Named, not a temporary in the co_await expression (GCC 12 would
        // destroy the temporary twice).
        SelectWaitOp wait{core, executor};
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<Executor>&,
                                             void(boost::system::error_code)>(
            std::move(wait), boost::asio::use_awaitable_t<Executor>{});
    }
    if (core->failure()) std::rethrow_exception(core->failure());
    co_return core->winner();
}

}  // namespace brovand_common::runtime::detail

namespace brovand_common::clock {

// An empty result means the tasks ended within the budget. The scope is a raw pointer and must
// outlive this coroutine.
Task<std::vector<std::string>> stop_scope(runtime::TaskScope* scope, Duration budget) {
    scope->cancel();
    RealClock real;
    auto joined = co_await timeout(real, budget, scope->join_all());
    if (joined) co_return std::vector<std::string>{};
    std::vector<std::string> left = scope->active_names();
    for (const std::string& name : left) {
        // The cast truncates: a budget of 1500 ms is logged as 1 s.
        BROVAND_ERROR("brovand_common::runtime", "Task still running {} s after its shutdown: {}",
                      std::chrono::duration_cast<std::chrono::seconds>(budget).count(), name,
                      log::text("task", name));
    }
    co_return left;
}

}  // namespace brovand_common::clock
