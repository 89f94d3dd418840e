#pragma once
// The daemon's asynchronous runtime: one io_context run by N worker threads,
// a bounded pool of threads for blocking work, and task scopes whose tasks
// end observably (a value, cancelled, or panicked).
//
// Tasks are boost::asio::awaitable coroutines. Each spawned task runs on a
// strand of its own, so its cancellation and its completions never race even
// though several workers run the io_context. Cancelling a task emits asio's
// terminal cancellation: the operation it awaits completes with
// operation_aborted, and the exception asio raises for that in the coroutine
// ends the task, which its JoinHandle reports as cancelled. Any other
// exception that escapes a task or a blocking job is a panic: the panic hook
// runs with its text and only that task ends.
//
// GCC 12 destroys twice a lambda or aggregate temporary with non-trivial
// members (captured shared_ptrs, executors, strings) that appears in a
// full-expression containing co_await. Name such a lambda first and move it
// in: `auto job = [state] {...}; co_await run_blocking(std::move(job));`,
// never `co_await run_blocking([state] {...})`. ASan reports the slip.
// It also evaluates a conditional operator whose operands are temporaries
// wrongly inside a co_await expression: compute the value into a named
// variable before the co_await.
//
// Only declarations of Asio live here; the io_context and the coroutine
// machinery that spawns tasks are compiled in the runtime's own sources.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/panic.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace boost::asio {
class execution_context;
class io_context;
}  // namespace boost::asio

namespace brovand_common::runtime {

using Executor = boost::asio::any_io_executor;

template <class T>
using Task = boost::asio::awaitable<T, Executor>;

// How a task or a blocking job ended when it gave no value.
class JoinError {
public:
    enum class Kind { Cancelled, Panicked };

    [[nodiscard]] static JoinError cancelled() { return JoinError(Kind::Cancelled, {}); }
    [[nodiscard]] static JoinError panicked(std::string message) {
        return JoinError(Kind::Panicked, std::move(message));
    }

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] bool is_cancelled() const { return m_kind == Kind::Cancelled; }
    [[nodiscard]] bool is_panic() const { return m_kind == Kind::Panicked; }
    // The text of the escaped exception; empty when cancelled.
    [[nodiscard]] const std::string& panic_message() const { return m_message; }

    // "task was cancelled", or "task panicked" caused by the panic text.
    [[nodiscard]] Error to_error() const;

    friend bool operator==(const JoinError&, const JoinError&) = default;

private:
    JoinError(Kind kind, std::string message) : m_kind(kind), m_message(std::move(message)) {}

    Kind m_kind;
    std::string m_message;
};

template <class T>
using JoinResult = std::expected<T, JoinError>;

// ---------------------------------------------------------------------------
// Sizing

