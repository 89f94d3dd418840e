// The blocking pool: threads for work that would stall a worker (file and
// register I/O, outgoing HTTP requests, hashing a firmware image). Started on demand up to a
// ceiling, ended after an idle keep-alive.
#include <brovand_common/runtime.hpp>

#include <brovand_common/panic.hpp>

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace brovand_common::runtime {
namespace {

class BlockingPool final : public boost::asio::execution_context::service {
public:
    using key_type = BlockingPool;
    static inline boost::asio::execution_context::id id;

    explicit BlockingPool(boost::asio::execution_context& context) : boost::asio::execution_context::service(context) {}

    ~BlockingPool() override { stop(); }

    void configure(BlockingPoolConfig config) {
        std::lock_guard lock(m_mutex);
        m_max = config.max_threads == 0 ? 1 : config.max_threads;
        m_keep_alive = config.keep_alive;
        m_name = std::move(config.thread_name);
    }

    BlockingPoolStats stats() {
        std::lock_guard lock(m_mutex);
        return BlockingPoolStats{
            .threads = m_threads.size(), .idle = m_idle, .queued = m_queue.size(), .max_threads = m_max};
    }

    // False once the pool has stopped; the job is then dropped unrun.
    bool submit(detail::BlockingJob job) {
        std::vector<std::thread> ended;
        bool accepted = false;
        {
            std::lock_guard lock(m_mutex);
            ended = take_ended();
            if (!m_stopped) {
                accepted = true;
                m_queue.push_back(std::move(job));
                if (m_idle > 0) {
                    // Reserve one idle thread for this job so that a second
                    // submission does not count on the same one.
                    --m_idle;
                    ++m_notified;
                    m_cv.notify_one();
                } else if (m_threads.size() < m_max) {
                    start_thread();
                }
                // Otherwise the job waits for a busy thread to finish.
            }
        }
        join_all(ended);
        return accepted;
    }

    void stop() {
        std::deque<detail::BlockingJob> dropped;
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(m_mutex);
            m_stopped = true;
            dropped.swap(m_queue);
            for (auto& [tid, thread] : m_threads) threads.push_back(std::move(thread));
            m_threads.clear();
            for (std::thread& thread : m_ended) threads.push_back(std::move(thread));
            m_ended.clear();
            m_cv.notify_all();
        }
        dropped.clear();
        join_all(threads);
    }

private:
    void shutdown() override { stop(); }

    void start_thread() {
        try {
            std::thread thread([this, name = m_name] {
                name_this_thread(name);
                worker();
            });
            const std::thread::id tid = thread.get_id();
            m_threads.emplace(tid, std::move(thread));
        } catch (const std::system_error&) {
            // No thread now: the job stays queued for a running thread or the
            // next submission, which tries again.
        }
    }

    std::vector<std::thread> take_ended() {
        std::vector<std::thread> ended;
        ended.swap(m_ended);
        return ended;
    }

    static void join_all(std::vector<std::thread>& threads) {
        for (std::thread& thread : threads) {
            if (thread.joinable()) thread.join();
        }
    }

    void worker() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            while (!m_queue.empty() && !m_stopped) {
                detail::BlockingJob job = std::move(m_queue.front());
                m_queue.pop_front();
                lock.unlock();
                job();
                job = nullptr;  // release what the job holds before waiting
                lock.lock();
            }
            if (m_stopped) return;
            ++m_idle;
            const bool woken = m_cv.wait_for(lock, m_keep_alive, [this] { return m_notified > 0 || m_stopped; });
            if (woken && m_notified > 0) {
                --m_notified;  // the submitter took us off the idle count
                continue;
            }
            --m_idle;
            if (m_stopped) return;
            if (!woken && m_queue.empty()) {
                // Idle past the keep-alive: end, and let a later submission
                // or the shutdown join this thread.
                auto it = m_threads.find(std::this_thread::get_id());
                if (it != m_threads.end()) {
                    m_ended.push_back(std::move(it->second));
                    m_threads.erase(it);
                }
                return;
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<detail::BlockingJob> m_queue;
    std::map<std::thread::id, std::thread> m_threads;
    std::vector<std::thread> m_ended;
    std::size_t m_idle = 0;
    std::size_t m_notified = 0;
    std::size_t m_max = DEFAULT_MAX_BLOCKING_THREADS;
    std::chrono::milliseconds m_keep_alive = DEFAULT_BLOCKING_KEEP_ALIVE;
    std::string m_name;
    bool m_stopped = false;
};

std::string exception_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "exception of unknown type";
    }
}

