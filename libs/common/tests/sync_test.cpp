/*
 * Tests asynchronous channels, a cancellation token, a mutex, a semaphore and a once-cell against
 * a Boost.Asio io_context. spawn starts a coroutine and returns an Outcome that its completion
 * handler fills; run_ready then polls on the test thread until nothing is ready, so a test can
 * check done(), change the state from outside and poll again. run_threads serves the tests that
 * need several workers. A channel end, permit or token is dropped on purpose by moving it into a
 * local of a nested block, whose closing brace destroys it.
 */
#include "brovand_common/sync.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace asio = boost::asio;
namespace bsync = brovand_common::sync;

namespace {

// Result slot of a spawned task; filled when the task completes.
template <class T>
struct Outcome {
    // Engaged means the task returned, even if what it returned is itself empty: a recv that ends
    // with nullopt leaves an outer optional holding an empty inner one, and done() is true.
    std::optional<T> value;
    bool failed = false;  // ended by an exception
    [[nodiscard]] bool done() const { return value.has_value() || failed; }
};

// The outcome is shared between the caller and the completion handler, so it outlives whichever
// goes first, such as a context destroyed with the task still parked. Binding the slot to the
// handler is how co_spawn learns of it: an emit on the matching signal reaches the coroutine's
// current wait. Nothing runs before the context is polled.
template <class T>
std::shared_ptr<Outcome<T>> spawn(asio::io_context& io, asio::awaitable<T> task,
                                  asio::cancellation_slot slot = {}) {
    auto outcome = std::make_shared<Outcome<T>>();
    asio::co_spawn(io, std::move(task),
                   asio::bind_cancellation_slot(slot, [outcome](std::exception_ptr error, T value) {
                       if (error) {
                           outcome->failed = true;
                       } else {
                           outcome->value.emplace(std::move(value));
                       }
                   }));
    return outcome;
}

// Overload for tasks without a result, which store true as a sign of completion. The template
// can't serve them, since its handler would need a parameter of type void; for an awaitable<void>
// argument the non-template function is preferred.
std::shared_ptr<Outcome<bool>> spawn(asio::io_context& io, asio::awaitable<void> task,
                                     asio::cancellation_slot slot = {}) {
    auto outcome = std::make_shared<Outcome<bool>>();
    asio::co_spawn(io, std::move(task), asio::bind_cancellation_slot(slot, [outcome](std::exception_ptr error) {
                       if (error) {
                           outcome->failed = true;
                       } else {
                           outcome->value.emplace(true);
                       }
                   }));
    return outcome;
}

// Runs every ready handler on this thread until nothing is ready; parked
// waiters stay parked.
void run_ready(asio::io_context& io) {
    // A context that ran out of work is stopped, and poll on a stopped context returns 0 at once,
    // so without the restart a call after a drained one would run nothing.
    io.restart();
    while (io.poll() > 0) {
    }
}

// Runs the context on `threads` workers until all its work is done (bounded
// so that a lost wake-up fails the test instead of hanging it).
void run_threads(asio::io_context& io, int threads) {
    io.restart();
    // The jthread destructors join when the vector goes out of scope, so the function returns
    // after every worker has left run_for. Workers leave early once the context has no work left;
    // a parked receive counts as work.
    std::vector<std::jthread> workers;
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&io] { io.run_for(std::chrono::seconds(20)); });
    }
}

asio::awaitable<void> yield_once() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace

// ---------------------------------------------------------------- mpsc

TEST(SyncMpsc, TrySendReportsFullAndClosedAndHandsTheValueBack) {
    auto [tx, rx] = bsync::mpsc::channel<std::string>(1);
    ASSERT_TRUE(tx.try_send("a"));

    auto full = tx.try_send("b");
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind, bsync::mpsc::TrySendError<std::string>::Kind::full);
    EXPECT_EQ(full.error().message(), "no available capacity");
    EXPECT_EQ(full.error().value, "b");

    { auto gone = std::move(rx); }
    auto closed = tx.try_send("c");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, bsync::mpsc::TrySendError<std::string>::Kind::closed);
    EXPECT_EQ(closed.error().message(), "channel closed");
    EXPECT_EQ(closed.error().value, "c");
    EXPECT_TRUE(tx.is_closed());
}

