// The dispatcher task's own loop on the test clock: start-up, the draw
// between inputs, closed channels, curtailment, the pause flag, snapshots
// and shutdown.

#include <brovand/work_dispatcher/run.hpp>

#include <brovand_api_types/dispatcher.hpp>
#include <brovand_api_types/share_validation.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sync/oneshot.hpp>
#include <brovand_hal/fpga_chain.hpp>

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "work_dispatcher_sim_board.hpp"
#include "work_dispatcher_test_support.hpp"

namespace {

namespace wd = brovand::work_dispatcher;
namespace rt = brovand_common::runtime;
namespace mpsc = brovand_common::sync::mpsc;
namespace oneshot = brovand_common::sync::oneshot;
namespace broadcast = brovand_common::sync::broadcast;
namespace watch = brovand_common::sync::watch;
namespace dc = brovand_api_types::dispatcher;
namespace cmd = brovand_api_types::dispatcher::command;
namespace fc = brovand_hal::fpga_chain;
using brovand_common::log::Level;
using brovand_common::sim::CaptureSubscriber;
using brovand_stratum::ShareSubmission;
using brovand_stratum::work::StratumJob;
using wd_board::ChainSpec;
using namespace std::chrono_literals;

constexpr std::string_view STOPPING = "Work dispatcher stopping";
constexpr std::string_view SUMMARY = "=== MINING SESSION SUMMARY ===";

// A board of simulated chains and every channel of the task, kept by the
// test so it can feed, read and close them.
struct Rig {
    explicit Rig(std::vector<ChainSpec> specs, std::size_t share_capacity = 64) : board(std::move(specs)) {
        auto [jt, jr] = mpsc::channel<StratumJob>(32);
        job_tx.emplace(std::move(jt));
        job_rx.emplace(std::move(jr));
        auto [ct, cr] = mpsc::channel<dc::DispatcherCommand>(32);
        command_tx.emplace(std::move(ct));
        command_rx.emplace(std::move(cr));
        auto [st, sr] = mpsc::channel<ShareSubmission>(share_capacity);
        share_tx.emplace(std::move(st));
        share_rx.emplace(std::move(sr));
        auto [mt, mr] = broadcast::channel<std::string>(4096);
        sync_tx.emplace(std::move(mt));
        sync_rx.emplace(std::move(mr));
        // Seeded as the run seeds it: one entry per chain, by chain id.
        brovand_api::MinerState initial;
        for (const auto& chain : board.chains) {
            brovand_api::ChainState shown;
            shown.id = chain.chain_id;
            initial.chains.push_back(shown);
        }
        auto [rt_tx, rt_rx] = watch::channel(std::move(initial));
        runtime_tx.emplace(std::move(rt_tx));
        runtime_rx.emplace(std::move(rt_rx));
        auto [sn_tx, sn_rx] = watch::channel(dc::DispatcherSnapshot{});
        snapshot_tx.emplace(std::move(sn_tx));
        snapshot_rx.emplace(std::move(sn_rx));
    }

    // The task's record; the channels' far ends stay here.
    wd::WorkDispatcherParams params(std::uint16_t chip_id = 0x1398) {
        wd::WorkDispatcherParams p;
        p.chains = std::vector<wd::DispatchChain>(board.chains);
        p.chip_id = chip_id;
        p.worker = "rig.worker";
        p.jobs = std::move(job_rx);
        job_rx.reset();
        p.commands = std::move(command_rx);
        command_rx.reset();
        p.shutdown = shutdown;
        p.curtailment = curtailment;
        p.hardware_pause = hardware_pause;
        p.shares = share_tx;
        p.mining_sync = sync_tx;
        p.runtime_state = runtime_tx;
        p.snapshots = snapshot_tx;
        for (std::size_t i = 0; i < board.chains.size(); ++i) {
            p.board_temperature_cells.push_back(std::make_shared<std::atomic<std::uint32_t>>(0));
            p.board_temperature_times.push_back(std::make_shared<std::atomic<std::uint32_t>>(0));
        }
        p.daemon_start = board.clock.now();
        p.stale_age_divisor = 1;
        p.clock = &board.clock;
        p.local_rejects = local_rejects;
        return p;
    }

