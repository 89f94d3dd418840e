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

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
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

// The shared state of one select: the winner's value or exception, one
// cancellation signal per branch, and the select's own parked wait.
template <class Slots, std::size_t N>
struct SelectGroup {
    Slots slots;
    std::array<boost::asio::cancellation_signal, N> signals;
    bool decided = false;
    std::size_t winner = 0;
    std::exception_ptr failure;
    std::size_t pending = N;
    bool waiting = false;
    Parked parked{};
    std::optional<boost::asio::cancellation_slot> outer;

    // The first branch to complete wins, and every other branch is cancelled
    // there and then, before any of them runs again: a channel wait that was
    // woken in the same turn sees the cancellation when it resumes and takes
    // nothing, so the value stays in its channel for the next select.
    void decide(std::size_t index) {
        decided = true;
        winner = index;
        for (std::size_t k = 0; k < N; ++k) {
            if (k != index) signals[k].emit(boost::asio::cancellation_type::terminal);
        }
    }

    void branch_done() {
        if (--pending != 0 || !waiting) return;
        waiting = false;
        if (outer) outer->clear();
        (void)unpark(parked, {});
    }
};

template <std::size_t I, class T, class Group>
Task<void> select_branch(Task<T> branch, std::shared_ptr<Group> group) {
    // A branch that would start after another has completed is never run: it
    // could only take a value that would then be dropped.
    if (group->decided) co_return;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(branch);
            if (group->decided) co_return;
            std::get<I>(group->slots).emplace();
        } else {
            auto value = co_await std::move(branch);
            if (group->decided) co_return;
            std::get<I>(group->slots).emplace(std::move(value));
        }
    } catch (...) {
        if (group->decided) co_return;
        group->failure = std::current_exception();
    }
    group->decide(I);
}

template <class Group, std::size_t... Is, class... Ts>
std::array<Task<void>, sizeof...(Ts)> select_wrap(const std::shared_ptr<Group>& group, std::index_sequence<Is...>,
                                                  Task<Ts>... branches) {
    return {select_branch<Is>(std::move(branches), group)...};
}

template <class Variant, class Slots, std::size_t... Is>
Variant select_take(Slots& slots, std::size_t winner, std::index_sequence<Is...>) {
    std::optional<Variant> out;
    ((winner == Is ? (void)out.emplace(std::in_place_index<Is>, std::move(*std::get<Is>(slots))) : void()), ...);
    return std::move(*out);
}

// Waits until every branch of the group has ended. Cancelling this wait
// cancels the branches; it still ends only once they all have.
template <class Group>
struct SelectWait {
    std::shared_ptr<Group> group;
    Executor executor;

    template <class Handler>
    void operator()(Handler&& handler) {
        if (group->pending == 0) {
            complete_later(executor, WaitHandler(std::forward<Handler>(handler)), {});
            return;
        }
        boost::asio::cancellation_slot slot = boost::asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            slot.assign([g = group](boost::asio::cancellation_type type) {
                for (auto& signal : g->signals) signal.emit(type);
            });
            group->outer = slot;
        }
        group->parked = park(executor, WaitHandler(boost::asio::bind_cancellation_slot(
                                           boost::asio::cancellation_slot(), std::forward<Handler>(handler))));
        group->waiting = true;
    }
};

// Runs the branches in the order given, starting at `first`.
template <class... Ts>
Task<std::variant<SelectValue<Ts>...>> select_from(std::size_t first, Task<Ts>... branches) {
    using Variant = std::variant<SelectValue<Ts>...>;
    constexpr std::size_t N = sizeof...(Ts);
    using Group = SelectGroup<SelectSlots<Ts...>, N>;

    const Executor executor = co_await boost::asio::this_coro::executor;
    auto group = std::make_shared<Group>();
    std::array<Task<void>, N> wrapped = select_wrap(group, std::index_sequence_for<Ts...>{}, std::move(branches)...);

    // A branch that is ready at once completes during its own start, before
    // the next one starts, so the starting order decides among ready branches.
    for (std::size_t k = 0; k < N; ++k) {
        const std::size_t index = (first + k) % N;
        boost::asio::co_spawn(executor, std::move(wrapped[index]),
                              boost::asio::bind_cancellation_slot(
                                  group->signals[index].slot(), [group, index](const std::exception_ptr& error) {
                                      if (error && !group->decided) {
                                          group->failure = error;
                                          group->decide(index);
                                      }
                                      group->branch_done();
                                  }));
    }
    // Named, not a temporary in the co_await expression (GCC 12 would
    // destroy the temporary twice).
    SelectWait<Group> wait{group, executor};
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<Executor>&,
                                         void(boost::system::error_code)>(std::move(wait),
                                                                          boost::asio::use_awaitable_t<Executor>{});
    if (group->failure) std::rethrow_exception(group->failure);
    co_return select_take<Variant>(group->slots, group->winner, std::index_sequence_for<Ts...>{});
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

}  // namespace brovand_common::clock
