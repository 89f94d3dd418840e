#pragma once
// Multi-producer, single-consumer queues: bounded (senders wait for room) and
// unbounded. Values arrive in the order they were sent. Closing or dropping
// the receiver fails every send and hands the value back; the receiver drains
// what is buffered and then sees the end once every sender is gone (or it
// closed the channel itself).
//
// Waiting senders get room in arrival order: room freed while senders wait is
// reserved for them, so try_send reports Full rather than overtake them.
//
// The blocking_* members are for dedicated OS threads, never for a thread that
// runs an io_context.

#include "brovand_common/panic.hpp"
#include "brovand_common/sync/handle.hpp"
#include "brovand_common/sync/wait.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace brovand_common::sync::mpsc {

template <class T>
struct SendError {
    enum class Kind { closed, cancelled };
    T value;  // never enqueued
    Kind kind = Kind::closed;
    // "channel closed" / "operation cancelled"
    [[nodiscard]] std::string_view message() const noexcept {
        return kind == Kind::closed ? "channel closed" : "operation cancelled";
    }
};

template <class T>
struct TrySendError {
    enum class Kind { full, closed };
    Kind kind;
    T value;  // never enqueued
    // "no available capacity" / "channel closed"
    [[nodiscard]] std::string_view message() const noexcept {
        return kind == Kind::full ? "no available capacity" : "channel closed";
    }
};

struct TryRecvError {
    enum class Kind { empty, disconnected };
    Kind kind;
    // "receiving on an empty channel" / "receiving on a closed channel"
    [[nodiscard]] std::string_view message() const noexcept {
        return kind == Kind::empty ? "receiving on an empty channel" : "receiving on a closed channel";
    }
    friend bool operator==(const TryRecvError&, const TryRecvError&) = default;
};

namespace detail {

using sync::detail::WaitQueue;

template <class T>
struct State {
    explicit State(std::size_t capacity) : m_capacity(capacity) {}

    // Mutex held: room that no woken sender has reserved.
    [[nodiscard]] bool has_room() const { return m_items.size() + m_send_waiters.woken() < m_capacity; }

    void push(T value) {
        m_items.push_back(std::move(value));
        m_recv_waiters.wake_one();
    }

    [[nodiscard]] bool drained_and_ended() const { return m_items.empty() && (m_senders == 0 || m_rx_closed); }

    std::mutex m_mutex;
    std::deque<T> m_items;
    const std::size_t m_capacity;
    std::size_t m_senders = 1;
    bool m_rx_closed = false;  // receiver closed or dropped
    WaitQueue m_recv_waiters;
    WaitQueue m_send_waiters;
};

struct SenderHooks {
    template <class T>
    static void last_gone(State<T>& state) noexcept {
        state.m_recv_waiters.wake_all();
    }
};

// The sending handle's bookkeeping, shared by the bounded and unbounded kinds.
template <class T>
class SenderBase : public sync::detail::CountedEnd<State<T>, SenderHooks> {
public:
    // The receiver is gone or closed the channel.
    [[nodiscard]] bool is_closed() const {
        std::lock_guard lock(this->m_state->m_mutex);
        return this->m_state->m_rx_closed;
    }

protected:
    explicit SenderBase(std::shared_ptr<State<T>> state)
        : sync::detail::CountedEnd<State<T>, SenderHooks>(std::move(state)) {}
};

// Dropping the receiver closes the channel and drops whatever is buffered.
struct ReceiverHooks {
    template <class T>
    static void drop(State<T>& state) noexcept {
        std::deque<T> dropped;  // destroyed after the unlock
        std::lock_guard lock(state.m_mutex);
        state.m_rx_closed = true;
        dropped.swap(state.m_items);
        state.m_send_waiters.wake_all();
    }
};

// Mutex held: enqueues the value when there is room; std::nullopt: wait.
template <class T>
std::optional<std::expected<void, SendError<T>>> try_push_locked(State<T>& state, std::optional<T>& value) {
    if (state.m_rx_closed) {
        return std::unexpected(SendError<T>{std::move(*value)});
    }
    if (!state.has_room()) {
        return std::nullopt;
    }
    state.push(std::move(*value));
    return std::expected<void, SendError<T>>();
}

// Mutex held: the next value, or the end of the channel; std::nullopt: wait.
template <class T>
std::optional<std::optional<T>> try_pop_locked(State<T>& state) {
    if (!state.m_items.empty()) {
        std::optional<std::optional<T>> value(std::in_place, std::move(state.m_items.front()));
        state.m_items.pop_front();
        state.m_send_waiters.wake_one();
        return value;
    }
    if (state.drained_and_ended()) {
        return std::optional<std::optional<T>>(std::in_place);  // the end
    }
    return std::nullopt;
}

template <class T>
boost::asio::awaitable<std::expected<void, SendError<T>>> send(std::shared_ptr<State<T>> state, T value) {
    State<T>* s = state.get();
    return sync::detail::wait_until(
        std::move(state), &s->m_mutex, &s->m_send_waiters,
        [s, value = std::optional<T>(std::move(value))](
            bool cancelled) mutable -> std::optional<std::expected<void, SendError<T>>> {
            if (cancelled) {
                return std::unexpected(SendError<T>{std::move(*value), SendError<T>::Kind::cancelled});
            }
            return try_push_locked(*s, value);
        });
}

template <class T>
boost::asio::awaitable<std::optional<T>> recv(std::shared_ptr<State<T>> state) {
    State<T>* s = state.get();
    return sync::detail::wait_until(std::move(state), &s->m_mutex, &s->m_recv_waiters,
                                    [s](bool cancelled) -> std::optional<std::optional<T>> {
                                        if (cancelled) {
                                            return std::optional<std::optional<T>>(std::in_place);
                                        }
                                        return try_pop_locked(*s);
                                    });
}

}  // namespace detail