    // The mining-sync events seen so far whose "event" is `kind`.
    std::vector<std::string> events(std::string_view kind) {
        for (auto text = sync_rx->try_recv(); text; text = sync_rx->try_recv()) seen.push_back(*text);
        std::vector<std::string> out;
        const std::string needle = fmt::format("\"event\":\"{}\"", kind);
        for (const std::string& e : seen)
            if (e.find(needle) != std::string::npos) out.push_back(e);
        return out;
    }

    std::size_t work_words() const {
        std::size_t n = 0;
        for (const auto& engine : board.engines) n += engine->work_words().size();
        return n;
    }

    wd_board::SimBoard board;
    // The local-reject ring the task fills; none: not kept.
    std::shared_ptr<brovand_api_types::share_validation::SharedLocalRejectRing> local_rejects;
    brovand_common::sync::CancellationToken shutdown;
    wd::SharedFlag curtailment = std::make_shared<std::atomic<bool>>(false);
    wd::SharedFlag hardware_pause = std::make_shared<std::atomic<bool>>(false);
    std::optional<mpsc::Sender<StratumJob>> job_tx;
    std::optional<mpsc::Receiver<StratumJob>> job_rx;
    std::optional<mpsc::Sender<dc::DispatcherCommand>> command_tx;
    std::optional<mpsc::Receiver<dc::DispatcherCommand>> command_rx;
    std::optional<mpsc::Sender<ShareSubmission>> share_tx;
    std::optional<mpsc::Receiver<ShareSubmission>> share_rx;
    std::optional<broadcast::Sender<std::string>> sync_tx;
    std::optional<broadcast::Receiver<std::string>> sync_rx;
    std::optional<watch::Sender<brovand_api::MinerState>> runtime_tx;
    std::optional<watch::Receiver<brovand_api::MinerState>> runtime_rx;
    std::optional<watch::Sender<dc::DispatcherSnapshot>> snapshot_tx;
    std::optional<watch::Receiver<dc::DispatcherSnapshot>> snapshot_rx;
    std::vector<std::string> seen;
};

// Runs the task on the rig's clock while `script` drives it; the script
// cancels the shutdown token when it is done. False when the budget ran out
// (a task that never ended, or a loop that never let time move on).
using Script = rt::Task<void> (*)(Rig*);

rt::Task<void> drive(Rig* rig, wd::WorkDispatcherParams params, Script script) {
    rt::TaskScope scope(co_await boost::asio::this_coro::executor);
    auto task = scope.spawn(wd::run(std::move(params)));
    auto body = script(rig);
    co_await std::move(body);
    auto joined = task.join();
    (void)co_await std::move(joined);
}

bool run_rig(Rig& rig, Script script, std::uint16_t chip_id = 0x1398,
             brovand_common::sim::Budget budget = {.handlers = 3'000'000}) {
    auto params = rig.params(chip_id);
    auto task = drive(&rig, std::move(params), script);
    return brovand_common::sim::run_until(rig.board.io, rig.board.clock, std::move(task), budget).has_value();
}

// A nonce response for work id `work_id` on a BM1398 chain with midstate
// shift 2.
std::uint32_t bm1398_info(std::uint16_t work_id) { return static_cast<std::uint32_t>(work_id) << 10; }

TEST(SimWorkDispatcherRun, MinesAJobIntoSharesAndStopsWithTheSummary) {
    CaptureSubscriber logs{Level::Info};
    Rig rig({ChainSpec{}, ChainSpec{}});
    ASSERT_TRUE(run_rig(rig, [](Rig* r) -> rt::Task<void> {
        (void)r->job_tx->try_send(wd_test::small_job());
        co_await r->board.clock.sleep(20ms);
        // Both chains got work; answer the first work item of each.
        EXPECT_GT(r->board.engines[0]->work_words().size(), 0u);
        EXPECT_GT(r->board.engines[1]->work_words().size(), 0u);
        r->board.engines[0]->push_nonce(0x00A00001, bm1398_info(0));
        r->board.engines[1]->push_nonce(0x00A00002, bm1398_info(1));
        co_await r->board.clock.sleep(20ms);
        r->shutdown.cancel();
    }));

    std::vector<ShareSubmission> shares;
    for (auto s = rig.share_rx->try_recv(); s; s = rig.share_rx->try_recv()) shares.push_back(*s);
    ASSERT_EQ(shares.size(), 2u);
    EXPECT_EQ(shares[0].nonce, "00a00001");
    EXPECT_EQ(shares[0].worker, "rig.worker");
    EXPECT_EQ(shares[0].job_id, "job-7");
    EXPECT_EQ(logs.with_message(STOPPING).size(), 1u);
    EXPECT_TRUE(logs.contains(SUMMARY));
    EXPECT_TRUE(logs.contains("Work ID tracking widened to 256 entries (max MIDSTATE_CNT shift=2)"));
    EXPECT_EQ(rig.events("job_received").size(), 1u);
}

TEST(SimWorkDispatcherRun, APassListsItsRejectsWhenItEnds) {
    Rig rig({ChainSpec{}});
    rig.local_rejects = std::make_shared<brovand_api_types::share_validation::SharedLocalRejectRing>(16);
    ASSERT_TRUE(run_rig(rig, [](Rig* r) -> rt::Task<void> {
        StratumJob job = wd_test::small_job();
        job.target.fill(0);  // no nonce meets it
        (void)r->job_tx->try_send(job);
        co_await r->board.clock.sleep(20ms);
        for (std::uint32_t n = 1; n <= 3; ++n) r->board.engines[0]->push_nonce(0x00A00000 + n, bm1398_info(0));
        co_await r->board.clock.sleep(20ms);
        // Listed while the task still runs: handed on with the pass.
        {
            const std::lock_guard lock(r->local_rejects->mutex);
            const auto entries = r->local_rejects->ring.entries();
            EXPECT_EQ(entries.size(), 3u);
            for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].nonce, 0x00A00001 + i);
        }
        r->shutdown.cancel();
    }));
    EXPECT_FALSE(rig.share_rx->try_recv().has_value());
}

