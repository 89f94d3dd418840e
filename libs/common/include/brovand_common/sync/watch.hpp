#pragma once
// A single latest value with a version. Writers replace or modify it in place
// under its write lock and wake every receiver; receivers read it under the
// read lock and wait for a version they have not seen, so each change is seen
// at most once and intermediate ones may be skipped. send() stores nothing when
// no receiver exists; send_replace() and send_modify() always store.
//
// A Ref holds the read lock: copy what you need and let it go; never keep one
// across a co_await (or while sending on the same channel).

#include "brovand_common/sync/handle.hpp"
#include "brovand_common/sync/wait.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>

namespace brovand_common::sync::watch {

template <class T>
struct SendError {
    T value;  // not stored
    // "channel closed"
    [[nodiscard]] std::string_view message() const noexcept { return "channel closed"; }
};

// closed: the sender went; cancelled: the wait was cancelled.
using RecvError = sync::detail::ClosedOrCancelled;

namespace detail {

template <class T>
struct State {
    explicit State(T value) : m_value(std::move(value)) {}

    // Lock order: m_value_lock, then m_mutex.
    std::shared_mutex m_value_lock;
    T m_value;

    std::mutex m_mutex;
    std::uint64_t m_version = 0;
    std::size_t m_senders = 1;
    std::size_t m_receivers = 0;
    bool m_closed = false;  // every sender is gone
    sync::detail::WaitQueue m_waiters;
};

// One receiver's view: the version it has seen. Counted as a receiver for as
// long as it exists, including while a changed() it started is pending.
template <class T>
struct Cursor {
    Cursor(std::shared_ptr<State<T>> state, std::uint64_t seen) : m_state(std::move(state)), m_seen(seen) {
        std::lock_guard lock(m_state->m_mutex);
        ++m_state->m_receivers;
    }
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;
    ~Cursor() {
        std::lock_guard lock(m_state->m_mutex);
        --m_state->m_receivers;
    }

    std::shared_ptr<State<T>> m_state;
    std::uint64_t m_seen;  // guarded by the state's m_mutex
};

template <class T>
boost::asio::awaitable<std::expected<void, RecvError>> changed(std::shared_ptr<Cursor<T>> cursor) {
    State<T>* s = cursor->m_state.get();
    return sync::detail::wait_until(
        cursor->m_state, &s->m_mutex, &s->m_waiters,
        [s, cursor](bool cancelled) -> std::optional<std::expected<void, RecvError>> {
            if (cancelled) {
                return std::unexpected(RecvError{RecvError::Kind::cancelled});
            }
            // An unseen change is reported even after the last sender left.
            if (s->m_version != cursor->m_seen) {
                cursor->m_seen = s->m_version;
                return std::expected<void, RecvError>();
            }
            if (s->m_closed) {
                return std::unexpected(RecvError{RecvError::Kind::closed});
            }
            return std::nullopt;
        });
}

// The last sender going ends the channel for the receivers.
struct SenderHooks {
    template <class T>
    static void last_gone(State<T>& state) noexcept {
        state.m_closed = true;
        state.m_waiters.wake_all();
    }
};

}  // namespace detail

// Read access to the current value; holds the read lock.
template <class T>
class Ref {
public:
    const T& operator*() const noexcept { return *m_value; }
    const T* operator->() const noexcept { return m_value; }

private:
    template <class U>
    friend class Sender;
    template <class U>
    friend class Receiver;
    Ref(std::shared_ptr<void> keep, std::shared_lock<std::shared_mutex> lock, const T* value)
        : m_keep(std::move(keep)), m_lock(std::move(lock)), m_value(value) {}

    std::shared_ptr<void> m_keep;  // outlives the lock
    std::shared_lock<std::shared_mutex> m_lock;
    const T* m_value;
};

template <class T>
class Receiver;

// Cloneable; the channel closes when the last clone is gone.
template <class T>
class Sender : public sync::detail::CountedEnd<detail::State<T>, detail::SenderHooks> {
    using Base = sync::detail::CountedEnd<detail::State<T>, detail::SenderHooks>;
    using Base::m_state;

public:
    // Stores the value and wakes the receivers; with no receiver, stores
    // nothing and hands the value back.
    [[nodiscard]] std::expected<void, SendError<T>> send(T value) const {
        std::optional<T> old;  // destroyed after the unlock
        std::unique_lock write(m_state->m_value_lock);
        std::lock_guard lock(m_state->m_mutex);
        if (m_state->m_receivers == 0) {
            return std::unexpected(SendError<T>{std::move(value)});
        }
        old.emplace(std::exchange(m_state->m_value, std::move(value)));
        publish_locked();
        return {};
    }

