// The dispatch tick over simulated chains with the real chip drivers, the
// header rebuilt for the first-work diagnostic, and mining-sync events.

#include <brovand/work_dispatcher/work_build.hpp>

#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include <brovand_asic/drivers/bm1362.hpp>
#include <brovand_asic/drivers/bm1398.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sync/broadcast.hpp>

#include "work_dispatcher_sim_board.hpp"

namespace {

namespace wd = brovand::work_dispatcher;
namespace fc = brovand_hal::fpga_chain;
namespace drv = brovand_asic::drivers;
using brovand_common::log::Level;
using brovand_common::sim::CaptureSubscriber;
using wd_board::ChainSpec;
using wd_board::make_job;
using namespace std::chrono_literals;

// The BM1398 driver, failing on chosen chains (by their engine's number).
class FlakyDriver final : public drv::AsicDriver {
public:
    // These are the numbers from chain_id() on the FPGA chain, counted from 0. The logs use other
    // ones: engine 0 appears there as chain 5 and engine 1 as chain 6.
    std::set<std::uint8_t> failing;

    std::uint16_t chip_id() const override { return m_inner.chip_id(); }
    std::string_view name() const override { return m_inner.name(); }
    std::uint32_t core_count() const override { return m_inner.core_count(); }
    std::uint32_t response_len() const override { return m_inner.response_len(); }
    std::uint32_t init_baud() const override { return m_inner.init_baud(); }
    std::uint32_t fast_baud() const override { return m_inner.fast_baud(); }
    // Setup calls succeed without touching the chain, so they leave no trace in the engines' logs
    // and words that the tests inspect.
    drv::AsicResult<void> init_chain(const drv::Chain&, std::uint8_t, std::uint16_t) const override { return {}; }
    drv::AsicResult<void> set_frequency(const drv::Chain&, std::uint8_t, std::uint16_t) const override { return {}; }
    drv::AsicResult<void> set_voltage(brovand_asic::pic::Pic16DirectHandle&, std::uint16_t) const override {
        return {};
    }
    drv::AsicResult<std::uint16_t> send_work(const drv::Chain& chain, const drv::AsicWork& work) const override {
        // Fails before the real driver is reached, so that no part of the item gets into the
        // engine's FIFO.
        if (failing.contains(chain.chain_id())) return std::unexpected(brovand_asic::AsicError::fifo_timeout(chain.chain_id(), "simulated"));
        return m_inner.send_work(chain, work);
    }
    drv::AsicResult<drv::DecodedNonce> decode_nonce(std::uint32_t w0, std::uint32_t w1) const override {
        return m_inner.decode_nonce(w0, w1);
    }
    std::uint32_t job_interval_ms(std::uint8_t n) const override { return m_inner.job_interval_ms(n); }
    std::uint32_t ticket_mask(std::uint32_t d) const override { return m_inner.ticket_mask(d); }
    drv::PllConfig pll_config(std::uint16_t mhz) const override { return m_inner.pll_config(mhz); }

private:
    drv::bm1398::Bm1398Driver m_inner;
};

// Holds what one dispatch tick works on. A test calls build(), sets a job and then calls tick() as
// often as it needs; work state, counters and pause flag carry over from tick to tick.
class SimDispatchTick : public ::testing::Test {
protected:
    // Replaces the board, the ring and the burst counters but leaves state, counters and logs
    // alone. A test that builds more than once has to reset those itself where they matter.
    void build(std::vector<ChainSpec> specs, std::size_t ring_slots = 256) {
        board = std::make_unique<wd_board::SimBoard>(std::move(specs));
        ring = std::make_unique<wd::WorkRing>(ring_slots);
        bursts = wd::BurstCounters(board->chains.size());
    }

    // Makes a new context each time, so changes to driver or pause between ticks take effect. The
    // last work id is the ring size less one: 255 for 256 slots and 65535 for 65536, the largest
    // that fits in 16 bits.
    std::size_t tick() {
        wd::DispatchContext ctx{board->clock, driver,   board->chains, *ring, static_cast<std::uint16_t>(ring->size() - 1),
                                counters,     bursts,   pause};
        return wd::dispatch_tick(state, ctx);
    }

