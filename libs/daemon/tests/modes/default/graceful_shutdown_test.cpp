/*
 * Runs the daemon's graceful shutdown against simulated buses, fans and a watchdog, and checks it
 * by its log lines, the virtual time it took and what reached the devices. The fixture builds a
 * context over those simulations; a test then adds the worker queue, fans or I2C service it needs,
 * fills in chain positions and starts the sequence. Voltage-off requests travel through the worker
 * queue when there is one, otherwise straight over I2C to the controllers. The waits run on a test
 * clock, so exact durations can be compared without real delay. The outcome of one sequence stays
 * in the shared context, where a later sequence reads it.
 */
#include <brovand/modes/default/graceful_shutdown.hpp>
#include <brovand/modes/default/pic_heartbeat.hpp>

#include <brovand_asic/sim/sim_pic16.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/fake_watchdog.hpp>
#include <brovand_hal/sim/fan_blocks.hpp>
#include <brovand_hal/sim/i2c_board.hpp>
#include <brovand_hal/sim/i2c_models.hpp>
#include <brovand_hal/sim/i2c_sim.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <mutex>
#include <condition_variable>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace daemon = brovand::daemon;
namespace sim = brovand_hal::sim;
namespace work = brovand::work_dispatcher;
using brovand_asic::drivers::chip_spec_for;
using brovand_common::log::Level;
using brovand_common::runtime::Task;
using brovand_common::runtime::TaskScope;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::TestClock;
using brovand_common::sync::CancellationToken;
using namespace std::chrono_literals;

// Messages shared by several tests. lines() compares them as whole strings, so a change of wording
// in the sequence has to be repeated here. This one is expected once for a chain whose request was
// queued but got no answer within three seconds.
constexpr const char* TIMED_OUT = "Timed out waiting for shutdown voltage disable — watchdog remains the safety net";
constexpr const char* NOT_QUEUED =
    "Shutdown voltage disable command could not be queued — watchdog remains the safety net";
// Closing line when at least one chain lacks a confirmed voltage-off. It takes the place of
// ALL_DOWN: a single refused, unanswered or unqueued chain is enough to bring it out.
constexpr const char* UNCONFIRMED =
    "Shutdown finished but one or more chains were NOT confirmed de-energized by software — the PIC/dsPIC hardware "
    "watchdog (~5-64 s) is now the only thing cutting voltage. Do NOT warm-restart until power is confirmed off "
    "(wait out the watchdog or AC-cycle).";
// Closing line when no chain is left unconfirmed. That includes a context with no chains at all,
// where nothing had to be confirmed.
constexpr const char* ALL_DOWN =
    "All hash boards powered down, fans commanded to idle, watchdog disarmed. Safe to unplug or restart.";
constexpr const char* I2C_MISSING =
    "I2C service missing during shutdown — PIC watchdog will cut voltage in ~64s (hardware safety net)";
// Logged when the context holds a watchdog to close; with an empty slot the sequence skips this
// line.
constexpr const char* STEP10 = "Step 10: Watchdog disarmed (magic close) — SoC will NOT auto-reboot";

