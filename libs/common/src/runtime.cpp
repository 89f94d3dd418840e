// The process runtime: worker threads over one io_context, its sizing, and
// the small pieces the task, clock and signal code share.
#include <brovand_common/runtime.hpp>
#include <brovand_common/owed_reply.hpp>

#include <brovand_common/env.hpp>
#include <brovand_common/panic.hpp>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/system_error.hpp>

#include <sched.h>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <charconv>
#include <exception>
#include <limits>
#include <random>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <cerrno>

namespace brovand_common::runtime {

// Runs one Asio io_context on a set of worker threads and keeps two services beside it: a count of
// outside work still owed, and a table of parked completion handlers. A waiter hands its handler
// to `park` and gets a ticket; whichever of `unpark` and a cancellation removes that ticket first
// has the handler posted to the waiter's executor. `PendingIo` and `OwedReply` raise and lower the
// count that `pending_io` reads. `Runtime::create` configures the blocking pool before it starts
// workers, and the destructor joins the workers, then stops the pool, then destroys the context.
// Tickets and count handles point into that context, so they must not be used after it is gone.
Error JoinError::to_error() const {
    if (m_kind == Kind::Cancelled) return Error("task was cancelled");
    return Error(m_message).context("task panicked");
}

std::size_t available_parallelism() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask covers the CPUs this thread may run on, so a process pinned to 2 of 16
    // CPUs gets 2 here. The fallback below serves when the call fails, and since
    // `hardware_concurrency` may return 0, the result is kept at 1 or more.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    const unsigned hw = std::thread::hardware_concurrency();
    return hw > 0 ? hw : 1;
}

namespace {

// Accepts digits only: "8" and "08" give 8, while "", "0", "+4", " 4" and "4x" give nothing. A
// number too large for `size_t` makes `from_chars` report an error and also gives nothing.
std::optional<std::size_t> parse_positive_decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
    return value;
}

}  // namespace

std::size_t default_worker_threads() {
    if (std::optional<std::string> value = env::var("BROVAND_WORKER_THREADS")) {
        // A value that does not parse is ignored without a message, and sizing falls back to the
        // CPU count.
        if (std::optional<std::size_t> n = parse_positive_decimal(*value)) return *n;
    }
    return available_parallelism();
}

// ---------------------------------------------------------------------------
// Outstanding outside work, counted per execution context.

namespace {

// `use_service` creates one instance per context on first use and finds it by `id`. A context
// shuts all its services down before destroying any, so the count is still there when handlers
// dropped during shutdown release their marks.
class PendingIoCounter final : public boost::asio::execution_context::service {
public:
    using key_type = PendingIoCounter;
    static inline boost::asio::execution_context::id id;

    explicit PendingIoCounter(boost::asio::execution_context& context)
        : boost::asio::execution_context::service(context) {}

    std::atomic<std::size_t> count{0};

private:
    void shutdown() override {}
};

}  // namespace

PendingIo& PendingIo::operator=(PendingIo&& other) noexcept {
    if (this != &other) {
        // Gives back this handle's own unit before taking over the other's. With two marks held
        // the count is 2, and `a = std::move(b)` leaves it at 1, owned by `a`.
        reset();
        m_counter = std::exchange(other.m_counter, nullptr);
    }
    return *this;
}

void PendingIo::reset() noexcept {
    if (m_counter == nullptr) return;
    static_cast<PendingIoCounter*>(m_counter)->count.fetch_sub(1, std::memory_order_acq_rel);
    // Clearing the pointer makes a second `reset` do nothing, so one mark is never subtracted
    // twice.
    m_counter = nullptr;
}

PendingIo mark_pending_io(boost::asio::execution_context& context) {
    auto& counter = boost::asio::use_service<PendingIoCounter>(context);
    counter.count.fetch_add(1, std::memory_order_acq_rel);
    return PendingIo(&counter);
}

PendingIo mark_pending_io(const Executor& executor) { return mark_pending_io(detail::context_of(executor)); }

// `m_pending` is built from `m_executor`, so `m_executor` has to stay declared before it in the
// class.
OwedReply::OwedReply(Executor executor) : m_executor(std::move(executor)), m_pending(mark_pending_io(*m_executor)) {}

OwedReply& OwedReply::operator=(OwedReply&& other) noexcept {
    if (this != &other) {
        reset();
        m_executor = std::exchange(other.m_executor, std::nullopt);
        m_pending = std::move(other.m_pending);
    }
    return *this;
}

