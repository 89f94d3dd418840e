#pragma once
// Waiting for the first of several operations, and for an operation with a
// deadline. The branches that lose are cancelled (asio's per-operation
// cancellation) and waited for before the result is returned, so nothing of
// theirs runs afterwards: a cancelled channel receive keeps its value, a
// cancelled sleep leaves no timer behind.
//
// Include this only where a select or timeout is written: it pulls in Asio's
// parallel-group machinery.

#include <brovand_common/clock.hpp>
#include <brovand_common/runtime.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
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

template <std::size_t I, class T, class Slots>
Task<void> select_branch(Task<T> branch, std::shared_ptr<Slots> slots) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(branch);
        std::get<I>(*slots).emplace();
    } else {
        std::get<I>(*slots).emplace(co_await std::move(branch));
    }
}

template <class Slots, std::size_t... Is, class... Ts>
std::array<Task<void>, sizeof...(Ts)> select_wrap(const std::shared_ptr<Slots>& slots, std::index_sequence<Is...>,
                                                  Task<Ts>... branches) {
    return {select_branch<Is>(std::move(branches), slots)...};
}

template <class Variant, class Slots, std::size_t... Is>
Variant select_take(Slots& slots, std::size_t winner, std::index_sequence<Is...>) {
    std::optional<Variant> out;
    ((winner == Is ? (void)out.emplace(std::in_place_index<Is>, std::move(*std::get<Is>(slots))) : void()), ...);
    return std::move(*out);
}

}  // namespace detail

// Waits for the first of the branches to complete and gives its value at its
// index (void branches give std::monostate). When several are ready at once
// the winner is chosen at random, so no branch can starve the others: do not
// rely on the order. An exception ending the winning branch (a panic, or
// this select itself being cancelled) continues in the caller.
template <class... Ts>
requires(sizeof...(Ts) >= 2) Task<std::variant<detail::SelectValue<Ts>...>> select(Task<Ts>... branches) {
    using Variant = std::variant<detail::SelectValue<Ts>...>;
    using Slots = detail::SelectSlots<Ts...>;
    constexpr std::size_t N = sizeof...(Ts);

    const Executor executor = co_await boost::asio::this_coro::executor;
    auto slots = std::make_shared<Slots>();
    std::array<Task<void>, N> wrapped =
        detail::select_wrap<Slots>(slots, std::index_sequence_for<Ts...>{}, std::move(branches)...);

    // Branches start in a rotated order from a random index. A branch that is
    // ready at once completes during its own start, before the next starts,
    // so the rotation decides among ready branches.
    const std::size_t first = detail::random_index(N);
    using Op = decltype(boost::asio::co_spawn(executor, std::move(wrapped[0]), boost::asio::deferred));
    std::vector<Op> ops;
    ops.reserve(N);
    for (std::size_t k = 0; k < N; ++k) {
        ops.push_back(boost::asio::co_spawn(executor, std::move(wrapped[(first + k) % N]), boost::asio::deferred));
    }

    auto [order, failures] =
        co_await boost::asio::experimental::make_parallel_group(std::move(ops))
            .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable_t<Executor>{});
    const std::size_t position = order.front();
    if (failures[position]) std::rethrow_exception(failures[position]);
    co_return detail::select_take<Variant>(*slots, (first + position) % N, std::index_sequence_for<Ts...>{});
}

}  // namespace brovand_common::runtime

namespace brovand_common::clock {

namespace detail {

template <class T>
Task<std::expected<T, Elapsed>> race_deadline(Task<T> operation, Task<void> deadline) {
    using boost::asio::experimental::awaitable_operators::operator||;
    // The operation starts first, so when both are ready it wins.
    auto result = co_await (std::move(operation) || std::move(deadline));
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