// Checks how a chain position turns into a chain id and a controller address. The rows show the
// precedence: some model names fix the addresses whatever the catalogue row says (t17 over 0x1397
// gives 0x50), while others leave it to the row (s17 with 0x1397 gives 0x20).
TEST(DaemonShutdownAddressing, ChainIdsAndControllerAddresses) {
    struct Case {
        const char* name;
        std::optional<std::string> model;
        std::uint16_t chip_id;  // 0: no catalogue row
        std::vector<std::uint8_t> chain_ids;
        std::vector<std::uint8_t> addrs;
    };
    // The lists hold the results for positions 0 to 3. Position 3 lies past the three listed
    // boards and falls back to id 6 and address 0x55 in each row, so it repeats the values
    // position 0 has in the first row.
    const Case cases[] = {
        {"no model, no row", std::nullopt, 0, {6, 7, 8, 6}, {0x55, 0x56, 0x57, 0x55}},
        {"t17+ without a row", "t17+", 0, {6, 7, 8, 6}, {0x50, 0x51, 0x52, 0x55}},
        {"T17+ spelled otherwise", " T17plus ", 0x1387, {6, 7, 8, 6}, {0x50, 0x51, 0x52, 0x55}},
        {"t17 over the dsPIC row", "t17", 0x1397, {1, 2, 3, 6}, {0x50, 0x51, 0x52, 0x55}},
        {"s17 goes to the row", "s17", 0x1397, {1, 2, 3, 6}, {0x20, 0x21, 0x22, 0x55}},
        {"s17e without a row", "s17e", 0, {6, 7, 8, 6}, {0x55, 0x56, 0x57, 0x55}},
        {"model table addresses", "s19jproam2", 0x1387, {6, 7, 8, 6}, {0x20, 0x21, 0x22, 0x55}},
        {"model with an empty list", "s19k", 0x1387, {6, 7, 8, 6}, {0x55, 0x56, 0x57, 0x55}},
        {"unknown model, BM1398 row", "mystery", 0x1398, {1, 2, 3, 6}, {0x20, 0x21, 0x22, 0x55}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A chip id of 0 passes a null row on purpose, which is a valid input for both functions.
        // A non-zero id has to be in the catalogue, otherwise the case would silently test the
        // null path.
        const auto* row = c.chip_id ? chip_spec_for(c.chip_id) : nullptr;
        if (c.chip_id) {
            ASSERT_NE(row, nullptr);
        }
        std::vector<std::uint8_t> ids;
        std::vector<std::uint8_t> addrs;
        for (std::uint32_t i = 0; i < 4; ++i) {
            ids.push_back(daemon::shutdown_chain_id(row, i));
            addrs.push_back(daemon::shutdown_pic_address(c.model, row, i));
        }
        EXPECT_EQ(ids, c.chain_ids);
        EXPECT_EQ(addrs, c.addrs);
    }
}

// The cool-down duty is raised to at least 30 and then cut to the controller's maximum, and the
// maximum wins: 20 becomes 30 under a cap of 100, but 25 under a cap of 25. The idle duty is 10
// unless the cap is lower, so a cap of 5 gives 5.
TEST(DaemonShutdownAddressing, FanDutyCaps) {
    EXPECT_EQ(daemon::shutdown_cooldown_duty(20, 100), 30);
    EXPECT_EQ(daemon::shutdown_cooldown_duty(150, 100), 100);
    EXPECT_EQ(daemon::shutdown_cooldown_duty(80, 100), 80);
    EXPECT_EQ(daemon::shutdown_cooldown_duty(80, 60), 60);
    EXPECT_EQ(daemon::shutdown_cooldown_duty(20, 25), 25);
    EXPECT_EQ(daemon::shutdown_idle_duty(60), 10);
    EXPECT_EQ(daemon::shutdown_idle_duty(5), 5);
}

// Declared ahead because a test above the definition uses it too. The shared pointers are taken by
// value so that the coroutine frame keeps the context and clock alive while it is suspended.
Task<void> dispatcher_busy_after_stop(std::shared_ptr<daemon::DaemonContext> ctx, std::shared_ptr<TestClock> time,
                                      std::chrono::milliseconds busy);

// A context over simulated seams: the test clock for the sequence's waits,
// bus 0 for the I2C service, a fan block.
struct SimShutdown : ::testing::Test, brovand_hal::sim::I2cBoard {
    // Gives the context the simulated hardware and the virtual clock before anything can wait. It
    // can be called again within a test to get a fresh context with uncancelled stop tokens; io,
    // run_clock and capture carry over.
    void SetUp() override {
        brovand::daemon::DaemonSeams seams;
        seams.hw = env;
        seams.clock = run_clock;
        ctx = daemon::DaemonContext::create(brovand::config::BrovandConfig{}, "test", CancellationToken{},
                                            std::move(seams));
    }

    // The sender goes into the context and the receiver stays in worker_rx until a test moves it
    // out. While the receiver exists the queue counts as open, even if nobody reads it. Tests that
    // skip this helper exercise the sequence without a worker.
    void with_worker(std::size_t capacity) {
        auto [tx, rx] = brovand_common::sync::mpsc::channel<work::RuntimeVoltageRequest>(capacity);
        ctx->voltage_tx = std::move(tx);
        worker_rx.emplace(std::move(rx));
    }

    // Opens the controller on the fixture's temporary directory, so the duties the sequence writes
    // can be read back through `fans`. Overriding max_duty stands for a controller that allows
    // less than full speed.
    void with_fans(std::uint8_t max_duty = 100) {
        fans.emplace(tmp, sim::FanBlocks::Layout{});
        auto opened = brovand_hal::fan::FanController::open_with_variant(tmp.root(), 0, false);
        ASSERT_TRUE(opened.has_value());
        opened->max_duty = max_duty;
        ctx->fan_controller = std::make_shared<brovand_hal::fan::FanController>(std::move(*opened));
    }

    // Starts the service on the context's own hardware seam, so its transfers land on the devices
    // attached to the simulated bus.
    void with_i2c_service() {
        auto service = brovand_hal::i2c::spawn_i2c_service(ctx->seams.hw, false, {});
        ASSERT_TRUE(service.has_value());
        ctx->i2c_service = std::move(*service);
    }

    // Runs the shutdown beside `companion` (which may answer the worker
    // queue); the virtual time it took.
    std::chrono::nanoseconds run(std::function<Task<void>()> companion = {}) {
        const auto start = run_clock->now();
        // The lambda captures nothing and takes both values as parameters, because a coroutine
        // keeps its parameters in its frame but not the captures of its lambda. `side` therefore
        // lives until the join below, and with it whatever the companion lambda captured.
        auto body = [](std::shared_ptr<daemon::DaemonContext> c, std::function<Task<void>()> side) -> Task<void> {
            TaskScope scope(co_await boost::asio::this_coro::executor);
            if (side) scope.spawn(side());
            Task<brovand_common::Status> shutdown = daemon::graceful_shutdown(c);
            auto status = co_await std::move(shutdown);
            EXPECT_TRUE(status.has_value());
            // Waits for the companion as well, so its time counts towards the result. A companion
            // has to end by itself or on a signal the sequence gives; one that sleeps on would
            // stretch the measured time.
            co_await scope.join_all();
        };
        auto done = brovand_common::sim::run_until(io, *run_clock, body(ctx, std::move(companion)));
        EXPECT_TRUE(done.has_value());
        return run_clock->now() - start;
    }

    // Keeps the daemon's own messages in the order they were logged and leaves out other targets,
    // so a test can compare the whole sequence without depending on what the drivers log.
    [[nodiscard]] std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& e : capture.events()) {
            if (e.target == "brovand::daemon") out.push_back(e.message);
        }
        return out;
    }

    // Held as a member so that the variable is unset from before SetUp, and a value set on the
    // machine running the tests cannot influence them.
    brovand_common::sim::EnvOverride eeprom_detect = brovand_common::sim::EnvOverride::unset("BROVA_AM2_EEPROM_PIC_DETECT");
    // Has to stay above run_clock, whose initialiser takes it: members are built in declaration
    // order.
    boost::asio::io_context io;
    // The sequence's own waits; the hardware's are on the board's clock.
    std::shared_ptr<TestClock> run_clock = std::make_shared<TestClock>(io);
    std::optional<sim::FanBlocks> fans;
    // Optional so that a test can either move the receiver out to play the worker or reset it,
    // which closes the queue as a dead worker would.
    std::optional<work::RuntimeVoltageReceiver> worker_rx;
    std::shared_ptr<daemon::DaemonContext> ctx;
    CaptureSubscriber capture;
};