void OwedReply::reset() noexcept {
    if (!m_executor) return;
    // The count must drop before the wake-up is posted; otherwise a waiter could wake, still see
    // this reply outstanding, and get no further wake-up from it.
    m_pending.reset();
    // Only a wake-up: whoever waits for outside work looks again.
    boost::asio::post(*m_executor, [] {});
    m_executor.reset();
}

std::size_t pending_io(boost::asio::execution_context& context) {
    return boost::asio::use_service<PendingIoCounter>(context).count.load(std::memory_order_acquire);
}

// ---------------------------------------------------------------------------

namespace detail {

namespace {

// A handler bound to its result. Strictly move-only: this Asio's
// any_completion_handler has an unconstrained converting constructor, so
// anything that copies it (a lambda holding one is "copyable") or
// move-assigns it wraps it in itself without end.
struct Completion {
    Completion(WaitHandler h, boost::system::error_code e) : handler(std::move(h)), ec(e) {}
    Completion(Completion&& other) noexcept : handler(std::move(other.handler)), ec(other.ec) {}
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;
    Completion& operator=(Completion&&) = delete;
    ~Completion() = default;

    void operator()() {
        boost::asio::cancellation_slot slot = handler.get_cancellation_slot();
        // The slot is cleared before the call because the handler may resume a coroutine that
        // installs its next cancellation handler in the same slot, and clearing afterwards would
        // wipe that out. It is not cleared in `HandlerPark::complete`, since that can run inside
        // the slot's own handler, which clearing would destroy mid-call.
        if (slot.is_connected()) slot.clear();
        std::move(handler)(ec);
    }

    WaitHandler handler;
    boost::system::error_code ec;
};

}  // namespace

// `post` never runs the handler inside this call, so callers are not re-entered by the waiter they
// complete.
void complete_later(const Executor& executor, WaitHandler handler, boost::system::error_code ec) {
    boost::asio::post(executor, Completion(std::move(handler), ec));
}

namespace {

class HandlerPark final : public boost::asio::execution_context::service {
public:
    using key_type = HandlerPark;
    static inline boost::asio::execution_context::id id;

    explicit HandlerPark(boost::asio::execution_context& context) : boost::asio::execution_context::service(context) {}

    // Zero when the context is shutting down: the handler is dropped.
    std::uint64_t add(const Executor& executor, WaitHandler handler) {
        std::unique_lock lock(m_mutex);
        if (m_shut) {
            lock.unlock();
            return 0;  // `handler` is destroyed on return, outside the lock
        }
        // The first ticket is 1, which leaves 0 free to mean "not parked".
        const std::uint64_t ticket = ++m_next;
        m_parked.emplace(std::piecewise_construct, std::forward_as_tuple(ticket),
                         std::forward_as_tuple(executor, std::move(handler)));
        return ticket;
    }

    // Removing the entry under the lock decides who ends the wait. If a job completes ticket 7 and
    // a cancellation follows, the second call finds no entry and returns false, so a handler is
    // completed at most once.
    bool complete(std::uint64_t ticket, boost::system::error_code ec) {
        std::unique_lock lock(m_mutex);
        auto it = m_parked.find(ticket);
        if (it == m_parked.end()) return false;
        Entry entry = std::move(it->second);
        m_parked.erase(it);
        lock.unlock();
        // The executor stored with the handler is used, so the waiter resumes there whichever
        // thread made this call.
        complete_later(entry.executor, std::move(entry.handler), ec);
        return true;
    }

private:
    // Moved by construction only (see Completion).
    struct Entry {
        Entry(Executor ex, WaitHandler h) : executor(std::move(ex)), handler(std::move(h)) {}
        Entry(Entry&& other) noexcept : executor(std::move(other.executor)), handler(std::move(other.handler)) {}
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        Entry& operator=(Entry&&) = delete;
        ~Entry() = default;

        Executor executor;
        WaitHandler handler;
    };

    void shutdown() override {
        std::unordered_map<std::uint64_t, Entry> dropped;
        {
            std::lock_guard lock(m_mutex);
            // The flag is set under the same lock as the swap, so no handler can be added after
            // the table is emptied. Destructors that come back find an empty table: `complete`
            // returns false and `add` returns 0.
            m_shut = true;
            dropped.swap(m_parked);
        }
        // Destroying the handlers destroys the coroutines waiting on them;
        // their destructors may come back here, so no lock is held.
        dropped.clear();
    }