TEST(SyncMpsc, SendWaitsForRoomAndCompletesInOrderWhenRoomFrees) {
    asio::io_context io;
    auto [tx, rx] = bsync::mpsc::channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    auto second = spawn(io, tx.send(2));
    auto third = spawn(io, tx.send(3));
    // Both sends have to park before anything is read, in spawn order, so that 2 is the oldest
    // waiter and 3 the next.
    run_ready(io);
    EXPECT_FALSE(second->done());
    EXPECT_FALSE(third->done());
    EXPECT_EQ(tx.capacity(), 0u);

    // The room freed is reserved for the oldest waiting send: no overtaking.
    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_EQ(tx.try_send(99).error().kind, bsync::mpsc::TrySendError<int>::Kind::full);
    run_ready(io);
    ASSERT_TRUE(second->done());
    EXPECT_TRUE(second->value->has_value());
    EXPECT_FALSE(third->done());

    EXPECT_EQ(rx.try_recv().value(), 2);
    run_ready(io);
    ASSERT_TRUE(third->done());
    EXPECT_EQ(rx.try_recv().value(), 3);
    EXPECT_EQ(rx.try_recv().error().message(), "receiving on an empty channel");
}

TEST(SyncMpsc, ReceiverLenCountsBufferedValuesOnly) {
    asio::io_context io;
    auto [tx, rx] = bsync::mpsc::channel<int>(2);
    EXPECT_EQ(rx.len(), 0u);
    ASSERT_TRUE(tx.try_send(1));
    ASSERT_TRUE(tx.try_send(2));
    // A send parked for room is not in the buffer yet.
    auto third = spawn(io, tx.send(3));
    run_ready(io);
    EXPECT_EQ(rx.len(), 2u);
    EXPECT_EQ(rx.try_recv().value(), 1);
    run_ready(io);
    ASSERT_TRUE(third->done());
    // Reading 1 let the parked 3 in, so the buffer went from 1, 2 to 2, 3 and the length is
    // unchanged.
    EXPECT_EQ(rx.len(), 2u);
    // What stays buffered after the senders are gone still counts.
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.len(), 2u);
    EXPECT_EQ(rx.try_recv().value(), 2);
    EXPECT_EQ(rx.try_recv().value(), 3);
    EXPECT_EQ(rx.len(), 0u);

    auto [utx, urx] = bsync::mpsc::unbounded_channel<int>();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(utx.send(i));
    EXPECT_EQ(urx.len(), 5u);
}

TEST(SyncMpsc, ReceiverDrainsThenSeesTheEndOnceEverySenderIsGone) {
    asio::io_context io;
    auto [tx, rx] = bsync::mpsc::channel<int>(4);
    auto clone = tx;
    ASSERT_TRUE(tx.try_send(1));
    ASSERT_TRUE(clone.try_send(2));
    { auto gone = std::move(tx); }
    auto first = spawn(io, rx.recv());
    run_ready(io);
    // The outer optional is the Outcome's and says the task ended; the inner one is recv's own
    // result. The dropped tx didn't end the channel, as the clone still counts as a sender.
    EXPECT_EQ(first->value, std::optional<std::optional<int>>(1));
    EXPECT_EQ(rx.try_recv().value(), 2);

    // A receive parked on the empty channel ends when the last clone goes.
    auto pending = spawn(io, rx.recv());
    run_ready(io);
    EXPECT_FALSE(pending->done());
    { auto gone = std::move(clone); }
    run_ready(io);
    ASSERT_TRUE(pending->done());
    EXPECT_EQ(*pending->value, std::nullopt);
    EXPECT_EQ(rx.try_recv().error().kind, bsync::mpsc::TryRecvError::Kind::disconnected);
}

TEST(SyncMpsc, CloseFailsWaitingSendersAndKeepsTheBuffer) {
    asio::io_context io;
    auto [tx, rx] = bsync::mpsc::channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    auto waiting = spawn(io, tx.send(2));
    run_ready(io);
    // Closing from the receiving end stops new values while the receiver stays usable: the parked
    // send of 2 fails and hands 2 back, but 1, accepted earlier, can still be read.
    rx.close();
    run_ready(io);
    ASSERT_TRUE(waiting->done());
    ASSERT_FALSE(waiting->value->has_value());
    EXPECT_EQ(waiting->value->error().value, 2);
    EXPECT_EQ(waiting->value->error().message(), "channel closed");

    EXPECT_EQ(rx.try_recv().value(), 1);
    auto end = spawn(io, rx.recv());
    run_ready(io);
    EXPECT_EQ(*end->value, std::nullopt);  // closed and drained, though a sender lives
}

