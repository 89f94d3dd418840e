#include "brovand_common/sync/wait.hpp"

#include "brovand_common/panic.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <condition_variable>
#include <list>
#include <type_traits>
#include <utility>
#include <vector>

namespace asio = boost::asio;

namespace brovand_common::sync::detail {

namespace {

// A parked coroutine's handler, type-erased.
class Completion {
public:
    virtual ~Completion() = default;
    // Posts the handler to its executor with the outcome of the wait.
    virtual void complete(bool woken) = 0;
};

class ParkService;

}  // namespace

class Waiter {
public:
    enum class State { queued, woken, done };

    Waiter(WaitQueue& queue, std::mutex& mutex, std::shared_ptr<void> owner)
        : m_queue(&queue), m_mutex(&mutex), m_owner(std::move(owner)) {}

    // Mutex held, queued.
    void leave_queue() noexcept { m_queue->unlink(this); }

    // Mutex held; already unlinked.
    void wake() {
        m_state = State::woken;
        if (m_completion) {
            take_completion()->complete(true);
        } else if (m_cv != nullptr) {
            m_cv->notify_one();
        }
    }

    // Mutex held: the parked coroutine's handler, no longer tracked by the
    // context it would resume on.
    std::unique_ptr<Completion> take_completion();

    WaitQueue* m_queue;
    std::mutex* m_mutex;
    std::shared_ptr<void> m_owner;
    Waiter* m_prev = nullptr;
    Waiter* m_next = nullptr;
    State m_state = State::queued;
    std::unique_ptr<Completion> m_completion;  // a parked coroutine
    std::condition_variable* m_cv = nullptr;   // a parked thread
    ParkService* m_service = nullptr;          // tracks m_completion
    std::list<std::weak_ptr<Waiter>>::iterator m_registration;
};

namespace {

// Tracks the coroutines parked to resume on one execution context. When the
// context shuts down (an io_context being destroyed) their handlers are
// destroyed, as the context does for its own pending operations: the coroutine
// frames end, and with them whatever they held, instead of staying behind in a
// channel's queue.
class ParkService final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit ParkService(asio::execution_context& context) : asio::execution_context::service(context) {}

    // Waiter's mutex held.
    void add(const std::shared_ptr<Waiter>& waiter) {
        std::lock_guard lock(m_mutex);
        waiter->m_registration = m_parked.insert(m_parked.end(), waiter);
        waiter->m_service = this;
    }

    // Waiter's mutex held.
    void remove(Waiter& waiter) {
        std::lock_guard lock(m_mutex);
        m_parked.erase(waiter.m_registration);
        waiter.m_service = nullptr;
    }

    void shutdown() override {
        std::vector<std::shared_ptr<Waiter>> parked;
        {
            std::lock_guard lock(m_mutex);
            for (const auto& link : m_parked) {
                if (auto waiter = link.lock()) {
                    parked.push_back(std::move(waiter));
                }
            }
        }
        for (const auto& waiter : parked) {
            std::unique_ptr<Completion> completion;
            {
                std::lock_guard lock(*waiter->m_mutex);
                if (waiter->m_service != this) {
                    continue;  // woken or cancelled meanwhile
                }
                if (waiter->m_state == Waiter::State::queued) {
                    waiter->leave_queue();
                }
                waiter->m_state = Waiter::State::done;
                completion = waiter->take_completion();
            }
            // Destroyed unlocked: the frames it owns take locks as they end.
            completion.reset();
        }
    }

private:
    std::mutex m_mutex;
    std::list<std::weak_ptr<Waiter>> m_parked;
};

asio::execution_context::id ParkService::id;

}  // namespace

std::unique_ptr<Completion> Waiter::take_completion() {
    if (m_service != nullptr) {
        m_service->remove(*this);
    }
    return std::move(m_completion);
}

void WaitQueue::unlink(Waiter* waiter) noexcept {
    if (waiter->m_prev != nullptr) {
        waiter->m_prev->m_next = waiter->m_next;
    } else {
        m_head = waiter->m_next;
    }
    if (waiter->m_next != nullptr) {
        waiter->m_next->m_prev = waiter->m_prev;
    } else {
        m_tail = waiter->m_prev;
    }
    waiter->m_prev = nullptr;
    waiter->m_next = nullptr;
}

bool WaitQueue::wake_one() {
    Waiter* waiter = m_head;
    if (waiter == nullptr) {
        return false;
    }
    unlink(waiter);
    ++m_woken;
    waiter->wake();
    return true;
}

void WaitQueue::wake_all() {
    while (wake_one()) {
    }
}

Parking::~Parking() {
    if (!m_waiter) {
        return;
    }
    {
        std::lock_guard lock(*m_waiter->m_mutex);
        Waiter& waiter = *m_waiter;
        if (waiter.m_state == Waiter::State::queued) {
            waiter.m_queue->unlink(&waiter);
        } else if (waiter.m_state == Waiter::State::woken) {
            // Never acted on: whoever is next gets the chance instead.
            --waiter.m_queue->m_woken;
            waiter.m_queue->wake_one();
        }
        waiter.m_state = Waiter::State::done;
    }
    // m_waiter (and with it possibly the owner and its mutex) goes after the unlock.
}

void Parking::settle() noexcept {
    if (!m_waiter) {
        return;
    }
    Waiter& waiter = *m_waiter;
    if (waiter.m_state == Waiter::State::woken) {
        --waiter.m_queue->m_woken;
    } else if (waiter.m_state == Waiter::State::queued) {
        waiter.m_queue->unlink(&waiter);
    }
    waiter.m_state = Waiter::State::done;
    m_waiter.reset();
}

