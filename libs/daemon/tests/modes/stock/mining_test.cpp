#include <brovand/modes/stock/mining.hpp>
#include <brovand/modes/stock/pool_events.hpp>

#include "../mode_rig.hpp"
#include "../sim_jobs.hpp"

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/model_window_opener.hpp>
#include <brovand_hal/sim/stock_dhash.hpp>
#include <brovand_hal/sim/stock_window.hpp>
#include <brovand_hal/stock_fpga_work.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace {

namespace stock = brovand::stock_mining;
namespace hwork = brovand_hal::stock_fpga_work;
namespace swork = brovand_stratum::work;
using brovand_common::Status;
using brovand_common::runtime::Task;
using brovand_common::runtime::TaskScope;
using brovand_common::sim::CaptureSubscriber;
using brovand_hal::sim::StockDhashModel;
using brovand_hal::sim::StockWindowModel;
using brovand_stratum::ShareSubmission;
using namespace std::chrono_literals;

using ModelOpener = brovand_hal::sim::ModelWindowOpener<StockDhashModel>;

// A bring-up that powered chains 5, 6 and 7, a DMA buffer file, the DHASH
// model and a virtual clock. `script` plays the pool and the chips while the
// mode runs, and cancels the token when done.
struct Rig : brovand::test::ModeRig {
    std::shared_ptr<StockWindowModel> window = StockWindowModel::create();
    std::shared_ptr<StockDhashModel> model = StockDhashModel::create(window);
    std::shared_ptr<ModelOpener> opener = std::make_shared<ModelOpener>(model);
    std::shared_ptr<std::atomic<std::uint64_t>> liveness = std::make_shared<std::atomic<std::uint64_t>>(0);

    Rig() : ModeRig("rig1.worker") {
        config.thermal.fan_max_pwm = 100;
        tmp.write(std::string(hwork::DMA_PATH), "");
        std::filesystem::resize_file(tmp.path(std::string(hwork::DMA_PATH)), hwork::DMA_SIZE);
    }

    stock::StockSeams seams() {
        auto s = common_seams<stock::StockSeams>();
        s.env.stock_window = opener;
        return s;
    }

    stock::BringUp bring_up(bool passthrough = false) {
        stock::BringUp up{brovand_hal::stock_fpga::StockFpga::over(model->page(),
                                                                   std::make_shared<brovand_hal::sim::FakeHwClock>()),
                          {5, 6, 7},
                          {5, 6, 7},
                          passthrough,
                          liveness};
        return up;
    }

    using Script = std::function<Task<void>(Rig*)>;

    // The mode's result; the script runs beside it.
    Status run(Script script, std::size_t handlers = 2'000'000) {
        auto driver = [](Rig* rig, Script play) -> Task<Status> {
            TaskScope scope(co_await boost::asio::this_coro::executor);
            auto mode = scope.spawn(stock::mine(rig->config, rig->shutdown, rig->seams(), rig->bring_up()));
            Task<void> playing = play(rig);
            co_await std::move(playing);
            co_return co_await stop(rig, mode);
        };
        brovand_common::sim::Budget budget;
        budget.handlers = handlers;
        return finish(driver(this, std::move(script)), budget);
    }

    // The bytes written to the PIC of `chain`, in order.
    std::vector<std::uint8_t> bytes_to(std::uint8_t chain) const {
        std::vector<std::uint8_t> out;
        for (const std::uint32_t w : window->commands()) {
            if (((w >> 16) & 0xF) == chain && (w & (1u << 25)) == 0) out.push_back(static_cast<std::uint8_t>(w));
        }
        return out;
    }

    // The shutdown cut every chain's voltage output and set the cooling fan.
    void expect_safe(const CaptureSubscriber& capture) const {
        EXPECT_TRUE(capture.contains("Stock mining stopping — shutdown requested"));
        for (const std::uint8_t chain : {5, 6, 7}) {
            SCOPED_TRACE(static_cast<int>(chain));
            EXPECT_TRUE(capture.contains("Voltage disabled on chain " + std::to_string(chain)));
            const std::vector<std::uint8_t> bytes = bytes_to(chain);
            ASSERT_GE(bytes.size(), 4U);
            EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 4, bytes.end()),
                      (std::vector<std::uint8_t>{0x55, 0xAA, 0x15, 0x00}));
        }
        EXPECT_EQ(window->read32(stock::FAN_CONTROL), 0x004C0014U);
        EXPECT_EQ(window->read32(hwork::DHASH_CONTROL) & hwork::DHASH_RUN, 0U);
        EXPECT_TRUE(capture.contains("Stock FPGA mining shutdown complete"));
    }
};