TEST(SyncMpsc, CancelledWaitsLoseNothingAndEnqueueNothing) {
    asio::io_context io;
    auto [tx, rx] = bsync::mpsc::channel<int>(1);

    asio::cancellation_signal stop_recv;
    auto recv = spawn(io, rx.recv(), stop_recv.slot());
    run_ready(io);
    // A coroutine started by co_spawn reacts to terminal cancellation by default and filters out
    // partial and total, so the type matters here. The task's completion is seen after the next
    // run_ready.
    stop_recv.emit(asio::cancellation_type::terminal);
    run_ready(io);
    ASSERT_TRUE(recv->done());
    // A cancelled receive ends normally with nullopt rather than by an exception. That is also the
    // end-of-channel result, so the value alone doesn't tell the two apart.
    EXPECT_EQ(*recv->value, std::nullopt);

    ASSERT_TRUE(tx.try_send(7));  // fills the channel
    asio::cancellation_signal stop_send;
    auto send = spawn(io, tx.send(8), stop_send.slot());
    run_ready(io);
    stop_send.emit(asio::cancellation_type::terminal);
    run_ready(io);
    ASSERT_TRUE(send->done());
    ASSERT_FALSE(send->value->has_value());
    EXPECT_EQ(send->value->error().kind, bsync::mpsc::SendError<int>::Kind::cancelled);
    EXPECT_EQ(send->value->error().value, 8);

    // Reading 7 and then finding the channel empty proves the cancelled 8 was not slipped in, and
    // a capacity of 1 proves that its place in the wait queue took no slot with it.
    EXPECT_EQ(rx.try_recv().value(), 7);
    EXPECT_EQ(rx.try_recv().error().kind, bsync::mpsc::TryRecvError::Kind::empty);
    EXPECT_EQ(tx.capacity(), 1u);
}

TEST(SyncMpsc, LosingSelectBranchLeavesItsValueInTheChannel) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    auto [tx_a, rx_a] = bsync::mpsc::channel<int>(4);
    auto [tx_b, rx_b] = bsync::mpsc::channel<int>(4);

    // The lambda takes the awaitables as parameters instead of capturing them. Parameters are
    // moved into the coroutine frame, while captures stay in the closure object, here a temporary
    // that is destroyed before the task first runs. The other coroutine lambdas in these tests
    // follow the same rule.
    auto select = spawn(io, [](asio::awaitable<std::optional<int>> a, asio::awaitable<std::optional<int>> b)
                                -> asio::awaitable<std::variant<std::optional<int>, std::optional<int>>> {
        // The operator waits for one side to finish, cancels the other and waits for that one to
        // end as well. Both alternatives have the same type, so the index is what tells which side
        // won.
        co_return co_await (std::move(a) || std::move(b));
    }(rx_a.recv(), rx_b.recv()));
    run_ready(io);
    ASSERT_TRUE(tx_b.try_send(2));
    run_ready(io);
    ASSERT_TRUE(select->done());
    ASSERT_EQ(select->value->index(), 1u);
    EXPECT_EQ(std::get<1>(*select->value), 2);

    // Sent after the select: had the cancelled wait on this channel still been registered, it
    // could have swallowed the value.
    ASSERT_TRUE(tx_a.try_send(1));
    EXPECT_EQ(rx_a.try_recv().value(), 1);
}

TEST(SyncMpsc, BlockingEndsTalkToTasksAcrossThreads) {
    constexpr int COUNT = 2000;
    asio::io_context io;
    auto [to_task, task_rx] = bsync::mpsc::channel<int>(3);
    auto [to_thread, thread_rx] = bsync::mpsc::unbounded_channel<int>();

    // Thread -> task through the bounded queue, task -> thread back.
    std::jthread producer([tx = std::move(to_task)] {
        // The thread owns the one sender, which goes away with the lambda when the thread ends;
        // that lets the relay's loop see the end of the channel.
        for (int i = 0; i < COUNT; ++i) {
            ASSERT_TRUE(tx.blocking_send(i));
        }
    });
    auto relay = spawn(io, [](bsync::mpsc::Receiver<int> rx, bsync::mpsc::UnboundedSender<int> back) -> asio::awaitable<int> {
        int received = 0;
        // Values come from one producer, so the count received so far is also the next expected
        // value, which checks order and loss together. Once the loop ends, the frame is destroyed
        // and `back` with it, which in turn ends the consumer's blocking loop.
        while (auto value = co_await rx.recv()) {
            EXPECT_EQ(*value, received);
            ++received;
            EXPECT_TRUE(back.send(*value * 2));
        }
        co_return received;
    }(std::move(task_rx), std::move(to_thread)));

    std::vector<int> echoed;
    std::jthread consumer([&echoed, rx = std::move(thread_rx)] {
        while (auto value = rx.blocking_recv()) {
            echoed.push_back(*value);
        }
    });
    run_threads(io, 2);
    // echoed is written by the consumer thread without a lock, so the joins have to come before
    // the test reads it.
    producer.join();
    consumer.join();
    ASSERT_TRUE(relay->done());
    EXPECT_EQ(*relay->value, COUNT);
    ASSERT_EQ(echoed.size(), static_cast<std::size_t>(COUNT));
    EXPECT_EQ(echoed.back(), 2 * (COUNT - 1));
}

