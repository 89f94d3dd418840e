#include <brovand/modes/tap/tap.hpp>

#include "../mode_rig.hpp"
#include "../sim_jobs.hpp"

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/fake_phys_mem.hpp>
#include <brovand_hal/sim/fpga_chain_engine.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace {

namespace tap = brovand::s19j_tap_mining;
namespace fc = brovand_hal::fpga_chain;
namespace swork = brovand_stratum::work;
using brovand_common::Status;
using brovand_common::runtime::Task;
using brovand_common::runtime::TaskScope;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using brovand_hal::sim::FpgaChainEngine;
using brovand_stratum::ShareSubmission;
using namespace std::chrono_literals;

constexpr std::uint64_t BASE = 0x43C30000;

// bosminer's chain: the engine on /dev/mem at the default base with
// bosminer's CTRL; the test plays the pool through the channel ends.
struct Rig : brovand::test::ModeRig {
    std::shared_ptr<FpgaChainEngine> engine = FpgaChainEngine::create();
    std::shared_ptr<brovand_hal::sim::FakePhysMem> mem = std::make_shared<brovand_hal::sim::FakePhysMem>();

    Rig() : ModeRig("tap.worker") {
        engine->place_devmem(*mem, BASE);
        engine->poke(fc::Block::Common, fc::AM2_CTRL, tap::EXPECTED_CTRL);
        engine->poke(fc::Block::Common, fc::BAUD_REG, 0x03);
        engine->clear_log();
    }

    tap::TapSeams seams() {
        auto s = common_seams<tap::TapSeams>();
        s.env.mem = mem;
        return s;
    }

    using Script = std::function<Task<void>(Rig*)>;

    // The run's result. The script runs once the pool side exists (never for
    // a start-up refusal); afterwards the token is cancelled.
    Status run(Script script = {}) {
        auto driver = [](Rig* rig, Script play) -> Task<Status> {
            auto miner = tap::S19jTapMiner::create(rig->config, rig->shutdown, rig->seams());
            if (!miner) co_return std::unexpected(miner.error());
            TaskScope scope(co_await boost::asio::this_coro::executor);
            auto mode = scope.spawn(miner->run());
            for (int i = 0; i < 100 && !rig->pool.jobs && !mode.is_finished(); ++i) {
                co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
            }
            if (play && rig->pool.jobs) {
                Task<void> playing = play(rig);
                co_await std::move(playing);
            }
            co_return co_await stop(rig, mode);
        };
        return finish(driver(this, std::move(script)));
    }

    // Nothing but WORK_TX_FIFO was ever written.
    [[nodiscard]] std::size_t foreign_writes() const {
        std::size_t n = 0;
        for (const auto& w : engine->writes()) {
            if (!(w.block == fc::Block::WorkTx && w.offset == fc::WORK_TX_FIFO)) ++n;
        }
        return n;
    }
};

using brovand::test::send_job;

std::uint32_t w1_for(std::uint8_t work_id, std::uint8_t solution = 0) {
    return static_cast<std::uint32_t>(work_id) << 9 | solution;
}

TEST(TapStartup, ChainBaseTexts) {
    struct Case {
        std::optional<std::string> text;
        std::optional<std::uint64_t> base;
    };
    const std::vector<Case> cases = {
        {std::nullopt, BASE},          {"43c30000", BASE},        {"0x43c30000", BASE},
        {"0x0x43C30000", BASE},        {"+43C30000", BASE},       {"0X43C30000", std::nullopt},
        {"", std::nullopt},            {"0x", std::nullopt},      {"+", std::nullopt},
        {"-1", std::nullopt},          {"43c3 0000", std::nullopt}, {"1" + std::string(16, '0'), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.value_or("(unset)"));
        const auto parsed = tap::parse_chain_base(c.text);
        if (c.base) {
            ASSERT_TRUE(parsed.has_value());
            EXPECT_EQ(*parsed, *c.base);
        } else {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error().display_chain(), "Invalid fpga_chain_base hex: " + *c.text);
        }
    }
}

TEST(TapStartup, GlitchUioIndex) {
    struct Case {
        std::optional<std::string> value;
        std::uint8_t index;
    };
    for (const Case& c : {Case{std::nullopt, 18}, Case{"abc", 18}, Case{"300", 18}, Case{"+7", 7}, Case{"0", 0},
                          Case{"255", 255}, Case{"", 18}}) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        auto over = c.value ? EnvOverride(std::string(tap::GLITCH_UIO_ENV), *c.value)
                            : EnvOverride::unset(std::string(tap::GLITCH_UIO_ENV));
        EXPECT_EQ(tap::glitch_uio_index(), c.index);
    }
}

