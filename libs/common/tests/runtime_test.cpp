/*
 * Checks the coroutine runtime: worker sizing, strands, the blocking pool, task scopes, join
 * outcomes, select and shutdown. Tasks are spawned into a scope and give back a handle, and
 * joining it yields a value, a cancellation or a panic with its text. Tests that need control over
 * time use a bare io_context with a test clock, while those about threads create a real runtime.
 * run_until drives the context until the given task has ended. Clocks, channels and gates must
 * outlive the tasks that refer to them.
 */
#include <brovand_common/runtime.hpp>

#include <brovand_common/clock.hpp>
#include <brovand_common/panic.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/gate.hpp>
#include <brovand_common/sim/proc_threads.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_common/sync.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using brovand_common::sim::EnvOverride;
using brovand_common::sim::Gate;
using brovand_common::sim::run_until;
using brovand_common::sim::TestClock;
namespace rt = brovand_common::runtime;
using rt::JoinError;
using rt::JoinResult;
using rt::Task;

// Records what reaches the panic hook while it lives.
class PanicRecorder {
public:
    // Clears what an earlier recorder left before the hook is installed, so a test sees its own
    // messages. The list is shared by all recorders, so two alive at once would mix and the first
    // to go would remove the hook.
    PanicRecorder() {
        std::lock_guard lock(s_mutex);
        s_messages.clear();
        brovand_common::panic::set_hook(&record);
    }
    ~PanicRecorder() { brovand_common::panic::set_hook(nullptr); }
    PanicRecorder(const PanicRecorder&) = delete;
    PanicRecorder& operator=(const PanicRecorder&) = delete;

    // Returns a copy, so the caller can compare it without the lock while other threads may still
    // record.
    std::vector<std::string> messages() const {
        std::lock_guard lock(s_mutex);
        return s_messages;
    }

private:
    // Runs on whichever thread panicked, hence the lock, and stores its own copy of the text.
    static void record(const brovand_common::panic::PanicInfo& info) {
        std::lock_guard lock(s_mutex);
        s_messages.emplace_back(info.message);
    }
    // Static because the hook is installed as a plain function pointer and has no object to reach.
    static inline std::mutex s_mutex;
    static inline std::vector<std::string> s_messages;
};

// The coroutine frame keeps a reference to the clock, so the clock must live until the task has
// ended.
Task<int> value_after(brovand_common::clock::Clock& clock, std::chrono::seconds delay, int value) {
    co_await clock.sleep(delay);
    co_return value;
}

// The text is taken by value, so the frame owns it across the sleep.
Task<int> throw_after(brovand_common::clock::Clock& clock, std::chrono::seconds delay, std::string text) {
    co_await clock.sleep(delay);
    throw std::runtime_error(text);
}

Task<int> ready(int value) { co_return value; }

// Keeps its own copy of the handle in the frame. Any failed join turns into -1, while cancelling
// this task itself ends it as cancelled.
Task<int> joins(rt::JoinHandle<int> other) {
    JoinResult<int> r = co_await other.join();
    co_return r.value_or(-1);
}