using brovand::test::send_job;

std::uint32_t ext_for(std::uint8_t work_id, std::uint8_t solution = 0) {
    return static_cast<std::uint32_t>(work_id) << 8 | solution;
}

TEST(StockWorkMap, JobAndWorkBecomeTheEngineImage) {
    swork::StratumJob job;
    job.job_id = "j1";
    job.coinbase1.assign(40, 0x11);
    job.extranonce1 = {1, 2, 3, 4};
    job.extranonce2_size = 4;
    job.coinbase2.assign(60, 0x22);
    job.version = 0x20000000;
    job.nbits = 0x1703a30c;
    job.ntime = 0x5f5e1000;
    for (std::uint8_t i = 0; i < 32; ++i) job.prev_hash[i] = i;
    swork::WorkCounter counter;
    counter.next_extranonce2 = 0x0A0B0C0D;
    const swork::StratumWork work = swork::build_work(counter, job);
    const hwork::DhashWork dhash = stock::dhash_work(job, work);
    const hwork::DhashShape shape = hwork::dhash_shape(dhash);
    EXPECT_EQ(shape.nonce2_offset, 44U);
    EXPECT_EQ(shape.coinbase_len, 108U);
    EXPECT_EQ(hwork::dhash_lengths(shape), 0x006C042CU);
    EXPECT_EQ(dhash.extranonce2_hex, work.extranonce2);
    EXPECT_EQ(dhash.prev_hash, job.prev_hash);
    EXPECT_EQ(dhash.version, 0x20000000U);
    EXPECT_EQ(dhash.ntime, 0x5f5e1000U);
    EXPECT_EQ(dhash.nbits, 0x1703a30cU);
    EXPECT_TRUE(dhash.merkle_branches.empty());
}

TEST(StockWorkMap, CooldownFanWord) {
    struct Case {
        std::uint8_t fan_max_pwm;
        std::uint8_t pct;
        std::uint32_t word;
    };
    for (const Case& c : {Case{100, 30, 0x004C0014}, Case{20, 20, 0x00330014}, Case{0, 0, 0x14}}) {
        SCOPED_TRACE(static_cast<int>(c.fan_max_pwm));
        EXPECT_EQ(stock::cooldown_pct(c.fan_max_pwm), c.pct);
        EXPECT_EQ(stock::fan_control_word(c.pct), c.word);
    }
}

// Block 100000's share travels from the FIFO to the share channel; stale and
// weak nonces do not; the shutdown leaves the rails off.
TEST(StockMining, MinesAShareAndShutsDownSafely) {
    Rig rig;
    CaptureSubscriber capture(brovand_common::log::Level::Debug);
    std::optional<ShareSubmission> share;
    const Status ran = rig.run([&share](Rig* r) -> Task<void> {
        co_await r->clock->sleep(2ms);
        co_await send_job(r, brovand::test::block_100000_job());
        co_await r->clock->sleep(5ms);
        r->model->push_nonce(0x12345678, ext_for(200));                       // no work there
        r->model->push_nonce(0x00000001, ext_for(2));                         // misses the target
        r->model->push_nonce(brovand::test::BLOCK_100000_NONCE, ext_for(2));  // extranonce2 02
        co_await r->clock->sleep(3ms);
        auto got = r->pool.shares->try_recv();
        if (got) share = std::move(*got);
    });
    ASSERT_TRUE(ran.has_value()) << ran.error().display_chain();
    ASSERT_TRUE(share.has_value());
    brovand::test::expect_block_100000_share(*share, "rig1.worker");
    EXPECT_EQ(share->ntime, "4d1b2237");
    EXPECT_EQ(share->version, 1U);
    EXPECT_TRUE(capture.contains("Nonce for unknown work_id — stale"));
    EXPECT_TRUE(capture.contains("SHARE SUBMITTED to pool (#1) — nonce 0x10572B0F"));
    EXPECT_TRUE(capture.contains("WORK #3 dispatched to stock FPGA via DMA"));
    EXPECT_FALSE(capture.contains("WORK #4 dispatched to stock FPGA via DMA"));
    // Full init: JOB_ID counts from 1, one per dispatch.
    const std::vector<std::uint32_t> ids = rig.model->job_ids();
    ASSERT_GE(ids.size(), 3U);
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], i + 1);
    rig.expect_safe(capture);
}