TEST(SimWorkDispatcherRun, UnknownChipRunsAsAJobSinkAndStops) {
    CaptureSubscriber logs{Level::Info};
    Rig rig({ChainSpec{}});
    ASSERT_TRUE(run_rig(
        rig,
        [](Rig* r) -> rt::Task<void> {
            (void)r->job_tx->try_send(wd_test::small_job());
            co_await r->board.clock.sleep(50ms);
            r->shutdown.cancel();
        },
        0x1234));
    EXPECT_TRUE(logs.contains("No chip driver found for ChipID 0x1234 — cannot generate ASIC work for unknown chip type"));
    EXPECT_EQ(rig.work_words(), 0u);
    EXPECT_EQ(rig.events("job_received").size(), 1u) << "jobs are still taken";
    EXPECT_EQ(logs.with_message(STOPPING).size(), 1u);
}

// Jobs and commands queued while every ticker is due all get through: an
// input that loses the draw keeps its value for a later pass.
TEST(SimWorkDispatcherRun, InputsThatLoseTheDrawLoseNothing) {
    Rig rig({ChainSpec{}, ChainSpec{}});
    static std::vector<oneshot::Receiver<dc::Done>> acks;
    acks.clear();
    ASSERT_TRUE(run_rig(rig, [](Rig* r) -> rt::Task<void> {
        co_await r->board.clock.sleep(1s);  // the 5 ms tickers fall due together from here on
        for (int i = 0; i < 20; ++i) {
            StratumJob job = wd_test::small_job();
            job.job_id = fmt::format("j{}", i);
            (void)r->job_tx->try_send(std::move(job));
            auto [tx, rx] = oneshot::channel<dc::Done>();
            acks.push_back(std::move(rx));
            (void)r->command_tx->try_send(cmd::Barrier{std::move(tx)});
        }
        co_await r->board.clock.sleep(2s);
        r->shutdown.cancel();
    }));
    EXPECT_EQ(rig.events("job_received").size(), 20u);
    std::size_t acked = 0;
    for (const auto& rx : acks) acked += rx.try_recv().has_value() ? 1 : 0;
    EXPECT_EQ(acked, 20u);
}

