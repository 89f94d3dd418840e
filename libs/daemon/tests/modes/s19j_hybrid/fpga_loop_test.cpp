// The hybrid FPGA work path against the simulated chain engine: the frames
// a job becomes, and the nonce drain (stale, duplicate, matched, limited).
#include <brovand/modes/s19j_hybrid/fpga_loop.hpp>

#include <gtest/gtest.h>

#include "../sim_jobs.hpp"

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/fpga_chain.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/fpga_chain_engine.hpp>


namespace brovand::s19j_hybrid_mining {
namespace {

namespace fc = brovand_hal::fpga_chain;
using brovand_common::sim::CaptureSubscriber;

struct LoopBench {
    brovand_common::sim::TempRoot temp;
    std::shared_ptr<brovand_hal::sim::FakeHwClock> clock;
    std::shared_ptr<brovand_hal::sim::FpgaChainEngine> engine = brovand_hal::sim::FpgaChainEngine::create();
    std::optional<HybridFpgaChain> chain;
    std::unique_ptr<FpgaWorkLoop> loop;

    using Clock = brovand_hal::sim::FakeHwClock;
    explicit LoopBench(brovand_hal::StopCheck stop = {}, std::shared_ptr<Clock> hw = std::make_shared<Clock>())
        : clock(std::move(hw)) {
        chain.emplace(fc::FpgaChain::from_blocks(engine->blocks(), fc::FpgaChainLayout::Am2Uio16, 1, clock));
        brovand_hal::HwEnv env;
        env.root = temp.root();
        env.clock = clock;
        FpgaLoopSettings settings;
        settings.worker = "w1";
        settings.stop_requested = std::move(stop);
        loop = std::make_unique<FpgaWorkLoop>(*chain, env, settings);
    }
    // `n` works of block 100000; the first one runs the one-time diagnostics.
    void dispatch(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) loop->dispatch_tick();
    }
    std::vector<brovand_stratum::ShareSubmission> drain() {
        std::vector<brovand_stratum::ShareSubmission> shares;
        loop->begin_nonce_tick();
        for (;;) {
            auto step = loop->drain_step();
            if (step.share) shares.push_back(std::move(*step.share));
            if (step.tick_done) break;
        }
        return shares;
    }
    void push(std::uint32_t nonce, std::uint8_t work_id) { engine->push_nonce(nonce, std::uint32_t{work_id} << 9); }
};

TEST(HybridFpgaLoop, WorksCycleEvenIdsAndCarryTheTailAndMidstateH7ToH0Twice) {
    LoopBench b;
    const auto job = test::block_100000_job();
    b.loop->on_job(job);
    b.dispatch(65);
    const auto words = b.engine->work_words();
    ASSERT_EQ(words.size(), 65U * 20U);
    for (std::size_t k = 0; k < 65; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(words[k * 20], static_cast<std::uint32_t>((2 * k) % 128) << 1);
    }
    // The first work rebuilt: extranonce2 00, midstate 0.
    brovand_stratum::work::WorkCounter counter;
    const auto work = brovand_stratum::work::build_work(counter, job);
    const auto frame = compose_work_frame(0, work);
    EXPECT_EQ(std::vector<std::uint32_t>(words.begin(), words.begin() + 20),
              std::vector<std::uint32_t>(frame.begin(), frame.end()));
    EXPECT_EQ(frame[1], work.nbits());
    EXPECT_EQ(frame[2], work.ntime());
    for (std::size_t i = 0; i < 8; ++i) {
        // H(7 - i): the i-th state word counted from the end, big-endian bytes.
        const auto* h = work.midstates[0].data() + 4 * (7 - i);
        const std::uint32_t be = std::uint32_t{h[0]} << 24 | std::uint32_t{h[1]} << 16 | std::uint32_t{h[2]} << 8 | h[3];
        EXPECT_EQ(frame[4 + i], be);
        EXPECT_EQ(frame[4 + i], frame[12 + i]);
    }
    EXPECT_EQ(b.loop->work_sent(), 65U);
    EXPECT_EQ(b.loop->history().len(0), 2U);
}

// The first work's diagnostics read the FIFO for 2 s after a 300 ms wait; a
// stop half a second in ends the window there, and the work is still counted.
TEST(HybridFpgaLoop, AStopEndsTheFirstDispatchDiagnosticsWindow) {
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop);
        CaptureSubscriber logs;
        auto clock = std::make_shared<brovand_hal::sim::FakeHwClock>();
        const auto start = clock->now();
        brovand_hal::StopCheck check;
        if (stop) check = [clock, start] { return clock->now() - start >= std::chrono::milliseconds(500); };
        LoopBench b(check, clock);
        b.loop->on_job(test::block_100000_job());
        b.dispatch(1);
        EXPECT_EQ(b.loop->work_sent(), 1U);
        const auto spent = clock->now() - start;
        if (stop) {
            EXPECT_LT(spent, std::chrono::milliseconds(600));
            EXPECT_TRUE(logs.contains("First-dispatch diagnostics cut short: stop requested"));
        } else {
            EXPECT_GE(spent, std::chrono::milliseconds(2300));
            EXPECT_FALSE(logs.contains("First-dispatch diagnostics cut short: stop requested"));
        }
    }
}