inline constexpr std::size_t DEFAULT_MAX_BLOCKING_THREADS = 512;
inline constexpr std::chrono::milliseconds DEFAULT_BLOCKING_KEEP_ALIVE{10'000};

struct RuntimeConfig {
    // Unset: default_worker_threads().
    std::optional<std::size_t> worker_threads;
    std::size_t max_blocking_threads = DEFAULT_MAX_BLOCKING_THREADS;
    // Shown for the worker threads in /proc and by debuggers (the kernel keeps
    // 15 characters), and with "-blk" for the blocking pool's; empty keeps
    // the process's name.
    std::string worker_name = {};
};

// Names the calling thread as /proc and debuggers show it (the kernel keeps
// 15 characters); an empty name leaves it as it is.
void name_this_thread(const std::string& name);

// The number of CPUs this process may run on (its affinity mask), at least 1.
[[nodiscard]] std::size_t available_parallelism();

// Worker count when none is configured: BROVAND_WORKER_THREADS when it holds a
// positive decimal number (digits only), otherwise available_parallelism().
// Any other value of the variable is ignored.
[[nodiscard]] std::size_t default_worker_threads();

// ---------------------------------------------------------------------------
// Blocking pool: one per execution context, created on first use. Threads are
// started on demand up to the ceiling; beyond it jobs queue. A thread idle for
// the keep-alive ends.

struct BlockingPoolConfig {
    std::size_t max_threads = DEFAULT_MAX_BLOCKING_THREADS;
    std::chrono::milliseconds keep_alive = DEFAULT_BLOCKING_KEEP_ALIVE;
    // Empty: a thread keeps the name of the thread whose job started it.
    std::string thread_name = {};
};

struct BlockingPoolStats {
    std::size_t threads = 0;  // started and not yet ended
    std::size_t idle = 0;     // of those, waiting for a job
    std::size_t queued = 0;   // jobs waiting for a thread
    std::size_t max_threads = 0;  // the ceiling it was configured with
};

// A max_threads of 0 is taken as 1.
void configure_blocking_pool(boost::asio::execution_context& context, BlockingPoolConfig config);
[[nodiscard]] BlockingPoolStats blocking_pool_stats(boost::asio::execution_context& context);

// ---------------------------------------------------------------------------
// Work that completes from outside the io_context's own timers: a blocking
// job, a socket or pty read. While any is outstanding a test clock does not
// jump ahead to its next deadline, since the awaited event would otherwise
// arrive late in virtual time. The blocking pool marks its jobs; socket and
// pty code marks its reads.

class PendingIo {
public:
    PendingIo() = default;
    PendingIo(PendingIo&& other) noexcept : m_counter(std::exchange(other.m_counter, nullptr)) {}
    PendingIo& operator=(PendingIo&& other) noexcept;
    PendingIo(const PendingIo&) = delete;
    PendingIo& operator=(const PendingIo&) = delete;
    ~PendingIo() { reset(); }

    void reset() noexcept;

private:
    friend PendingIo mark_pending_io(boost::asio::execution_context& context);
    explicit PendingIo(void* counter) : m_counter(counter) {}
    void* m_counter = nullptr;
};

[[nodiscard]] PendingIo mark_pending_io(boost::asio::execution_context& context);
[[nodiscard]] PendingIo mark_pending_io(const Executor& executor);
[[nodiscard]] std::size_t pending_io(boost::asio::execution_context& context);

// ---------------------------------------------------------------------------
// Internals shared by the runtime, clocks, signals and their fakes.

namespace detail {

// Move-construct only, never copy or move-assign: this Asio's
// any_completion_handler has an unconstrained converting constructor, and its
// move assignment goes through it, wrapping the handler in itself without end.
using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// Completes `handler` with `ec` later, on `executor`, after disconnecting its
// cancellation slot. Never runs the handler inline.
void complete_later(const Executor& executor, WaitHandler handler, boost::system::error_code ec);

// The waits this library implements itself (task joins, blocking jobs, test
// clock sleeps, fake signals) park their handlers with the execution context
// rather than in their own objects: shutting the context down then destroys
// every handler still parked, with the coroutine waiting on it, and no
// ownership cycle through a waiting coroutine can outlive the context.
struct Parked {
    boost::asio::execution_context* context = nullptr;
    std::uint64_t ticket = 0;
};

// Parks `handler` until unpark. Cancelling the waiting operation completes it
// with operation_aborted and then calls `on_cancel` (which must not block).
[[nodiscard]] Parked park(const Executor& executor, WaitHandler handler, std::function<void()> on_cancel = {});
// Completes a parked handler later with `ec`; false when it was already
// completed, cancelled, or dropped by a shutdown.
bool unpark(const Parked& parked, boost::system::error_code ec);

// An error value from a Boost error code; OS errors read as os_error_text.
[[nodiscard]] Error error_from(const boost::system::error_code& ec);

// An accept failure a listener waits out and retries (the connection was
// aborted, or the process or the system is out of descriptors or memory for
// now) rather than ending on.
[[nodiscard]] bool transient_accept_error(const boost::system::error_code& ec);

// The context an executor belongs to.
[[nodiscard]] boost::asio::execution_context& context_of(const Executor& executor);

// A uniformly chosen index below n (n > 0); cheap, per-thread generator.
[[nodiscard]] std::size_t random_index(std::size_t n);

using BlockingJob = std::move_only_function<void()>;

// Drops queued jobs and waits for running ones; later jobs are refused.
void shutdown_blocking_pool(boost::asio::execution_context& context);

// Runs `job` on the blocking pool of the caller's context and resumes on the
// caller's executor. Gives the panic text when the job threw.
[[nodiscard]] Task<std::optional<std::string>> run_blocking_erased(BlockingJob job);

// Shared state of one spawned task. The value lives in TaskState<T>.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
public:
    TaskCore();
    virtual ~TaskCore();
    TaskCore(const TaskCore&) = delete;
    TaskCore& operator=(const TaskCore&) = delete;

    // Spawns `body` on a new strand of `executor`. Called once. The task
    // counts as live in its context, under `name`, until its frame is gone.
    void start(const Executor& executor, Task<void> body, std::string name = {});
    // Runs once when the task has ended, after joiners were woken.
    void set_on_finish(std::function<void()> on_finish);
    // Requests cancellation; idempotent, any thread.
    void cancel();

    [[nodiscard]] bool is_finished() const;
    // The name it was started under.
    [[nodiscard]] std::string name() const;
    // After the end: empty for a value, else how it ended.
    [[nodiscard]] std::optional<JoinError> error() const;

    // Completes when the task has ended. Cancelling the wait does not cancel
    // the task.
    [[nodiscard]] Task<void> wait();
    // Blocks an OS thread that is not a worker; false when `limit` passed first.
    [[nodiscard]] bool wait_blocking_for(std::chrono::nanoseconds limit);
    void wait_blocking();

    // The task's end, from its completion handler on its strand.
    void finish(std::exception_ptr failure);
    // Ends a task whose coroutine was destroyed unfinished (its context went
    // away): it reads as cancelled.
    void abandon();
    // Lets go of everything that belongs to the context (strand, signal
    // handler), so that handles may outlive it.
    void release_context();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

template <class T>
class TaskState final : public TaskCore {
public:
    std::optional<T> value;
};

template <>
class TaskState<void> final : public TaskCore {};

template <class T>
Task<void> run_task(Task<T> body, std::shared_ptr<TaskState<T>> state) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
    } else {
        state->value.emplace(co_await std::move(body));
    }
}