    std::mutex m_mutex;
    bool m_shut = false;
    std::uint64_t m_next = 0;
    std::unordered_map<std::uint64_t, Entry> m_parked;
};

}  // namespace

Parked park(const Executor& executor, WaitHandler handler, std::function<void()> on_cancel) {
    boost::asio::execution_context& context = context_of(executor);
    auto& parking = boost::asio::use_service<HandlerPark>(context);
    boost::asio::cancellation_slot slot = handler.get_cancellation_slot();
    // The ticket is known only once parked, and the slot must be set before
    // the handler moves: the slot handler reads the ticket through a cell.
    auto ticket = std::make_shared<std::uint64_t>(0);
    // Without a connected slot the wait cannot be cancelled through it, and `on_cancel` is dropped
    // uncalled.
    if (slot.is_connected()) {
        HandlerPark* p = &parking;
        slot.assign([p, ticket, on_cancel = std::move(on_cancel)](boost::asio::cancellation_type_t) {
            // `on_cancel` runs only when the cancellation wins the ticket; if the wait has already
            // been completed, it is skipped.
            if (*ticket != 0 && p->complete(*ticket, boost::asio::error::operation_aborted) && on_cancel) {
                on_cancel();
            }
        });
    }
    *ticket = parking.add(executor, std::move(handler));
    return Parked{&context, *ticket};
}

// Returns true only for the call that ended the wait. An empty `Parked`, or one refused during
// shutdown with ticket 0, gives false. The context must still be alive.
bool unpark(const Parked& parked, boost::system::error_code ec) {
    if (parked.context == nullptr || parked.ticket == 0) return false;
    return boost::asio::use_service<HandlerPark>(*parked.context).complete(parked.ticket, ec);
}

Error error_from(const boost::system::error_code& ec) {
    // Only these two categories carry errno values here. Asio's end-of-file error, for one, has
    // its own category, so its number would name an unrelated errno and the message is kept
    // instead.
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
        return Error::from_errno(ec.value());
    }
    return Error(ec.message());
}

bool transient_accept_error(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category() && ec.category() != boost::system::generic_category()) {
        return false;
    }
    // These codes report a connection lost before it was accepted, or a shortage of descriptors,
    // buffers or memory; the listening socket itself is still usable. Descriptor shortages last
    // until something is closed.
    switch (ec.value()) {
        case ECONNABORTED:
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return true;
        default:
            return false;
    }
}

boost::asio::execution_context& context_of(const Executor& executor) {
    return boost::asio::query(executor, boost::asio::execution::context);
}

// Returns an index from 0 to n - 1; `n` must not be 0, as the final modulo would divide by zero.
// The state is per thread, so no locking is needed.
std::size_t random_index(std::size_t n) {
    // xorshift64*: fair enough to break ties between ready branches, and
    // cheap enough for every select.
    thread_local std::uint64_t state = [] {
        std::uint64_t seed = 0;
        try {
            std::random_device device;
            seed = (static_cast<std::uint64_t>(device()) << 32) ^ device();
        } catch (...) {
            // No entropy source: the thread's address still differs per thread.
        }
        seed ^= reinterpret_cast<std::uintptr_t>(&seed) ^
                static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        // Zero has to be replaced: shifting and xoring zero gives zero again, so every later index
        // would be 0.
        return seed != 0 ? seed : 0x9E3779B97F4A7C15ULL;
    }();
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    const std::uint64_t value = state * 0x2545F4914F6CDD1DULL;
    return static_cast<std::size_t>(value % n);
}

}  // namespace detail

// ---------------------------------------------------------------------------

struct Runtime::Impl {
    explicit Impl(int concurrency_hint) : io(concurrency_hint), work(io.get_executor()) {}

    boost::asio::io_context io;
    // Keeps `io.run()` from returning while no handler is queued. It is optional so that `stop`
    // can drop it.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::vector<std::thread> workers;
    std::size_t max_blocking = DEFAULT_MAX_BLOCKING_THREADS;