// With the job and command channels ended the loop still waits on its
// tickers: virtual time moves on and shutdown ends it. A loop that spun on
// an ended channel would never let the clock advance and run out of budget.
TEST(SimWorkDispatcherRun, EndedJobAndCommandChannelsDoNotSpin) {
    CaptureSubscriber logs{Level::Info};
    Rig rig({ChainSpec{}});
    ASSERT_TRUE(run_rig(rig, [](Rig* r) -> rt::Task<void> {
        r->job_tx.reset();
        r->command_tx.reset();
        co_await r->board.clock.sleep(6s);
        r->shutdown.cancel();
    }));
    EXPECT_EQ(logs.with_message(STOPPING).size(), 1u);
}

// A pool client that stopped reading: the share send waits on a full
// channel, and shutdown still ends the task with its summary.
TEST(SimWorkDispatcherRun, ShutdownEndsAShareSendOnAFullChannel) {
    CaptureSubscriber logs{Level::Info};
    Rig rig({ChainSpec{}}, /*share_capacity=*/1);
    ASSERT_TRUE(run_rig(rig, [](Rig* r) -> rt::Task<void> {
        (void)r->job_tx->try_send(wd_test::small_job());
        co_await r->board.clock.sleep(20ms);
        for (std::uint32_t n = 1; n <= 3; ++n) r->board.engines[0]->push_nonce(0x00B00000 + n, bm1398_info(0));
        co_await r->board.clock.sleep(20ms);
        EXPECT_EQ(r->board.engines[0]->nonces_left(), 1u) << "the second share is waiting for room";
        r->shutdown.cancel();
    }));
    EXPECT_EQ(logs.with_message(STOPPING).size(), 1u);
    EXPECT_TRUE(logs.contains(SUMMARY));
    ASSERT_TRUE(rig.share_rx->try_recv().has_value());
    EXPECT_FALSE(rig.share_rx->try_recv().has_value()) << "the waiting share was dropped";
}

// The FIFO's nonces are taken two at a time; when the pool client is gone,
// the one read beside the share that found it gone is still judged and
// counted, not lost with the pass.
TEST(SimWorkDispatcherRun, AClosedShareChannelLosesNoNonceReadFromTheFifo) {
    CaptureSubscriber logs{Level::Info};
    Rig rig({ChainSpec{}});
    rig.share_rx.reset();
    ASSERT_TRUE(run_rig(rig, [](Rig* r) -> rt::Task<void> {
        (void)r->job_tx->try_send(wd_test::small_job());
        co_await r->board.clock.sleep(20ms);
        r->board.engines[0]->push_nonce(0x00D00001, bm1398_info(0));
        r->board.engines[0]->push_nonce(0x00D00002, bm1398_info(0));
        co_await r->board.clock.sleep(20ms);
        EXPECT_EQ(r->board.engines[0]->nonces_left(), 0u);
        r->shutdown.cancel();
    }));
    EXPECT_FALSE(logs.with_message("Share channel closed — Stratum client gone").empty());
    bool counted = false;
    for (const auto& e : logs.events())
        counted = counted || e.message.starts_with("Work dispatcher stopped — 2 nonces found, 0 shares submitted");
    EXPECT_TRUE(counted);
}

TEST(SimWorkDispatcherRun, CurtailmentSleepsOnceStopsWorkAndWakesOnce) {
    CaptureSubscriber logs{Level::Info};
    Rig rig({ChainSpec{}, ChainSpec{}});
    static std::size_t before_sleep = 0;
    static std::size_t asleep_end = 0;
    ASSERT_TRUE(run_rig(rig, [](Rig* r) -> rt::Task<void> {
        (void)r->job_tx->try_send(wd_test::small_job());
        co_await r->board.clock.sleep(20ms);
        r->board.engines[0]->push_nonce(0x00D00001, bm1398_info(0));
        r->board.engines[0]->push_nonce(0x00D00002, bm1398_info(0));
        co_await r->board.clock.sleep(1s);
        r->curtailment->store(true);
        co_await r->board.clock.sleep(10ms);
        before_sleep = r->work_words();
        co_await r->board.clock.sleep(2s);
        asleep_end = r->work_words();
        r->curtailment->store(false);
        co_await r->board.clock.sleep(10ms);
        r->shutdown.cancel();
    }));
    EXPECT_EQ(asleep_end, before_sleep) << "no work while curtailed";
    const auto sleeps = logs.with_message("Curtailment sleep active — pausing work dispatch and flushing FPGA FIFOs");
    const auto wakes = logs.with_message("Curtailment wake complete — resuming work dispatch");
    EXPECT_EQ(sleeps.size(), 1u);
    EXPECT_EQ(wakes.size(), 1u);
    // The wake starts the hashrate windows afresh, not the session's count.
    bool counted = false;
    for (const auto& e : logs.events())
        counted = counted || e.message.starts_with("Work dispatcher stopped — 2 nonces found, 2 shares submitted");
    EXPECT_TRUE(counted);
}