template <class T>
JoinResult<T> take_result(TaskState<T>& state);

}  // namespace detail

// ---------------------------------------------------------------------------
// Tasks

// The observable end of one spawned task. Dropping the handle does not cancel
// the task; its scope still owns it.
template <class T>
class JoinHandle {
public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : m_state(std::move(state)) {}

    [[nodiscard]] bool valid() const { return m_state != nullptr; }
    [[nodiscard]] bool is_finished() const { return m_state->is_finished(); }
    // Cancels this task only.
    void abort() { m_state->cancel(); }

    // Waits for the end and takes the value. Join once. Cancelling the wait
    // leaves the task running.
    [[nodiscard]] Task<JoinResult<T>> join() const { return join_state(m_state); }
    // The end if it has come, without waiting; takes the value.
    [[nodiscard]] std::optional<JoinResult<T>> try_join() const {
        if (!m_state->is_finished()) return std::nullopt;
        return detail::take_result(*m_state);
    }

    // For drivers that wait from outside the runtime (block_on, test helpers).
    [[nodiscard]] std::shared_ptr<detail::TaskCore> core() const { return m_state; }

private:
    static Task<JoinResult<T>> join_state(std::shared_ptr<detail::TaskState<T>> state) {
        co_await state->wait();
        co_return detail::take_result(*state);
    }

    std::shared_ptr<detail::TaskState<T>> m_state;
};

// The tasks one owner (a mode, a server) started. Cancelling the scope, or
// dropping it, cancels every task still running in it; tasks spawned after
// that start cancelled.
class TaskScope {
public:
    explicit TaskScope(Executor executor);
    ~TaskScope();
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;

    // The task is named after the place that spawned it, for the report of
    // tasks that outlive a shutdown.
    template <class T>
    JoinHandle<T> spawn(Task<T> task, std::source_location site = std::source_location::current()) {
        auto state = std::make_shared<detail::TaskState<T>>();
        launch(state, detail::run_task(std::move(task), state), site);
        return JoinHandle<T>(std::move(state));
    }

    void cancel();
    [[nodiscard]] bool is_cancelled() const;
    // Tasks spawned and not yet ended.
    [[nodiscard]] std::size_t active() const;
    // Completes once no task of the scope is running (also those spawned
    // while it waits). With cancel() first, this is an orderly shutdown.
    [[nodiscard]] Task<void> join_all() const;
    // Names of the tasks not yet ended.
    [[nodiscard]] std::vector<std::string> active_names() const;