TEST(SyncMpsc, ManyTasksOnManyWorkersDeliverEveryValueOnce) {
    constexpr int SENDERS = 8;
    constexpr int EACH = 500;
    asio::io_context io;
    auto [tx, rx] = bsync::mpsc::channel<int>(2);
    for (int s = 0; s < SENDERS; ++s) {
        // Each task gets its own copy of the sender and its own range: sender 0 sends 0 to 499,
        // sender 7 sends 3500 to 3999. No value occurs twice.
        spawn(io, [](bsync::mpsc::Sender<int> out, int base) -> asio::awaitable<void> {
            for (int i = 0; i < EACH; ++i) {
                EXPECT_TRUE(co_await out.send(base + i));
            }
        }(tx, s * EACH));
    }
    { auto gone = std::move(tx); }
    // The test's own sender is dropped before this. If it stayed alive, the last recv would keep
    // waiting and the sum would not finish.
    auto sum = spawn(io, [](bsync::mpsc::Receiver<int> in) -> asio::awaitable<long> {
        long total = 0;
        while (auto value = co_await in.recv()) {
            total += *value;
        }
        co_return total;
    }(std::move(rx)));
    run_threads(io, 4);
    ASSERT_TRUE(sum->done());
    // The sum of 0 to 3999 is 4000 * 3999 / 2 = 7998000; a single lost or repeated value other
    // than 0 changes it.
    const long n = SENDERS * EACH;
    EXPECT_EQ(*sum->value, n * (n - 1) / 2);
}

TEST(SyncMpsc, ContextTornDownUnderAParkedReceiveEndsItsFrameAndKeepsTheChannel) {
    auto [tx, rx] = bsync::mpsc::channel<int>(1);
    auto frame_alive = std::make_shared<int>(0);
    // The one strong pointer moves into the coroutine frame, so this weak pointer expires when the
    // frame is destroyed.
    std::weak_ptr<int> watch_frame = frame_alive;
    {
        asio::io_context doomed;
        spawn(doomed, [](bsync::mpsc::Receiver<int> r, std::shared_ptr<int> held) -> asio::awaitable<void> {
            co_await r.recv();
            *held += 1;
        }(std::move(rx), std::move(frame_alive)));
        run_ready(doomed);
        EXPECT_FALSE(watch_frame.expired());
    }
    EXPECT_TRUE(watch_frame.expired());  // the frame (and the receiver in it) is gone
    EXPECT_TRUE(tx.is_closed());
}

TEST(SyncMpsc, TaskOnAStrandIsWokenAfterTheWakersCallAndHoldsTheContextWhileParked) {
    // Tasks run on strands of a type-erased executor, as the runtime spawns them.
    asio::io_context io;
    const asio::any_io_executor base = io.get_executor();
    auto [tx, rx] = bsync::mpsc::channel<int>(1);
    std::vector<std::string> order;
    bool failed = false;
    const auto on_end = [&failed](std::exception_ptr error) { failed = failed || error != nullptr; };
    asio::co_spawn(asio::make_strand(base),
                   [](bsync::mpsc::Receiver<int> r, std::vector<std::string>* out) -> asio::awaitable<void> {
                       out->push_back("parked");
                       const auto value = co_await r.recv();
                       out->push_back("woken " + std::to_string(value.value_or(-1)));
                   }(std::move(rx), &order),
                   on_end);
    run_ready(io);
    EXPECT_EQ(order, (std::vector<std::string>{"parked"}));
    EXPECT_FALSE(io.stopped());  // the parked receiver is pending work

    // The sender gets a strand of its own, so the order below comes from the channel and not from
    // a shared strand: send queues the receiver's resumption instead of running it inline, and
    // "sent" is recorded before "woken 7".
    asio::co_spawn(asio::make_strand(base),
                   [](bsync::mpsc::Sender<int> t, std::vector<std::string>* out) -> asio::awaitable<void> {
                       EXPECT_TRUE(co_await t.send(7));
                       out->push_back("sent");
                   }(std::move(tx), &order),
                   on_end);
    run_ready(io);
    EXPECT_EQ(order, (std::vector<std::string>{"parked", "sent", "woken 7"}));
    EXPECT_FALSE(failed);
    EXPECT_TRUE(io.stopped());  // nothing pending is left behind
}

// ---------------------------------------------------------------- oneshot

TEST(SyncOneshot, DeliversOneValueOrReportsTheMissingOne) {
    asio::io_context io;
    {
        auto [tx, rx] = bsync::oneshot::channel<std::string>();
        auto pending = spawn(io, rx.recv());
        run_ready(io);
        EXPECT_FALSE(pending->done());
        ASSERT_TRUE(tx.send("ack"));
        // The first send used up this end, so a second one gets its value back even though the
        // receiver is still there.
        EXPECT_EQ(tx.send("again").error(), "again");  // a used sender
        run_ready(io);
        EXPECT_EQ(pending->value->value(), "ack");
    }
    {
        auto [tx, rx] = bsync::oneshot::channel<int>();
        auto pending = spawn(io, rx.recv());
        run_ready(io);
        { auto gone = std::move(tx); }
        run_ready(io);
        ASSERT_FALSE(pending->value->has_value());
        EXPECT_EQ(pending->value->error().message(), "channel closed");
        EXPECT_EQ(rx.try_recv().error().kind, bsync::oneshot::TryRecvError::Kind::closed);
    }
    {
        auto [tx, rx] = bsync::oneshot::channel<int>();
        EXPECT_EQ(rx.try_recv().error().message(), "channel empty");
        { auto gone = std::move(rx); }
        EXPECT_TRUE(tx.is_closed());
        EXPECT_EQ(tx.send(5).error(), 5);
    }
}