// Every refusal ends the run before any channel exists and writes nothing.
TEST(TapStartup, RefusalsTouchNothing) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> setup;
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {"bosminer stopped", [](Rig& r) { r.engine->poke(fc::Block::Common, fc::AM2_CTRL, 0); },
         "Tap mode requires bosminer to have the chain initialized and mining. CTRL=0x00000000, expected "
         "0x00901002.\n\nTo use tap mode:\n1. Start bosminer and confirm the chain is hashing.\n"},
        {"chain id 2", [](Rig& r) { r.config.mining.fpga_chain_id = 2; },
         "am2 supports fpga_chain_id 1 or 4 (physical 2 or 3); got 2"},
        {"no /dev/mem", [](Rig& r) { r.mem->fail_open(EACCES); },
         "Failed to open FPGA chain via /dev/mem (open_am2): "},
        {"bad base", [](Rig& r) { r.config.mining.fpga_chain_base = "0X43C30000"; },
         "Invalid fpga_chain_base hex: 0X43C30000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.setup(rig);
        const Status ran = rig.run();
        ASSERT_FALSE(ran.has_value());
        EXPECT_TRUE(ran.error().display_chain().starts_with(c.error_start)) << ran.error().display_chain();
        EXPECT_FALSE(rig.pool.jobs.has_value());
        EXPECT_TRUE(rig.engine->writes().empty());
    }
}

// Block 100000's share through WORK_TX and WORK_RX: the third frame (work id
// 4, extranonce2 02) takes the nonce; bosminer's odd-id nonce is stale; the
// run writes nothing but WORK_TX and leaves the chain as it was.
TEST(TapMining, MinesAShareWritingOnlyWorkTx) {
    Rig rig;
    CaptureSubscriber capture;
    std::optional<ShareSubmission> share;
    const Status ran = rig.run([&share](Rig* r) -> Task<void> {
        co_await send_job(r, brovand::test::block_100000_job());
        // Frames at 10, 20 and 30 ms: the job came after the first tick.
        co_await r->clock->sleep(35ms);
        r->engine->push_nonce(0xDEADBEEF, w1_for(3));
        r->engine->push_nonce(brovand::test::BLOCK_100000_NONCE, w1_for(4));
        co_await r->clock->sleep(6ms);
        auto got = r->pool.shares->try_recv();
        if (got) share = std::move(*got);
    });
    ASSERT_TRUE(ran.has_value()) << ran.error().display_chain();
    ASSERT_TRUE(share.has_value());
    brovand::test::expect_block_100000_share(*share, "tap.worker");
    EXPECT_EQ(share->ntime, "4d1b2237");
    EXPECT_EQ(share->version, 1U);
    EXPECT_TRUE(capture.contains("Stale nonce (no work history — likely bosminer's)"));
    EXPECT_TRUE(capture.contains("SHARE SUBMIT #1"));
    EXPECT_TRUE(capture.contains("WORK #3 sent (20 words to FPGA WORK_TX)"));
    EXPECT_FALSE(capture.contains("WORK #4 sent (20 words to FPGA WORK_TX)"));
    EXPECT_TRUE(capture.contains("Shutdown requested — tap mode exiting (hardware stays with bosminer)"));
    EXPECT_TRUE(capture.contains("=== TAP MODE SHUTDOWN (no hardware teardown — bosminer owns state) ==="));
    EXPECT_EQ(rig.foreign_writes(), 0U);
    const std::vector<std::uint32_t> words = rig.engine->work_words();
    ASSERT_GE(words.size(), 60U);
    EXPECT_EQ(words.size() % 20, 0U);
    for (std::size_t f = 0; f < 3; ++f) {
        SCOPED_TRACE(f);
        EXPECT_EQ(words[20 * f], 4 * f);  // work ids 0, 2, 4
        EXPECT_EQ(words[20 * f + 1], 0x1b04864cU);
        EXPECT_EQ(words[20 * f + 2], 0x4d1b2237U);
        for (std::size_t i = 4; i < 12; ++i) EXPECT_EQ(words[20 * f + i], words[20 * f + i + 8]);
    }
}