TEST(RuntimeTest, WorkerCountComesFromTheEnvironmentOnlyWhenPositiveDecimal) {
    struct Case {
        const char* name;
        std::optional<std::string> value;     // unset when empty
        std::optional<std::size_t> expected;  // empty: one per available CPU
    };
    const Case cases[] = {
        {"unset", std::nullopt, std::nullopt},
        {"three", "3", 3},
        {"one", "1", 1},
        {"leading zeros", "007", 7},
        {"zero", "0", std::nullopt},
        {"negative", "-2", std::nullopt},
        {"plus sign", "+4", std::nullopt},
        {"leading space", " 4", std::nullopt},
        {"trailing newline", "4\n", std::nullopt},
        {"word", "four", std::nullopt},
        {"empty", "", std::nullopt},
        {"overflow", "18446744073709551616", std::nullopt},
        {"not UTF-8", "\xff", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew in each round, so one case's setting does not carry over to the next.
        std::optional<EnvOverride> env;
        if (c.value) {
            env.emplace("BROVAND_WORKER_THREADS", *c.value);
        } else {
            env.emplace(EnvOverride::unset("BROVAND_WORKER_THREADS"));
        }
        // A rejected value falls back to the CPU count instead of failing. "007" gives 7, while
        // 18446744073709551616 is 2^64, one more than a 64-bit size_t holds.
        EXPECT_EQ(rt::default_worker_threads(), c.expected.value_or(rt::available_parallelism()));
    }
}

// The environment asks for 3 workers. The first runtime sets 2 and gets 2; the second sets nothing
// and gets 3, with the default blocking ceiling.
TEST(RuntimeTest, ConfiguredSizingWinsOverTheEnvironment) {
    EnvOverride env("BROVAND_WORKER_THREADS", "3");
    auto sized = rt::Runtime::create({.worker_threads = 2, .max_blocking_threads = 4});
    ASSERT_TRUE(sized) << sized.error().report();
    EXPECT_EQ((*sized)->worker_threads(), 2u);
    EXPECT_EQ((*sized)->max_blocking_threads(), 4u);

    auto from_env = rt::Runtime::create();
    ASSERT_TRUE(from_env) << from_env.error().report();
    EXPECT_EQ((*from_env)->worker_threads(), 3u);
    EXPECT_EQ((*from_env)->max_blocking_threads(), rt::DEFAULT_MAX_BLOCKING_THREADS);
}

// The names are read from inside a blocking job, so that a pool thread is sure to exist at that
// moment. One job needs one thread, hence a single "-blk" name next to the two workers.
Task<std::vector<std::string>> names_seen_from_a_blocking_job() {
    auto job = [] { return brovand_common::sim::process_threads(brovand_common::fs::Root{}).named; };
    JoinResult<std::vector<std::string>> named = co_await rt::run_blocking(std::move(job));
    co_return named ? *named : std::vector<std::string>{};
}

// A named runtime's threads show apart from the process's in /proc, its
// blocking pool's with "-blk"; a name past the kernel's fifteen characters
// is cut, not refused.
TEST(RuntimeTest, ANamedRuntimesWorkersAndBlockingThreadsShowTheirNames) {
    auto runtime = rt::Runtime::create({.worker_threads = 2, .worker_name = "rt-test"});
    ASSERT_TRUE(runtime) << runtime.error().report();
    auto named = run_until(**runtime, names_seen_from_a_blocking_job());
    // Two layers: the first check is that run_until brought back an outcome, the second that the
    // task ended with a value. The same pair of checks recurs below.
    ASSERT_TRUE(named && *named);
    const std::vector<std::string>& names = **named;
    EXPECT_EQ(std::ranges::count(names, "rt-test"), 2) << testing::PrintToString(names);
    EXPECT_EQ(std::ranges::count(names, "rt-test-blk"), 1) << testing::PrintToString(names);

    std::vector<std::string> long_named;
    // A separate thread takes the long name, so the test's own thread keeps its name. It reads the
    // list while it is still running, because an ended thread is gone from /proc. The 26
    // characters are cut to the 15 of "a-thread-name-p".
    std::thread([&long_named] {
        rt::name_this_thread("a-thread-name-past-fifteen");
        long_named = brovand_common::sim::process_threads(brovand_common::fs::Root{}).named;
    }).join();
    EXPECT_EQ(std::ranges::count(long_named, "a-thread-name-p"), 1) << testing::PrintToString(long_named);
}

struct Hops {
    bool on_own_strand_after = false;
    std::thread::id before;
    std::thread::id job;
    int value = 0;
};

// Notes the thread before the first suspension and the one the job ran on, then looks at the
// executor after resuming. The job returns 41 and the 1 is added after the resume, so 42 shows
// that both halves ran.
Task<Hops> hop_through_pool() {
    Hops hops;
    hops.before = std::this_thread::get_id();
    JoinResult<std::pair<std::thread::id, int>> r =
        co_await rt::run_blocking([] { return std::pair(std::this_thread::get_id(), 41); });
    const rt::Executor ex = co_await boost::asio::this_coro::executor;
    // target gives null when the executor wraps some other type, so the check fails cleanly if the
    // task was not given a strand of this type.
    const auto* strand = ex.target<boost::asio::strand<rt::Executor>>();
    hops.on_own_strand_after = strand != nullptr && strand->running_in_this_thread();
    if (r) {
        hops.job = r->first;
        hops.value = r->second + 1;
    }
    co_return hops;
}

Task<int> fails_at_once() {
    throw std::logic_error("main gave up");
    // Not reached, but needed: co_return is what makes this function a coroutine. Without it the
    // throw would leave the plain call, before there was a task to carry it.
    co_return 0;
}

TEST(RuntimeTest, BlockOnRunsMainOnTheWorkersAndBlockingJobsResumeOnTheCallersStrand) {
    PanicRecorder panics;
    auto runtime = rt::Runtime::create({.worker_threads = 2, .max_blocking_threads = 4});
    ASSERT_TRUE(runtime);

    JoinResult<Hops> hops = (*runtime)->block_on(hop_through_pool());
    ASSERT_TRUE(hops);
    EXPECT_EQ(hops->value, 42);
    // block_on waits on the calling thread while main runs on a worker.
    EXPECT_NE(hops->before, std::this_thread::get_id());
    EXPECT_NE(hops->job, hops->before);
    EXPECT_TRUE(hops->on_own_strand_after);

    // A panic in main is an outcome, not an exception out of block_on.
    JoinResult<int> failed = (*runtime)->block_on(fails_at_once());
    EXPECT_EQ(failed, std::unexpected(JoinError::panicked("main gave up")));
    // The exception reaches the hook exactly once, as well as being the join outcome.
    EXPECT_EQ(panics.messages(), std::vector<std::string>{"main gave up"});
}

// A task that, once resumed on its own strand, holds its thread until a
// sibling has run: the sibling can run only beside it, not after it on the
// same strand.
Task<bool> holds_its_thread_for_sibling(brovand_common::sync::oneshot::Sender<int> holding,
                                        std::shared_future<void> sibling_ran) {
    const rt::Executor own = co_await boost::asio::this_coro::executor;
    // After this post the task runs as a handler on its own strand, so whatever shares that strand
    // has to wait behind it.
    co_await boost::asio::post(own, boost::asio::use_awaitable);
    (void)holding.send(1);
    // Blocks the thread on purpose instead of suspending. If the sibling shared this strand it
    // could not run, the wait would end after 30 s and the result would be false.
    co_return sibling_ran.wait_for(30s) == std::future_status::ready;
}

Task<void> runs_once_sibling_holds(brovand_common::sync::oneshot::Receiver<int> holding,
                                   std::shared_ptr<std::promise<void>> ran) {
    (void)co_await holding.recv();
    // Reached after the holder has announced itself, so the promise is fulfilled while the holder
    // still sits on its thread.
    ran->set_value();
}

Task<bool> siblings_spawned_from_inside_a_task() {
    // The executor a task sees is its own strand; tasks spawned through it
    // still get strands of their own on the runtime.
    rt::TaskScope scope(co_await boost::asio::this_coro::executor);
    auto ran = std::make_shared<std::promise<void>>();
    auto [holding_tx, holding_rx] = brovand_common::sync::oneshot::channel<int>();
    rt::JoinHandle<bool> holder = scope.spawn(holds_its_thread_for_sibling(std::move(holding_tx), ran->get_future().share()));
    rt::JoinHandle<void> sibling = scope.spawn(runs_once_sibling_holds(std::move(holding_rx), ran));
    // Both tasks are joined before the scope goes away, since dropping a scope cancels what is
    // still running in it.
    JoinResult<bool> held = co_await holder.join();
    (void)co_await sibling.join();
    co_return held && *held;
}

TEST(RuntimeTest, TasksSpawnedFromInsideATaskDoNotTakeTurnsOnItsStrand) {
    // Two workers are the least that can pass: one is held by the first task and the other runs
    // its sibling.
    auto runtime = rt::Runtime::create({.worker_threads = 2, .max_blocking_threads = 2});
    ASSERT_TRUE(runtime);
    JoinResult<bool> ran = (*runtime)->block_on(siblings_spawned_from_inside_a_task());
    ASSERT_TRUE(ran);
    EXPECT_TRUE(*ran);
}

// The frame shares ownership of the clock, so the clock lasts as long as the suspended sleep that
// uses it.
Task<int> never_ends(std::shared_ptr<brovand_common::clock::RealClock> clock) {
    co_await clock->sleep(24h);
    co_return 0;
}

TEST(RuntimeTest, DroppingTheRuntimeAbandonsPendingTasksAndHandlesMayOutliveIt) {
    auto clock = std::make_shared<brovand_common::clock::RealClock>();
    // The scope and the handles are declared outside the inner block so that they are still there
    // after the runtime is destroyed.
    std::optional<rt::TaskScope> scope;
    rt::JoinHandle<int> sleeping;
    rt::JoinHandle<int> joining;
    {
        auto runtime = rt::Runtime::create({.worker_threads = 2});
        ASSERT_TRUE(runtime);
        scope.emplace((*runtime)->executor());
        sleeping = scope->spawn(never_ends(clock));
        // Waits on a task that sleeps for a day, so the runtime goes down with one task in a timer
        // and one in a join.
        joining = scope->spawn(joins(sleeping));
        rt::JoinHandle<int> finished = scope->spawn(ready(3));
        // The outer result belongs to the main task that block_on runs, the inner one to the task
        // it joins. Getting 3 also shows that the runtime was working before it is dropped.
        JoinResult<JoinResult<int>> three = (*runtime)->block_on(finished.join());
        EXPECT_EQ(three, JoinResult<JoinResult<int>>(3));
    }
    // Nothing is left to resume them: they read as cancelled, and the scope
    // and handles are dropped after the context without touching it.
    EXPECT_EQ(sleeping.try_join(), JoinResult<int>(std::unexpected(JoinError::cancelled())));
    EXPECT_EQ(joining.try_join(), JoinResult<int>(std::unexpected(JoinError::cancelled())));
    EXPECT_EQ(scope->active(), 0u);
    scope->cancel();
    scope.reset();
}

// The join result is returned as a value, so the job's failure does not become a failure of the
// awaiting task.
Task<JoinResult<int>> blocking_that_throws() {
    co_return co_await rt::run_blocking([]() -> int { throw std::runtime_error("sensor read failed"); });
}

Task<std::thread::id> thread_after_blocking() {
    JoinResult<void> r = co_await rt::run_blocking([] {});
    (void)r;
    co_return std::this_thread::get_id();
}

TEST(RuntimeTest, RunBlockingResumesOnTheCallerAndCarriesAPanicAsItsOutcome) {
    PanicRecorder panics;
    boost::asio::io_context io;

    auto resumed = run_until(io, thread_after_blocking());
    ASSERT_TRUE(resumed && *resumed);
    // The context is run by the test thread, so the coroutine must come back there and not
    // continue on the pool thread.
    EXPECT_EQ(**resumed, std::this_thread::get_id());

    auto panicked = run_until(io, blocking_that_throws());
    ASSERT_TRUE(panicked && *panicked);  // the awaiting task itself ended normally
    EXPECT_EQ(**panicked, std::unexpected(JoinError::panicked("sensor read failed")));
    EXPECT_EQ(panics.messages(), std::vector<std::string>{"sensor read failed"});
    // With both jobs finished the context has nothing outstanding.
    EXPECT_EQ(rt::pending_io(io), 0u);
}

Task<int> blocked_job(std::shared_ptr<Gate> gate, std::shared_ptr<std::atomic<int>> running,
                      std::shared_ptr<std::atomic<int>> peak, std::shared_ptr<std::atomic<int>> started) {
    auto job = [gate, running, peak, started] {
        const int now = ++*running;
        int seen = peak->load();
        // Raises peak to the largest count seen. A failed exchange reloads seen, so the loop ends
        // once peak is at least now: if another job has already stored 2, the one holding 1 leaves
        // it alone.
        while (now > seen && !peak->compare_exchange_weak(seen, now)) {
        }
        // Counted after peak is updated and before the gate, so a test that sees 2 here knows that
        // both jobs are recorded and about to block or blocked.
        ++*started;
        started->notify_all();
        gate->pass();
        --*running;
        return 1;
    };
    JoinResult<int> r = co_await rt::run_blocking(std::move(job));
    co_return r.value_or(0);
}

TEST(RuntimeTest, BlockingPoolGrowsToItsCeilingAndQueuesBeyond) {
    boost::asio::io_context io;
    rt::configure_blocking_pool(io, {.max_threads = 2});
    auto gate = std::make_shared<Gate>();
    auto running = std::make_shared<std::atomic<int>>(0);
    auto peak = std::make_shared<std::atomic<int>>(0);
    auto started = std::make_shared<std::atomic<int>>(0);

    rt::TaskScope scope(io.get_executor());
    std::vector<rt::JoinHandle<int>> jobs;
    for (int i = 0; i < 3; ++i) jobs.push_back(scope.spawn(blocked_job(gate, running, peak, started)));
    // Runs whatever is ready without blocking, until every task has handed its job to the pool.
    while (io.poll() > 0) {
    }
    // Two jobs hold both threads; the third waits for one of them.
    for (int n = started->load(); n < 2; n = started->load()) started->wait(n);
    const rt::BlockingPoolStats stats = rt::blocking_pool_stats(io);
    EXPECT_EQ(stats.threads, 2u);
    EXPECT_EQ(stats.queued, 1u);
    EXPECT_EQ(stats.max_threads, 2u);
    EXPECT_GT(rt::pending_io(io), 0u);

    gate->open();
    auto all = run_until(io, scope.join_all());
    ASSERT_TRUE(all && *all);
    for (rt::JoinHandle<int>& job : jobs) EXPECT_EQ(job.try_join(), JoinResult<int>(1));
    // The third job ran after one of the others had finished, so at most two overlapped.
    EXPECT_EQ(peak->load(), 2);
    EXPECT_EQ(rt::pending_io(io), 0u);
}

// The sibling sleeps in the same scope for 2 s, past the 1 s of the task under test. It must still
// return 1 however that task ended.
TEST(RuntimeTest, TaskEndsWithItsValueCancelledOrPanickedAndOnlyThatTaskEnds) {
    struct Case {
        const char* name;
        bool throws;
        bool abort;
        JoinResult<int> expected;
        std::vector<std::string> panics;
    };
    const Case cases[] = {
        {"value", false, false, 7, {}},
        {"panicked", true, false, std::unexpected(JoinError::panicked("bad frame")), {"bad frame"}},
        {"cancelled", false, true, std::unexpected(JoinError::cancelled()), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PanicRecorder panics;
        boost::asio::io_context io;
        TestClock clock(io);
        rt::TaskScope scope(io.get_executor());
        rt::JoinHandle<int> task =
            scope.spawn(c.throws ? throw_after(clock, 1s, "bad frame") : value_after(clock, 1s, 7));
        rt::JoinHandle<int> sibling = scope.spawn(value_after(clock, 2s, 1));
        // Lets both tasks reach their sleeps first, so the abort hits a suspended task and not one
        // that has yet to start.
        clock.run_until_idle();
        if (c.abort) task.abort();

        auto ended = run_until(io, clock, task.join());
        ASSERT_TRUE(ended && *ended);
        EXPECT_EQ(**ended, c.expected);
        // A panic reaches the hook, while a cancellation is an ordinary end and leaves no message.
        EXPECT_EQ(panics.messages(), c.panics);

        auto other = run_until(io, clock, sibling.join());
        ASSERT_TRUE(other && *other);
        EXPECT_EQ(**other, JoinResult<int>(1));
        EXPECT_EQ(scope.active(), 0u);
    }
}

Task<void> sleep_forever(brovand_common::clock::Clock& clock) { co_await clock.sleep(24h); }

// Two sleeps under one select, so cancelling this task has to reach both branches.
Task<int> selects_two_sleeps(brovand_common::clock::Clock& clock) {
    auto r = co_await rt::select(value_after(clock, 3600s, 1), value_after(clock, 7200s, 2));
    co_return static_cast<int>(r.index());
}

TEST(RuntimeTest, CancellingAScopeCancelsEveryTaskInItAndNoOther) {
    boost::asio::io_context io;
    TestClock clock(io);
    rt::TaskScope outside(io.get_executor());
    rt::JoinHandle<int> long_running = outside.spawn(value_after(clock, 3600s, 9));

    auto scope = std::make_unique<rt::TaskScope>(io.get_executor());
    rt::JoinHandle<void> sleeping = scope->spawn(sleep_forever(clock));
    rt::JoinHandle<int> joining = scope->spawn(joins(long_running));
    rt::JoinHandle<int> selecting = scope->spawn(selects_two_sleeps(clock));
    clock.run_until_idle();
    EXPECT_EQ(scope->active(), 3u);
    // One timer for the outside task, one for the sleeper and two for the select. The joining task
    // waits on a handle and has none.
    EXPECT_EQ(clock.pending_timers(), 4u);

    scope->cancel();
    // Cancelling asks the tasks to stop, and they end when the context runs. No clock is passed
    // because no time has to go by.
    auto joined = run_until(io, scope->join_all());
    ASSERT_TRUE(joined && *joined);
    EXPECT_EQ(scope->active(), 0u);
    EXPECT_EQ(sleeping.try_join(), JoinResult<void>(std::unexpected(JoinError::cancelled())));
    EXPECT_EQ(joining.try_join(), JoinResult<int>(std::unexpected(JoinError::cancelled())));
    EXPECT_EQ(selecting.try_join(), JoinResult<int>(std::unexpected(JoinError::cancelled())));
    // The joined task belongs to another scope and runs on.
    EXPECT_FALSE(long_running.is_finished());
    // Three of the four timers are gone; the one left is the outside task's.
    EXPECT_EQ(clock.pending_timers(), 1u);

    // A task spawned into a cancelled scope starts cancelled.
    rt::JoinHandle<int> late = scope->spawn(value_after(clock, 1s, 5));
    auto late_end = run_until(io, clock, late.join());
    ASSERT_TRUE(late_end && *late_end);
    EXPECT_EQ(**late_end, JoinResult<int>(std::unexpected(JoinError::cancelled())));

    // Dropping a scope cancels what still runs in it.
    auto dropped = std::make_unique<rt::TaskScope>(io.get_executor());
    rt::JoinHandle<void> orphan = dropped->spawn(sleep_forever(clock));
    clock.run_until_idle();
    dropped.reset();
    // The handle outlives its scope and still delivers the outcome.
    auto orphan_end = run_until(io, orphan.join());
    ASSERT_TRUE(orphan_end && *orphan_end);
    EXPECT_EQ(**orphan_end, JoinResult<void>(std::unexpected(JoinError::cancelled())));
}

// Both branches are complete as soon as they start, so the index shows the choice alone.
Task<std::size_t> select_two_ready() {
    auto r = co_await rt::select(ready(0), ready(1));
    co_return r.index();
}

TEST(RuntimeTest, SelectChoosesAtRandomAmongReadyBranches) {
    boost::asio::io_context io;
    int wins[2] = {0, 0};
    // With even odds, the chance that one branch wins all 200 runs is 2 in 2^200, so the checks
    // below do not fail by bad luck.
    for (int run = 0; run < 200; ++run) {
        auto r = run_until(io, select_two_ready());
        ASSERT_TRUE(r && *r);
        ++wins[**r];
    }
    EXPECT_GT(wins[0], 0);
    EXPECT_GT(wins[1], 0);
}

// The third branch has no value, so it takes a monostate slot in the result.
Task<std::variant<int, int, std::monostate>> select_three(brovand_common::clock::Clock& clock) {
    co_return co_await rt::select(value_after(clock, 5s, 1), value_after(clock, 1s, 2), clock.sleep(3s));
}

// The sleeps are 5 s, 1 s and 3 s, so the second wins: index 1 with value 2. The test clock must
// stand exactly 1 s later, which shows that select did not wait for the other sleeps to run out.
TEST(RuntimeTest, SelectTakesTheFirstBranchToCompleteAndCancelsTheOthers) {
    boost::asio::io_context io;
    TestClock clock(io);
    const auto start = clock.now();
    auto r = run_until(io, clock, select_three(clock));
    ASSERT_TRUE(r && *r);
    ASSERT_EQ((*r)->index(), 1u);
    EXPECT_EQ(std::get<1>(**r), 2);
    EXPECT_EQ(clock.now() - start, 1s);
    // The losers were cancelled and waited for: no sleep is left behind.
    EXPECT_EQ(clock.pending_timers(), 0u);
}

}  // namespace

namespace {

namespace bsync = brovand_common::sync;

// Selects between two channels that both hold a value when the select starts
// and reports which won; the loser's value must still be in its channel.
Task<std::size_t> select_two_channels(bsync::mpsc::Receiver<int>& a, bsync::mpsc::Receiver<int>& b) {
    // The receivers are taken by reference so that the test can look into the losing channel
    // afterwards.
    auto r = co_await rt::select(a.recv(), b.recv());
    co_return r.index();
}

TEST(RuntimeTest, SelectLeavesTheValueOfAReadyLoserInItsChannel) {
    boost::asio::io_context io;
    // The winner varies between runs, so repeating lets either channel be the loser. New channels
    // in each round keep leftovers out of the next.
    for (int run = 0; run < 40; ++run) {
        auto [tx_a, rx_a] = bsync::mpsc::channel<int>(4);
        auto [tx_b, rx_b] = bsync::mpsc::channel<int>(4);
        ASSERT_TRUE(tx_a.try_send(1));
        ASSERT_TRUE(tx_b.try_send(2));
        auto r = run_until(io, select_two_channels(rx_a, rx_b));
        ASSERT_TRUE(r && *r);
        auto& loser = **r == 0 ? rx_b : rx_a;
        // Channel a holds 1 and b holds 2. If a won, 2 must still be in b; -1 would mean that the
        // value was lost.
        EXPECT_EQ(loser.try_recv().value_or(-1), **r == 0 ? 2 : 1) << "run " << run;
    }
}

// Spawned detached, so nothing joins it and the winner is reported through out, which must outlive
// the task.
Task<void> select_channel_or_watch(bsync::mpsc::Receiver<int>& a, bsync::watch::Receiver<int>& w,
                                   std::optional<std::size_t>& out) {
    auto r = co_await rt::select(a.recv(), w.changed());
    out = r.index();
}

// Both branches park first; both values then arrive before the task runs
// again, so both waits are woken in the same turn.
TEST(RuntimeTest, SelectLeavesTheValueOfALoserWokenInTheSameTurn) {
    for (int run = 0; run < 40; ++run) {
        boost::asio::io_context io;
        auto [tx_a, rx_a] = bsync::mpsc::channel<int>(4);
        auto [tx_b, rx_b] = bsync::mpsc::channel<int>(4);
        auto [tx_w, rx_w] = bsync::watch::channel<int>(0);
        std::optional<std::size_t> winner;
        boost::asio::co_spawn(io, select_channel_or_watch(rx_a, rx_w, winner), boost::asio::detached);
        // Runs the task up to its select, where both waits are parked. The check that there is no
        // winner yet confirms it.
        io.poll();
        ASSERT_FALSE(winner);
        // Both sends are made while the context is not running, so neither branch can finish
        // before the other has been woken.
        ASSERT_TRUE(tx_a.try_send(1));
        ASSERT_TRUE(tx_w.send(5));
        io.run();
        ASSERT_TRUE(winner);
        // If the channel won, the watch must still report its change as unseen; otherwise the 1
        // must still be in the channel.
        if (*winner == 0) {
            EXPECT_TRUE(rx_w.has_changed().value_or(false)) << "run " << run;
        } else {
            EXPECT_EQ(rx_a.try_recv().value_or(-1), 1) << "run " << run;
        }
        (void)tx_b;
        (void)rx_b;
    }
}

}  // namespace

namespace stopping {

// Shrugs off its cancellation once and then holds a blocking-pool thread
// until the test opens the gate: a task that outlives its owner's shutdown.
// The cancellation lands in a sleep, not in a job: a job the cancel finds
// queued is dropped while one it finds running goes on, which would make
// the jobs left over depend on how fast the pool picked it up.
Task<void> outlives_its_cancel(std::shared_ptr<Gate> gate) {
    brovand_common::clock::RealClock clock;
    try {
        // Cancelling the task makes this sleep throw, and the empty handler swallows it so that
        // the task goes on.
        co_await clock.sleep(24h);
    } catch (const boost::system::system_error&) {
    }
    // Without the reset the task would still count as cancelled, and its next co_await would throw
    // instead of starting the blocking job.
    co_await boost::asio::this_coro::reset_cancellation_state();
    auto second = [gate] { gate->pass(); };
    (void)co_await rt::run_blocking(std::move(second));
}

TEST(RuntimeTest, AStoppedScopeNamesTheTasksThatOutliveItsBudgetAndTheRuntimeWaitsForThem) {
    auto runtime = rt::Runtime::create(rt::RuntimeConfig{.worker_threads = 2});
    ASSERT_TRUE(runtime.has_value());
    auto gate = std::make_shared<Gate>();
    {
        rt::TaskScope scope((*runtime)->executor());
        rt::JoinHandle<int> quick = scope.spawn(ready(1));
        // A task is named by the file and line of its spawn call. This must stay on the line
        // directly above that call, or the + 1 points at the wrong one.
        const std::string site = "runtime_test.cpp:" + std::to_string(__LINE__ + 1);
        rt::JoinHandle<void> stubborn = scope.spawn(outlives_its_cancel(gate));

        // The 100 ms budget runs out because the gate is closed. The scope then reports the
        // stubborn task and not the quick one, which has ended.
        auto stopped = run_until(**runtime, brovand_common::clock::stop_scope(&scope, 100ms));
        ASSERT_TRUE(stopped && *stopped);
        EXPECT_EQ(**stopped, std::vector<std::string>{site});
        EXPECT_TRUE(quick.is_finished());
        // The process's end sees the task and the pool thread it holds.
        const std::vector<std::string> left = rt::wait_quiescent((*runtime)->context(), 50ms);
        // The closed gate shows up twice: as the task still waiting and as the pool job it waits
        // for.
        EXPECT_EQ(left, (std::vector<std::string>{site, "1 blocking job(s)"}));

        gate->open();
        // The 30 s is a ceiling, not a delay: the wait ends when nothing is left, and the empty
        // list says so.
        EXPECT_EQ(rt::wait_quiescent((*runtime)->context(), 30s), std::vector<std::string>{});
        EXPECT_TRUE(stubborn.is_finished());
        EXPECT_EQ(scope.active(), 0u);
    }
    // The scope is already gone here, so nothing can be spawned any more. finish_runtime reports
    // no leftovers and leaves the caller's pointer null.
    EXPECT_EQ(rt::finish_runtime(*runtime), std::vector<std::string>{});
    EXPECT_EQ(*runtime, nullptr);
}

}  // namespace stopping