TEST(StockMining, CleanJobFlushesTheHistory) {
    Rig rig;
    CaptureSubscriber capture(brovand_common::log::Level::Debug);
    const Status ran = rig.run([](Rig* r) -> Task<void> {
        co_await send_job(r, brovand::test::block_100000_job("a", false));
        co_await r->clock->sleep(5ms);
        co_await send_job(r, brovand::test::block_100000_job("b", true));
        co_await r->clock->sleep(1ms);
        // The slot of the third work was filled before the clean job and has
        // not been dispatched again since.
        r->model->push_nonce(brovand::test::BLOCK_100000_NONCE, ext_for(250));
        co_await r->clock->sleep(2ms);
    });
    ASSERT_TRUE(ran.has_value()) << ran.error().display_chain();
    EXPECT_TRUE(capture.contains("NEW BLOCK — flushing work and nonces"));
    EXPECT_TRUE(capture.contains("Nonce for unknown work_id — stale"));
    EXPECT_FALSE(capture.contains("SHARE SUBMITTED to pool (#1) — nonce 0x10572B0F"));
}

TEST(StockMining, StatisticsReportAndFeedTheWatchdog) {
    Rig rig;
    CaptureSubscriber capture;
    const Status ran = rig.run([](Rig* r) -> Task<void> {
        co_await r->clock->sleep(1s);
        for (int i = 0; i < 10; ++i) r->model->push_nonce(static_cast<std::uint32_t>(i), ext_for(9));
        co_await r->clock->sleep(4s + 500ms);
    });
    ASSERT_TRUE(ran.has_value()) << ran.error().display_chain();
    EXPECT_TRUE(capture.contains("Hashrate: 2.20 TH/s (2199 GH/s) — 10 nonces, 0 shares submitted"));
    // Ticks at 0 s and 5 s.
    EXPECT_EQ(rig.liveness->load(), 2U);
}

// A FIFO count stuck above zero does not hold the loop: SIGTERM still ends
// it through the whole shutdown.
TEST(StockMining, StuckNonceCountStillShutsDown) {
    Rig rig;
    rig.model->set_stuck_count(1);
    CaptureSubscriber capture;
    const Status ran = rig.run([](Rig* r) -> Task<void> { co_await r->clock->sleep(20ms); });
    ASSERT_TRUE(ran.has_value()) << ran.error().display_chain();
    rig.expect_safe(capture);
}

// A router that stopped reading fills the share channel; shutdown ends the
// wait and the loop leaves through its shutdown.
TEST(StockMining, FullShareChannelDoesNotHoldShutdown) {
    Rig rig;
    CaptureSubscriber capture;
    const Status ran = rig.run([](Rig* r) -> Task<void> {
        co_await send_job(r, brovand::test::block_100000_job());
        co_await r->clock->sleep(5ms);
        for (std::size_t i = 0; i <= stock::SHARE_CHANNEL_CAPACITY; ++i) {
            r->model->push_nonce(brovand::test::BLOCK_100000_NONCE, ext_for(2));
        }
        co_await r->clock->sleep(5ms);
    });
    ASSERT_TRUE(ran.has_value()) << ran.error().display_chain();
    EXPECT_TRUE(capture.contains("SHARE SUBMITTED to pool (#256) — nonce 0x10572B0F"));
    EXPECT_FALSE(capture.contains("SHARE SUBMITTED to pool (#257) — nonce 0x10572B0F"));
    rig.expect_safe(capture);
}

// A job whose coinbase the registers cannot describe is never dispatched;
// the next job mines.
TEST(StockMining, UndescribableJobIsNotDispatched) {
    Rig rig;
    CaptureSubscriber capture;
    const Status ran = rig.run([](Rig* r) -> Task<void> {
        swork::StratumJob big = brovand::test::block_100000_job("big");
        big.coinbase1.assign(300, 0x01);
        co_await send_job(r, big);
        co_await r->clock->sleep(5ms);
        co_await send_job(r, big);
        co_await r->clock->sleep(5ms);
        EXPECT_TRUE(r->model->job_ids().empty());
        co_await send_job(r, brovand::test::block_100000_job("next", false));
        co_await r->clock->sleep(5ms);
    });
    ASSERT_TRUE(ran.has_value()) << ran.error().display_chain();
    const auto warns = capture.with_message("job cannot be described to the DHASH engine — not dispatched");
    ASSERT_EQ(warns.size(), 1U);
    EXPECT_EQ(warns[0].field("job_id"), "big");
    EXPECT_EQ(warns[0].field("nonce2_offset"), "301");
    EXPECT_FALSE(rig.model->job_ids().empty());
}