TEST(TapMining, WorkFrameCarriesTheStateWordsHighFirst) {
    swork::WorkCounter counter;
    const swork::StratumWork work = swork::build_work(counter, brovand::test::block_100000_job());
    const auto frame = tap::work_frame(126, work);
    EXPECT_EQ(frame[0], 252U);
    const auto& m = work.midstates.front();
    const std::uint32_t h7 = static_cast<std::uint32_t>(m[28]) << 24 | static_cast<std::uint32_t>(m[29]) << 16 |
                             static_cast<std::uint32_t>(m[30]) << 8 | m[31];
    const std::uint32_t h0 = static_cast<std::uint32_t>(m[0]) << 24 | static_cast<std::uint32_t>(m[1]) << 16 |
                             static_cast<std::uint32_t>(m[2]) << 8 | m[3];
    EXPECT_EQ(frame[4], h7);
    EXPECT_EQ(frame[11], h0);
    EXPECT_EQ(frame[3], static_cast<std::uint32_t>(work.header_tail[0]) |
                            static_cast<std::uint32_t>(work.header_tail[1]) << 8 |
                            static_cast<std::uint32_t>(work.header_tail[2]) << 16 |
                            static_cast<std::uint32_t>(work.header_tail[3]) << 24);
}

TEST(TapMining, HistorySlotKeepsTheNewest32) {
    tap::TapWorkHistory history;
    for (int i = 0; i < 33; ++i) {
        tap::TapWorkRecord r;
        r.job_id = std::to_string(i);
        history.push(6, std::move(r));
    }
    ASSERT_EQ(history.slot(6).size(), 32U);
    EXPECT_EQ(history.slot(6).front().job_id, "1");
    EXPECT_EQ(history.slot(6).back().job_id, "32");
    history.clear();
    EXPECT_TRUE(history.slot(6).empty());
}

// Without any job the dispatch tick still reads CTRL; a change ends the run
// with success, also when WORK_RX never reports empty.
TEST(TapMining, CtrlDriftLeaves) {
    for (const bool stuck_rx : {false, true}) {
        SCOPED_TRACE(stuck_rx);
        Rig rig;
        if (stuck_rx) rig.engine->set_never_empty(true);
        CaptureSubscriber capture;
        bool ended_by_drift = false;
        const Status ran = rig.run([&ended_by_drift](Rig* r) -> Task<void> {
            co_await r->clock->sleep(30ms);
            r->engine->poke(fc::Block::Common, fc::AM2_CTRL, 0x00901003);
            co_await r->clock->sleep(11ms);
            ended_by_drift = !r->shutdown.is_cancelled();
        });
        ASSERT_TRUE(ran.has_value()) << ran.error().display_chain();
        EXPECT_TRUE(ended_by_drift);
        const auto drift = capture.with_message("CTRL drifted — bosminer may have resumed. Exiting tap mode to avoid collision.");
        ASSERT_EQ(drift.size(), 1U);
        EXPECT_EQ(drift[0].field("ctrl"), "0x00901003");
        EXPECT_EQ(drift[0].field("expected"), "0x00901002");
        EXPECT_FALSE(capture.contains("Shutdown requested — tap mode exiting (hardware stays with bosminer)"));
        EXPECT_TRUE(capture.contains("=== TAP MODE SHUTDOWN (no hardware teardown — bosminer owns state) ==="));
        EXPECT_EQ(rig.foreign_writes(), 0U);
    }
}

// A WORK_RX stuck at not-empty with no job: every entry counts towards the
// drain's bound, so SIGTERM still ends the run.
TEST(TapMining, StuckWorkRxStillShutsDown) {
    Rig rig;
    rig.engine->set_never_empty(true);
    CaptureSubscriber capture;
    const Status ran = rig.run([](Rig* r) -> Task<void> { co_await r->clock->sleep(20ms); });
    ASSERT_TRUE(ran.has_value()) << ran.error().display_chain();
    EXPECT_TRUE(capture.contains("Shutdown requested — tap mode exiting (hardware stays with bosminer)"));
}

// A pool side that stopped reading fills the share channel; SIGTERM ends
// the wait and the run.
TEST(TapMining, FullShareChannelDoesNotHoldShutdown) {
    Rig rig;
    CaptureSubscriber capture;
    const Status ran = rig.run([](Rig* r) -> Task<void> {
        co_await send_job(r, brovand::test::block_100000_job());
        // Frames at 10, 20 and 30 ms: the job came after the first tick.
        co_await r->clock->sleep(35ms);
        for (int i = 0; i < 300; ++i) r->engine->push_nonce(brovand::test::BLOCK_100000_NONCE, w1_for(4));
        co_await r->clock->sleep(30ms);
    });
    ASSERT_TRUE(ran.has_value()) << ran.error().display_chain();
    EXPECT_TRUE(capture.contains("SHARE SUBMIT #256"));
    EXPECT_FALSE(capture.contains("SHARE SUBMIT #257"));
    EXPECT_TRUE(capture.contains("Shutdown requested — tap mode exiting (hardware stays with bosminer)"));
}