TEST_F(SimShutdown, SilentWorkerCostsThreeSecondsPerChainAndTheStepsRunInOrder) {
    with_worker(64);
    ctx->chain_positions = {0, 1, 2};
    // A worker wedged mid-command: it takes each request and keeps it, its
    // reply never sent, while time goes on.
    auto rx = std::make_shared<work::RuntimeVoltageReceiver>(std::move(*worker_rx));
    // Keeping the requests keeps their reply channels open. Were they destroyed, the sequence
    // would see a dropped channel at once and would not run into its time limit.
    auto kept = std::make_shared<std::vector<work::RuntimeVoltageRequest>>();
    auto wedged = [rx, kept]() -> Task<void> {
        for (int i = 0; i < 3; ++i) {
            auto request = co_await rx->recv();
            if (!request) co_return;
            // Gives up the reply debt that holds the virtual clock still. Without this the clock
            // would wait for the worker and the three-second limit could not pass.
            std::get<work::voltage_request::Disable>(*request).owed.reset();
            kept->push_back(std::move(*request));
        }
    };
    const auto took = run(std::move(wedged));
    // 18.5 s in total: 500 ms for Step 3, three waits of 3 s one after the other, 2 s for Step 6,
    // another 2 s that has no log line of its own, and 5 s for Step 8. Without the reply waits the
    // same sum is 9.5 s, the figure most other tests expect.
    EXPECT_EQ(took, 500ms + 3 * 3s + 2s + 2s + 5s);

    // The exact list also proves what is not logged: with no fan controller and no watchdog there
    // is no line for Steps 7, 9 and 10.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "=== GRACEFUL SHUTDOWN SEQUENCE ===",
                           "Safely powering down — PIC heartbeats continue until voltage is disabled",
                           "Step 1-2: Stopping work submission — no new jobs will be sent to ASICs",
                           "  (PIC heartbeat thread still running — preventing watchdog timeout)",
                           "Step 3: Waiting 500ms for any in-flight nonces to arrive from FPGA FIFOs...",
                           "Step 5a: Disabling hash board voltages — telling each PIC to cut power to ASIC chips",
                           TIMED_OUT,
                           TIMED_OUT,
                           TIMED_OUT,
                           "Step 5b: Stopping PIC heartbeat thread — voltage NOT confirmed off on every chain; the "
                           "controllers' watchdog cuts it once the heartbeats stop",
                           "Step 6: Waiting 2s for hash board capacitors to discharge...",
                           "Step 8: Cooling down for 5 seconds before reducing fan speed...",
                           "=== SHUTDOWN COMPLETE ===",
                           UNCONFIRMED,
                       }));
    const auto timed_out = capture.with_message(TIMED_OUT);
    ASSERT_EQ(timed_out.size(), 3u);
    // Position 2 without a model or catalogue row gives chain id 6 + 2 = 8 and address 0x55 + 2 =
    // 0x57.
    EXPECT_EQ(timed_out[2].field("chain_id"), "8");
    EXPECT_EQ(timed_out[2].field("pic_addr"), "0x57");

    // Each chain got one DisableVoltage: its controller, controller word 0.
    std::vector<std::pair<std::uint8_t, std::uint8_t>> seen;
    for (auto& request : *kept) {
        auto* disable = std::get_if<work::voltage_request::Disable>(&request);
        ASSERT_NE(disable, nullptr);
        EXPECT_EQ(disable->chip_id, 0);
        ASSERT_TRUE(disable->chain_id.has_value());
        seen.emplace_back(*disable->chain_id, disable->pic_address);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{6, 0x55}, {7, 0x56}, {8, 0x57}}));
    // The heartbeats are stopped even though no chain was confirmed off, since the controllers'
    // own watchdogs cut the voltage only once the heartbeats end.
    EXPECT_TRUE(ctx->heartbeat_stop.is_cancelled());
    EXPECT_EQ(ctx->last_power_down.load(), daemon::PowerDownOutcome::Unconfirmed);
}

TEST_F(SimShutdown, WorkerRepliesAndBringUpThreadsStopOnlyAfterTheVoltageOffAttempts) {
    with_worker(64);
    ctx->chain_positions = {0, 1, 2};
    auto answered = std::make_shared<std::atomic<int>>(0);
    // Starts at -1 to tell a thread that was not stopped at all from one stopped before the first
    // reply, which would store 0.
    auto answered_at_stop = std::make_shared<std::atomic<int>>(-1);
    ctx->bringup_threads.adopt("init-heartbeat", std::jthread([answered, answered_at_stop](std::stop_token stop) {
                                   // The predicate stays false and nobody notifies, so a stop
                                   // request is what ends this wait. The thread then notes how
                                   // many requests had been dealt with by that moment.
                                   std::mutex m; std::condition_variable_any cv; std::unique_lock lock(m); cv.wait(lock, stop, [] { return false; });
                                   answered_at_stop->store(answered->load());
                               }));

    auto rx = std::make_shared<work::RuntimeVoltageReceiver>(std::move(*worker_rx));
    auto responder = [rx, answered]() -> Task<void> {
        for (int i = 0; i < 3; ++i) {
            auto request = co_await rx->recv();
            if (!request) co_return;
            auto& disable = std::get<work::voltage_request::Disable>(*request);
            // The three requests get three different outcomes: confirmed, refused with an error
            // text, and a reply channel that closes without an answer. All three reach the
            // sequence at once, so none of them costs the three-second wait.
            if (i == 0) (void)disable.reply->send(work::RuntimeVoltageReply(work::voltage_reply::Disabled{}));
            if (i == 1) (void)disable.reply->send(std::unexpected(std::string("PIC NACK")));
            if (i == 2) disable.reply.reset();  // dropped without an answer
            answered->fetch_add(1);
        }
    };
    const auto took = run(std::move(responder));
    EXPECT_EQ(took, 500ms + 2s + 2s + 5s);

    EXPECT_TRUE(capture.contains("Chain 6 voltage DISABLED — ASIC chips powered down"));
    const auto failed =
        capture.with_message("Shutdown voltage disable failed on runtime I2C thread — watchdog remains the safety net");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("chain_id"), "7");
    EXPECT_EQ(failed[0].field("pic_addr"), "0x56");
    EXPECT_EQ(failed[0].field("error"), "PIC NACK");
    EXPECT_EQ(capture.with_message("Shutdown voltage disable reply channel dropped — watchdog remains the safety net")
                  .size(),
              1u);
    // One confirmed chain out of three does not make the shutdown confirmed.
    EXPECT_TRUE(capture.contains(UNCONFIRMED));

    // Step 5b stopped and joined the orphaned init heartbeat, after all three
    // voltage-off attempts.
    EXPECT_TRUE(ctx->bringup_threads.empty());
    // A stop sent before or between the voltage-offs would have stored 0, 1 or 2. Reading the
    // value here is settled because the thread has already been joined.
    EXPECT_EQ(answered_at_stop->load(), 3);
}