TEST(SyncOneshot, CancelledReceiveLeavesTheValueAndBlockingReceiveWorks) {
    asio::io_context io;
    auto [tx, rx] = bsync::oneshot::channel<int>();
    asio::cancellation_signal stop;
    auto cancelled = spawn(io, rx.recv(), stop.slot());
    run_ready(io);
    stop.emit(asio::cancellation_type::terminal);
    run_ready(io);
    EXPECT_EQ(cancelled->value->error().kind, bsync::oneshot::RecvError::Kind::cancelled);

    // The lambda is mutable so that the captured sender isn't const, as send uses it up. The value
    // may arrive before or after blocking_recv starts to wait; both orders must work.
    std::jthread sender([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send(42)); });
    EXPECT_EQ(rx.blocking_recv().value(), 42);
    EXPECT_EQ(rx.blocking_recv().error().kind, bsync::oneshot::RecvError::Kind::closed);
}

// ---------------------------------------------------------------- watch

TEST(SyncWatch, SendWithoutReceiversStoresNothingButSendReplaceAlwaysStores) {
    auto [tx, rx] = bsync::watch::channel<int>(1);
    ASSERT_TRUE(tx.send(2));
    EXPECT_EQ(*tx.borrow(), 2);
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.receiver_count(), 0u);
    EXPECT_TRUE(tx.is_closed());

    auto refused = tx.send(3);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().value, 3);
    EXPECT_EQ(refused.error().message(), "channel closed");
    EXPECT_EQ(*tx.borrow(), 2);

    EXPECT_EQ(tx.send_replace(4), 2);
    EXPECT_EQ(*tx.borrow(), 4);
    tx.send_modify([](int& v) { v += 1; });
    EXPECT_EQ(*tx.borrow(), 5);

    // A later subscriber sees the stored value as already seen.
    auto late = tx.subscribe();
    EXPECT_EQ(*late.borrow(), 5);
    EXPECT_EQ(late.has_changed().value(), false);
}

TEST(SyncWatch, ChangedReportsEachChangeAtMostOnce) {
    asio::io_context io;
    auto [tx, rx] = bsync::watch::channel<int>(0);
    // The copy takes over rx's view as it is now, with 0 seen, and from then on tracks what it has
    // seen by itself.
    auto copy = rx;

    auto waiting = spawn(io, rx.changed());
    run_ready(io);
    EXPECT_FALSE(waiting->done());  // the initial value counts as seen

    // Two sends before the receiver looks: one change, the newest value.
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx.send(2));
    run_ready(io);
    ASSERT_TRUE(waiting->done());
    EXPECT_TRUE(waiting->value->has_value());
    EXPECT_EQ(*rx.borrow(), 2);
    EXPECT_EQ(rx.has_changed().value(), false);

    auto again = spawn(io, rx.changed());
    run_ready(io);
    EXPECT_FALSE(again->done());
    tx.send_modify([](int& v) { v = 3; });
    run_ready(io);
    EXPECT_TRUE(again->done());

    // The copy kept its own view: all of this is one unseen change for it.
    EXPECT_EQ(copy.has_changed().value(), true);
    EXPECT_EQ(*copy.borrow_and_update(), 3);
    EXPECT_EQ(copy.has_changed().value(), false);
}

TEST(SyncWatch, ChangedFailsOnceTheSenderIsGoneButReportsAnUnseenChangeFirst) {
    asio::io_context io;
    auto [tx, rx] = bsync::watch::channel<int>(0);
    auto idle = rx;
    ASSERT_TRUE(tx.send(1));
    // Spawned while the sender lives but first run by the run_ready below, when it is gone, so a
    // change left unseen still has to win over the closed state.
    auto pending = spawn(io, idle.changed());
    { auto gone = std::move(tx); }

    auto unseen = spawn(io, rx.changed());
    run_ready(io);
    EXPECT_TRUE(unseen->value->has_value());
    EXPECT_TRUE(pending->value->has_value());

    // The previous changed() marked the value as seen, so nothing is left to report before the
    // error.
    auto closed = spawn(io, rx.changed());
    run_ready(io);
    ASSERT_FALSE(closed->value->has_value());
    EXPECT_EQ(closed->value->error().kind, bsync::watch::RecvError::Kind::closed);
    EXPECT_EQ(closed->value->error().message(), "channel closed");
    // This checks that the call itself failed; a plain "no change" would be a successful result
    // holding false.
    EXPECT_FALSE(rx.has_changed());
}