// Version-rolling jobs are refused (once per run of them); a clean job with
// a mask still resets the history, and the next plain job mines from
// extranonce2 0.
TEST(TapMining, VersionRollingJobsAreRefused) {
    Rig rig;
    CaptureSubscriber capture;
    const Status ran = rig.run([](Rig* r) -> Task<void> {
        swork::StratumJob rolled = brovand::test::block_100000_job("r1");
        rolled.version_mask = 0x1fffe000;
        co_await send_job(r, rolled);
        rolled.job_id = "r2";
        rolled.clean_jobs = false;
        co_await send_job(r, rolled);
        co_await r->clock->sleep(25ms);
        EXPECT_TRUE(r->engine->work_words().empty());
        co_await send_job(r, brovand::test::block_100000_job("plain", false));
        co_await r->clock->sleep(25ms);
        rolled.job_id = "r3";
        co_await send_job(r, rolled);
        co_await r->clock->sleep(25ms);
    });
    ASSERT_TRUE(ran.has_value()) << ran.error().display_chain();
    EXPECT_EQ(capture.with_message("Tap mode cannot safely submit rolled-version shares — refusing version-rolling jobs")
                  .size(),
              2U);
    EXPECT_EQ(capture.with_message("NEW BLOCK — clearing work history + flushing WORK_RX (TX untouched, bosminer's "
                                   "in-flight work survives)")
                  .size(),
              1U);
    const auto first = capture.with_message("WORK #1 sent (20 words to FPGA WORK_TX)");
    ASSERT_EQ(first.size(), 1U);
    EXPECT_EQ(first[0].field("pool_job"), "plain");
    EXPECT_EQ(rig.foreign_writes(), 0U);
}

// The pool client's marker before a switch (the V1 client also sends one
// when its reconnects keep failing) is no work: bosminer's chain gets none
// of ours until the next job.
TEST(TapMining, PoolSwitchFlushPausesOurWork) {
    Rig rig;
    CaptureSubscriber capture;
    std::size_t words_before = 0;
    std::size_t words_paused = 0;
    const Status ran = rig.run([&](Rig* r) -> Task<void> {
        co_await send_job(r, brovand::test::block_100000_job("j1"));
        co_await r->clock->sleep(25ms);
        swork::StratumJob marker;
        marker.clean_jobs = true;
        co_await send_job(r, marker);
        // The loop takes the job before the next dispatch tick.
        co_await r->clock->sleep(1ms);
        words_before = r->engine->work_words().size();
        co_await r->clock->sleep(50ms);
        words_paused = r->engine->work_words().size();
        co_await send_job(r, brovand::test::block_100000_job("j2"));
        co_await r->clock->sleep(25ms);
    });
    ASSERT_TRUE(ran.has_value()) << ran.error().display_chain();
    EXPECT_GT(words_before, 0U);
    EXPECT_EQ(words_paused, words_before);
    EXPECT_GT(rig.engine->work_words().size(), words_paused);
    EXPECT_TRUE(capture.contains("Pool switch flush complete; tap work paused until the next pool notify"));
    EXPECT_EQ(rig.foreign_writes(), 0U);
}

TEST(TapPoolEvents, LogsByKind) {
    using brovand_stratum::PoolConnectionState;
    using brovand_stratum::StratumEvent;
    CaptureSubscriber capture;
    const std::optional<bool> ended_early = brovand::test::pool_events_ended_early(
        {StratumEvent(StratumEvent::StateChanged{PoolConnectionState::Authorized}),
         StratumEvent(StratumEvent::DifficultyChanged{1024.5}),
         StratumEvent(StratumEvent::ShareAccepted{"j1", 8.0, std::nullopt}),
         StratumEvent(StratumEvent::ShareRejected{"j2", 21, "Stale", std::nullopt}),
         StratumEvent(StratumEvent::Donation{})},
        tap::pool_event_task);
    ASSERT_TRUE(ended_early.has_value());
    EXPECT_FALSE(*ended_early);
    EXPECT_EQ(brovand::test::messages_of(capture, tap::LOG_TARGET),
              (std::vector<std::string>{"Pool: Authorized", "Pool difficulty: 1024.5", "SHARE ACCEPTED",
                                        "SHARE REJECTED"}));
    const auto accepted = capture.with_message("SHARE ACCEPTED");
    ASSERT_EQ(accepted.size(), 1U);
    EXPECT_EQ(accepted[0].field("achieved_difficulty"), "None");
}

}  // namespace