// The reboot route's power-down confirmed every chain off, then the worker
// ended: the run's own stop after it has nothing left to ask and reports no
// unconfirmed chain.
TEST_F(SimShutdown, AStopAfterAConfirmedPowerDownDoesNotCallTheChainsUnconfirmed) {
    with_worker(64);
    ctx->chain_positions = {0, 1};
    // The extra optional lets the responder destroy the receiver itself once both chains are
    // answered, so that the next sequence finds the queue closed.
    auto rx = std::make_shared<std::optional<work::RuntimeVoltageReceiver>>(std::move(*worker_rx));
    auto responder = [rx]() -> Task<void> {
        for (int i = 0; i < 2; ++i) {
            auto request = co_await (*rx)->recv();
            if (!request) co_return;
            (void)std::get<work::voltage_request::Disable>(*request).reply->send(
                work::RuntimeVoltageReply(work::voltage_reply::Disabled{}));
        }
        rx->reset();  // the worker ends with the first sequence
    };
    run(std::move(responder));
    ASSERT_FALSE(capture.contains(UNCONFIRMED));
    // This stored outcome is what the second sequence relies on: with it, a closed queue means
    // there is nothing left to switch off and not that the worker died.
    ASSERT_EQ(ctx->last_power_down.load(), daemon::PowerDownOutcome::ConfirmedByWorker);

    // Nor does it wait for a dispatcher job that outlived the first one's
    // wait: no rail is left for it to be cut under.
    auto busy_dispatcher = [c = ctx, time = run_clock]() -> Task<void> {
        TaskScope inner(co_await boost::asio::this_coro::executor);
        // The job would run for an hour of virtual time after the stop, far beyond the sequence's
        // two-second limit. Had the sequence waited for it, the total would be 11.5 s and not 9.5
        // s.
        c->set_dispatcher(inner.spawn(dispatcher_busy_after_stop(c, time, 3600s)));
        co_await c->heartbeat_stop.cancelled();
        // Ends the job as soon as the sequence has stopped the heartbeats. Otherwise run() would
        // join it and the measured time would grow to an hour.
        inner.cancel();
        co_await inner.join_all();
    };
    // The first sequence cancelled the old token. With that one still in place the companion would
    // cancel its busy job at once and the test would no longer have a busy dispatcher.
    ctx->heartbeat_stop = CancellationToken{};
    // The capture is not cleared between the runs, so the absence checks below cover both
    // sequences, and the final check for UNCONFIRMED can only be met by the third run.
    const auto took = run(std::move(busy_dispatcher));
    EXPECT_FALSE(capture.contains(UNCONFIRMED));
    EXPECT_FALSE(capture.contains("Work dispatcher still busy after 2s — disabling the voltages anyway"));
    EXPECT_NE(ctx->last_power_down.load(), daemon::PowerDownOutcome::Unconfirmed);
    EXPECT_FALSE(capture.contains("voltage worker thread dead — daemon shutdown imminent (graceful shutdown)"));
    EXPECT_TRUE(capture.contains("  (voltage worker already ended — an earlier power-down confirmed every chain off, "
                                 "and no chain can have been switched on since)"));
    EXPECT_EQ(took, 500ms + 2s + 2s + 5s);

    // A worker that ended without an earlier confirmed power-down still
    // leaves the chains unconfirmed.
    ctx->last_power_down.store(daemon::PowerDownOutcome::NotRun);
    run();
    EXPECT_TRUE(capture.contains(UNCONFIRMED));
}

// The worker is a thread of its own, slow in real time: the shutdown's
// virtual clock holds still while it owes its reply, so the reply is in
// before the wait's three seconds pass.
TEST_F(SimShutdown, AWorkerThreadSlowInRealTimeIsWaitedForInVirtualTime) {
    with_worker(64);
    ctx->chain_positions = {0};
    auto rx = std::make_shared<work::RuntimeVoltageReceiver>(std::move(*worker_rx));
    // A real thread with a blocking receive, outside the io context. Unlike the wedged worker it
    // leaves the request's `owed` in place, and that is what keeps virtual time still during the
    // 50 ms sleep.
    std::jthread worker([rx] {
        auto request = rx->blocking_recv();
        if (!request) return;
        std::this_thread::sleep_for(50ms);
        auto& disable = std::get<work::voltage_request::Disable>(*request);
        (void)disable.reply->send(work::RuntimeVoltageReply(work::voltage_reply::Disabled{}));
    });
    const auto took = run();
    worker.join();

    EXPECT_TRUE(capture.contains("Chain 6 voltage DISABLED — ASIC chips powered down"));
    EXPECT_FALSE(capture.contains(TIMED_OUT));
    EXPECT_EQ(took, 500ms + 2s + 2s + 5s);
}

