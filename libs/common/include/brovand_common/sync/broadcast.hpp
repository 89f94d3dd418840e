#pragma once
// Many senders, many receivers, a bounded ring of the latest values. Every
// receiver sees every value sent after it subscribed, in order, unless it falls
// more than the capacity behind: its next receive then reports Lagged with the
// number of values it missed and it continues with the oldest value still
// held. Once every sender is gone a receiver drains what is left, then sees
// Closed. Sending never waits; with no receiver it fails and hands the value
// back.
//
// The capacity is rounded up to a power of two.

#include "brovand_common/panic.hpp"
#include "brovand_common/sync/handle.hpp"
#include "brovand_common/sync/wait.hpp"

#include <boost/asio/awaitable.hpp>

#include <bit>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brovand_common::sync::broadcast {

template <class T>
struct SendError {
    T value;  // not stored
    // "channel closed"
    [[nodiscard]] std::string message() const { return "channel closed"; }
};

struct RecvError {
    enum class Kind { closed, lagged, cancelled };
    Kind kind;
    std::uint64_t skipped = 0;  // lagged: values missed
    // "channel closed" / "channel lagged by {skipped}" / "operation cancelled"
    [[nodiscard]] std::string message() const {
        switch (kind) {
            case Kind::closed: return "channel closed";
            case Kind::lagged: return "channel lagged by " + std::to_string(skipped);
            case Kind::cancelled: break;
        }
        return "operation cancelled";
    }
    friend bool operator==(const RecvError&, const RecvError&) = default;
};

struct TryRecvError {
    enum class Kind { empty, closed, lagged };
    Kind kind;
    std::uint64_t skipped = 0;  // lagged: values missed
    // "channel empty" / "channel closed" / "channel lagged by {skipped}"
    [[nodiscard]] std::string message() const {
        switch (kind) {
            case Kind::empty: return "channel empty";
            case Kind::lagged: return "channel lagged by " + std::to_string(skipped);
            case Kind::closed: break;
        }
        return "channel closed";
    }
    friend bool operator==(const TryRecvError&, const TryRecvError&) = default;
};

namespace detail {

template <class T>
struct State {
    explicit State(std::size_t capacity) : m_ring(capacity), m_mask(capacity - 1) {}

    std::mutex m_mutex;
    std::vector<std::optional<T>> m_ring;
    const std::uint64_t m_mask;
    std::uint64_t m_tail = 0;  // position of the next value sent
    std::size_t m_senders = 1;
    std::size_t m_receivers = 0;
    sync::detail::WaitQueue m_waiters;
};

// One receiver's position. Counted as a receiver while it exists.
template <class T>
struct Cursor {
    explicit Cursor(std::shared_ptr<State<T>> state) : m_state(std::move(state)) {
        std::lock_guard lock(m_state->m_mutex);
        ++m_state->m_receivers;
        m_next = m_state->m_tail;
    }
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;
    ~Cursor() {
        std::lock_guard lock(m_state->m_mutex);
        --m_state->m_receivers;
    }

    // Mutex held. The next value, lagged or closed; std::nullopt: wait.
    std::optional<std::expected<T, RecvError>> poll_locked() {
        State<T>& state = *m_state;
        if (m_next == state.m_tail) {
            if (state.m_senders == 0) {
                return std::unexpected(RecvError{RecvError::Kind::closed});
            }
            return std::nullopt;
        }
        const std::uint64_t held = state.m_mask + 1;
        const std::uint64_t oldest = state.m_tail > held ? state.m_tail - held : 0;
        if (m_next < oldest) {
            const std::uint64_t skipped = oldest - m_next;
            m_next = oldest;
            return std::unexpected(RecvError{RecvError::Kind::lagged, skipped});
        }
        std::expected<T, RecvError> value(*state.m_ring[m_next & state.m_mask]);
        ++m_next;
        return value;
    }

    std::shared_ptr<State<T>> m_state;
    std::uint64_t m_next = 0;  // guarded by the state's mutex
};

template <class T>
boost::asio::awaitable<std::expected<T, RecvError>> recv(std::shared_ptr<Cursor<T>> cursor) {
    State<T>* s = cursor->m_state.get();
    return sync::detail::wait_until(cursor->m_state, &s->m_mutex, &s->m_waiters,
                                    [cursor](bool cancelled) -> std::optional<std::expected<T, RecvError>> {
                                        if (cancelled) {
                                            return std::unexpected(RecvError{RecvError::Kind::cancelled});
                                        }
                                        return cursor->poll_locked();
                                    });
}

// The last sender going ends the channel for the receivers.
struct SenderHooks {
    template <class T>
    static void last_gone(State<T>& state) noexcept {
        state.m_waiters.wake_all();
    }
};

}  // namespace detail

