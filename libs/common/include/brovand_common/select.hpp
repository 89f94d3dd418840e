#pragma once
// Waiting for the first of several operations, and for an operation with a
// deadline. The branches that lose are cancelled (asio's per-operation
// cancellation) and waited for before the result is returned, so nothing of
// theirs runs afterwards: a cancelled channel receive keeps its value, a
// cancelled sleep leaves no timer behind.
//
// Include this only where a select or timeout is written.

#include <brovand_common/clock.hpp>
#include <brovand_common/runtime.hpp>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace brovand_common::runtime {

namespace detail {

template <class T>
using SelectValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class... Ts>
using SelectSlots = std::tuple<std::optional<SelectValue<Ts>>...>;

// What a select keeps whatever its branch types: one cancellation signal per
// branch, the winner, its exception, and the select's own parked wait. Kept
// apart from the typed slots so that the spawning and waiting code exists
// once in the program, not once per select.
class SelectCore {
public:
    explicit SelectCore(std::size_t branches);
    SelectCore(const SelectCore&) = delete;
    SelectCore& operator=(const SelectCore&) = delete;
    virtual ~SelectCore();

    [[nodiscard]] bool decided() const noexcept { return m_decided; }
    [[nodiscard]] std::size_t winner() const noexcept { return m_winner; }
    [[nodiscard]] const std::exception_ptr& failure() const noexcept { return m_failure; }

    // The first branch to complete wins, and every other branch is cancelled
    // there and then, before any of them runs again: a channel wait that was
    // woken in the same turn sees the cancellation when it resumes and takes
    // nothing, so the value stays in its channel for the next select.
    void decide(std::size_t index, std::exception_ptr failure);

private:
    friend void select_launch(const std::shared_ptr<SelectCore>& core, const Executor& executor, std::size_t index,
                              Task<void> branch);
    friend Task<void> select_wait(std::shared_ptr<SelectCore> core);
    friend struct SelectBranchDone;
    friend struct SelectWaitOp;

    void branch_done(std::size_t index, const std::exception_ptr& error);

    std::unique_ptr<boost::asio::cancellation_signal[]> m_signals;
    std::size_t m_count;
    bool m_decided = false;
    std::size_t m_winner = 0;
    std::exception_ptr m_failure;
    std::size_t m_pending;
    bool m_waiting = false;
    Parked m_parked{};
    std::optional<boost::asio::cancellation_slot> m_outer;
};

// Starts one branch on `executor` (inline when the caller runs there).
void select_launch(const std::shared_ptr<SelectCore>& core, const Executor& executor, std::size_t index,
                   Task<void> branch);
// Starts every branch, from `first` on in the order given. A branch that is
// ready at once completes during its own start, before the next one starts,
// so the starting order decides among ready branches.
void select_launch_all(const std::shared_ptr<SelectCore>& core, const Executor& executor, std::size_t first,
                       std::span<Task<void>> branches);
// Waits until every branch has ended. Cancelling this wait cancels the
// branches; it still ends only once they all have.
Task<void> select_wait(std::shared_ptr<SelectCore> core);

template <class Slots>
struct SelectGroup final : SelectCore {
    explicit SelectGroup(std::size_t branches) : SelectCore(branches) {}
    Slots slots;
};

// One coroutine per branch type, not per select: the branch writes its value
// through `slot`, which lives in the group the branch keeps alive.
template <class T>
Task<void> select_branch(Task<T> branch, std::shared_ptr<SelectCore> group, std::size_t index,
                         std::optional<SelectValue<T>>* slot) {
    // A branch that would start after another has completed is never run: it
    // could only take a value that would then be dropped.
    if (group->decided()) co_return;
    std::exception_ptr failure;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(branch);
            if (group->decided()) co_return;
            slot->emplace();
        } else {
            auto value = co_await std::move(branch);
            if (group->decided()) co_return;
            slot->emplace(std::move(value));
        }
    } catch (...) {
        if (group->decided()) co_return;
        failure = std::current_exception();
    }
    group->decide(index, std::move(failure));
}