// One submitted job and the wait for it. Whoever ends it first (the job
// finishing, a cancellation, the pool dropping it) wins the parked handler.
struct BlockingOp {
    std::mutex mutex;
    bool started = false;
    bool abandoned = false;  // the wait was cancelled
    detail::BlockingJob job;
    std::optional<std::string> panic;
    detail::Parked parked;
    PendingIo pending;
};

// Runs the job unless its wait was cancelled before it started. Dropped
// unrun (the pool stopping), it lets the wait end as aborted.
class JobRunner {
public:
    explicit JobRunner(std::shared_ptr<BlockingOp> op) : m_op(std::move(op)) {}
    JobRunner(JobRunner&&) = default;
    JobRunner& operator=(JobRunner&&) = default;
    ~JobRunner() {
        if (m_op) (void)detail::unpark(m_op->parked, boost::asio::error::operation_aborted);
    }

    void operator()() {
        std::shared_ptr<BlockingOp> op = std::move(m_op);
        {
            std::lock_guard lock(op->mutex);
            if (op->abandoned) {
                op->pending.reset();
                return;
            }
            op->started = true;
        }
        try {
            op->job();
        } catch (...) {
            std::string text = exception_text(std::current_exception());
            panic::run_hook(panic::PanicInfo{text, {}});
            op->panic = std::move(text);
        }
        op->job = nullptr;
        // The handler resumes the waiter through the context's queue, which
        // orders the writes above before the waiter reads them. The job
        // stays outstanding until the waiter has resumed (see
        // `run_blocking_erased`).
        (void)detail::unpark(op->parked, {});
    }

private:
    std::shared_ptr<BlockingOp> m_op;
};

}  // namespace

void configure_blocking_pool(boost::asio::execution_context& context, BlockingPoolConfig config) {
    boost::asio::use_service<BlockingPool>(context).configure(config);
}

BlockingPoolStats blocking_pool_stats(boost::asio::execution_context& context) {
    return boost::asio::use_service<BlockingPool>(context).stats();
}

void name_this_thread(const std::string& name) {
    if (!name.empty()) (void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

namespace detail {

void shutdown_blocking_pool(boost::asio::execution_context& context) {
    boost::asio::use_service<BlockingPool>(context).stop();
}

Task<std::optional<std::string>> run_blocking_erased(BlockingJob job) {
    const Executor executor = co_await boost::asio::this_coro::executor;
    boost::asio::execution_context& context = context_of(executor);
    auto op = std::make_shared<BlockingOp>();
    op->job = std::move(job);
    op->pending = mark_pending_io(context);
    // The job counts as outstanding until its waiter runs again, on the
    // context's own thread, however the wait ends (done, cancelled, dropped
    // with the frame). Released on the pool thread instead, a test clock
    // could see nothing ready and nothing outstanding while the completion
    // is on its way and move virtual time on; or see the job outstanding
    // after its completion already ran and wait for one that never comes.
    struct ReleasePending {
        BlockingOp& op;
        explicit ReleasePending(BlockingOp& o) : op(o) {}
        ReleasePending(const ReleasePending&) = delete;
        ReleasePending& operator=(const ReleasePending&) = delete;
        ~ReleasePending() {
            std::lock_guard lock(op.mutex);
            op.pending.reset();
        }
    } release(*op);

    auto initiate = [op, executor](auto handler) {
        std::weak_ptr<BlockingOp> weak = op;
        op->parked = park(executor, WaitHandler(std::move(handler)), [weak] {
            if (auto cancelled = weak.lock()) {
                std::lock_guard lock(cancelled->mutex);
                cancelled->abandoned = true;
            }
        });
        // A stopped pool refuses the job; dropping it unrun ends the wait.
        (void)boost::asio::use_service<BlockingPool>(context_of(executor)).submit(JobRunner(op));
    };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<Executor>&,
                                         void(boost::system::error_code)>(std::move(initiate),
                                                                          boost::asio::use_awaitable_t<Executor>{});
    co_return std::move(op->panic);
}

Task<JoinResult<void>> run_blocking_void(BlockingJob job) {
    std::optional<std::string> panic = co_await run_blocking_erased(std::move(job));
    if (panic) co_return std::unexpected(JoinError::panicked(std::move(*panic)));
    co_return JoinResult<void>{};
}

}  // namespace detail

}  // namespace brovand_common::runtime
