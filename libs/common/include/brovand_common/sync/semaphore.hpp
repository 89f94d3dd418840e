#pragma once
// Asynchronous semaphore and mutex. Waiters are served in arrival order: a
// permit released while others wait is reserved for the longest waiter, and
// neither try_acquire nor a new acquire can take it first.
//
// Both are handles: copies share the same permits (and, for Mutex, the same
// value), so they can be handed to several tasks and threads.

#include "brovand_common/panic.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace brovand_common::sync {

namespace detail {
struct SemaphoreState;
}

struct AcquireError {
    enum class Kind { closed, cancelled };
    Kind kind;
    // "semaphore closed" / "operation cancelled"
    [[nodiscard]] std::string_view message() const noexcept;
    friend bool operator==(const AcquireError&, const AcquireError&) = default;
};

struct TryAcquireError {
    enum class Kind { closed, no_permits };
    Kind kind;
    // "semaphore closed" / "no permits available"
    [[nodiscard]] std::string_view message() const noexcept;
    friend bool operator==(const TryAcquireError&, const TryAcquireError&) = default;
};

// One permit; given back when destroyed (it may outlive every Semaphore handle).
class SemaphorePermit {
public:
    SemaphorePermit() = default;  // holds nothing
    SemaphorePermit(SemaphorePermit&& other) noexcept = default;
    SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
    ~SemaphorePermit();

    // Keeps the permit out of the semaphore for good.
    void forget() noexcept { m_state.reset(); }

private:
    friend class Semaphore;
    friend struct detail::SemaphoreState;
    explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state) : m_state(std::move(state)) {}
    void release() noexcept;

    std::shared_ptr<detail::SemaphoreState> m_state;
};

class Semaphore {
public:
    static constexpr std::size_t MAX_PERMITS = ~std::size_t{0} >> 3;

    // `permits` must not exceed MAX_PERMITS.
    explicit Semaphore(std::size_t permits);

    // Waits for a permit. Fails when the semaphore is closed, or when the wait
    // is cancelled through its per-operation cancellation slot (no permit is
    // taken then).
    [[nodiscard]] boost::asio::awaitable<std::expected<SemaphorePermit, AcquireError>> acquire() const;
    [[nodiscard]] std::expected<SemaphorePermit, TryAcquireError> try_acquire() const;

    // Adds permits; the total must stay within MAX_PERMITS.
    void add_permits(std::size_t n) const;
    // Fails every waiting and later acquire; permits already out stay valid.
    void close() const;
    [[nodiscard]] bool is_closed() const;
    [[nodiscard]] std::size_t available_permits() const;

private:
    std::shared_ptr<detail::SemaphoreState> m_state;
};

template <class T>
class Mutex;

// Exclusive access to a Mutex's value until destroyed. A guard from a lock()
// cancelled through its cancellation slot owns nothing: check it (operator
// bool) wherever such a cancellation can reach the caller.
template <class T>
class MutexGuard {
public:
    MutexGuard() = default;
    MutexGuard(MutexGuard&& other) noexcept
        : m_keep(std::move(other.m_keep)),
          m_value(std::exchange(other.m_value, nullptr)),
          m_permit(std::exchange(other.m_permit, std::nullopt)) {}
    MutexGuard& operator=(MutexGuard&& other) noexcept {
        if (this != &other) {
            m_permit.reset();  // unlock before letting go of the value
            m_value = std::exchange(other.m_value, nullptr);
            m_permit = std::exchange(other.m_permit, std::nullopt);
            m_keep = std::move(other.m_keep);
        }
        return *this;
    }

    [[nodiscard]] bool owns_lock() const noexcept { return m_value != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }

    T& operator*() const {
        BROVAND_ASSERT(owns_lock());
        return *m_value;
    }
    T* operator->() const {
        BROVAND_ASSERT(owns_lock());
        return m_value;
    }

private:
    friend class Mutex<T>;
    MutexGuard(std::shared_ptr<void> keep, T* value, SemaphorePermit permit)
        : m_keep(std::move(keep)), m_value(value), m_permit(std::move(permit)) {}

    // Member order: the permit goes first, while the value is still alive.
    std::shared_ptr<void> m_keep;
    T* m_value = nullptr;
    std::optional<SemaphorePermit> m_permit;
};

// Asynchronous mutex around a value. Never hold a guard in one task while
// waiting for something that needs the same lock.
template <class T>
class Mutex {
public:
    explicit Mutex(T value = T{}) : m_state(std::make_shared<State>(std::move(value))) {}

    [[nodiscard]] boost::asio::awaitable<MutexGuard<T>> lock() const { return lock_impl(m_state); }

    [[nodiscard]] std::optional<MutexGuard<T>> try_lock() const {
        auto permit = m_state->m_semaphore.try_acquire();
        if (!permit) {
            return std::nullopt;
        }
        return MutexGuard<T>(m_state, &m_state->m_value, std::move(*permit));
    }

private:
    struct State {
        explicit State(T value) : m_value(std::move(value)) {}
        Semaphore m_semaphore{1};
        T m_value;
    };

    static boost::asio::awaitable<MutexGuard<T>> lock_impl(std::shared_ptr<State> state) {
        auto permit = co_await state->m_semaphore.acquire();
        if (!permit) {
            co_return MutexGuard<T>{};
        }
        T* value = &state->m_value;
        co_return MutexGuard<T>(std::move(state), value, std::move(*permit));
    }

    std::shared_ptr<State> m_state;
};

}  // namespace brovand_common::sync
