#pragma once
// A channel for exactly one value, typically an acknowledgement or a reply.
// The receiver learns when the sender was dropped without sending; the sender
// gets its value back when the receiver is gone.

#include "brovand_common/sync/handle.hpp"
#include "brovand_common/sync/wait.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace brovand_common::sync::oneshot {

// closed: the sender went; cancelled: the wait was cancelled.
using RecvError = sync::detail::ClosedOrCancelled;

struct TryRecvError {
    enum class Kind { empty, closed };
    Kind kind;
    // "channel empty" / "channel closed"
    [[nodiscard]] std::string_view message() const noexcept {
        return kind == Kind::empty ? "channel empty" : "channel closed";
    }
    friend bool operator==(const TryRecvError&, const TryRecvError&) = default;
};

namespace detail {

template <class T>
struct State {
    std::mutex m_mutex;
    std::optional<T> m_value;
    bool m_tx_done = false;    // sent, or the sender is gone
    bool m_rx_closed = false;  // receiver closed or dropped
    sync::detail::WaitQueue m_waiters;
};

// Mutex held: the value, or closed once the sender is done; std::nullopt: wait.
template <class T>
std::optional<std::expected<T, RecvError>> try_take_locked(State<T>& state) {
    if (state.m_value) {
        std::optional<std::expected<T, RecvError>> value(std::in_place, std::move(*state.m_value));
        state.m_value.reset();
        return value;
    }
    if (state.m_tx_done) {
        return std::unexpected(RecvError{RecvError::Kind::closed});
    }
    return std::nullopt;
}

template <class T>
boost::asio::awaitable<std::expected<T, RecvError>> recv(std::shared_ptr<State<T>> state) {
    State<T>* s = state.get();
    return sync::detail::wait_until(std::move(state), &s->m_mutex, &s->m_waiters,
                                    [s](bool cancelled) -> std::optional<std::expected<T, RecvError>> {
                                        if (cancelled) {
                                            return std::unexpected(RecvError{RecvError::Kind::cancelled});
                                        }
                                        return try_take_locked(*s);
                                    });
}

// The sender going without a send closes the channel for the receiver.
struct SenderHooks {
    template <class T>
    static void drop(State<T>& state) noexcept {
        std::lock_guard lock(state.m_mutex);
        state.m_tx_done = true;
        state.m_waiters.wake_all();
    }
};

// The receiver going refuses a later send and drops a value already sent.
struct ReceiverHooks {
    template <class T>
    static void drop(State<T>& state) noexcept {
        std::optional<T> dropped;  // destroyed after the unlock
        std::lock_guard lock(state.m_mutex);
        state.m_rx_closed = true;
        dropped.swap(state.m_value);
    }
};

}  // namespace detail

template <class T>
class Receiver;

// Move-only; one send at most.
template <class T>
class Sender : public sync::detail::UniqueEnd<detail::State<T>, detail::SenderHooks> {
    using Base = sync::detail::UniqueEnd<detail::State<T>, detail::SenderHooks>;
    using Base::m_state;

public:
    // Delivers the value. Fails, handing it back, when the receiver is gone or
    // closed, or when this sender has already been used. Uses up the sender.
    [[nodiscard]] std::expected<void, T> send(T value) {
        if (!m_state) {
            return std::unexpected(std::move(value));
        }
        auto state = std::move(m_state);
        std::lock_guard lock(state->m_mutex);
        state->m_tx_done = true;
        if (state->m_rx_closed) {
            return std::unexpected(std::move(value));
        }
        state->m_value.emplace(std::move(value));
        state->m_waiters.wake_all();
        return {};
    }

    // The receiver is gone or closed.
    [[nodiscard]] bool is_closed() const {
        if (!m_state) {
            return true;
        }
        std::lock_guard lock(m_state->m_mutex);
        return m_state->m_rx_closed;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel();
    explicit Sender(std::shared_ptr<detail::State<T>> state) : Base(std::move(state)) {}
};

// Move-only. Dropping it makes a later send fail.
template <class T>
class Receiver : public sync::detail::UniqueEnd<detail::State<T>, detail::ReceiverHooks> {
    using Base = sync::detail::UniqueEnd<detail::State<T>, detail::ReceiverHooks>;
    using Base::m_state;

public:
    // The value; RecvError closed when the sender went without sending (or the
    // value was already taken), cancelled when the wait was cancelled through
    // its per-operation cancellation slot (a value that arrives stays here).
    [[nodiscard]] boost::asio::awaitable<std::expected<T, RecvError>> recv() const {
        return detail::recv(m_state);
    }

    [[nodiscard]] std::expected<T, TryRecvError> try_recv() const {
        std::lock_guard lock(m_state->m_mutex);
        if (m_state->m_value) {
            return take();
        }
        return std::unexpected(TryRecvError{m_state->m_tx_done ? TryRecvError::Kind::closed
                                                                 : TryRecvError::Kind::empty});
    }

    // recv() for OS threads.
    [[nodiscard]] std::expected<T, RecvError> blocking_recv() const {
        std::unique_lock lock(m_state->m_mutex);
        return sync::detail::wait_until_blocking(lock, m_state->m_waiters, m_state,
                                                 [&](bool) { return detail::try_take_locked(*m_state); });
    }

    // Refuses a later send; a value already sent can still be received.
    void close() const {
        std::lock_guard lock(m_state->m_mutex);
        m_state->m_rx_closed = true;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel();
    explicit Receiver(std::shared_ptr<detail::State<T>> state) : Base(std::move(state)) {}

    // Mutex held, value present.
    T take() const {
        T value(std::move(*m_state->m_value));
        m_state->m_value.reset();
        return value;
    }
};

template <class T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> channel() {
    auto state = std::make_shared<detail::State<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace brovand_common::sync::oneshot