TEST(StockMining, ShutdownWithoutASecondWindowWarnsAndStillSetsTheFan) {
    Rig rig;
    rig.opener->refuse = true;
    CaptureSubscriber capture;
    const Status ran = rig.run([](Rig* r) -> Task<void> { co_await r->clock->sleep(2ms); });
    ASSERT_TRUE(ran.has_value());
    EXPECT_TRUE(capture.contains(
        "Stock FPGA shutdown: could not re-open the FPGA to disable chain voltages — software did NOT cut the rail; "
        "the PIC watchdog (~60s) is the only safety net. Do NOT warm-restart until power is off."));
    EXPECT_FALSE(capture.contains("Voltage disabled on chain 5"));
    EXPECT_EQ(rig.window->read32(stock::FAN_CONTROL), 0x004C0014U);
}

TEST(StockMining, MissingDmaBufferEndsBeforeTheEngine) {
    Rig rig;
    std::filesystem::remove(rig.tmp.path(std::string(hwork::DMA_PATH)));
    CaptureSubscriber capture;
    const Status ran = rig.run([](Rig*) -> Task<void> { co_return; });
    ASSERT_FALSE(ran.has_value());
    EXPECT_TRUE(ran.error().display_chain().starts_with("Failed to open DMA buffer — is /dev/fpga_mem present?"));
    EXPECT_FALSE(capture.contains("=== STOCK FPGA MINING SHUTDOWN ==="));
    EXPECT_TRUE(rig.window->commands().empty());
}

// The mode reads no board temperature and sets no fan while mining: its
// entry refuses before it opens the register window, so no PIC is ever told
// to power a board, and the error sends the operator to the default mode.
TEST(StockMining, EntryRefusesToEnergiseBlind) {
    Rig rig;
    CaptureSubscriber capture;
    auto driver = [](Rig* r) -> Task<Status> {
        Task<Status> running = stock::run(r->config, r->shutdown, r->seams());
        co_return co_await std::move(running);
    };
    auto result = brovand_common::sim::run_until(rig.io, *rig.clock, driver(&rig), brovand_common::sim::Budget{});
    ASSERT_TRUE(result && *result);
    const Status& ran = **result;
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().display_chain(), stock::BLIND_REFUSAL);
    EXPECT_NE(ran.error().display_chain().find("default mode"), std::string::npos);
    EXPECT_TRUE(capture.contains(std::string(stock::BLIND_REFUSAL)));
    EXPECT_EQ(rig.opener->opens, 0);
    EXPECT_TRUE(rig.window->commands().empty());
    EXPECT_FALSE(rig.pool.jobs.has_value());
}

TEST(StockPoolEvents, LogsByKindAndEndsOnlyOnShutdown) {
    using brovand_stratum::PoolConnectionState;
    using brovand_stratum::StratumEvent;
    CaptureSubscriber capture;
    ShareSubmission with_difficulty;
    with_difficulty.achieved_difficulty = 2.5;
    const std::optional<bool> ended_early = brovand::test::pool_events_ended_early(
        {StratumEvent(StratumEvent::StateChanged{PoolConnectionState::Alive}),
         StratumEvent(StratumEvent::DifficultyChanged{512.0}),
         StratumEvent(StratumEvent::ShareAccepted{"j7", 512.0, with_difficulty}),
         StratumEvent(StratumEvent::ShareRejected{"j8", 23, "Low difficulty share", std::nullopt}),
         StratumEvent(StratumEvent::Latency{12}), StratumEvent(StratumEvent::PoolFailover{})},
        stock::pool_event_task);
    ASSERT_TRUE(ended_early.has_value());
    EXPECT_FALSE(*ended_early);
    EXPECT_EQ(brovand::test::messages_of(capture, "brovand::stock_mining"),
              (std::vector<std::string>{"Pool: Mining", "Pool difficulty changed to 512", "SHARE ACCEPTED",
                                        "SHARE REJECTED: Low difficulty share"}));
    const auto accepted = capture.with_message("SHARE ACCEPTED");
    ASSERT_EQ(accepted.size(), 1U);
    EXPECT_EQ(accepted[0].field("job_id"), "j7");
}

}  // namespace