TEST(SyncWatch, CancelledChangedMarksNothingSeen) {
    asio::io_context io;
    auto [tx, rx] = bsync::watch::channel<int>(0);
    asio::cancellation_signal stop;
    auto cancelled = spawn(io, rx.changed(), stop.slot());
    run_ready(io);
    stop.emit(asio::cancellation_type::terminal);
    run_ready(io);
    EXPECT_EQ(cancelled->value->error().kind, bsync::watch::RecvError::Kind::cancelled);

    ASSERT_TRUE(tx.send(1));
    EXPECT_EQ(rx.has_changed().value(), true);
}

// ---------------------------------------------------------------- broadcast

TEST(SyncBroadcast, SlowReceiverGetsLaggedThenContinuesWithTheOldestHeld) {
    asio::io_context io;
    auto [tx, early] = bsync::broadcast::channel<int>(4);
    ASSERT_EQ(tx.send(1).value(), 1u);
    auto late = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
    for (int v = 2; v <= 7; ++v) {
        ASSERT_TRUE(tx.send(v));
    }

    // early missed 1, 2, 3 (4 values held: 4..7).
    auto lagged = spawn(io, early.recv());
    run_ready(io);
    ASSERT_FALSE(lagged->value->has_value());
    EXPECT_EQ(lagged->value->error(), (bsync::broadcast::RecvError{bsync::broadcast::RecvError::Kind::lagged, 3}));
    EXPECT_EQ(lagged->value->error().message(), "channel lagged by 3");
    for (int v = 4; v <= 7; ++v) {
        EXPECT_EQ(early.try_recv().value(), v);
    }
    EXPECT_EQ(early.try_recv().error().kind, bsync::broadcast::TryRecvError::Kind::empty);

    // late subscribed after 1: it missed 2 and 3 only.
    EXPECT_EQ(late.try_recv().error(), (bsync::broadcast::TryRecvError{bsync::broadcast::TryRecvError::Kind::lagged, 2}));
    EXPECT_EQ(late.try_recv().value(), 4);
}

TEST(SyncBroadcast, EveryReceiverSeesEverySendThenDrainsToClosed) {
    asio::io_context io;
    auto [tx, rx] = bsync::broadcast::channel<std::string>(3);  // rounds up to 4
    auto other = rx.resubscribe();
    auto waiting = spawn(io, other.recv());
    run_ready(io);
    EXPECT_FALSE(waiting->done());

    auto clone = tx;
    ASSERT_EQ(tx.send("a").value(), 2u);
    ASSERT_TRUE(clone.send("b"));
    run_ready(io);
    EXPECT_EQ(waiting->value->value(), "a");
    { auto gone = std::move(tx); }
    { auto gone = std::move(clone); }

    for (auto* receiver : {&rx, &other}) {
        std::vector<std::string> seen;
        // Each receive is run on its own. With both senders gone it completes in one run_ready,
        // either with a held value or with closed; with a sender alive the last one would park and
        // next->value would be empty when read.
        for (;;) {
            auto next = spawn(io, receiver->recv());
            run_ready(io);
            if (!next->value->has_value()) {
                EXPECT_EQ(next->value->error().kind, bsync::broadcast::RecvError::Kind::closed);
                break;
            }
            seen.push_back(next->value->value());
        }
        // other already took "a" through `waiting`, so it has "b" left, while rx had read nothing
        // before the loop.
        EXPECT_EQ(seen, (receiver == &rx ? std::vector<std::string>{"a", "b"} : std::vector<std::string>{"b"}));
    }
}

TEST(SyncBroadcast, SendWithoutReceiversFailsAndStoresNothing) {
    auto [tx, rx] = bsync::broadcast::channel<int>(2);
    { auto gone = std::move(rx); }
    auto refused = tx.send(1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().value, 1);
    EXPECT_EQ(refused.error().message(), "channel closed");
    auto fresh = tx.subscribe();
    EXPECT_EQ(fresh.try_recv().error().kind, bsync::broadcast::TryRecvError::Kind::empty);
}

TEST(SyncBroadcast, BlockingReceiverOnAThreadFollowsAnAsyncSender) {
    asio::io_context io;
    // Room for more than the 100 values sent, so the reader can't lag. A lag is an error result,
    // which would end its loop early and fail the size check.
    auto [tx, rx] = bsync::broadcast::channel<int>(1024);
    std::vector<int> seen;
    std::jthread reader([&seen, rx = std::move(rx)]() mutable {
        while (auto value = rx.blocking_recv()) {
            seen.push_back(*value);
        }
    });
    spawn(io, [](bsync::broadcast::Sender<int> out) -> asio::awaitable<void> {
        // This task holds the one sender; when its frame ends, the channel closes and the reader
        // thread's loop stops.
        for (int i = 0; i < 100; ++i) {
            EXPECT_TRUE(out.send(i));
            co_await yield_once();
        }
    }(std::move(tx)));
    run_threads(io, 2);
    reader.join();
    ASSERT_EQ(seen.size(), 100u);
    EXPECT_EQ(seen.back(), 99);
}