// Both ways a DisableVoltage cannot be queued: reported per chain, no reply
// wait.
void expect_unqueued(SimShutdown& t, bool closed, Level level, const char* first_line, const char* error) {
    // Capacity 1, so a single unrelated request is enough to fill the queue.
    t.with_worker(1);
    t.ctx->chain_positions = {0, 1};
    if (closed) {
        // Destroying the receiver closes the queue, so sending fails because the worker is gone
        // and not for lack of room.
        t.worker_rx.reset();
    } else {
        ASSERT_TRUE(t.ctx->voltage_tx->try_send(work::voltage_request::Verify{}).has_value());
    }
    const auto took = t.run();
    // The plain 9.5 s: a request that was not queued has no reply to wait for.
    EXPECT_EQ(took, 500ms + 2s + 2s + 5s);
    const auto first = t.capture.with_message(first_line);
    // Two messages are logged per chain: one naming the cause, whose level differs between a full
    // and a closed queue, and NOT_QUEUED, a warning in both cases, which carries the cause as its
    // error field.
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].level, level);
    EXPECT_EQ(first[1].field("chain_id"), "7");
    const auto not_queued = t.capture.with_message(NOT_QUEUED);
    ASSERT_EQ(not_queued.size(), 2u);
    EXPECT_EQ(not_queued[0].level, Level::Warn);
    EXPECT_EQ(not_queued[0].field("error"), error);
    EXPECT_EQ(not_queued[0].field("pic_addr"), "0x55");
    EXPECT_FALSE(t.capture.contains(TIMED_OUT));
    EXPECT_TRUE(t.capture.contains(UNCONFIRMED));
}

TEST_F(SimShutdown, QueueFullIsReportedWithoutWaiting) {
    expect_unqueued(*this, false, Level::Warn, "voltage queue full, dropping DisableVoltage (graceful shutdown)",
                    "no available capacity");
}

TEST_F(SimShutdown, WorkerGoneIsReportedWithoutWaiting) {
    expect_unqueued(*this, true, Level::Error,
                    "voltage worker thread dead — daemon shutdown imminent (graceful shutdown)", "channel closed");
}

TEST_F(SimShutdown, NoWorkerNoI2cServiceKeepsTheCoolDownAirflowAndDisarmsTheWatchdog) {
    // 80 lies between the floor of 30 and the controller's maximum of 100, so it is used unchanged
    // as the cool-down duty.
    ctx->config.thermal.fan_max_pwm = 80;
    with_fans();
    auto device = sim::FakeWatchdog::create();
    auto watchdog = brovand_hal::watchdog::Watchdog::open(*device);
    ASSERT_TRUE(watchdog.has_value());
    ctx->watchdog.emplace(std::move(*watchdog));
    ctx->chain_positions = {0, 1};

    const auto took = run();
    EXPECT_EQ(took, 500ms + 2s + 2s + 5s);
    const auto missing = capture.with_message(I2C_MISSING);
    ASSERT_EQ(missing.size(), 2u);
    EXPECT_EQ(missing[0].level, Level::Error);
    EXPECT_EQ(missing[1].field("chain_id"), "7");
    EXPECT_EQ(missing[1].field("pic_addr"), "0x56");

    EXPECT_TRUE(capture.contains("Step 7: Fans set to PWM 80 for post-mining cool-down"));
    // No chain confirmed off: the boards may be live until their
    // controllers' watchdogs act, so the fans stay at the cool-down duty.
    EXPECT_TRUE(capture.contains("Step 9: Fans kept at the cool-down PWM 80 — not every chain was confirmed "
                                 "de-energized; cool-down complete"));
    EXPECT_FALSE(capture.contains("Step 9: Fans commanded back to home idle PWM 10; cool-down complete"));
    EXPECT_EQ(fans->pwm0(), 80u);
    EXPECT_EQ(fans->pwm1(), 80u);

    // The sequence takes the watchdog out of the context when it closes it, which leaves the slot
    // empty.
    EXPECT_FALSE(ctx->watchdog.has_value());
    // 'V' is the magic-close byte of the Linux watchdog interface: written before the close, it
    // tells the driver to stop the timer. Being the sole byte, it also shows that the sequence did
    // not feed the watchdog along the way.
    EXPECT_EQ(device->bytes_written(), std::vector<std::uint8_t>{'V'});
    EXPECT_TRUE(capture.contains(STEP10));
    EXPECT_TRUE(capture.contains(UNCONFIRMED));
}

TEST_F(SimShutdown, ControllerMaximumCapsBothDutiesAndNothingElseIsSaid) {
    // The configured 150 is cut to the controller's 60, while the idle duty of 10 is below that
    // cap and stays. With no chains there is nothing unconfirmed, so Step 9 does go down to idle.
    ctx->config.thermal.fan_max_pwm = 150;
    with_fans(60);
    ctx->chain_positions = {};
    (void)run();
    EXPECT_TRUE(capture.contains("Step 7: Fans set to PWM 60 for post-mining cool-down"));
    EXPECT_TRUE(capture.contains("Step 9: Fans commanded back to home idle PWM 10; cool-down complete"));
    // An empty watchdog slot: no Step 10 line, and the last line still says
    // the watchdog is disarmed.
    EXPECT_FALSE(capture.contains(STEP10));
    // Calling back() on an empty vector is undefined, so the test stops here if nothing was
    // logged.
    ASSERT_FALSE(lines().empty());
    EXPECT_EQ(lines().back(), ALL_DOWN);
}

TEST_F(SimShutdown, NoFanControllerStepsSevenAndNineAreSilentButTheCoolDownWaits) {
    ctx->chain_positions = {};
    const auto took = run();
    EXPECT_EQ(took, 500ms + 2s + 2s + 5s);
    for (const auto& line : lines()) {
        EXPECT_FALSE(line.starts_with("Step 7")) << line;
        EXPECT_FALSE(line.starts_with("Step 9")) << line;
    }
    EXPECT_TRUE(capture.contains("Step 8: Cooling down for 5 seconds before reducing fan speed..."));
    EXPECT_EQ(lines().back(), ALL_DOWN);
}