    // Captures from Debug up, since several tests count debug messages or require that there are
    // none.
    CaptureSubscriber logs{Level::Debug};
    std::unique_ptr<wd_board::SimBoard> board;
    std::unique_ptr<wd::WorkRing> ring;
    wd::WorkState state;
    wd::DispatcherCounters counters;
    wd::BurstCounters bursts;
    std::atomic<bool> pause{false};
    FlakyDriver flaky;
    // A pointer beside the object, so that a test can take the driver away by setting it to null.
    const drv::AsicDriver* driver = &flaky;
};

TEST_F(SimDispatchTick, EachChainWithRoomGetsItsOwnItem) {
    build({{0x1398}, {0x1398}});
    state.set_job(make_job("j", 0x1fffe000, true));
    // The result of a tick is the number of items sent, not the number of chains looked at.
    ASSERT_EQ(tick(), 2U);
    const auto w0 = ring->get(0);
    const auto w1 = ring->get(1);
    ASSERT_TRUE(w0 && w1);
    EXPECT_EQ(w0->generation, 0U);
    EXPECT_EQ(w1->generation, 1U);
    EXPECT_EQ(w0->extranonce2(), "00000000");
    // The counter value 1 as four bytes, lowest byte first. Different extranonce2 values keep the
    // two chains from hashing the same work.
    EXPECT_EQ(w1->extranonce2(), "01000000");
    // Both counters already stand at the next value to hand out.
    EXPECT_EQ(state.generation, 2U);
    EXPECT_EQ(state.extranonce2, 2U);
    EXPECT_EQ(counters.work_dispatched, 2U);
    EXPECT_EQ(bursts.dispatches, 2U);
    EXPECT_EQ(bursts.chain_dispatches, (std::vector<std::uint32_t>{1, 1}));
    // The first chain got the first item: work id 0 in its 68-word item.
    EXPECT_FALSE(board->engines[0]->work_words().empty());
    EXPECT_FALSE(board->engines[1]->work_words().empty());
    EXPECT_EQ(board->engines[0]->work_words().size(), board->engines[1]->work_words().size());
}

TEST_F(SimDispatchTick, FullChainIsPassedOverAndInactiveChainUntouched) {
    build({{0x1398}, {0x1398, false}, {0x1398}});
    // A full FIFO is a normal state: the chain is skipped without a failure and can get work in a
    // later tick.
    board->engines[0]->set_work_tx_full(true);
    state.set_job(make_job("j", 0x1fffe000, true));
    ASSERT_EQ(tick(), 1U);
    EXPECT_TRUE(board->engines[0]->work_words().empty());
    // An empty log means that not even a register was read on the inactive chain.
    EXPECT_TRUE(board->engines[1]->log().empty());
    EXPECT_FALSE(board->engines[2]->work_words().empty());
    EXPECT_EQ(bursts.chain_dispatches, (std::vector<std::uint32_t>{0, 0, 1}));
    // Work id 0 and generation 0 went to the third chain: chains that are passed over use up
    // neither.
    ASSERT_TRUE(ring->get(0));
    EXPECT_EQ(ring->get(0)->generation, 0U);
}

// A board the thermal protection switched off gets no work until it is on
// again; the others go on.
TEST_F(SimDispatchTick, ChainWhoseBoardIsOffGetsNoWork) {
    build({{0x1398}, {0x1398}, {0x1398}});
    board->chains[0].board_off = true;
    board->chains[2].board_off = true;
    state.set_job(make_job("j", 0x1fffe000, true));
    ASSERT_EQ(tick(), 1U);
    EXPECT_TRUE(board->engines[0]->work_words().empty());
    EXPECT_FALSE(board->engines[1]->work_words().empty());
    EXPECT_TRUE(board->engines[2]->work_words().empty());
    // With every board off the tick sends nothing; switching one back on is enough for work to
    // flow again, with no new job needed.
    for (auto& chain : board->chains) chain.board_off = true;
    EXPECT_EQ(tick(), 0U);
    board->chains[0].board_off = false;
    EXPECT_EQ(tick(), 1U);
    EXPECT_FALSE(board->engines[0]->work_words().empty());
}

TEST_F(SimDispatchTick, RollingMaskFollowsTheChainFamily) {
    // Three bits on the BM1398 give 2^3 = 8 midstates built by the host. The BM1362 chain has zero
    // bits and gets a single midstate.
    build({{0x1398, true, 3}, {0x1362, true, 0}}, 65536);
    state.set_job(make_job("j", 0x1fffe000, true));
    ASSERT_EQ(tick(), 2U);
    const auto legacy = ring->get(0);
    const auto rolled_on_chip = ring->get(1);
    ASSERT_TRUE(legacy && rolled_on_chip);
    ASSERT_EQ(legacy->midstates.size(), 8U);
    // The version bits count up in steps of the mask's lowest bit, 0x2000: slot 5 is 5 * 0x2000 =
    // 0xa000.
    const std::vector<std::string> bits = {"00000000", "00002000", "00004000", "00006000",
                                           "00008000", "0000a000", "0000c000", "0000e000"};
    for (std::size_t k = 0; k < bits.size(); ++k) EXPECT_EQ(legacy->version_bits(k), bits[k]);
    EXPECT_EQ(rolled_on_chip->midstates.size(), 1U);
    // For this chain the host rolls nothing, so the work carries an empty mask and has no version
    // bits to report.
    EXPECT_EQ(rolled_on_chip->version_mask(), 0U);
    EXPECT_FALSE(rolled_on_chip->version_bits(0));
}

TEST_F(SimDispatchTick, GuardedRingStallsUntilTheOldestWorkIsFiveSecondsOld) {
    build({{0x1398}});
    state.set_job(make_job("j", 0x1fffe000, true));
    // Fills each slot with work stamped 1 ms after the one before, so slot 0 is the oldest and the
    // slots come free one at a time.
    for (std::size_t i = 0; i < 256; ++i) {
        auto w = std::make_shared<wd::DispatchedWork>();
        w->dispatched_at = board->clock.now() + std::chrono::milliseconds(i);
        ring->store(i, std::move(w));
    }
    // Slot 0 is now 4900 ms old and the others are younger, so none has reached the 5000 ms guard.
    board->clock.advance(4900ms);
    EXPECT_EQ(tick(), 0U);
    auto stalls = logs.with_message("All work_id slots are recently dispatched; stalling this dispatch tick");
    ASSERT_EQ(stalls.size(), 1U);
    EXPECT_EQ(stalls[0].field("work_id_space"), "256");
    EXPECT_EQ(stalls[0].field("guard_ms"), "5000");
    EXPECT_EQ(state.work_id_cursor, 0U) << "a full search comes back to where it started";
    // A stalled tick uses up no generation either, so the next work sent is still number 0.
    EXPECT_EQ(state.generation, 0U);

    // Slot 0 is now exactly 5000 ms old, which is enough, while slot 1 at 4999 ms is still
    // guarded.
    board->clock.advance(100ms);
    EXPECT_EQ(tick(), 1U);
    EXPECT_EQ(ring->get(0)->generation, 0U);
    // The reused slot carries the new time, so its guard starts over.
    EXPECT_EQ(ring->get(0)->dispatched_at, board->clock.now());
}

TEST_F(SimDispatchTick, DispatchLogsThinOutWithTheCount) {
    struct Case {
        std::uint64_t before;
        std::optional<Level> level;
        const char* message;
    };
    // The number in the message is the count before the send plus one. Item 3 gets the full text
    // at Info, 4 and 100 a short Debug line, 101 and 999 nothing, and 1000 a Debug line again.
    const Case cases[] = {
        {2, Level::Info, "WORK #3 DISPATCHED to chain 5 — block header data sent to FPGA WORK_TX_FIFO. 4 ASIC chips "
                         "are now hashing this work in parallel."},
        {3, Level::Debug, "Work #4 dispatched"},
        {99, Level::Debug, "Work #100 dispatched"},
        {100, std::nullopt, "Work #101 dispatched"},
        {998, std::nullopt, "Work #999 dispatched"},
        {999, Level::Debug, "Work #1000 dispatched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        build({{0x1398}});
        state.set_job(make_job("j", 0x1fffe000, true));
        counters.work_dispatched = c.before;
        // Drops the events of the case before, so that the count of hits belongs to this tick.
        logs.clear();
        ASSERT_EQ(tick(), 1U);
        const auto hits = logs.with_message(c.message);
        // No level means that the dispatch must still happen but stay silent.
        if (!c.level) {
            EXPECT_TRUE(hits.empty());
            continue;
        }
        ASSERT_EQ(hits.size(), 1U);
        EXPECT_EQ(hits[0].level, *c.level);
        if (*c.level == Level::Info) {
            EXPECT_EQ(hits[0].field("ntime"), "0x66000000");
            EXPECT_EQ(hits[0].field("nbits"), "0x1703a30c");
            EXPECT_EQ(hits[0].field("total_dispatched"), "3");
        }
    }
}

TEST_F(SimDispatchTick, SendFailuresCostOnlyThatChain) {
    build({{0x1398}, {0x1398}, {0x1398}});
    state.set_job(make_job("j", 0x1fffe000, true));
    // Engines 0 and 1 fail, which the logs below show as chains 5 and 6.
    flaky.failing = {0, 1};
    EXPECT_EQ(tick(), 1U);
    const auto first = logs.with_message("Failed to dispatch work — check FPGA WORK_TX_FIFO state");
    ASSERT_EQ(first.size(), 1U);
    EXPECT_EQ(first[0].field("chain_id"), "5");
    EXPECT_EQ(first[0].field("total_dispatched"), "0");
    // The second failure gets the short message although nothing has been sent yet: the long hint
    // appears once in this tick.
    const auto later = logs.with_message("Work dispatch failed");
    ASSERT_EQ(later.size(), 1U);
    EXPECT_EQ(later[0].field("chain_id"), "6");
    EXPECT_FALSE(board->engines[2]->work_words().empty());
    // Work ids and generations of failed sends stay used.
    EXPECT_FALSE(ring->get(0));
    EXPECT_FALSE(ring->get(1));
    ASSERT_TRUE(ring->get(2));
    // The two failed sends took generations 0 and 1, so the good one has 2. Their ring slots stay
    // empty, so a result that came back with such an id would find no work.
    EXPECT_EQ(ring->get(2)->generation, 2U);
}

TEST_F(SimDispatchTick, FirstWorkDiagnosticsRepeatUntilASendSucceeds) {
    build({{0x1398}});
    state.set_job(make_job("j", 0x1fffe000, true));
    // The first two ticks fail and each logs the diagnostic. The third succeeds and logs it a last
    // time; the fourth is silent, which leaves the total at three.
    flaky.failing = {0};
    (void)tick();
    (void)tick();
    EXPECT_EQ(logs.with_message("WORK_DIAG: First work item — midstate + header_tail sent to ASIC").size(), 2U);
    flaky.failing.clear();
    (void)tick();
    (void)tick();
    EXPECT_EQ(logs.with_message("WORK_DIAG: First work item — midstate + header_tail sent to ASIC").size(), 3U);
    const auto rebuilt = logs.with_message(
        "WORK_DIAG: Full block header reconstruction (76 bytes, no nonce). Verify: SHA256d(header[0:76]+nonce_le) "
        "should match pool's hash.");
    ASSERT_EQ(rebuilt.size(), 3U);
    // Version 0x20000000 with its lowest byte first, as the block header stores it.
    EXPECT_TRUE(rebuilt[0].field("full_header_76")->starts_with("00000020"));
}

TEST_F(SimDispatchTick, IdleWithoutDriverJobOrHardwareAccess) {
    build({{0x1398}});
    EXPECT_EQ(tick(), 0U) << "no job";
    state.set_job(make_job("j", 0x1fffe000, true));
    // Another user may hold the hardware while this is set, so the tick has to give up before its
    // first register access, even with a job and a driver at hand.
    pause = true;
    EXPECT_EQ(tick(), 0U);
    EXPECT_TRUE(board->engines[0]->log().empty()) << "no register read while paused";
    pause = false;
    driver = nullptr;
    EXPECT_EQ(tick(), 0U);
    // Idle ticks must not log, not even at Debug, since the dispatcher ticks every few
    // milliseconds.
    EXPECT_TRUE(logs.events().empty());
}

// An engine that takes one item per 20 ms from a two-item FIFO: the 5 ms
// ticks keep it topped up, pass it over while it is full, and lose nothing.
TEST_F(SimDispatchTick, PacedFifoIsToppedUpAtTheEngineRate) {
    build({{0x1398}});
    // The FIFO is paced by the hardware clock, separate from the clock that stamps the work.
    brovand_hal::sim::PacedTx paced;
    paced.clock = board->hw_clock;
    paced.depth_items = 2;
    paced.item_words = 36;  // BM1398 with four midstate slots
    board->engines[0]->set_paced_tx(paced);
    board->engines[0]->poke(fc::Block::Common, fc::WORK_TIME, 2000000);  // 20 ms
    state.set_job(make_job("j", 0x1fffe000, true));
    std::vector<std::size_t> sent;
    for (int i = 0; i < 9; ++i) {  // 0, 5, ..., 40 ms
        sent.push_back(tick());
        // Both clocks move in step; if the hardware clock stood still, the FIFO would never drain
        // and the chain would stay full.
        board->hw_clock->advance(5ms);
        board->clock.advance(5ms);
    }
    // Taken at 0, 20 and 40 ms; queued at 5 and 10; full at 15, 25, 30, 35.
    EXPECT_EQ(sent, (std::vector<std::size_t>{1, 1, 1, 0, 1, 0, 0, 0, 1}));
    EXPECT_EQ(board->engines[0]->tx_words_dropped(), 0U);
    const auto taken = board->engines[0]->taken_items();
    // Five items were sent by the end: three taken by the engine and two still queued.
    ASSERT_EQ(taken.size(), 3U);
    // Items leave in dispatch order: work ids 0, 1, 2 (work id << 2 first).
    for (std::size_t k = 0; k < taken.size(); ++k) EXPECT_EQ(taken[k][0], k << 2);
}

// The diagnostic header is the header the chips hash, less the nonce.
TEST(WorkBuild, ReconstructedHeaderMatchesTheBuiltWork) {
    const auto job = make_job("j", 0x1fffe000, true);
    // A counter above 255 makes two extranonce2 bytes differ from zero, so a mix-up in byte order
    // between the two paths would change the merkle root.
    brovand_stratum::work::WorkCounter counter{0x0102, 0x1fffe000};
    const auto work = brovand_stratum::work::build_work(counter, job);
    const auto r = wd::reconstruct_header(job, work.extranonce2, work.version, work.ntime(), work.nbits());
    const auto full = work.header(0, 0);
    // The comparison runs over the length of the rebuilt header, 76 bytes, so the four nonce bytes
    // at the end of the full header stay out of it.
    EXPECT_TRUE(std::equal(r.header.begin(), r.header.end(), full.begin()));
    EXPECT_EQ(r.header[0], 0x00);
    EXPECT_EQ(r.header[3], 0x20);
    EXPECT_EQ(r.merkle_root, work.merkle_root);
    // Between the two coinbase parts lie extranonce1 and extranonce2, four bytes each for this
    // job.
    EXPECT_EQ(r.coinbase_len, job.coinbase1.size() + 4 + 4 + job.coinbase2.size());
}

TEST(WorkBuild, LenientHexDecoding) {
    struct Case {
        std::string_view text;
        std::vector<std::uint8_t> bytes;
    };
    // Decoding never fails. Outer blanks are trimmed and a pair with a bad digit becomes a zero
    // byte as a whole, so "1g" gives 0x00 and not 0x01. An odd last digit is dropped: "abc" gives
    // just 0xAB.
    const Case cases[] = {
        {"00ff10", {0x00, 0xFF, 0x10}}, {"  AbCd \n", {0xAB, 0xCD}}, {"zz1g", {0x00, 0x10}},
        {"abc", {0xAB}},                {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(wd::lenient_hex_decode(c.text), c.bytes);
    }
}

TEST(MiningSync, EventTextHoldsTheCallersFieldsOnly) {
    const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
    wd::MiningSyncEvent e;
    e.kind = brovand_api_types::MiningSyncEventKind::DispatchBurst;
    e.chain_id = 2;
    e.target_difficulty = 512.0;
    e.count = 30;
    e.job_id = "j";
    struct Case {
        float intensity;
        double expected;
    };
    // Intensity is clamped to the range 0 to 1: 1.7 becomes 1.0 and -0.2 becomes 0.0. The value
    // 0.5 is exact in both float and double, so it can be compared for equality.
    for (const Case& c : {Case{1.7F, 1.0}, Case{-0.2F, 0.0}, Case{0.5F, 0.5}}) {
        e.intensity = c.intensity;
        const auto j = nlohmann::json::parse(wd::mining_sync_text(e, at));
        EXPECT_EQ(j["intensity"].get<double>(), c.expected);
        EXPECT_EQ(j["type"], "mining_sync");
        EXPECT_EQ(j["event"], "dispatch_burst");
        EXPECT_EQ(j["timestamp_ms"], 1700000000123ULL);
        EXPECT_EQ(j["target_difficulty"], 512.0);
        // Fields the caller did not set are left out of the text instead of being written as null
        // or zero.
        EXPECT_FALSE(j.contains("difficulty"));
        EXPECT_FALSE(j.contains("error_code"));
    }
    // The flag alone brings in the error_code key; the test sets no value for it.
    e.with_error_code = true;
    // Details become keys at the top level of the object, beside the fixed fields, and not a
    // nested object.
    e.details.emplace_back("work_ring_occupancy", std::uint64_t{7});
    const auto j = nlohmann::json::parse(
        wd::mining_sync_text(e, std::chrono::system_clock::time_point(std::chrono::milliseconds(-5))));
    EXPECT_EQ(j["error_code"], -1387);
    EXPECT_EQ(j["work_ring_occupancy"], 7);
    // A time 5 ms before the epoch is written as 0; as an unsigned number it would otherwise wrap
    // to a huge value.
    EXPECT_EQ(j["timestamp_ms"], 0);
}

}  // namespace