// ---------------------------------------------------------------- CancellationToken

TEST(SyncCancellationToken, CancellationFlowsDownToChildrenOnly) {
    bsync::CancellationToken root;
    auto child = root.child_token();
    auto grandchild = child.child_token();
    auto sibling = root.child_token();

    child.cancel();
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(grandchild.is_cancelled());
    EXPECT_FALSE(root.is_cancelled());
    EXPECT_FALSE(sibling.is_cancelled());

    {
        auto dropped = sibling.child_token();
    }
    // Builds the chain root, sibling, orphan_parent, orphan and then removes a middle link;
    // cancelling the root must still get to orphan.
    auto orphan_parent = sibling.child_token();
    auto orphan = orphan_parent.child_token();
    { auto gone = std::move(orphan_parent); }  // its child still follows the root
    EXPECT_FALSE(root.is_cancelled());

    auto clone = root;
    clone.cancel();
    clone.cancel();  // idempotent
    EXPECT_TRUE(root.is_cancelled());
    EXPECT_TRUE(sibling.is_cancelled());
    EXPECT_TRUE(orphan.is_cancelled());
    EXPECT_TRUE(root.child_token().is_cancelled());
}

TEST(SyncCancellationToken, CancelledWakesTasksAndCanComeFromAnOsThread) {
    asio::io_context io;
    bsync::CancellationToken root;
    auto child = root.child_token();
    auto on_root = spawn(io, root.cancelled());
    auto on_child = spawn(io, child.cancelled());
    run_ready(io);
    EXPECT_FALSE(on_root->done());
    EXPECT_FALSE(on_child->done());

    // The thread holds a copy of the token and may cancel before or after the workers begin. The
    // two parked waits count as pending work, so the context doesn't run dry before they are
    // woken.
    std::jthread signaller([root] { root.cancel(); });
    run_threads(io, 2);
    EXPECT_TRUE(on_root->done());
    EXPECT_TRUE(on_child->done());

    auto already = spawn(io, child.cancelled());
    run_ready(io);
    EXPECT_TRUE(already->done());
}

TEST(SyncCancellationToken, LosingWaitOnATokenLeavesTheTokenAlone) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    bsync::CancellationToken token;
    auto [tx, rx] = bsync::mpsc::channel<int>(1);
    auto select = spawn(io, [](bsync::CancellationToken t, bsync::mpsc::Receiver<int> r)
                                -> asio::awaitable<std::variant<std::monostate, std::optional<int>>> {
        // cancelled() returns nothing, so its side of the variant is a monostate at index 0 and
        // the receive is index 1.
        co_return co_await (t.cancelled() || r.recv());
    }(token, std::move(rx)));
    ASSERT_TRUE(tx.try_send(3));
    run_ready(io);
    ASSERT_TRUE(select->done());
    EXPECT_EQ(select->value->index(), 1u);
    EXPECT_FALSE(token.is_cancelled());
}

// ---------------------------------------------------------------- Mutex, Semaphore

TEST(SyncMutex, ExcludesTasksOnSeveralWorkerThreads) {
    constexpr int TASKS = 16;
    constexpr int ROUNDS = 200;
    asio::io_context io;
    // holders counts the tasks inside the lock right now and max_holders keeps its peak, so an
    // overlap of even two tasks stays visible after all have finished.
    struct Shared {
        int counter = 0;
        int holders = 0;
        int max_holders = 0;
    };
    bsync::Mutex<Shared> mutex;
    for (int t = 0; t < TASKS; ++t) {
        // The mutex is passed by value; its copies guard one shared object, which is why the test
        // can read the total through its own copy.
        spawn(io, [](bsync::Mutex<Shared> m) -> asio::awaitable<void> {
            for (int i = 0; i < ROUNDS; ++i) {
                auto guard = co_await m.lock();
                EXPECT_TRUE(guard);
                // The counter is read before the suspension and written after it. If two tasks got
                // in together, both could read 5 and both write 6, and the total would fall short
                // of 16 * 200 = 3200.
                const int seen = guard->counter;
                guard->max_holders = std::max(guard->max_holders, ++guard->holders);
                co_await yield_once();  // hold the lock across a suspension
                guard->counter = seen + 1;
                --guard->holders;
            }
        }(mutex));
    }
    run_threads(io, 4);
    auto guard = mutex.try_lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ((*guard)->counter, TASKS * ROUNDS);
    EXPECT_EQ((*guard)->max_holders, 1);
    EXPECT_FALSE(mutex.try_lock());
}