// No register of any chain is touched while the pause flag is set.
TEST(SimWorkDispatcherRun, HardwarePauseKeepsEveryRegisterUntouched) {
    Rig rig({ChainSpec{}, ChainSpec{}});
    static std::size_t paused_accesses = 0;
    static std::size_t resumed_words = 0;
    ASSERT_TRUE(run_rig(rig, [](Rig* r) -> rt::Task<void> {
        r->hardware_pause->store(true);
        (void)r->job_tx->try_send(wd_test::small_job());
        co_await r->board.clock.sleep(6s);  // every ticker, supervision included
        for (const auto& engine : r->board.engines) paused_accesses += engine->log().size();
        r->hardware_pause->store(false);
        co_await r->board.clock.sleep(20ms);
        resumed_words = r->work_words();
        r->shutdown.cancel();
    }));
    EXPECT_EQ(paused_accesses, 0u);
    EXPECT_GT(resumed_words, 0u);
}

// Nonces in a 5-second window give a hashrate: the supervision tick writes
// the runtime state and publishes the snapshot, and the burst tick reports
// the nonces.
// One job, then sixteen nonces on the first chain, and one supervision
// window later the runtime state.
rt::Task<brovand_api::MinerState> mine_one_window(Rig* r) {
    (void)r->job_tx->try_send(wd_test::small_job());
    co_await r->board.clock.sleep(1s);
    for (std::uint32_t n = 0; n < 16; ++n)
        r->board.engines[0]->push_nonce(0x00C00000 + n, bm1398_info(static_cast<std::uint16_t>(100 + n)));
    co_await r->board.clock.sleep(4s + 100ms);
    co_return *r->runtime_rx->borrow();
}

// One mined window and the stop; the runtime state just before it.
brovand_api::MinerState sixteen_nonces_state_before_stop;
rt::Task<void> sixteen_nonces_on_chain_0(Rig* r) {
    sixteen_nonces_state_before_stop = co_await mine_one_window(r);
    r->shutdown.cancel();
}

TEST(SimWorkDispatcherRun, SupervisionPublishesHashrateAndSnapshot) {
    Rig rig({ChainSpec{}, ChainSpec{}});
    ASSERT_TRUE(run_rig(rig, sixteen_nonces_on_chain_0));
    // Once the dispatcher has stopped, nothing hashes any more.
    const brovand_api::MinerState stopped = *rig.runtime_rx->borrow();
    EXPECT_EQ(stopped.hashrate_5s_ghs, 0.0);
    EXPECT_EQ(stopped.hashrate_ghs, 0.0);
    for (const brovand_api::ChainState& chain : stopped.chains) EXPECT_EQ(chain.hashrate_ghs, 0.0);
    const brovand_api::MinerState& state = sixteen_nonces_state_before_stop;
    EXPECT_GT(state.hashrate_5s_ghs, 0.0);
    ASSERT_EQ(state.chains.size(), 2u);
    EXPECT_GT(state.chains[0].hashrate_ghs, 0.0);
    EXPECT_EQ(state.chains[1].hashrate_ghs, 0.0);
    EXPECT_FALSE(state.watt_cap);  // no cap configured
    const dc::DispatcherSnapshot snapshot = *rig.snapshot_rx->borrow();
    EXPECT_GT(snapshot.wall_watts, 0.0);
    EXPECT_EQ(snapshot.chain_power_w.size(), 2u);
    const auto bursts = rig.events("nonce_burst");
    ASSERT_EQ(bursts.size(), 1u);
    EXPECT_NE(bursts[0].find("\"count\":16"), std::string::npos);
    EXPECT_NE(bursts[0].find("\"intensity\":0.25"), std::string::npos);
    EXPECT_NE(bursts[0].find("\"chain_id\":5"), std::string::npos);
}