template <class T>
class Receiver;

// Cloneable. The channel ends for the receiver when the last clone is gone.
template <class T>
class Sender : public detail::SenderBase<T> {
public:
    // Waits for room. Fails, handing the value back, when the receiver is gone
    // or closed the channel, or when the wait is cancelled through its
    // per-operation cancellation slot (the value is then not enqueued).
    [[nodiscard]] boost::asio::awaitable<std::expected<void, SendError<T>>> send(T value) const {
        return detail::send(this->m_state, std::move(value));
    }

    [[nodiscard]] std::expected<void, TrySendError<T>> try_send(T value) const {
        auto& state = *this->m_state;
        std::lock_guard lock(state.m_mutex);
        if (state.m_rx_closed) {
            return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::closed, std::move(value)});
        }
        if (!state.has_room()) {
            return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::full, std::move(value)});
        }
        state.push(std::move(value));
        return {};
    }

    // send() for OS threads: blocks until there is room.
    [[nodiscard]] std::expected<void, SendError<T>> blocking_send(T value) const {
        std::optional<T> slot(std::move(value));
        std::unique_lock lock(this->m_state->m_mutex);
        return sync::detail::wait_until_blocking(lock, this->m_state->m_send_waiters, this->m_state,
                                                 [&](bool) { return detail::try_push_locked(*this->m_state, slot); });
    }

    // Room a send could take now without waiting.
    [[nodiscard]] std::size_t capacity() const {
        auto& state = *this->m_state;
        std::lock_guard lock(state.m_mutex);
        const std::size_t used = state.m_items.size() + state.m_send_waiters.woken();
        return used < state.m_capacity ? state.m_capacity - used : 0;
    }
    [[nodiscard]] std::size_t max_capacity() const { return this->m_state->m_capacity; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
    using detail::SenderBase<T>::SenderBase;
};

// Cloneable; sending never waits.
template <class T>
class UnboundedSender : public detail::SenderBase<T> {
public:
    // Fails, handing the value back, when the receiver is gone or closed the channel.
    [[nodiscard]] std::expected<void, SendError<T>> send(T value) const {
        auto& state = *this->m_state;
        std::lock_guard lock(state.m_mutex);
        if (state.m_rx_closed) {
            return std::unexpected(SendError<T>{std::move(value)});
        }
        state.push(std::move(value));
        return {};
    }

private:
    template <class U>
    friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
    using detail::SenderBase<T>::SenderBase;
};

// The one receiving end; move-only. Dropping it closes the channel and drops
// whatever is still buffered.
template <class T>
class Receiver : public sync::detail::UniqueEnd<detail::State<T>, detail::ReceiverHooks> {
    using sync::detail::UniqueEnd<detail::State<T>, detail::ReceiverHooks>::m_state;

public:
    // The next value; std::nullopt once the buffer is drained and every sender
    // is gone or the channel was closed. A wait cancelled through its
    // per-operation cancellation slot also yields std::nullopt and leaves every
    // value in the channel.
    [[nodiscard]] boost::asio::awaitable<std::optional<T>> recv() const { return detail::recv(m_state); }

    [[nodiscard]] std::expected<T, TryRecvError> try_recv() const {
        std::lock_guard lock(m_state->m_mutex);
        if (!m_state->m_items.empty()) {
            return take_front();
        }
        if (m_state->drained_and_ended()) {
            return std::unexpected(TryRecvError{TryRecvError::Kind::disconnected});
        }
        return std::unexpected(TryRecvError{TryRecvError::Kind::empty});
    }

    // recv() for OS threads.
    [[nodiscard]] std::optional<T> blocking_recv() const {
        std::unique_lock lock(m_state->m_mutex);
        return sync::detail::wait_until_blocking(lock, m_state->m_recv_waiters, m_state,
                                                 [&](bool) { return detail::try_pop_locked(*m_state); });
    }

    // Values buffered now, waiting to be received.
    [[nodiscard]] std::size_t len() const {
        std::lock_guard lock(m_state->m_mutex);
        return m_state->m_items.size();
    }

    // Refuses further sends (waiting senders fail too); what is buffered can
    // still be received.
    void close() const {
        std::lock_guard lock(m_state->m_mutex);
        m_state->m_rx_closed = true;
        m_state->m_send_waiters.wake_all();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
    template <class U>
    friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();

    explicit Receiver(std::shared_ptr<detail::State<T>> state)
        : sync::detail::UniqueEnd<detail::State<T>, detail::ReceiverHooks>(std::move(state)) {}

    // Mutex held, buffer not empty.
    T take_front() const {
        T value(std::move(m_state->m_items.front()));
        m_state->m_items.pop_front();
        m_state->m_send_waiters.wake_one();
        return value;
    }

};

// A queue holding up to `capacity` values (at least 1).
template <class T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    BROVAND_ASSERT(capacity > 0);
    auto state = std::make_shared<detail::State<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
[[nodiscard]] std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
    auto state = std::make_shared<detail::State<T>>(std::numeric_limits<std::size_t>::max());
    return {UnboundedSender<T>(state), Receiver<T>(state)};
}

template <class T>
using UnboundedReceiver = Receiver<T>;

}  // namespace brovand_common::sync::mpsc