TEST(HybridFpgaLoop, NoncesAreMatchedFilteredAndSubmittedOncePerPair) {
    LoopBench b;
    b.loop->on_job(test::block_100000_job());
    b.dispatch(3);  // extranonce2 00, 01, 02 under ids 0, 2, 4
    CaptureSubscriber logs;

    b.push(test::BLOCK_100000_NONCE, 5);  // never written: stale
    b.push(test::BLOCK_100000_NONCE, 4);  // the third work: a share
    b.push(test::BLOCK_100000_NONCE, 4);  // the same pair again: dropped silently
    b.push(0x12345678, 2);                // meets nothing
    const auto shares = b.drain();
    ASSERT_EQ(shares.size(), 1U);
    brovand::test::expect_block_100000_share(shares[0], "w1");
    // The block's own hash: at least its network difficulty (nbits
    // 1b04864c), which the API's best share then shows.
    ASSERT_TRUE(shares[0].achieved_difficulty.has_value());
    EXPECT_GE(*shares[0].achieved_difficulty, 14484.16);
    const auto stale = logs.with_message("Stale nonce (no work history)");
    ASSERT_EQ(stale.size(), 1U);
    EXPECT_EQ(stale[0].field("work_id"), "5");
    EXPECT_EQ(b.loop->nonces_total(), 4U);
    EXPECT_EQ(b.loop->shares_total(), 1U);
    b.push(test::BLOCK_100000_NONCE, 4);
    EXPECT_TRUE(b.drain().empty()) << "a pair seen before stays a duplicate";
}

TEST(HybridFpgaLoop, AMatchOnTheSecondNewestRecordOfItsSlotStillBecomesAShare) {
    LoopBench b;
    b.loop->on_job(test::block_100000_job());
    b.dispatch(3 + 64);  // slot 4: extranonce2 02, then 42
    ASSERT_EQ(b.loop->history().len(4), 2U);
    EXPECT_EQ(b.loop->history().at(4, 1).extranonce2, "42");
    b.push(test::BLOCK_100000_NONCE, 4);
    const auto shares = b.drain();
    ASSERT_EQ(shares.size(), 1U);
    EXPECT_EQ(shares[0].extranonce2, "02");
}

TEST(HybridFpgaLoop, ACleanJobEmptiesTheHistorySoALateNonceIsStale) {
    LoopBench b;
    b.loop->on_job(test::block_100000_job());
    b.dispatch(3);
    CaptureSubscriber logs;
    b.loop->on_job(test::block_100000_job("next", true));
    EXPECT_EQ(b.loop->history().len(4), 0U);
    b.push(test::BLOCK_100000_NONCE, 4);
    EXPECT_TRUE(b.drain().empty());
    EXPECT_TRUE(logs.contains("Stale nonce (no work history)"));
    EXPECT_TRUE(logs.contains("NEW BLOCK — flushing FPGA work queues"));
}

// A WORK_RX that keeps reporting pairs (here: stale ones) must not hold the
// loop: every pair counts against the tick's limit, so the tick ends after
// 101 pairs and the rest wait for the next one.
TEST(HybridFpgaLoop, EveryPairCountsAgainstTheTickLimitSoAFloodingFifoYieldsTheLoop) {
    LoopBench b;
    for (int i = 0; i < 500; ++i) b.push(static_cast<std::uint32_t>(i), 5);
    (void)b.drain();
    EXPECT_EQ(b.engine->nonces_left(), 500U - (FpgaWorkLoop::PAIRS_PER_TICK + 1));
    EXPECT_EQ(b.loop->nonces_total(), FpgaWorkLoop::PAIRS_PER_TICK + 1);
}

TEST(HybridFpgaLoop, SeenSetEmptiesItselfOnThe8193rdDistinctPair) {
    SeenNonceSet seen;
    for (std::uint32_t n = 0; n < SeenNonceSet::LIMIT; ++n) ASSERT_TRUE(seen.insert(2, n));
    EXPECT_FALSE(seen.insert(2, 7));
    EXPECT_EQ(seen.size(), SeenNonceSet::LIMIT);
    EXPECT_TRUE(seen.insert(2, SeenNonceSet::LIMIT));
    EXPECT_EQ(seen.size(), 0U);
    EXPECT_TRUE(seen.insert(2, 7)) << "after emptying, an earlier pair is new again";
}

TEST(HybridFpgaLoop, VersionRollingJobsAreRefusedWithOneWarning) {
    LoopBench b;
    CaptureSubscriber logs;
    auto rolling = test::block_100000_job();
    rolling.version_mask = 0x1fffe000;
    b.loop->on_job(rolling);
    b.loop->on_job(rolling);
    b.dispatch(1);
    EXPECT_EQ(b.loop->work_sent(), 0U);
    EXPECT_EQ(logs.with_message("Hybrid BM1362 path cannot safely submit rolled-version shares on the FPGA nonce path — "
                                "refusing version-rolling jobs")
                  .size(),
              1U);
    b.loop->on_job(test::block_100000_job());
    b.dispatch(1);
    EXPECT_EQ(b.loop->work_sent(), 1U);
}

}  // namespace
}  // namespace brovand::s19j_hybrid_mining