TEST(SyncSemaphore, TryAcquireRespectsPermitsReservationsAndClose) {
    asio::io_context io;
    bsync::Semaphore semaphore(2);
    auto a = semaphore.try_acquire();
    auto b = semaphore.try_acquire();
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    auto none = semaphore.try_acquire();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no permits available");

    // A released permit goes to the task already waiting, not to a newcomer.
    auto waiter = spawn(io, semaphore.acquire());
    run_ready(io);
    EXPECT_FALSE(waiter->done());
    { auto released = std::move(*a); }
    EXPECT_EQ(semaphore.try_acquire().error().kind, bsync::TryAcquireError::Kind::no_permits);
    run_ready(io);
    ASSERT_TRUE(waiter->done());
    ASSERT_TRUE(waiter->value->has_value());

    semaphore.add_permits(1);
    EXPECT_EQ(semaphore.available_permits(), 1u);
    // Close wins over availability: one permit is free, yet both ways of acquiring now fail.
    semaphore.close();
    EXPECT_EQ(semaphore.try_acquire().error().message(), "semaphore closed");
    auto refused = spawn(io, semaphore.acquire());
    run_ready(io);
    EXPECT_EQ(refused->value->error().kind, bsync::AcquireError::Kind::closed);
}

TEST(SyncSemaphore, CancelledAcquireTakesNoPermitAndPassesItsTurnOn) {
    asio::io_context io;
    bsync::Semaphore semaphore(1);
    auto held = semaphore.try_acquire();
    ASSERT_TRUE(held);
    asio::cancellation_signal stop;
    // first queues ahead of second, so the cancelled task is the one that would have been next in
    // line when the permit comes back.
    auto first = spawn(io, semaphore.acquire(), stop.slot());
    auto second = spawn(io, semaphore.acquire());
    run_ready(io);
    stop.emit(asio::cancellation_type::terminal);
    run_ready(io);
    EXPECT_EQ(first->value->error().kind, bsync::AcquireError::Kind::cancelled);
    EXPECT_FALSE(second->done());

    { auto released = std::move(*held); }
    run_ready(io);
    ASSERT_TRUE(second->done());
    EXPECT_TRUE(second->value->has_value());
}

TEST(SyncSemaphore, WokenWaiterTornDownBeforeResumingPassesItsTurnOn) {
    asio::io_context other;
    // Starts with no permits, so both tasks must wait; first is parked before second is spawned
    // and is therefore at the head of the queue.
    bsync::Semaphore semaphore(0);
    std::shared_ptr<Outcome<std::expected<bsync::SemaphorePermit, bsync::AcquireError>>> second;
    {
        asio::io_context doomed;
        auto first = spawn(doomed, semaphore.acquire());
        run_ready(doomed);
        second = spawn(other, semaphore.acquire());
        run_ready(other);
        semaphore.add_permits(1);  // reserved for `first`, whose resumption is queued on `doomed`
        run_ready(other);
        EXPECT_FALSE(second->done());
    }  // `doomed` goes away without running it
    // Destroying the first context destroys first's frame with the permit still reserved; that has
    // to return the permit and wake second on its own context, which this run then lets finish.
    run_ready(other);
    ASSERT_TRUE(second->done());
    EXPECT_TRUE(second->value->has_value());
}

// ---------------------------------------------------------------- OnceCell

TEST(SyncOnceCell, FirstSetWinsAndLaterSetsAreIgnored) {
    bsync::OnceCell<std::string> cell;
    EXPECT_EQ(cell.get(), nullptr);
    EXPECT_TRUE(cell.set("first"));
    EXPECT_FALSE(cell.set("second"));
    ASSERT_NE(cell.get(), nullptr);
    EXPECT_EQ(*cell.get(), "first");
}

TEST(SyncOnceCell, ConcurrentSetsStoreExactlyOne) {
    // static matters: EXPECT_LT takes its arguments by reference, and a non-static local constant
    // used that way inside the lambda would have to be captured.
    static constexpr int THREADS = 8;
    bsync::OnceCell<int> cell;
    std::atomic<int> winners{0};
    std::atomic<int> winner_value{-1};
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < THREADS; ++i) {
            threads.emplace_back([&cell, &winners, &winner_value, i] {
                if (cell.set(i)) {
                    ++winners;
                    winner_value = i;
                }
                // Visible as soon as set, or still unset: never anything else.
                if (const int* value = cell.get()) {
                    EXPECT_GE(*value, 0);
                    EXPECT_LT(*value, THREADS);
                }
            });
        }
    }
    EXPECT_EQ(winners.load(), 1);
    ASSERT_NE(cell.get(), nullptr);
    EXPECT_EQ(*cell.get(), winner_value.load());
}
