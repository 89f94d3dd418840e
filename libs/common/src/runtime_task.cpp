// Spawned tasks: each on its own strand, with a cancellation signal, an
// observable end and the scope that owns it.
#include <brovand_common/runtime.hpp>

#include <brovand_common/panic.hpp>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace brovand_common::runtime {
namespace detail {

namespace {

enum class End { Pending, Value, Cancelled, Panicked };

// The tasks of one context whose frames still exist. Shared with the tasks
// themselves, so a core that outlives its context can still sign off.
struct LiveTasks {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t next = 0;
    std::map<std::uint64_t, std::string> names;

    std::uint64_t add(std::string name) {
        std::lock_guard lock(mutex);
        const std::uint64_t id = ++next;
        names.emplace(id, std::move(name));
        return id;
    }

    void remove(std::uint64_t id) {
        {
            std::lock_guard lock(mutex);
            names.erase(id);
        }
        changed.notify_all();
    }

    std::vector<std::string> list() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        out.reserve(names.size());
        for (const auto& [id, name] : names) out.push_back(name);
        return out;
    }
};

class LiveTaskRegistry final : public boost::asio::execution_context::service {
public:
    using key_type = LiveTaskRegistry;
    static inline boost::asio::execution_context::id id;

    explicit LiveTaskRegistry(boost::asio::execution_context& context)
        : boost::asio::execution_context::service(context), tasks(std::make_shared<LiveTasks>()) {}

    const std::shared_ptr<LiveTasks> tasks;

private:
    void shutdown() override {}
};

std::shared_ptr<LiveTasks> live_tasks_of(boost::asio::execution_context& context) {
    return boost::asio::use_service<LiveTaskRegistry>(context).tasks;
}

}  // namespace

struct TaskCore::Impl {
    mutable std::mutex mutex;
    std::condition_variable ended;
    End end = End::Pending;
    std::string panic;
    bool cancel_requested = false;
    // Woken once the task has ended and its frame is gone, so that a joiner
    // knows nothing of the task runs any more, its locals' destructors
    // included.
    std::vector<Parked> waiters;
    bool released = false;
    std::function<void()> on_finish;
    // Until the end; then released, since a handle may outlive the context.
    std::optional<boost::asio::strand<Executor>> strand;
    // Emitted on the strand only.
    boost::asio::cancellation_signal signal;
    // Where the task counts as live, until its frame is gone.
    std::shared_ptr<LiveTasks> registry;
    std::uint64_t registry_id = 0;
    std::string name;
};

namespace {

// The task's completion handler. Destroyed without being called, the
// coroutine was destroyed with its context and will never end by itself.
class TaskEnd {
public:
    explicit TaskEnd(std::shared_ptr<TaskCore> core) : m_core(std::move(core)) {}
    TaskEnd(TaskEnd&& other) noexcept : m_core(std::move(other.m_core)) {}
    TaskEnd(const TaskEnd&) = delete;
    TaskEnd& operator=(const TaskEnd&) = delete;
    TaskEnd& operator=(TaskEnd&&) = delete;
    ~TaskEnd() {
        if (m_core) m_core->abandon();
    }

    void operator()(std::exception_ptr failure) {
        std::shared_ptr<TaskCore> core = std::move(m_core);
        core->finish(std::move(failure));
    }

private:
    std::shared_ptr<TaskCore> m_core;
};

// Runs on the strand after the coroutine's frame is gone (or is destroyed
// with the context): either way the core then lets go of the context.
class ReleaseContext {
public:
    explicit ReleaseContext(std::shared_ptr<TaskCore> core) : m_core(std::move(core)) {}
    ReleaseContext(ReleaseContext&& other) noexcept : m_core(std::move(other.m_core)) {}
    ReleaseContext(const ReleaseContext&) = delete;
    ReleaseContext& operator=(const ReleaseContext&) = delete;
    ReleaseContext& operator=(ReleaseContext&&) = delete;
    ~ReleaseContext() {
        if (m_core) m_core->release_context();
    }

    void operator()() {
        std::shared_ptr<TaskCore> core = std::move(m_core);
        core->release_context();
    }

private:
    std::shared_ptr<TaskCore> m_core;
};

}  // namespace

TaskCore::TaskCore() : m_impl(std::make_unique<Impl>()) {}

TaskCore::~TaskCore() = default;

void TaskCore::set_on_finish(std::function<void()> on_finish) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->on_finish = std::move(on_finish);
}