TEST_F(SimShutdown, DirectPathPic16HeartbeatThenVoltageOffPerChain) {
    auto good = std::make_shared<sim::AckStub>();
    bus0->attach(0x55, good);
    // The second chain's controller refuses its transfers. Its failure must not keep the first
    // chain from being turned off, and it alone makes the result unconfirmed.
    bus0->attach(0x56, std::make_shared<sim::NackStub>());
    with_i2c_service();
    ctx->chain_positions = {0, 1};
    (void)run();

    // PIC16 frames go out one byte per transfer: the heartbeat comes first.
    const auto writes = good->writes();
    // Three one-byte writes make up the heartbeat; a fourth shows that another command followed
    // it.
    ASSERT_GE(writes.size(), 4u);
    std::vector<std::uint8_t> first_three;
    for (std::size_t i = 0; i < 3; ++i) first_three.insert(first_three.end(), writes[i].begin(), writes[i].end());
    EXPECT_EQ(first_three, (std::vector<std::uint8_t>{0x55, 0xAA, 0x16}));
    EXPECT_TRUE(capture.contains("Chain 6 voltage DISABLED — ASIC chips powered down"));
    const auto failed = capture.with_message(
        "Failed to disable voltage on chain 7 — PIC heartbeat will timeout and cut power in ~5s (stock) / ~10s "
        "(BraiinsOS) anyway (hardware safety)");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, Level::Warn);
    EXPECT_EQ(failed[0].field("pic_addr"), "0x56");
    EXPECT_TRUE(failed[0].field("error").has_value());
    EXPECT_TRUE(capture.contains(UNCONFIRMED));
}

TEST_F(SimShutdown, DirectPathDspicHeartbeatFrameThenDisable) {
    // Model and catalogue row together give position 0 the chain id 1 and the address 0x20, the
    // values from the addressing table above.
    ctx->config.mining.model = "s17";
    ctx->chip_spec = chip_spec_for(0x1397);
    auto dspic = std::make_shared<sim::AckStub>();
    bus0->attach(0x20, dspic);
    with_i2c_service();
    ctx->chain_positions = {0};
    (void)run();

    const auto written = dspic->written();
    // After the 0x55 0xAA prefix comes a length that counts itself and what follows, and the last
    // byte is the sum of the bytes after the prefix: 0x04 + 0x16 + 0x00 = 0x1A. The two disable
    // frames below add up the same way, to 0x19 and 0x1A.
    const std::vector<std::uint8_t> heartbeat{0x55, 0xAA, 0x04, 0x16, 0x00, 0x1A};
    ASSERT_GE(written.size(), heartbeat.size());
    EXPECT_TRUE(std::equal(heartbeat.begin(), heartbeat.end(), written.begin()));
    // Without a known firmware class the driver picks its frame form; either
    // form of DISABLE_VOLTAGE must follow the heartbeat.
    const std::vector<std::uint8_t> disable6{0x55, 0xAA, 0x04, 0x15, 0x00, 0x19};
    const std::vector<std::uint8_t> disable7{0x55, 0xAA, 0x05, 0x15, 0x00, 0x00, 0x1A};
    // The search starts behind the heartbeat, so a disable frame sent before it would not count.
    const auto after = written.begin() + static_cast<std::ptrdiff_t>(heartbeat.size());
    EXPECT_TRUE(std::search(after, written.end(), disable6.begin(), disable6.end()) != written.end() ||
                std::search(after, written.end(), disable7.begin(), disable7.end()) != written.end());
    EXPECT_TRUE(capture.contains("Chain 1 dsPIC voltage DISABLED — ASIC chips powered down"));
    EXPECT_EQ(lines().back(), ALL_DOWN);
}

// Bring-up cut short by the init time limit: controllers switched on, no
// chain positions yet and no chip family. Each is turned off at the address
// and with the protocol bring-up used; one the positions already reached is
// not addressed twice.
TEST_F(SimShutdown, ControllersACutShortBringUpSwitchedOnAreTurnedOff) {
    auto dspic = std::make_shared<sim::AckStub>();
    auto pic16 = std::make_shared<sim::AckStub>();
    auto reached = std::make_shared<sim::AckStub>();
    bus0->attach(0x20, dspic);
    bus0->attach(0x51, pic16);
    bus0->attach(0x55, reached);
    with_i2c_service();
    ctx->chain_positions = {0};
    // The recorded address and kind decide, not the position: positions 1 and 2 would default to
    // 0x56 and 0x57, where nothing is attached. The chain ids 7 and 8 still come from the
    // position. Entry 0 repeats the controller that chain_positions already leads to.
    ctx->powered_controllers = {
        {.position = 0, .pic_address = 0x55, .kind = brovand_asic::PicType::Pic16F1704},
        {.position = 1, .pic_address = 0x20, .kind = brovand_asic::PicType::DsPic33EP},
        {.position = 2, .pic_address = 0x51, .kind = brovand_asic::PicType::Pic16F1704},
    };
    (void)run();

    const std::vector<std::uint8_t> heartbeat{0x55, 0xAA, 0x04, 0x16, 0x00, 0x1A};
    const auto written = dspic->written();
    ASSERT_GE(written.size(), heartbeat.size());
    EXPECT_TRUE(std::equal(heartbeat.begin(), heartbeat.end(), written.begin()));
    EXPECT_TRUE(capture.contains("Chain 7 dsPIC voltage DISABLED — ASIC chips powered down"));
    EXPECT_TRUE(capture.contains("Chain 8 voltage DISABLED — ASIC chips powered down"));
    // 0x55 was the position's own address: one heartbeat, one voltage-off.
    EXPECT_EQ(capture.with_message("Chain 6 voltage DISABLED — ASIC chips powered down").size(), 1u);
    EXPECT_EQ(lines().back(), ALL_DOWN);
    // All before the heartbeat stop.
    const auto all = lines();
    // This wording of Step 5b belongs to a shutdown where each chain was confirmed off, and its
    // place in the log marks the end of the voltage-off attempts.
    const auto step5b = std::find(all.begin(), all.end(), "Step 5b: Stopping PIC heartbeat thread — voltage is safely off");
    const auto last_off = std::find(all.begin(), all.end(), "Chain 8 voltage DISABLED — ASIC chips powered down");
    EXPECT_LT(last_off, step5b);
}

