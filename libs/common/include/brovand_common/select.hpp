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

// What a select keeps whatever its branch types: the branches before they
// start, one cancellation signal per branch, the winner, its exception, and
// the select's own parked wait. Kept apart from the typed slots so that the
// spawning and waiting code exists once in the program, not once per select.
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

protected:
    // The branches that select_run starts; they live in the derived group.
    void set_branches(std::span<Task<void>> branches) noexcept { m_branches = branches; }

private:
    friend void select_launch(const std::shared_ptr<SelectCore>& core, const Executor& executor, std::size_t index,
                              Task<void> branch);
    friend Task<std::size_t> select_run(std::shared_ptr<SelectCore> core, std::size_t first);
    friend struct SelectBranchDone;
    friend struct SelectWaitOp;

    void branch_done(std::size_t index, const std::exception_ptr& error);

    std::span<Task<void>> m_branches;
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
// Starts the group's branches from `first` on (select_launch_all) and waits
// until every one has ended; gives the winner's index, or continues the
// exception that ended the winner. Cancelling this wait cancels the
// branches; it still ends only once they all have. The one coroutine that
// every select and timeout awaits: what stays typed is only the slots.
Task<std::size_t> select_run(std::shared_ptr<SelectCore> core, std::size_t first);

template <class... Ts>
struct SelectGroup final : SelectCore {
    SelectGroup() : SelectCore(sizeof...(Ts)) { set_branches(branches); }
    SelectSlots<Ts...> slots;
    std::array<Task<void>, sizeof...(Ts)> branches;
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

// The group of a select over `branches`, each wrapped to write its slot.
template <std::size_t... Is, class... Ts>
std::shared_ptr<SelectGroup<Ts...>> select_group(std::index_sequence<Is...>, Task<Ts>... branches) {
    auto group = std::make_shared<SelectGroup<Ts...>>();
    ((group->branches[Is] = select_branch<Ts>(std::move(branches), group, Is, &std::get<Is>(group->slots))), ...);
    return group;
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
    auto group = select_group(std::index_sequence_for<Ts...>{}, std::move(branches)...);
    const std::size_t winner = co_await select_run(group, first);
    co_return select_take<Variant>(group->slots, winner, std::index_sequence_for<Ts...>{});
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

// A select of its own rather than one over select_from: a timeout is the
// one coroutine per operation type, not two.
template <class T>
Task<std::expected<T, Elapsed>> race_deadline(Task<T> operation, Task<void> deadline) {
    auto group = runtime::detail::select_group(std::index_sequence_for<T, void>{}, std::move(operation),
                                               std::move(deadline));
    // The operation starts first, so when both are ready it wins.
    if (co_await runtime::detail::select_run(group, 0) == 1) co_return std::unexpected(Elapsed{});
    if constexpr (std::is_void_v<T>) {
        co_return std::expected<void, Elapsed>{};
    } else {
        co_return std::move(*std::get<0>(group->slots));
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
