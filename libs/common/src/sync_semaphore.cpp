#include "brovand_common/sync/semaphore.hpp"

#include "brovand_common/sync/wait.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <mutex>

namespace brovand_common::sync {

namespace detail {

struct SemaphoreState {
    explicit SemaphoreState(std::size_t permits) : m_permits(permits) {}

    // Mutex held. Every permit added while others wait is reserved for one
    // more of them (the queue's woken count), oldest first.
    void add_locked(std::size_t n) {
        BROVAND_ASSERT(n <= Semaphore::MAX_PERMITS - m_permits);
        m_permits += n;
        for (std::size_t i = 0; i < n && m_waiters.wake_one(); ++i) {
        }
    }

    static SemaphorePermit permit(std::shared_ptr<SemaphoreState> state) {
        return SemaphorePermit(std::move(state));
    }

    // Mutex held: a permit nobody has reserved.
    [[nodiscard]] bool take_free_locked() {
        if (m_permits <= m_waiters.woken()) {
            return false;
        }
        --m_permits;
        return true;
    }

    std::mutex m_mutex;
    std::size_t m_permits;
    bool m_closed = false;
    WaitQueue m_waiters;
};

}  // namespace detail

namespace {

boost::asio::awaitable<std::expected<SemaphorePermit, AcquireError>> acquire_impl(
    std::shared_ptr<detail::SemaphoreState> state) {
    detail::SemaphoreState* s = state.get();
    return detail::wait_until(state, &s->m_mutex, &s->m_waiters,
                              [state](bool cancelled) -> std::optional<std::expected<SemaphorePermit, AcquireError>> {
                                  if (cancelled) {
                                      return std::unexpected(AcquireError{AcquireError::Kind::cancelled});
                                  }
                                  if (state->m_closed) {
                                      return std::unexpected(AcquireError{AcquireError::Kind::closed});
                                  }
                                  if (!state->take_free_locked()) {
                                      return std::nullopt;
                                  }
                                  return detail::SemaphoreState::permit(state);
                              });
}

}  // namespace

std::string_view AcquireError::message() const noexcept {
    return kind == Kind::closed ? "semaphore closed" : "operation cancelled";
}

std::string_view TryAcquireError::message() const noexcept {
    return kind == Kind::closed ? "semaphore closed" : "no permits available";
}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
    if (this != &other) {
        release();
        m_state = std::move(other.m_state);
    }
    return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() noexcept {
    if (!m_state) {
        return;
    }
    {
        std::lock_guard lock(m_state->m_mutex);
        m_state->add_locked(1);
    }
    m_state.reset();
}

Semaphore::Semaphore(std::size_t permits) : m_state(std::make_shared<detail::SemaphoreState>(permits)) {
    BROVAND_ASSERT(permits <= MAX_PERMITS);
}

boost::asio::awaitable<std::expected<SemaphorePermit, AcquireError>> Semaphore::acquire() const {
    return acquire_impl(m_state);
}

std::expected<SemaphorePermit, TryAcquireError> Semaphore::try_acquire() const {
    std::lock_guard lock(m_state->m_mutex);
    if (m_state->m_closed) {
        return std::unexpected(TryAcquireError{TryAcquireError::Kind::closed});
    }
    if (!m_state->take_free_locked()) {
        return std::unexpected(TryAcquireError{TryAcquireError::Kind::no_permits});
    }
    return detail::SemaphoreState::permit(m_state);
}

void Semaphore::add_permits(std::size_t n) const {
    std::lock_guard lock(m_state->m_mutex);
    m_state->add_locked(n);
}

void Semaphore::close() const {
    std::lock_guard lock(m_state->m_mutex);
    m_state->m_closed = true;
    m_state->m_waiters.wake_all();
}

bool Semaphore::is_closed() const {
    std::lock_guard lock(m_state->m_mutex);
    return m_state->m_closed;
}

std::size_t Semaphore::available_permits() const {
    std::lock_guard lock(m_state->m_mutex);
    return m_state->m_permits;
}

}  // namespace brovand_common::sync