TEST_F(SimShutdown, ControllersSwitchedOnWithoutAnI2cServiceAreReported) {
    // No chain position is set, so the recorded controller alone has to trigger the report and the
    // unconfirmed ending.
    ctx->powered_controllers = {{.position = 0, .pic_address = 0x20, .kind = brovand_asic::PicType::DsPic33EP}};
    (void)run();
    const auto missing = capture.with_message(I2C_MISSING);
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].field("pic_addr"), "0x20");
    EXPECT_EQ(lines().back(), UNCONFIRMED);
}

// SIGTERM in the first heartbeat ticks of an S9: the runtime heartbeat
// service still holds the chains bring-up left at 9.40 V when Step 5a turns
// them off one tick apart. Its deferred reduction (DAC code plus output
// enable) falls due between two of those ticks and must not switch the
// rails back on before Step 5b stops the thread.
TEST_F(SimShutdown, HeartbeatServiceRaisesNoRailBetweenVoltageOffAndItsStop) {
    std::vector<std::shared_ptr<brovand_asic::sim::SimPic16>> pics;
    with_worker(daemon::VOLTAGE_QUEUE_CAPACITY);
    with_i2c_service();
    ctx->chip_spec = chip_spec_for(0x1387);
    ctx->chain_positions = {0, 1, 2};
    // The target of 8.80 V is below the 9.40 V the rails start at, which gives the service a
    // reduction to carry out later.
    ctx->config.mining.voltage_mv = 8800;
    for (std::uint8_t i = 0; i < 3; ++i) {
        const auto addr = static_cast<std::uint8_t>(0x55 + i);
        pics.push_back(std::make_shared<brovand_asic::sim::SimPic16>(0x5A, 0xFF, true));
        bus0->attach(addr, pics.back());
        // Bring-up's 9.40 V: code 6 and the output on.
        ASSERT_TRUE(ctx->i2c_service->pic_set_dac(addr, 6).has_value());
        // The rail has to be on at the start, otherwise finding it off at the end would prove
        // nothing.
        ASSERT_TRUE(pics.back()->rail_on());
        ctx->deferred_voltage_reductions.push_back({static_cast<std::uint8_t>(6 + i), addr});
    }

    // The service's thread runs three ticks, then a tick whenever requests
    // are queued, until it is told to stop.
    const work::RuntimeVoltageSender probe = *ctx->voltage_tx;
    // Copies of a token share one state: the hook sees the sequence's cancel through this one, and
    // the guard below can cancel the service through it.
    const CancellationToken stop = ctx->heartbeat_stop;
    auto tick_active = std::make_shared<std::atomic<bool>>(false);
    auto ticks = std::make_shared<std::atomic<int>>(0);
    auto service_thread = std::make_shared<std::atomic<std::thread::id>>();
    // The hook runs on whichever thread sleeps on the hardware clock, so it first checks the
    // thread id. Sleeps during a tick are let through as well; what is left are the service's
    // pauses between ticks.
    clock->on_sleep([=](sim::FakeHwClock::Instant) {
        if (std::this_thread::get_id() != service_thread->load() || tick_active->load()) return;
        // The first two pauses pass at once. From the third on the thread is held below while the
        // free capacity equals the maximum, meaning the queue is empty, and goes on when a request
        // arrives or the stop is cancelled.
        if (ticks->fetch_add(1) + 1 < 3) return;
        while (probe.capacity() == probe.max_capacity() && !stop.is_cancelled()) std::this_thread::yield();
    });
    // An early return from a failed assertion could leave the service thread held in the hook. The
    // destructor cancels the token first so that the thread gets out, then removes the hook along
    // with its copy of the sender.
    struct Release {
        CancellationToken stop;
        std::shared_ptr<sim::FakeHwClock> clock;
        ~Release() {
            stop.cancel();
            clock->on_sleep({});
        }
    } release{stop, clock};

    auto starter = [service_thread](daemon::ThreadBody body) {
        return daemon::start_os_thread([service_thread, body = std::move(body)](std::stop_token halt) mutable {
            // Stored before the body runs, so that the hook already recognises the thread at its
            // first pause.
            service_thread->store(std::this_thread::get_id());
            body(std::move(halt));
        });
    };
    // The service receives the worker queue itself: the same thread sends the heartbeats, answers
    // the voltage-off requests and would carry out the deferred reductions.
    daemon::HeartbeatServiceStart start{.kind = brovand_asic::PicType::Pic16F1704,
                                        .pic_addresses = {0x55, 0x56, 0x57},
                                        .commands = std::move(*worker_rx),
                                        .tick_active = tick_active,
                                        .starter = std::move(starter)};
    ASSERT_TRUE(daemon::start_pic_heartbeat_service(*ctx, std::move(start)).has_value());
    // Real time, because the service is a real thread. The limit turns a service that does not
    // tick into a failed test and not a hang.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (ticks->load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(ticks->load(), 3);

    (void)run();

    for (const auto& pic : pics) EXPECT_FALSE(pic->rail_on());
    EXPECT_FALSE(capture.contains("Deferred voltage reduction applied"));
    EXPECT_TRUE(capture.contains(ALL_DOWN));
    // The heartbeats went on through Step 5a: at least one pass after the
    // three ticks before the stop. A tick drains every request queued by
    // then, so how many of the three voltage-offs share a tick depends on
    // thread timing; more passes are not guaranteed.
    for (const auto& pic : pics) EXPECT_GE(pic->heartbeats(), 4);
}

}  // namespace