    [[nodiscard]] const Executor& executor() const;

private:
    struct State;
    void launch(std::shared_ptr<detail::TaskCore> core, Task<void> body, const std::source_location& site);
    static Task<void> join_all_of(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

// Runs `fn` on the blocking pool and resumes on the caller's executor. An
// exception escaping `fn` is a panic: the hook runs with its text and the
// result carries it. Cancelling the wait drops a job that has not started; a
// started job runs to its end and its value is discarded.
namespace detail {
// The coroutines behind run_blocking, one per result type rather than one per
// job: every call site's lambda is a type of its own, and a coroutine per
// lambda costs its frame's code each time.
[[nodiscard]] Task<JoinResult<void>> run_blocking_void(BlockingJob job);

template <class R>
Task<JoinResult<R>> run_blocking_into(std::shared_ptr<std::optional<R>> slot, BlockingJob job) {
    std::optional<std::string> panic = co_await run_blocking_erased(std::move(job));
    if (panic) co_return std::unexpected(JoinError::panicked(std::move(*panic)));
    co_return std::move(**slot);
}
}  // namespace detail

template <class F>
Task<JoinResult<std::invoke_result_t<F&>>> run_blocking(F fn) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        return detail::run_blocking_void(detail::BlockingJob(std::move(fn)));
    } else {
        auto slot = std::make_shared<std::optional<R>>();
        detail::BlockingJob job = [fn = std::move(fn), slot]() mutable { slot->emplace(fn()); };
        return detail::run_blocking_into<R>(std::move(slot), std::move(job));
    }
}

// The names of the context's tasks that have started and whose coroutine
// frames are not yet gone, in the order they started.
[[nodiscard]] std::vector<std::string> live_tasks(boost::asio::execution_context& context);

// Blocks a thread that is not one of the context's workers until no task of
// the context is live and its blocking pool runs no job, or until `limit`
// passes. Gives what is still running: task names, and one entry for the
// blocking jobs.
[[nodiscard]] std::vector<std::string> wait_quiescent(boost::asio::execution_context& context,
                                                      std::chrono::nanoseconds limit);

// ---------------------------------------------------------------------------
// The process runtime

class Runtime {
public:
    // Fails when the operating system refuses the event queue or a thread.
    [[nodiscard]] static Result<std::unique_ptr<Runtime>> create(RuntimeConfig config = {});

    // Stops the workers, waits for running blocking jobs, drops queued ones
    // and abandons every task still pending.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    [[nodiscard]] Executor executor() const;
    [[nodiscard]] boost::asio::io_context& context();
    [[nodiscard]] std::size_t worker_threads() const;
    [[nodiscard]] std::size_t max_blocking_threads() const;

    // Blocks the calling thread (the process's first one) until `main` ends.
    template <class T>
    JoinResult<T> block_on(Task<T> main) {
        TaskScope scope(executor());
        JoinHandle<T> handle = scope.spawn(std::move(main));
        handle.core()->wait_blocking();
        return *handle.try_join();
    }

private:
    struct Impl;
    explicit Runtime(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// How long a process's end waits for the tasks its last owners cancelled.
inline constexpr std::chrono::seconds QUIESCE_BUDGET{5};

// The end of a process's runtime, once its main task has returned: waits
// (wait_quiescent) until nothing of it runs. Quiescent, the runtime is
// destroyed and its threads joined; otherwise it is let go of, to end with
// the process, since its teardown would wait on work that may never end.
// Gives what still ran.
[[nodiscard]] std::vector<std::string> finish_runtime(std::unique_ptr<Runtime>& runtime,
                                                      std::chrono::nanoseconds budget = QUIESCE_BUDGET);

// ---------------------------------------------------------------------------

namespace detail {

template <class T>
JoinResult<T> take_result(TaskState<T>& state) {
    if (std::optional<JoinError> failure = state.error()) return std::unexpected(std::move(*failure));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        BROVAND_ASSERT(state.value.has_value());  // joined twice
        JoinResult<T> result(std::move(*state.value));
        state.value.reset();
        return result;
    }
}

}  // namespace detail

}  // namespace brovand_common::runtime