template <class Group, std::size_t... Is, class... Ts>
std::array<Task<void>, sizeof...(Ts)> select_wrap(const std::shared_ptr<Group>& group, std::index_sequence<Is...>,
                                                  Task<Ts>... branches) {
    return {select_branch<Ts>(std::move(branches), group, Is, &std::get<Is>(group->slots))...};
}

template <class Variant, class Slots, std::size_t... Is>
Variant select_take(Slots& slots, std::size_t winner, std::index_sequence<Is...>) {
    std::optional<Variant> out;
    ((winner == Is ? (void)out.emplace(std::in_place_index<Is>, std::move(*std::get<Is>(slots))) : void()), ...);
    return std::move(*out);
}

// Runs the branches in the order given, starting at `first`.
template <class... Ts>
Task<std::variant<SelectValue<Ts>...>> select_from(std::size_t first, Task<Ts>... branches) {
    using Variant = std::variant<SelectValue<Ts>...>;
    constexpr std::size_t N = sizeof...(Ts);
    using Group = SelectGroup<SelectSlots<Ts...>>;

    const Executor executor = co_await boost::asio::this_coro::executor;
    auto group = std::make_shared<Group>(N);
    std::array<Task<void>, N> wrapped = select_wrap(group, std::index_sequence_for<Ts...>{}, std::move(branches)...);

    select_launch_all(group, executor, first, wrapped);
    co_await select_wait(group);
    if (group->failure()) std::rethrow_exception(group->failure());
    co_return select_take<Variant>(group->slots, group->winner(), std::index_sequence_for<Ts...>{});
}

}  // namespace detail

// Waits for the first of the branches to complete and gives its value at its
// index (void branches give std::monostate). When several are ready at once
// the winner is chosen at random, so no branch can starve the others: do not
// rely on the order. A branch that loses takes nothing: a channel value or a
// watch change it would have reported stays for the next wait. An exception
// ending the winning branch (a panic, or this select itself being cancelled)
// continues in the caller.
template <class... Ts>
requires(sizeof...(Ts) >= 2) Task<std::variant<detail::SelectValue<Ts>...>> select(Task<Ts>... branches) {
    return detail::select_from(detail::random_index(sizeof...(Ts)), std::move(branches)...);
}

}  // namespace brovand_common::runtime

namespace brovand_common::clock {

namespace detail {

template <class T>
Task<std::expected<T, Elapsed>> race_deadline(Task<T> operation, Task<void> deadline) {
    // The operation starts first, so when both are ready it wins.
    auto result = co_await runtime::detail::select_from(0, std::move(operation), std::move(deadline));
    if (result.index() == 1) co_return std::unexpected(Elapsed{});
    if constexpr (std::is_void_v<T>) {
        co_return std::expected<void, Elapsed>{};
    } else {
        co_return std::move(std::get<0>(result));
    }
}

}  // namespace detail

// Runs `operation` until `deadline`. When the operation is ready first it
// wins even if the deadline has also passed; otherwise it is cancelled and
// the result is Elapsed.
template <class T>
Task<std::expected<T, Elapsed>> timeout_at(Clock& clock, Instant deadline, Task<T> operation) {
    return detail::race_deadline(std::move(operation), clock.sleep_until(deadline));
}

// The deadline is taken when this is called.
template <class T>
Task<std::expected<T, Elapsed>> timeout(Clock& clock, Duration duration, Task<T> operation) {
    return timeout_at(clock, clock.now() + duration, std::move(operation));
}

// How long an owner waits for its tasks to end once they are cancelled.
inline constexpr Duration SCOPE_STOP_BUDGET = std::chrono::seconds(5);

// The orderly end of an owner's tasks: cancels every task of `scope` and
// waits until they have ended, for at most `budget` of real time (a test's
// virtual clock must not cut it short). Each task still running after that
// is logged by name; their names are the result. The scope must outlive the
// wait.
[[nodiscard]] Task<std::vector<std::string>> stop_scope(runtime::TaskScope* scope,
                                                        Duration budget = SCOPE_STOP_BUDGET);

}  // namespace brovand_common::clock