void Parking::join(WaitQueue& queue, std::mutex& mutex, std::shared_ptr<void> owner) {
    BROVAND_ASSERT(!m_waiter);
    m_waiter = std::make_shared<Waiter>(queue, mutex, std::move(owner));
    Waiter* waiter = m_waiter.get();
    waiter->m_prev = queue.m_tail;
    if (queue.m_tail != nullptr) {
        queue.m_tail->m_next = waiter;
    } else {
        queue.m_head = waiter;
    }
    queue.m_tail = waiter;
}

namespace {

template <class Handler>
void post_outcome(Handler handler, bool woken) {
    auto executor = asio::get_associated_executor(handler);
    asio::post(executor, [handler = std::move(handler), woken]() mutable { std::move(handler)(woken); });
}

// The executor a parked coroutine is woken through, prepared when it parks:
// never blocking, so the coroutine never runs inside the waker's call, and
// tracking work, since a parked coroutine is pending work (the io_context
// keeps running for it, as it does for a pending timer or socket operation).
// Tasks run on strands of the runtime's type-erased executor; a strand is kept
// as its own type, since converting the type-erased wrapper allocates a new
// copy of the strand for each property.
template <class Executor>
class WakeExecutor {
    using Strand = asio::strand<asio::any_io_executor>;

    template <class E>
    static auto prepared(const E& executor) {
        return asio::prefer(asio::require(executor, asio::execution::blocking.never),
                            asio::execution::outstanding_work.tracked);
    }

public:
    explicit WakeExecutor(const Executor& executor) {
        if constexpr (std::is_same_v<Executor, asio::any_io_executor>) {
            if (const Strand* strand = executor.template target<Strand>()) {
                m_strand.emplace(prepared(*strand));
                return;
            }
        }
        m_other.emplace(prepared(executor));
    }

    template <class F>
    void execute(F&& f) const {
        if (m_strand) {
            m_strand->execute(std::forward<F>(f));
        } else {
            m_other->execute(std::forward<F>(f));
        }
    }

private:
    std::optional<Strand> m_strand;
    std::optional<decltype(prepared(std::declval<const Executor&>()))> m_other;
};

template <class Handler>
class HandlerCompletion final : public Completion {
public:
    explicit HandlerCompletion(Handler handler)
        : m_handler(std::move(handler)), m_work(asio::get_associated_executor(m_handler)) {}

    void complete(bool woken) override {
        m_work.execute([handler = std::move(m_handler), woken]() mutable { std::move(handler)(woken); });
    }

private:
    Handler m_handler;
    WakeExecutor<asio::associated_executor_t<Handler>> m_work;
};

// Installed in the waiting operation's cancellation slot. A cancellation that
// arrives after the wake-up finds the waiter no longer queued and does nothing:
// the wait then completes as woken and the caller acts on it.
class CancelHandler {
public:
    explicit CancelHandler(std::shared_ptr<Waiter> waiter) : m_waiter(std::move(waiter)) {}

    void operator()(asio::cancellation_type type) {
        constexpr auto handled = asio::cancellation_type::terminal | asio::cancellation_type::partial |
                                 asio::cancellation_type::total;
        if ((type & handled) == asio::cancellation_type::none) {
            return;
        }
        std::unique_ptr<Completion> completion;
        {
            std::lock_guard lock(*m_waiter->m_mutex);
            if (m_waiter->m_state != Waiter::State::queued || !m_waiter->m_completion) {
                return;
            }
            m_waiter->leave_queue();
            m_waiter->m_state = Waiter::State::done;
            completion = m_waiter->take_completion();
        }
        completion->complete(false);
    }

private:
    std::shared_ptr<Waiter> m_waiter;
};

struct ParkInitiation {
    template <class Handler>
    void operator()(Handler&& handler, std::shared_ptr<Waiter> waiter) const {
        using H = std::decay_t<Handler>;
        std::unique_lock lock(*waiter->m_mutex);
        if (waiter->m_state != Waiter::State::queued) {
            // Woken between joining the queue and suspending.
            const bool woken = waiter->m_state == Waiter::State::woken;
            lock.unlock();
            post_outcome(H(std::forward<Handler>(handler)), woken);
            return;
        }
        auto slot = asio::get_associated_cancellation_slot(handler);
        asio::execution_context& context =
            asio::query(asio::get_associated_executor(handler), asio::execution::context);
        waiter->m_completion = std::make_unique<HandlerCompletion<H>>(H(std::forward<Handler>(handler)));
        asio::use_service<ParkService>(context).add(waiter);
        if (slot.is_connected()) {
            slot.template emplace<CancelHandler>(waiter);
        }
    }
};

}  // namespace

asio::awaitable<bool> park(std::shared_ptr<Waiter> waiter) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(ParkInitiation{}, asio::use_awaitable,
                                                                          std::move(waiter));
}

void park_blocking(const Parking& parking, std::unique_lock<std::mutex>& lock) {
    Waiter& waiter = *parking.waiter();
    std::condition_variable cv;
    waiter.m_cv = &cv;
    while (waiter.m_state == Waiter::State::queued) {
        cv.wait(lock);
    }
    waiter.m_cv = nullptr;
}

}  // namespace brovand_common::sync::detail