void TaskCore::start(const Executor& executor, Task<void> body, std::string name) {
    std::shared_ptr<TaskCore> self = shared_from_this();
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->name = name;
        m_impl->registry = live_tasks_of(context_of(executor));
        m_impl->registry_id = m_impl->registry->add(std::move(name));
    }
    // A task spawned from inside another task is usually handed that task's
    // executor, which is its strand. A strand made on top of it would run
    // the new task under its parent's strand: every task of the tree would
    // then take turns on one worker, and a task that blocks its thread would
    // hold up all the others, the one that handles a stop request included.
    Executor base = executor;
    while (const auto* strand = base.target<boost::asio::strand<Executor>>()) base = strand->get_inner_executor();
    m_impl->strand.emplace(boost::asio::make_strand(base));
    boost::asio::co_spawn(*m_impl->strand, std::move(body),
                          boost::asio::bind_cancellation_slot(m_impl->signal.slot(), TaskEnd(std::move(self))));
}

void TaskCore::cancel() {
    std::optional<boost::asio::strand<Executor>> strand;
    {
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->end != End::Pending || m_impl->cancel_requested || !m_impl->strand) return;
        m_impl->cancel_requested = true;
        strand = m_impl->strand;
    }
    // The signal belongs to the task's strand: emitting there cannot race
    // with the task's own operations installing or clearing their slots, and
    // after the end (also on the strand) nothing is emitted any more.
    std::shared_ptr<TaskCore> self = shared_from_this();
    boost::asio::post(*strand, [self] {
        if (self->is_finished()) return;
        self->m_impl->signal.emit(boost::asio::cancellation_type::terminal);
    });
}

std::string TaskCore::name() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->name;
}

bool TaskCore::is_finished() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->end != End::Pending;
}

std::optional<JoinError> TaskCore::error() const {
    std::lock_guard lock(m_impl->mutex);
    switch (m_impl->end) {
        case End::Cancelled:
            return JoinError::cancelled();
        case End::Panicked:
            return JoinError::panicked(m_impl->panic);
        case End::Pending:
        case End::Value:
            break;
    }
    return std::nullopt;
}

void TaskCore::finish(std::exception_ptr failure) {
    End end = End::Value;
    std::string text;
    if (failure) {
        bool requested = false;
        {
            std::lock_guard lock(m_impl->mutex);
            requested = m_impl->cancel_requested;
        }
        try {
            std::rethrow_exception(failure);
        } catch (const boost::system::system_error& e) {
            // Asio ends a cancelled coroutine with operation_aborted; the
            // same error without a cancellation is an unhandled failure.
            if (requested && e.code() == boost::asio::error::operation_aborted) {
                end = End::Cancelled;
            } else {
                end = End::Panicked;
                text = e.what();
            }
        } catch (const std::exception& e) {
            end = End::Panicked;
            text = e.what();
        } catch (...) {
            end = End::Panicked;
            text = "exception of unknown type";
        }
        if (end == End::Panicked) panic::run_hook(panic::PanicInfo{text, {}});
    }

    std::function<void()> on_finish;
    std::optional<boost::asio::strand<Executor>> strand;
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->end = end;
        m_impl->panic = std::move(text);
        on_finish = std::move(m_impl->on_finish);
        strand = m_impl->strand;
    }
    m_impl->ended.notify_all();
    if (on_finish) on_finish();
    // The coroutine's frame still runs below this call; the context is let
    // go of once it is gone.
    if (strand) {
        boost::asio::post(*strand, ReleaseContext(shared_from_this()));
    } else {
        release_context();
    }
}

void TaskCore::abandon() {
    std::function<void()> on_finish;
    {
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->end == End::Pending) m_impl->end = End::Cancelled;
        // Their handlers die with the context's parking.
        m_impl->waiters.clear();
        on_finish = std::move(m_impl->on_finish);
    }
    m_impl->ended.notify_all();
    release_context();
    if (on_finish) on_finish();
}

void TaskCore::release_context() {
    std::optional<boost::asio::strand<Executor>> strand;
    std::shared_ptr<LiveTasks> registry;
    std::uint64_t registry_id = 0;
    std::vector<Parked> waiters;
    {
        std::lock_guard lock(m_impl->mutex);
        strand.swap(m_impl->strand);
        registry.swap(m_impl->registry);
        registry_id = std::exchange(m_impl->registry_id, 0);
        if (m_impl->end != End::Pending) {
            m_impl->released = true;
            waiters.swap(m_impl->waiters);
        }
    }
    m_impl->signal.slot().clear();
    if (registry) registry->remove(registry_id);
    for (const Parked& waiter : waiters) (void)unpark(waiter, {});
}

Task<void> TaskCore::wait() {
    std::shared_ptr<TaskCore> self = shared_from_this();
    const Executor executor = co_await boost::asio::this_coro::executor;
    auto initiate = [self, executor](auto handler) {
        std::unique_lock lock(self->m_impl->mutex);
        if (self->m_impl->released) {
            lock.unlock();
            complete_later(executor, WaitHandler(std::move(handler)), {});
            return;
        }
        // A cancelled wait takes itself off the list, so a joiner that
        // keeps timing out does not pile up entries.
        auto ticket = std::make_shared<std::uint64_t>(0);
        std::weak_ptr<TaskCore> weak = self;
        Parked parked = park(executor, WaitHandler(std::move(handler)), [weak, ticket] {
            std::shared_ptr<TaskCore> core = weak.lock();
            if (!core) return;
            std::lock_guard guard(core->m_impl->mutex);
            std::erase_if(core->m_impl->waiters, [&](const Parked& p) { return p.ticket == *ticket; });
        });
        *ticket = parked.ticket;
        self->m_impl->waiters.push_back(parked);
    };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<Executor>&,
                                         void(boost::system::error_code)>(std::move(initiate),
                                                                          boost::asio::use_awaitable_t<Executor>{});
}

