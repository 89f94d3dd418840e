// The job arm over simulated chains: clean-job flushes, the flush-only
// marker, difficulty, the first-job line and the version-rolling policy.

#include <brovand/work_dispatcher/job_intake.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <brovand_autotuner/chip_stats.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sync/broadcast.hpp>
#include <brovand_common/sync/mpsc.hpp>

#include "work_dispatcher_sim_board.hpp"

namespace {

namespace wd = brovand::work_dispatcher;
namespace fc = brovand_hal::fpga_chain;
using brovand_common::sim::CaptureSubscriber;
using wd_board::ChainSpec;
using wd_board::make_job;

// These texts are compared with the logged messages, so a change of wording in the job intake has
// to be made here as well.
constexpr const char* CLEAN_MSG =
    "NEW BLOCK — pool sent clean job (new Bitcoin block found!). Flushing all pending work and starting fresh.";
constexpr const char* REFUSE_MSG =
    "Refusing BM1387 non-AsicBoost job: runtime is pinned to four-midstate/MMEN mode and requires a negotiated "
    "BIP310 version mask";
constexpr const char* ROLLING_MSG =
    "Disabling host version rolling for this job: chip family cannot safely submit rolled-version shares on the "
    "current FPGA path";

// Runs jobs one after another through take_job. State, flags and counters live in the fixture and
// carry over from one take() to the next, which is what the tests about episodes and first jobs
// rely on. build() must come before the first take(), since the context dereferences the ring and
// the board.
class SimJobIntake : public ::testing::Test {
protected:
    // May be called again within a test. It replaces the board, ring and chip statistics but
    // leaves state, flags, counters and captured logs as they were. The board comes first because
    // the statistics use its clock and its list of active chains.
    void build(std::vector<ChainSpec> specs) {
        board = std::make_unique<wd_board::SimBoard>(std::move(specs));
        ring = std::make_unique<wd::WorkRing>(256);
        const auto active = board->active_list();
        stats = std::make_unique<brovand_autotuner::chip_stats::ChipStats>(board->clock, active);
    }

    wd::JobOutcome take(brovand_stratum::work::StratumJob job) {
        wd::JobIntakeContext ctx{board->clock, board->chains, *ring, counters, stats.get(), &led_tx, &sync_tx};
        return wd::take_job(std::move(job), state, flags, ctx);
    }

    // Drains the channel, so a call returns the events sent since the previous call, in order.
    // Tests also call it just to discard earlier events.
    std::vector<nlohmann::json> events() {
        std::vector<nlohmann::json> out;
        while (auto text = sync_rx.try_recv()) out.push_back(nlohmann::json::parse(*text));
        return out;
    }

    // Reset writes to WORK_TX_CTRL_REG and RX status reads, in order, per engine.
    std::vector<std::string> flush_trace(std::size_t chain) {
        // The engine log is read from its start and not cleared, so the trace grows: two flushes
        // show as tx, rx, tx, rx.
        std::vector<std::string> out;
        for (const auto& a : board->engines[chain]->log()) {
            if (a.write && a.block == fc::Block::WorkTx && a.offset == fc::WORK_TX_CTRL_REG &&
                a.value == fc::FIFO_RST_TX)
                out.emplace_back("tx");
            if (!a.write && a.block == fc::Block::WorkRx && a.offset == fc::WORK_RX_STAT_REG) out.emplace_back("rx");
        }
        return out;
    }

