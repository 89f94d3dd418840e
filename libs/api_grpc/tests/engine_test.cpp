// The transport's one-thread event engine when grpc drops its last reference
// from a task the engine itself runs.

#include "../src/one_thread_engine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace {

using brovand_api_grpc::transport::detail::OneThreadEngine;
using namespace std::chrono_literals;

// Sets its promise when the queue that holds it is destroyed: the last thing
// the engine's thread does with its state.
struct Farewell {
    std::shared_ptr<std::promise<void>> done;
    Farewell(std::shared_ptr<std::promise<void>> p) : done(std::move(p)) {}
    Farewell(Farewell&& other) noexcept = default;
    Farewell& operator=(Farewell&&) = delete;
    ~Farewell() {
        if (done) done->set_value();
    }
};

TEST(OneThreadEngine, AnEngineFreedByItsOwnTaskEndsItsThreadCleanly) {
    auto engine = std::make_shared<OneThreadEngine>();
    auto gone = std::make_shared<std::promise<void>>();
    std::future<void> thread_done = gone->get_future();
    // Never due: it leaves the queue only when the queue goes.
    (void)engine->RunAfter(std::chrono::hours(1), [farewell = Farewell(gone)] {});
    std::promise<bool> ran;
    std::future<bool> was_worker = ran.get_future();
    // The task holds the only reference: it frees the engine on its thread.
    std::shared_ptr<OneThreadEngine> last = std::exchange(engine, nullptr);
    last->Run([held = std::move(last), &ran]() mutable {
        const bool worker = held->IsWorkerThread();
        held.reset();
        ran.set_value(worker);
    });
    EXPECT_TRUE(was_worker.get());
    ASSERT_EQ(thread_done.wait_for(10s), std::future_status::ready);
}

}  // namespace