// One mined window; five seconds of the sleep's power-down (the boards not
// yet shown off); five seconds with the boards shown off as the thermal task
// shows them once each rail is confirmed off (the first Sleeping, the second
// a board left off at bring-up, which keeps its status and reason); then a
// moment of the wake, the boards shown Waking while the flag still stands.
// The state shown at the end of each, and the snapshots asleep and waking.
std::optional<brovand_api::MinerState> mining;
std::optional<brovand_api::MinerState> powering_down;
std::optional<brovand_api::MinerState> asleep;
std::optional<dc::DispatcherSnapshot> asleep_snapshot;
std::optional<dc::DispatcherSnapshot> waking_snapshot;

rt::Task<void> mine_then_sleep(Rig* r) {
    mining = co_await mine_one_window(r);
    r->curtailment->store(true);
    co_await r->board.clock.sleep(5s + 100ms);
    powering_down = *r->runtime_rx->borrow();
    r->runtime_tx->send_modify([](brovand_api::MinerState& s) {
        s.chains.at(0).status = std::string(brovand_api::CHAIN_SLEEPING);
        s.chains.at(1).status = "Failed";
        s.chains.at(1).reason = "chip enumeration failed";
    });
    co_await r->board.clock.sleep(5s + 100ms);
    asleep = *r->runtime_rx->borrow();
    asleep_snapshot = *r->snapshot_rx->borrow();
    r->runtime_tx->send_modify([](brovand_api::MinerState& s) {
        s.chains.at(0).status = std::string(brovand_api::CHAIN_WAKING);
    });
    co_await r->board.clock.sleep(300ms);
    waking_snapshot = *r->snapshot_rx->borrow();
    r->shutdown.cancel();
}

// Asleep, no chain does work: every window of the unit and of each chain
// reads zero, as the unit's average does, so the cgminer devices agree with
// the summary and count no work while the boards are off.
TEST(SimWorkDispatcherRun, AsleepEveryHashrateWindowReadsZero) {
    Rig rig({ChainSpec{}, ChainSpec{}});
    ASSERT_TRUE(run_rig(rig, mine_then_sleep));
    ASSERT_TRUE(mining && asleep);
    ASSERT_TRUE(mining->chains.at(0).windows.has_value());
    EXPECT_GT(mining->chains[0].windows->mean_ghs, 0.0);
    EXPECT_EQ(asleep->hashrate_ghs, 0.0);
    ASSERT_TRUE(asleep->windows.has_value());
    EXPECT_EQ(*asleep->windows, brovand_api::HashrateWindows{});
    for (const brovand_api::ChainState& chain : asleep->chains) {
        EXPECT_EQ(chain.hashrate_ghs, 0.0);
        EXPECT_EQ(chain.windows.value_or(brovand_api::HashrateWindows{}), brovand_api::HashrateWindows{});
    }
}