    CaptureSubscriber logs{brovand_common::log::Level::Debug};
    std::unique_ptr<wd_board::SimBoard> board;
    std::unique_ptr<wd::WorkRing> ring;
    std::unique_ptr<brovand_autotuner::chip_stats::ChipStats> stats;
    wd::DispatcherCounters counters;
    wd::WorkState state;
    wd::IntakeFlags flags;
    std::pair<brovand_hal::led::LedCommandSender, brovand_hal::led::LedCommandReceiver> led =
        brovand_hal::led::led_command_channel();
    // Refers into the pair above, so it has to be declared after it.
    brovand_hal::led::LedCommandSender& led_tx = led.first;
    brovand_common::sync::broadcast::Sender<std::string> sync_tx =
        brovand_common::sync::broadcast::channel<std::string>(64).first;
    // Subscribes while the fixture is being built, before any job is taken, so the first job's
    // event is not missed. The sender must be declared first.
    brovand_common::sync::broadcast::Receiver<std::string> sync_rx = sync_tx.subscribe();
};

TEST_F(SimJobIntake, CleanJobFlushesActiveChainsAndRestartsExtranonce2) {
    build({{0x1398}, {0x1398, false}, {0x1398}});
    state.extranonce2 = 17;
    // An occupied slot and an extranonce2 of 17 are planted so that a reset can be seen: both must
    // survive job "a" and be gone after job "b".
    ring->store(3, std::make_shared<const wd::DispatchedWork>());
    ASSERT_EQ(take(make_job("a", 0x1fffe000, false)), wd::JobOutcome::Accepted);
    EXPECT_EQ(state.extranonce2, 17U) << "a same-block job keeps the sequence";
    EXPECT_EQ(ring->occupied(), 1U);
    EXPECT_TRUE(flush_trace(0).empty());

    ASSERT_EQ(take(make_job("b", 0x1fffe000, true)), wd::JobOutcome::Accepted);
    EXPECT_EQ(counters.clean_job_flushes, 1U);
    EXPECT_EQ(state.extranonce2, 0U);
    EXPECT_EQ(ring->occupied(), 0U);
    // The order is part of the check: the transmit FIFO is reset before the receive status is
    // read.
    EXPECT_EQ(flush_trace(0), (std::vector<std::string>{"tx", "rx"}));
    EXPECT_EQ(flush_trace(2), (std::vector<std::string>{"tx", "rx"}));
    EXPECT_TRUE(board->engines[1]->log().empty()) << "inactive chains are never touched";
    ASSERT_TRUE(state.current_job);
    EXPECT_EQ(state.current_job->job_id, "b");
    ASSERT_EQ(logs.with_message(CLEAN_MSG).size(), 1U);
    EXPECT_EQ(logs.with_message(CLEAN_MSG)[0].field("merkle_branches"), "1");

    auto led_cmd = led.second.try_recv();
    ASSERT_TRUE(led_cmd);
    ASSERT_TRUE(std::holds_alternative<brovand_hal::led::FlashBoth>(*led_cmd));
    EXPECT_EQ(std::get<brovand_hal::led::FlashBoth>(*led_cmd).ms, 200);

    const auto ev = events();
    // Two jobs give two events: a clean job is announced as clean_job instead of job_received, not
    // in addition to it.
    ASSERT_EQ(ev.size(), 2U);
    EXPECT_EQ(ev[0]["event"], "job_received");
    EXPECT_FLOAT_EQ(ev[0]["intensity"].get<float>(), 0.45F);
    EXPECT_EQ(ev[1]["event"], "clean_job");
    EXPECT_EQ(ev[1]["intensity"], 1.0);
    EXPECT_EQ(ev[1]["count"], 1);
    EXPECT_EQ(ev[1]["target_difficulty"], 1024.0);
    EXPECT_FALSE(ev[1].contains("difficulty"));
}

TEST_F(SimJobIntake, FlushOnlyMarkerLeavesNothingToMine) {
    build({{0x1398}});
    // Difficulty 0 is not taken over, so there is still no target to show when the marker's event
    // is sent.
    ASSERT_EQ(take(make_job("a", 0x1fffe000, false, 0.0)), wd::JobOutcome::Accepted);
    logs.clear();
    // Apart from the clean flag the marker is a default job. It is this pair, empty and clean,
    // that makes it flush-only; job "a" is then dropped and nothing takes its place.
    brovand_stratum::work::StratumJob marker;
    marker.clean_jobs = true;
    EXPECT_EQ(take(marker), wd::JobOutcome::FlushOnly);
    EXPECT_FALSE(state.current_job);
    EXPECT_TRUE(logs.contains("Flush-only pool-switch job cleared stale work; no ASIC work dispatched"));
    EXPECT_EQ(flush_trace(0), (std::vector<std::string>{"tx", "rx"}));
    const auto ev = events();
    ASSERT_EQ(ev.size(), 2U);
    EXPECT_EQ(ev[1]["event"], "clean_job");
    EXPECT_EQ(ev[1]["job_id"], "flush_only");
    EXPECT_FALSE(ev[1].contains("target_difficulty")) << "no positive difficulty seen yet";

    // The same empty job without the clean flag is an ordinary job.
    marker.clean_jobs = false;
    EXPECT_EQ(take(marker), wd::JobOutcome::Accepted);
    EXPECT_TRUE(state.current_job);
}

TEST_F(SimJobIntake, FirstFlushOnlyMarkerIsNotTheFirstJob) {
    build({{0x1398}});
    brovand_stratum::work::StratumJob marker;
    marker.clean_jobs = true;
    (void)take(marker);
    // The flag must stay unset, or the first real job after a pool switch would go without its
    // line in the log.
    EXPECT_FALSE(flags.first_job_logged);
    // Guards the loop below, which would pass without checking anything if no log line had been
    // captured.
    EXPECT_TRUE(logs.events().size() > 0);
    for (const auto& e : logs.events()) EXPECT_EQ(e.message.find("FIRST JOB"), std::string::npos);
}

TEST_F(SimJobIntake, DifficultyFollowsOnlyPositiveValues) {
    build({{0x1398}});
    (void)take(make_job("a", 0x1fffe000, false, 0.0));
    // A difficulty of 0 changes neither figure: the pool value stays at 0 and the chip statistics
    // keep their starting 256.
    EXPECT_EQ(counters.pool_difficulty, 0.0);
    EXPECT_EQ(stats->work_difficulty, 256.0);
    (void)take(make_job("b", 0x1fffe000, false, 65536.0));
    (void)take(make_job("c", 0x1fffe000, false, -1.0));
    EXPECT_EQ(counters.pool_difficulty, 65536.0);
    EXPECT_EQ(stats->work_difficulty, 65536.0);
    const auto ev = events();
    ASSERT_EQ(ev.size(), 3U);
    EXPECT_FALSE(ev[0].contains("target_difficulty"));
    // Job "c" carried -1, yet its event shows 65536, the last positive value seen.
    EXPECT_EQ(ev[2]["target_difficulty"], 65536.0);
}

TEST_F(SimJobIntake, FirstJobLineShowsMaskAndDifficulty) {
    struct Case {
        std::uint32_t mask;
        double difficulty;
        std::string tail;
    };
    for (const Case& c : {Case{0x1fffe000, 65536.0, "0x1FFFE000 (ASICBoost ACTIVE), pool difficulty: 65536"},
                          Case{0, 0.5, "0x00000000 (no rolling), pool difficulty: 0.5"}}) {
        SCOPED_TRACE(c.tail);
        build({{0x1398}});
        // build() does not reset the flags, so without this the second case would count its first
        // job as already logged.
        flags = {};
        logs.clear();
        (void)take(make_job("a", c.mask, false, c.difficulty));
        (void)take(make_job("b", c.mask, false, c.difficulty));
        // Two jobs are taken but one line is expected, and it must name job "a".
        int first = 0;
        for (const auto& e : logs.events()) {
            if (e.message.rfind("FIRST JOB FROM POOL", 0) != 0) continue;
            ++first;
            EXPECT_TRUE(e.message.ends_with("Version rolling mask: " + c.tail)) << e.message;
            EXPECT_EQ(e.field("version_mask"), fmt::format("0x{:08X}", c.mask));
            EXPECT_EQ(e.field("job_id"), "a");
        }
        EXPECT_EQ(first, 1);
    }
}

TEST_F(SimJobIntake, Bm1387RefusesUnmaskedJobsOncePerEpisode) {
    // One BM1387 chain is enough to refuse the job for the whole board: the 0x1398 chain could
    // work without a mask, but it is flushed and left idle too.
    build({{0x1387}, {0x1398}});
    ASSERT_EQ(take(make_job("a", 0x1fffe000, false)), wd::JobOutcome::Accepted);
    (void)events();
    ASSERT_EQ(take(make_job("r1", 0, false)), wd::JobOutcome::Refused);
    EXPECT_FALSE(state.current_job);
    ASSERT_EQ(take(make_job("r2", 0, false)), wd::JobOutcome::Refused);
    auto refusals = logs.with_message(REFUSE_MSG);
    ASSERT_EQ(refusals.size(), 1U);
    // Names the BM1387 chain alone, by its id and not by its position, which is 0.
    EXPECT_EQ(refusals[0].field("refused_chains"), "[5]");
    // Neither refused job was clean, yet each one flushes. Otherwise the chains would go on with
    // work from job "a", which is no longer current.
    EXPECT_EQ(flush_trace(0), (std::vector<std::string>{"tx", "rx", "tx", "rx"}));
    EXPECT_EQ(flush_trace(1), (std::vector<std::string>{"tx", "rx", "tx", "rx"}));

    const auto ev = events();
    // The warning is held back after the first refusal, but the event is not: r1 and r2 each send
    // one.
    ASSERT_EQ(ev.size(), 2U);
    for (const auto& e : ev) {
        EXPECT_EQ(e["event"], "clean_job");
        EXPECT_EQ(e["error_code"], -1387);
        EXPECT_EQ(e["error_msg"], "BM1387 requires negotiated AsicBoost/version-rolling mask");
        EXPECT_EQ(e["refusal_reason"], "bm1387_requires_version_mask");
        EXPECT_EQ(e["intensity"], 1.0);
    }
    EXPECT_EQ(ev[1]["job_id"], "r2");

    // A masked job re-arms the warning.
    ASSERT_EQ(take(make_job("m", 0x1fffe000, false)), wd::JobOutcome::Accepted);
    (void)take(make_job("r3", 0, true));
    EXPECT_EQ(logs.with_message(REFUSE_MSG).size(), 2U);
    // The flushes for r1 and r2 are left out of this counter because those jobs were not clean; r3
    // was, which makes one.
    EXPECT_EQ(counters.clean_job_flushes, 1U) << "a refused clean job still counts its flush";
}

TEST_F(SimJobIntake, ChipRolledFamiliesWarnOncePerEpisode) {
    build({{0x1362, true, 0}, {0x1398, false}, {0x1362, true, 0}});
    // The mask does not lead to a refusal here, unlike the missing mask on BM1387: the jobs are
    // accepted and mined without host rolling.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(take(make_job("m", 0x1fffe000, false)), wd::JobOutcome::Accepted);
    auto warns = logs.with_message(ROLLING_MSG);
    ASSERT_EQ(warns.size(), 1U);
    EXPECT_EQ(warns[0].level, brovand_common::log::Level::Warn);
    // One entry per active chain, so the family appears twice, and the inactive 0x1398 chain is
    // left out.
    EXPECT_EQ(warns[0].field("unsupported_families"), "[\"0x1362\", \"0x1362\"]");
    EXPECT_EQ(warns[0].field("version_mask"), "0x1FFFE000");
    // A job without a mask ends the episode.
    ASSERT_EQ(take(make_job("n", 0, false)), wd::JobOutcome::Accepted);
    (void)take(make_job("m2", 0x1fffe000, false));
    EXPECT_EQ(logs.with_message(ROLLING_MSG).size(), 2U);
}

TEST_F(SimJobIntake, BoardWithoutActiveChainsAcceptsEverything) {
    // The refusal looks at active chains, so an inactive BM1387 chain does not block a job without
    // a mask.
    build({{0x1387, false}});
    EXPECT_EQ(take(make_job("a", 0, false)), wd::JobOutcome::Accepted);
    EXPECT_EQ(take(make_job("b", 0x1fffe000, false)), wd::JobOutcome::Accepted);
    EXPECT_FALSE(logs.contains(REFUSE_MSG));
    EXPECT_FALSE(logs.contains(ROLLING_MSG));
}

}  // namespace