namespace {

// The reboot route's power-down and the run's own stop can ask at once: the
// second sequence starts only once the first has ended, so the two never
// interleave their writes to the controllers, fans and watchdog.
TEST_F(SimShutdown, TwoShutdownsAskedAtOnceRunOneAfterTheOther) {
    // Needed for the order check below: without a fan controller no Step 9 line is logged. The
    // check looks at the prefix because with unconfirmed chains the line says the fans are kept
    // and not lowered.
    with_fans();
    ctx->chain_positions = {0, 1};
    const auto start = run_clock->now();
    auto body = [](std::shared_ptr<daemon::DaemonContext> c) -> Task<void> {
        TaskScope scope(co_await boost::asio::this_coro::executor);
        auto first = scope.spawn(daemon::graceful_shutdown(c));
        // Both are spawned before either is joined, so the second asks while the first is still
        // running.
        auto second = scope.spawn(daemon::graceful_shutdown(c));
        auto one = co_await first.join();
        auto two = co_await second.join();
        EXPECT_TRUE(one && *one);
        EXPECT_TRUE(two && *two);
    };
    auto done = brovand_common::sim::run_until(io, *run_clock, body(ctx));
    ASSERT_TRUE(done.has_value());
    // 2 × 9.5 s = 19 s. Sequences that overlapped would finish sooner.
    EXPECT_EQ(run_clock->now() - start, 2 * (500ms + 2s + 2s + 5s));
    std::vector<std::string> order;
    for (const std::string& line : lines()) {
        if (line == "=== GRACEFUL SHUTDOWN SEQUENCE ===") order.push_back("start");
        if (line.starts_with("Step 9:")) order.push_back("end");
    }
    EXPECT_EQ(order, (std::vector<std::string>{"start", "end", "start", "end"}));
}

// A dispatcher whose chip job still runs `busy` after the stop.
Task<void> dispatcher_busy_after_stop(std::shared_ptr<daemon::DaemonContext> ctx, std::shared_ptr<TestClock> time,
                                      std::chrono::milliseconds busy) {
    // The job's time counts from the stop and not from the start of the test, and it passes on the
    // virtual clock.
    co_await ctx->mining_stop.cancelled();
    co_await time->sleep(busy);
}

// The voltage worker: confirms the first voltage-off and records when it came.
Task<void> confirm_first_disable(std::shared_ptr<work::RuntimeVoltageReceiver> worker, std::shared_ptr<TestClock> time,
                                 std::shared_ptr<std::optional<std::chrono::nanoseconds>> seen) {
    // Taken before the first wait, at the same virtual moment the shutdown beside it starts, so
    // the recorded value is the delay from the start of the sequence.
    const auto start = time->now();
    auto request = co_await worker->recv();
    if (!request) co_return;
    *seen = time->now() - start;
    (void)std::get<work::voltage_request::Disable>(*request).reply->send(
        work::RuntimeVoltageReply(work::voltage_reply::Disabled{}));
}

Task<void> shut_down_beside(std::shared_ptr<daemon::DaemonContext> ctx, std::shared_ptr<TestClock> time,
                            std::chrono::milliseconds busy, std::shared_ptr<work::RuntimeVoltageReceiver> worker,
                            std::shared_ptr<std::optional<std::chrono::nanoseconds>> seen) {
    TaskScope scope(co_await boost::asio::this_coro::executor);
    // The dispatcher has to be registered before the shutdown is awaited, since the sequence waits
    // for the one it finds in the context.
    ctx->set_dispatcher(scope.spawn(dispatcher_busy_after_stop(ctx, time, busy)));
    scope.spawn(confirm_first_disable(std::move(worker), time, std::move(seen)));
    Task<brovand_common::Status> shutdown = daemon::graceful_shutdown(ctx);
    EXPECT_TRUE((co_await std::move(shutdown)).has_value());
    // In the longest case the job still has most of its hour to run; joining without a cancel
    // would wait for all of it.
    scope.cancel();
    co_await scope.join_all();
}

// A chip job the dispatcher started before the stop keeps it running after
// `mining_stop`: the voltages go off once it has ended, or after the bounded
// wait when it does not end.
TEST_F(SimShutdown, TheVoltagesGoOffOnlyOnceTheDispatchersChipJobHasEnded) {
    struct Case {
        std::chrono::milliseconds busy_after_stop;
        std::chrono::milliseconds first_disable_at;
        bool warned;
    };
    // A job of 100 ms ends within Step 3's 500 ms and delays nothing. One of 1500 ms moves the
    // voltage-off to 1500 ms. One of an hour is given up after 500 ms + 2 s = 2500 ms, with a
    // warning.
    for (const Case& row : {Case{100ms, 500ms, false}, Case{1500ms, 1500ms, false}, Case{3600s, 2500ms, true}}) {
        SCOPED_TRACE(row.busy_after_stop.count());
        // The previous row's sequence has cancelled the tokens in its context, so each row needs a
        // new one. The capture is cleared as well, or a warning from one row would show up in the
        // next.
        SetUp();
        capture.clear();
        with_worker(8);
        ctx->chain_positions = {0};
        auto worker = std::make_shared<work::RuntimeVoltageReceiver>(std::move(*worker_rx));
        auto disabled_at = std::make_shared<std::optional<std::chrono::nanoseconds>>();
        auto done = brovand_common::sim::run_until(
            io, *run_clock, shut_down_beside(ctx, run_clock, row.busy_after_stop, worker, disabled_at));
        ASSERT_TRUE(done.has_value());
        ASSERT_TRUE(disabled_at->has_value());
        EXPECT_EQ(**disabled_at, std::chrono::nanoseconds(row.first_disable_at));
        EXPECT_EQ(capture.contains("Work dispatcher still busy after 2s — disabling the voltages anyway"), row.warned);
        // Giving up on the dispatcher does not affect this outcome: it depends on the worker's
        // reply, which arrives in all three cases.
        EXPECT_EQ(ctx->last_power_down.load(), daemon::PowerDownOutcome::ConfirmedByWorker);
    }
}

}  // namespace