// Asleep, the watt cap is measured against what the unit draws asleep, not
// the figure the last tick awake left behind.
TEST(SimWorkDispatcherRun, AsleepTheWattCapMeasuresTheSleepingUnit) {
    Rig rig({ChainSpec{}, ChainSpec{}});
    auto params = rig.params();
    params.power_cap_watts = 1000;
    auto task = drive(&rig, std::move(params), mine_then_sleep);
    ASSERT_TRUE(brovand_common::sim::run_until(rig.board.io, rig.board.clock, std::move(task),
                                               brovand_common::sim::Budget{.handlers = 3'000'000})
                    .has_value());
    ASSERT_TRUE(mining && asleep);
    ASSERT_TRUE(mining->watt_cap && powering_down && powering_down->watt_cap && asleep->watt_cap);
    EXPECT_GT(mining->watt_cap->utilization_pct, 2.5);
    // The boards may still draw while the power-down runs: the model's
    // figure, not the standby one.
    EXPECT_GT(powering_down->watt_cap->utilization_pct, 2.5);
    EXPECT_EQ(asleep->watt_cap->cap_watts, 1000u);
    EXPECT_DOUBLE_EQ(asleep->watt_cap->utilization_pct, 2.5);  // 25 W asleep
    EXPECT_DOUBLE_EQ(asleep->watt_cap->headroom_watts, 975.0);
    EXPECT_DOUBLE_EQ(asleep->watt_cap->overage_watts, 0.0);
    EXPECT_FALSE(asleep->watt_cap->throttling);
    // The standby figure until the wake shows the boards waking, within a
    // quarter of a second, not at the next snapshot five seconds on.
    ASSERT_TRUE(asleep_snapshot && waking_snapshot);
    EXPECT_EQ(asleep_snapshot->source, "curtailment");
    EXPECT_NE(waking_snapshot->source, "curtailment");
    EXPECT_GT(waking_snapshot->wall_watts, 25.0);
}

// A board the thermal protection holds off draws nothing: the power model
// counts that chain at 0 W while the other chain mines on.
TEST(SimWorkDispatcherRun, ABoardHeldOffDrawsNoModelledPower) {
    Rig rig({ChainSpec{}, ChainSpec{}});
    ASSERT_TRUE(run_rig(rig, [](Rig* r) -> rt::Task<void> {
        (void)r->job_tx->try_send(wd_test::small_job());
        co_await r->board.clock.sleep(1s);
        // The thermal task's cut of the second board, as the state shows it.
        r->runtime_tx->send_modify([](brovand_api::MinerState& s) {
            if (s.chains.size() == 2) s.chains[1].status = std::string(brovand_api::CHAIN_DISABLED);
        });
        for (std::uint32_t n = 0; n < 16; ++n)
            r->board.engines[0]->push_nonce(0x00C00000 + n, bm1398_info(static_cast<std::uint16_t>(100 + n)));
        co_await r->board.clock.sleep(9s + 100ms);
        r->shutdown.cancel();
    }));
    const dc::DispatcherSnapshot snapshot = *rig.snapshot_rx->borrow();
    ASSERT_EQ(snapshot.chain_power_w.size(), 2u);
    EXPECT_GT(snapshot.chain_power_w[0], 0.0);
    EXPECT_EQ(snapshot.chain_power_w[1], 0.0);
}

TEST(SimWorkDispatcherRun, RuntimeStateShowsTheWattCapAndTheChainVoltage) {
    Rig rig({ChainSpec{}, ChainSpec{}});
    rig.board.chains[0].voltage_mv = 13600;
    auto params = rig.params();
    params.power_cap_watts = 100'000;
    auto task = drive(&rig, std::move(params), sixteen_nonces_on_chain_0);
    ASSERT_TRUE(brovand_common::sim::run_until(rig.board.io, rig.board.clock, std::move(task),
                                               brovand_common::sim::Budget{.handlers = 3'000'000})
                    .has_value());
    // Once the dispatcher stopped, no reading is left to measure the cap
    // against.
    EXPECT_FALSE(rig.runtime_rx->borrow()->watt_cap);
    const brovand_api::MinerState& state = sixteen_nonces_state_before_stop;
    ASSERT_TRUE(state.watt_cap);
    const dc::DispatcherSnapshot snapshot = *rig.snapshot_rx->borrow();
    EXPECT_EQ(state.watt_cap->cap_watts, 100'000u);
    EXPECT_EQ(state.watt_cap->headroom_watts, snapshot.headroom_watts);
    EXPECT_GT(state.watt_cap->headroom_watts, 0.0);
    EXPECT_EQ(state.watt_cap->utilization_pct, snapshot.utilization_pct);
    EXPECT_FALSE(state.watt_cap->throttling);
    EXPECT_EQ(state.chains[0].voltage_mv, 13600);
    // A chain with no known set-point keeps what the run seeded.
    EXPECT_EQ(state.chains[1].voltage_mv, 0);
}

}  // namespace