template <class T>
class Receiver;

// Cloneable; receivers see Closed once the last clone is gone.
template <class T>
class Sender : public sync::detail::CountedEnd<detail::State<T>, detail::SenderHooks> {
    using Base = sync::detail::CountedEnd<detail::State<T>, detail::SenderHooks>;
    using Base::m_state;

public:
    // Returns how many receivers the value went to; with none, the value is
    // handed back and nothing is stored.
    [[nodiscard]] std::expected<std::size_t, SendError<T>> send(T value) const {
        std::optional<T> overwritten;  // destroyed after the unlock
        std::lock_guard lock(m_state->m_mutex);
        if (m_state->m_receivers == 0) {
            return std::unexpected(SendError<T>{std::move(value)});
        }
        auto& slot = m_state->m_ring[m_state->m_tail & m_state->m_mask];
        overwritten.swap(slot);
        slot.emplace(std::move(value));
        ++m_state->m_tail;
        m_state->m_waiters.wake_all();
        return m_state->m_receivers;
    }

    // A receiver of the values sent from now on.
    [[nodiscard]] Receiver<T> subscribe() const {
        return Receiver<T>(std::make_shared<detail::Cursor<T>>(m_state));
    }

    [[nodiscard]] std::size_t receiver_count() const {
        std::lock_guard lock(m_state->m_mutex);
        return m_state->m_receivers;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::State<T>> state) : Base(std::move(state)) {}
};

// Move-only.
template <class T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() = default;

    // The next value (a copy); RecvError lagged, closed, or cancelled when the
    // wait was cancelled through its per-operation cancellation slot (the
    // receiver's position is then unchanged).
    [[nodiscard]] boost::asio::awaitable<std::expected<T, RecvError>> recv() { return detail::recv(m_cursor); }

    [[nodiscard]] std::expected<T, TryRecvError> try_recv() {
        std::lock_guard lock(m_cursor->m_state->m_mutex);
        auto outcome = m_cursor->poll_locked();
        if (!outcome) {
            return std::unexpected(TryRecvError{TryRecvError::Kind::empty});
        }
        if (*outcome) {
            return std::move(**outcome);
        }
        const RecvError& error = outcome->error();
        const auto kind = error.kind == RecvError::Kind::lagged ? TryRecvError::Kind::lagged : TryRecvError::Kind::closed;
        return std::unexpected(TryRecvError{kind, error.skipped});
    }

    // recv() for OS threads.
    [[nodiscard]] std::expected<T, RecvError> blocking_recv() {
        auto& state = *m_cursor->m_state;
        std::unique_lock lock(state.m_mutex);
        return sync::detail::wait_until_blocking(lock, state.m_waiters, m_cursor->m_state,
                                                 [&](bool) { return m_cursor->poll_locked(); });
    }

    // A new receiver of the values sent from now on.
    [[nodiscard]] Receiver resubscribe() const {
        return Receiver(std::make_shared<detail::Cursor<T>>(m_cursor->m_state));
    }

private:
    friend class Sender<T>;
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
    explicit Receiver(std::shared_ptr<detail::Cursor<T>> cursor) : m_cursor(std::move(cursor)) {}

    std::shared_ptr<detail::Cursor<T>> m_cursor;
};

// `capacity` (at least 1) is rounded up to a power of two.
template <class T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    // At most 2^32 slots, and never more than the largest power of two a
    // size_t holds (2^31 on the 32-bit boards), so bit_ceil stays defined.
    constexpr int SIZE_BITS = std::numeric_limits<std::size_t>::digits;
    constexpr std::uint64_t MAX_CAPACITY = std::uint64_t{1} << (SIZE_BITS > 32 ? 32 : SIZE_BITS - 1);
    BROVAND_ASSERT(capacity > 0 && static_cast<std::uint64_t>(capacity) <= MAX_CAPACITY);
    auto state = std::make_shared<detail::State<T>>(std::bit_ceil(capacity));
    auto cursor = std::make_shared<detail::Cursor<T>>(state);
    return {Sender<T>(std::move(state)), Receiver<T>(std::move(cursor))};
}

}  // namespace brovand_common::sync::broadcast