    // Must not be called from a worker, which would then try to join itself. Handlers still queued
    // are not run; they stay in `io` until it is destroyed. A repeated call finds no workers left
    // to join.
    void stop() {
        work.reset();
        io.stop();
        for (std::thread& worker : workers) {
            if (worker.joinable()) worker.join();
        }
        workers.clear();
    }
};

namespace {

void run_worker(boost::asio::io_context& io, const std::string& name) {
    name_this_thread(name);
    // Tasks catch their own exceptions; one escaping some other handler is a
    // fault of that handler alone, so the worker reports it and carries on.
    for (;;) {
        try {
            // After an exception `run` may be called again without a restart. A normal return
            // means the context was stopped or ran out of work, and ends the thread.
            io.run();
            return;
        } catch (const std::exception& e) {
            panic::run_hook(panic::PanicInfo{e.what(), {}});
        } catch (...) {
            panic::run_hook(panic::PanicInfo{"exception of unknown type", {}});
        }
    }
}

}  // namespace

Result<std::unique_ptr<Runtime>> Runtime::create(RuntimeConfig config) {
    const std::size_t workers = config.worker_threads.value_or(default_worker_threads());
    // Only an explicit 0 in the config gets here, since the default is at least 1.
    if (workers == 0) return fail("the runtime needs at least one worker thread");
    // The io_context takes its hint as an `int`, so a larger count is capped for the hint alone;
    // the number of threads started is still `workers`.
    const int hint = workers > static_cast<std::size_t>(std::numeric_limits<int>::max())
                         ? std::numeric_limits<int>::max()
                         : static_cast<int>(workers);
    std::unique_ptr<Impl> impl;
    try {
        impl = std::make_unique<Impl>(hint);
    } catch (const boost::system::system_error& e) {
        return std::unexpected(detail::error_from(e.code()));
    } catch (const std::bad_alloc&) {
        return std::unexpected(Error::from_errno(ENOMEM));
    }
    impl->max_blocking = config.max_blocking_threads == 0 ? 1 : config.max_blocking_threads;
    // The pool gets its limits before any worker exists, so no handler can submit a job under the
    // default settings. An empty worker name stays empty rather than becoming just "-blk".
    configure_blocking_pool(
        impl->io, BlockingPoolConfig{.max_threads = impl->max_blocking,
                                     .keep_alive = DEFAULT_BLOCKING_KEEP_ALIVE,
                                     .thread_name = config.worker_name.empty() ? "" : config.worker_name + "-blk"});
    try {
        impl->workers.reserve(workers);
        for (std::size_t i = 0; i < workers; ++i) {
            // This pointer stays valid when `impl` is moved into the Runtime, because only the
            // owning pointer moves, not the Impl it owns.
            boost::asio::io_context* io = &impl->io;
            impl->workers.emplace_back([io, name = config.worker_name] { run_worker(*io, name); });
        }
    } catch (const std::system_error& e) {
        // Threads already started must be joined before `impl` goes away, as destroying a joinable
        // `std::thread` terminates the process.
        impl->stop();
        return std::unexpected(Error::from_errno(e.code().value()));
    }
    return std::unique_ptr<Runtime>(new Runtime(std::move(impl)));
}

Runtime::Runtime(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Runtime::~Runtime() {
    // The workers are joined first, so no handler is running when the pool stops. A blocking job
    // that never returns holds up this destructor, which must not run on a worker or pool thread.
    m_impl->stop();
    // Running blocking jobs finish; their completions land in the stopped
    // context and are destroyed with it, together with every pending task.
    detail::shutdown_blocking_pool(m_impl->io);
}

Executor Runtime::executor() const { return m_impl->io.get_executor(); }

boost::asio::io_context& Runtime::context() { return m_impl->io; }

std::size_t Runtime::worker_threads() const { return m_impl->workers.size(); }

std::size_t Runtime::max_blocking_threads() const { return m_impl->max_blocking; }

// `runtime` must not be null on entry and is null on return in both cases.
std::vector<std::string> finish_runtime(std::unique_ptr<Runtime>& runtime, std::chrono::nanoseconds budget) {
    std::vector<std::string> left = wait_quiescent(runtime->context(), budget);
    if (left.empty()) {
        runtime.reset();
    } else {
        // With work left over, the Runtime is given up without being destroyed, because its
        // destructor would wait for any blocking job still running. Its threads and memory then
        // last until the process ends.
        static_cast<void>(runtime.release());
    }
    return left;
}

}  // namespace brovand_common::runtime