    // Stores the value whether or not anyone receives; returns the old one.
    T send_replace(T value) const {
        std::unique_lock write(m_state->m_value_lock);
        T old = std::exchange(m_state->m_value, std::move(value));
        std::lock_guard lock(m_state->m_mutex);
        publish_locked();
        return old;
    }

    // Changes the value in place under the write lock, then wakes the
    // receivers; stores whether or not anyone receives.
    template <class F>
    void send_modify(F modify) const {
        std::unique_lock write(m_state->m_value_lock);
        modify(m_state->m_value);
        std::lock_guard lock(m_state->m_mutex);
        publish_locked();
    }

    [[nodiscard]] Ref<T> borrow() const {
        return Ref<T>(m_state, std::shared_lock(m_state->m_value_lock), &m_state->m_value);
    }

    // A new receiver that has seen the current value.
    [[nodiscard]] Receiver<T> subscribe() const {
        std::uint64_t version = 0;
        {
            std::lock_guard lock(m_state->m_mutex);
            version = m_state->m_version;
        }
        return Receiver<T>(std::make_shared<detail::Cursor<T>>(m_state, version));
    }

    [[nodiscard]] std::size_t receiver_count() const {
        std::lock_guard lock(m_state->m_mutex);
        return m_state->m_receivers;
    }
    // No receiver exists.
    [[nodiscard]] bool is_closed() const { return receiver_count() == 0; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(U initial);
    explicit Sender(std::shared_ptr<detail::State<T>> state) : Base(std::move(state)) {}

    // Both locks held.
    void publish_locked() const {
        ++m_state->m_version;
        m_state->m_waiters.wake_all();
    }
};

// Cloneable; a clone starts with the same seen version as the original.
template <class T>
class Receiver {
public:
    Receiver(const Receiver& other) : m_cursor(clone(other)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(const Receiver& other) {
        if (this != &other) {
            m_cursor = clone(other);
        }
        return *this;
    }
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() = default;

    // The current value, without marking it seen.
    [[nodiscard]] Ref<T> borrow() const {
        auto& state = *m_cursor->m_state;
        return Ref<T>(m_cursor->m_state, std::shared_lock(state.m_value_lock), &state.m_value);
    }

    // The number of changes stored so far. Taken before a copy of the value,
    // the copy is at least as new as that version.
    [[nodiscard]] std::uint64_t version() const {
        auto& state = *m_cursor->m_state;
        std::lock_guard lock(state.m_mutex);
        return state.m_version;
    }

    // The current value, marked seen.
    [[nodiscard]] Ref<T> borrow_and_update() {
        auto& state = *m_cursor->m_state;
        std::shared_lock read(state.m_value_lock);
        {
            std::lock_guard lock(state.m_mutex);
            m_cursor->m_seen = state.m_version;
        }
        return Ref<T>(m_cursor->m_state, std::move(read), &state.m_value);
    }

    // Whether a change is unseen; RecvError once every sender is gone.
    [[nodiscard]] std::expected<bool, RecvError> has_changed() const {
        auto& state = *m_cursor->m_state;
        std::lock_guard lock(state.m_mutex);
        if (state.m_closed) {
            return std::unexpected(RecvError{RecvError::Kind::closed});
        }
        return state.m_version != m_cursor->m_seen;
    }

    // Waits for a change not yet seen and marks it seen (a change already
    // pending completes at once). RecvError closed once every sender is gone
    // and nothing unseen is left; cancelled when the wait was cancelled through
    // its per-operation cancellation slot (nothing is marked seen then).
    [[nodiscard]] boost::asio::awaitable<std::expected<void, RecvError>> changed() {
        return detail::changed(m_cursor);
    }

private:
    friend class Sender<T>;
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(U initial);
    explicit Receiver(std::shared_ptr<detail::Cursor<T>> cursor) : m_cursor(std::move(cursor)) {}

    static std::shared_ptr<detail::Cursor<T>> clone(const Receiver& other) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(other.m_cursor->m_state->m_mutex);
            seen = other.m_cursor->m_seen;
        }
        return std::make_shared<detail::Cursor<T>>(other.m_cursor->m_state, seen);
    }

    std::shared_ptr<detail::Cursor<T>> m_cursor;
};

// The initial value counts as seen by the first receiver.
template <class T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> channel(T initial) {
    auto state = std::make_shared<detail::State<T>>(std::move(initial));
    auto cursor = std::make_shared<detail::Cursor<T>>(state, 0);
    return {Sender<T>(std::move(state)), Receiver<T>(std::move(cursor))};
}

}  // namespace brovand_common::sync::watch