bool TaskCore::wait_blocking_for(std::chrono::nanoseconds limit) {
    std::unique_lock lock(m_impl->mutex);
    return m_impl->ended.wait_for(lock, limit, [this] { return m_impl->end != End::Pending; });
}

void TaskCore::wait_blocking() {
    std::unique_lock lock(m_impl->mutex);
    m_impl->ended.wait(lock, [this] { return m_impl->end != End::Pending; });
}

}  // namespace detail

// ---------------------------------------------------------------------------

struct TaskScope::State {
    explicit State(Executor ex) : executor(std::move(ex)) {}

    const Executor executor;
    mutable std::mutex mutex;
    bool cancelled = false;
    std::uint64_t next_id = 0;
    std::unordered_map<std::uint64_t, std::shared_ptr<detail::TaskCore>> live;

    std::vector<std::shared_ptr<detail::TaskCore>> snapshot() const {
        std::lock_guard lock(mutex);
        std::vector<std::shared_ptr<detail::TaskCore>> cores;
        cores.reserve(live.size());
        for (const auto& [id, core] : live) cores.push_back(core);
        return cores;
    }
};

TaskScope::TaskScope(Executor executor) : m_state(std::make_shared<State>(std::move(executor))) {}

TaskScope::~TaskScope() { cancel(); }

void TaskScope::launch(std::shared_ptr<detail::TaskCore> core, Task<void> body, const std::source_location& site) {
    std::uint64_t id = 0;
    bool cancelled = false;
    {
        std::lock_guard lock(m_state->mutex);
        id = ++m_state->next_id;
        m_state->live.emplace(id, core);
        cancelled = m_state->cancelled;
    }
    std::weak_ptr<State> weak = m_state;
    core->set_on_finish([weak, id] {
        if (std::shared_ptr<State> state = weak.lock()) {
            std::shared_ptr<detail::TaskCore> ended;
            std::lock_guard lock(state->mutex);
            auto it = state->live.find(id);
            if (it != state->live.end()) {
                ended = std::move(it->second);
                state->live.erase(it);
            }
        }
    });
    std::string_view file = site.file_name();
    if (const std::size_t slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    std::string name(file);
    name += ':';
    name += std::to_string(site.line());
    core->start(m_state->executor, std::move(body), std::move(name));
    if (cancelled) core->cancel();
}

void TaskScope::cancel() {
    {
        std::lock_guard lock(m_state->mutex);
        m_state->cancelled = true;
    }
    for (const std::shared_ptr<detail::TaskCore>& core : m_state->snapshot()) core->cancel();
}

bool TaskScope::is_cancelled() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->cancelled;
}

std::size_t TaskScope::active() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->live.size();
}

const Executor& TaskScope::executor() const { return m_state->executor; }

Task<void> TaskScope::join_all() const { return join_all_of(m_state); }

std::vector<std::string> TaskScope::active_names() const {
    std::vector<std::string> names;
    for (const std::shared_ptr<detail::TaskCore>& core : m_state->snapshot()) {
        if (!core->is_finished()) names.push_back(core->name());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> live_tasks(boost::asio::execution_context& context) {
    return detail::live_tasks_of(context)->list();
}

std::vector<std::string> wait_quiescent(boost::asio::execution_context& context, std::chrono::nanoseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::shared_ptr<detail::LiveTasks> tasks = detail::live_tasks_of(context);
    {
        std::unique_lock lock(tasks->mutex);
        (void)tasks->changed.wait_until(lock, deadline, [&] { return tasks->names.empty(); });
    }
    std::vector<std::string> left = tasks->list();
    // Blocking jobs end by themselves or never; they are polled, since the
    // pool signals nobody when one ends.
    for (;;) {
        const BlockingPoolStats pool = blocking_pool_stats(context);
        const std::size_t running = pool.threads - std::min(pool.threads, pool.idle) + pool.queued;
        if (running == 0) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            left.push_back(std::to_string(running) + " blocking job(s)");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return left;
}

Task<void> TaskScope::join_all_of(std::shared_ptr<State> state) {
    for (;;) {
        std::vector<std::shared_ptr<detail::TaskCore>> cores = state->snapshot();
        if (cores.empty()) co_return;
        for (const std::shared_ptr<detail::TaskCore>& core : cores) co_await core->wait();
    }
}

}  // namespace brovand_common::runtime
