/*
 * Checks how raw two-word responses from a chain's receive FIFO become fresh nonces, and how the
 * rest are sorted into stale, duplicate and hardware-error counts. The first tests feed the pure
 * helpers from tables: the work field split, the chip index and the stale window. The others push
 * words into a simulated chain, store matching work in the ring, and drain through NonceIntake, or
 * through PairedIntake, which adds hashing. A pass opens with begin_chain, then calls next until
 * it reports an exit; the counters, ring and pause flag live in IntakeFixture and are shared with
 * the intake through its context.
 */
#include "work_dispatcher_test_support.hpp"

#include <brovand/work_dispatcher/nonce_intake.hpp>
#include <brovand/work_dispatcher/share_validation.hpp>

#include <brovand_asic/drivers/registry.hpp>
#include <brovand_autotuner/chip_stats.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <set>

namespace {

using namespace std::chrono_literals;
namespace wd = brovand::work_dispatcher;
namespace fc = brovand_hal::fpga_chain;
using wd_test::FakeDriver;
using wd_test::make_work;
using wd_test::SimChain;
using wd_test::small_job;

TEST(WorkDispatcherNonceIntake, WorkFieldSplitsByFamilyAndMidstateBits) {
    // The work field is the 16 bits above the low byte of w1. With two midstate bits 0x3D5 splits
    // into 0x3D5 >> 2 = 0xF5 and 0x3D5 & 3 = 1.
    struct Case {
        std::uint16_t chip;
        std::uint8_t bits;
        std::uint32_t w1;
        wd::WorkField expect;
    };
    // The BM1398 and BM1387 rows keep only 8 bits of work id: 0x3FF >> 1 is 0x1FF, cut to 0xFF.
    // The BM1366 and BM1370 rows keep the wider value, and the 0x11 in the low byte of w1 must not
    // leak into the id.
    const Case cases[] = {
        {0x1398, 2, 0x3D5u << 8, {0xF5, 1}},
        {0x1398, 0, 0x3D5u << 8, {0xD5, 0}},
        {0x1366, 2, 0x3D5u << 8, {0xF5, 1}},
        {0x1366, 7, 0xFFFFu << 8, {0x1FFF, 7}},  // shift capped at 3
        {0x1370, 0, 0xABCDu << 8 | 0x11, {0xABCD, 0}},
        {0x1387, 1, 0x3FFu << 8, {0xFF, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chip);
        EXPECT_EQ(wd::split_work_field(c.chip, c.bits, c.w1), c.expect);
    }
}

TEST(WorkDispatcherNonceIntake, ChipIndexByFamily) {
    struct Case {
        std::uint16_t chip;
        std::uint8_t address;
        std::uint8_t count;
        wd::ChipIndex expect;
    };
    // On the BM1366 and BM1398 rows addresses are spread over 256, so the index is the address
    // divided by 256 / count: 130 / (256 / 100) = 65, and 20 / (256 / 63) = 5. The BM1387 and
    // BM1362 rows take the address as the index. An index at or past the count is still returned
    // but flagged false, and a count of zero gives index 0, also false.
    const Case cases[] = {
        {0x1366, 130, 100, {65, true}},  {0x1366, 250, 100, {125, false}}, {0x1398, 20, 63, {5, true}},
        {0x1387, 20, 63, {20, true}},    {0x1362, 70, 63, {70, false}},    {0x1398, 5, 0, {0, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.chip << " " << int(c.address));
        EXPECT_EQ(wd::chip_index_of(c.chip, c.address, c.count), c.expect);
    }
}

TEST(WorkDispatcherNonceIntake, StaleWindow) {
    // The ring's slots are shared out among the chains: 256 / 4 = 64. Zero chains leaves the whole
    // ring, and 2 / 8, which rounds down to 0, is raised to 1, since a window of 0 would make even
    // work of age 0 stale.
    EXPECT_EQ(wd::stale_window(256, 4), 64u);
    EXPECT_EQ(wd::stale_window(256, 0), 256u);
    EXPECT_EQ(wd::stale_window(2, 8), 1u);
}

// One pass's worth of dispatcher state around one or more simulated chains.
struct IntakeFixture {
    boost::asio::io_context io;
    // Members are built in the order they are declared, so io must stay above clock, and clock and
    // stat_chains above the members whose initialisers use them.
    brovand_common::sim::TestClock clock{io};
    wd::WorkRing ring{256};
    wd::DispatcherCounters counters;
    wd::HashrateTracker tracker{2, clock.now()};
    wd::BurstCounters bursts{2};
    std::atomic<bool> pause{false};
    std::optional<wd::Instant> last_nonce_at;
    // Chain number and chip count, in position order: chain 3 is position 0 and chain 4 is
    // position 1. The position passed to drain indexes these statistics as well as the tracker and
    // the burst counters.
    std::pair<std::uint8_t, std::uint8_t> stat_chains[2] = {{3, 4}, {4, 4}};
    brovand_autotuner::chip_stats::ChipStats stats{clock, stat_chains};
    std::shared_ptr<const brovand_asic::drivers::AsicDriver> driver;
    wd::NonceIntake intake;

    explicit IntakeFixture(std::uint16_t chip_id = 0x1398)
        : driver(brovand_asic::drivers::DriverRegistry::with_production_drivers().get(chip_id)) {}

    // The context refers to the fixture's state instead of copying it, so a pause set after this
    // call is still seen and the counters can be read straight from the fixture. It must not
    // outlive the fixture. Only the time is fixed here, at the moment of the call.
    wd::NonceIntakeContext context(std::uint64_t generation, std::uint64_t window = 64) {
        return wd::NonceIntakeContext{*driver, ring,  counters, tracker, bursts,       &stats, pause,
                                 clock,   clock.now(), last_nonce_at, generation, window};
    }

    // Drains one chain like a pass does, collecting the fresh nonces.
    std::pair<std::vector<wd::FreshNonce>, wd::ChainExit> drain(const wd::DispatchChain& chain, std::size_t position,
                                                               wd::NonceIntakeContext& ctx) {
        std::vector<wd::FreshNonce> fresh;
        intake.begin_chain();
        for (;;) {
            auto step = intake.next(chain, position, ctx);
            // The exit has to be tested first, because next returns either an exit or a fresh
            // nonce. Stale, duplicate and undecodable responses are counted inside next and don't
            // appear here.
            if (auto* exit = std::get_if<wd::ChainExit>(&step)) return {std::move(fresh), *exit};
            fresh.push_back(std::get<wd::FreshNonce>(std::move(step)));
        }
    }
};

// w0 of a BM1398 nonce from chip address `addr`; w1 with work id and midstate (2 bits).
std::uint32_t w0_for(std::uint8_t addr, std::uint32_t low = 0x1234) { return std::uint32_t{addr} << 17 | low; }
// Work 9 with midstate 0 gives (9 << 2 | 0) << 8 | 0x05 = 0x2405.
std::uint32_t w1_for(std::uint16_t work_id, std::uint8_t midstate) {
    return (std::uint32_t{work_id} << 2 | midstate) << 8 | 0x05;
}

TEST(SimWorkDispatcherNonceIntake, FreshStaleAndDuplicateNoncesAreCountedApart) {
    IntakeFixture f;
    // Four chips sit 64 addresses apart, so the addresses 0, 64, 128 and 192 used below are chips
    // 0 to 3.
    SimChain chain(3, 0x1398, 4, 2, 0);
    const auto job = small_job(0x1FFFE000);
    f.ring.store(10, make_work(job, 0x1398, 100));   // fresh
    f.ring.store(11, make_work(job, 0x1398, 36));    // age 64 = window: stale
    f.ring.store(12, make_work(job, 0x1398, 37));    // age 63: fresh
    chain.engine->push_nonce(w0_for(64), w1_for(10, 1));
    chain.engine->push_nonce(w0_for(64), w1_for(10, 1));   // duplicate
    chain.engine->push_nonce(w0_for(64), w1_for(10, 2));   // another midstate: distinct versions, fresh
    chain.engine->push_nonce(w0_for(128), w1_for(11, 0));  // stale (overwrite)
    chain.engine->push_nonce(w0_for(192), w1_for(12, 0));
    chain.engine->push_nonce(w0_for(0), w1_for(13, 0));    // empty slot
    // Age is this generation minus the one stored with the work: 100 - 36 = 64 reaches the window,
    // 100 - 37 = 63 does not.
    auto ctx = f.context(100);
    auto [fresh, exit] = f.drain(chain.record, 0, ctx);
    EXPECT_EQ(exit, wd::ChainExit::Empty);
    ASSERT_EQ(fresh.size(), 3u);
    EXPECT_EQ(fresh[0].nonce.work_id, 10);
    EXPECT_EQ(fresh[0].nonce.midstate_index, 1);
    EXPECT_EQ(fresh[0].chip, (wd::ChipIndex{1, true}));
    EXPECT_EQ(fresh[0].work, f.ring.slot(10));
    EXPECT_EQ(fresh[2].work, f.ring.slot(12));

    // All six responses count as received: three fresh, one duplicate and two stale. The stale
    // total splits further into one overwritten and one empty slot.
    EXPECT_EQ(f.counters.nonces_received, 6u);
    // Work is counted once validation has judged a fresh nonce's hash:
    // intake counts none, and stale or duplicate nonces are never work.
    EXPECT_EQ(f.counters.total_nonces, 0u);
    EXPECT_EQ(f.counters.shares_found, 3u);
    EXPECT_EQ(f.counters.dedup_discarded, 1u);
    EXPECT_EQ(f.counters.stale_nonces, 2u);
    EXPECT_EQ(f.counters.stale_overwrite_nonces, 1u);
    EXPECT_EQ(f.counters.stale_empty_slot_nonces, 1u);
    EXPECT_EQ(f.bursts.nonces, 6u);
    EXPECT_EQ(f.bursts.chain_nonces[0], 6u);
    EXPECT_EQ(f.tracker.chain_window_nonces()[0], 0u);
    EXPECT_EQ(f.intake.pass_nonces(), 6u);
    EXPECT_TRUE(f.last_nonce_at.has_value());
    // Per chip: chip 1 one duplicate error; chip 2 a stale error; chip 0 a
    // stale (empty slot) error. Their valid nonces wait for validation.
    EXPECT_EQ(f.stats.nonces()[0], (std::vector<std::uint64_t>{0, 0, 0, 0}));
    EXPECT_EQ(f.stats.errors()[0], (std::vector<std::uint64_t>{1, 1, 1, 0}));
    EXPECT_EQ(f.stats.duplicate_nonces()[0], (std::vector<std::uint64_t>{0, 1, 0, 0}));
}

// Nonces taken two at a time come out one at a time, in FIFO order, each
// with the hash of its own header; the pass ends only once the one held
// beside the last is handed out, and a new pass holds nothing.
TEST(SimWorkDispatcherNonceIntake, PairedNoncesComeOutInOrderWithTheirOwnHashes) {
    IntakeFixture f;
    SimChain chain(3, 0x1398, 4, 2, 0);
    const auto job = small_job(0x1FFFE000);
    f.ring.store(10, make_work(job, 0x1398, 100));
    f.ring.store(12, make_work(job, 0x1398, 99));
    chain.engine->push_nonce(w0_for(64, 1), w1_for(10, 1));
    chain.engine->push_nonce(w0_for(64, 1), w1_for(10, 1));  // duplicate: the pair is made of the next fresh one
    chain.engine->push_nonce(w0_for(128, 2), w1_for(12, 0));
    chain.engine->push_nonce(w0_for(192, 3), w1_for(10, 2));
    auto ctx = f.context(100);
    wd::PairedIntake paired;
    paired.begin_chain(f.intake);
    std::vector<wd::HashedNonce> out;
    while (const wd::HashedNonce* hashed = paired.next(f.intake, chain.record, 0, ctx)) out.push_back(*hashed);
    EXPECT_EQ(paired.exit(), wd::ChainExit::Empty);
    ASSERT_EQ(out.size(), 3u);
    // The low 16 bits of w0 tag each nonce with its push order; the chip address starts at bit 17
    // and is masked off below.
    const std::uint32_t lows[] = {1, 2, 3};
    std::set<wd::Bytes32> hashes;
    for (std::size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(out[i].fresh.nonce.nonce & 0xFFFF, lows[i]);
        // Hashing each nonce by itself gives the reference, so results swapped within a pair would
        // show up here.
        const auto alone = wd::hash_nonce(out[i].fresh, chain.record);
        EXPECT_EQ(out[i].check.hash_be, alone.hash_be);
        EXPECT_EQ(out[i].check.meets, alone.meets);
        hashes.insert(alone.hash_be);
    }
    // Three different hashes prove the comparisons above could not have passed on one repeated
    // value.
    EXPECT_EQ(hashes.size(), 3u);
    // The exit stands for the rest of the pass without another FIFO read.
    const auto reads = chain.engine->reads_of(fc::Block::WorkRx, fc::WORK_RX_STAT_REG);
    EXPECT_EQ(paired.next(f.intake, chain.record, 0, ctx), nullptr);
    EXPECT_EQ(chain.engine->reads_of(fc::Block::WorkRx, fc::WORK_RX_STAT_REG), reads);

    // A pass begun while a nonce is held drops it and reads the FIFO afresh.
    chain.engine->push_nonce(w0_for(0, 4), w1_for(12, 1));
    chain.engine->push_nonce(w0_for(0, 5), w1_for(12, 2));
    paired.begin_chain(f.intake);
    // This call takes both nonces from the FIFO, returns the first and holds the second. Their
    // midstates, 1 and 2, were not used with work 12 before, so neither is dropped as a duplicate.
    ASSERT_NE(paired.next(f.intake, chain.record, 0, ctx), nullptr);
    EXPECT_TRUE(paired.holding());
    paired.begin_chain(f.intake);
    EXPECT_FALSE(paired.holding());
    // The held nonce had already left the FIFO, so once it is dropped nothing remains to return.
    EXPECT_EQ(paired.next(f.intake, chain.record, 0, ctx), nullptr);
    EXPECT_EQ(paired.exit(), wd::ChainExit::Empty);
}

TEST(SimWorkDispatcherNonceIntake, MidstatesOfOneVersionAreOneShare) {
    // Work without version bits carries one version: the same nonce under
    // two midstate indices is a duplicate.
    IntakeFixture f(0x1366);
    SimChain chain(3, 0x1366, 4, 2, 0);
    f.ring.store(2, make_work(small_job(0), 0x1366, 5));
    chain.engine->push_nonce(w0_for(0), w1_for(2, 0));
    chain.engine->push_nonce(w0_for(0), w1_for(2, 3));
    auto ctx = f.context(6);
    auto [fresh, exit] = f.drain(chain.record, 0, ctx);
    // Under a job with version bits the same nonce with another midstate counted as fresh; here
    // both indices lead to the same header.
    EXPECT_EQ(fresh.size(), 1u);
    EXPECT_EQ(f.counters.dedup_discarded, 1u);
}

TEST(SimWorkDispatcherNonceIntake, EmptyAndPausedChainsEndTheirDrain) {
    IntakeFixture f;
    SimChain a(3, 0x1398, 4, 2, 0);
    SimChain b(4, 0x1398, 4, 2, 1);
    auto ctx = f.context(1);
    EXPECT_EQ(f.drain(a.record, 0, ctx).second, wd::ChainExit::Empty);
    // An empty chain costs one status read and must not touch the data FIFO.
    EXPECT_EQ(a.engine->reads_of(fc::Block::WorkRx, fc::WORK_RX_STAT_REG), 1u);
    EXPECT_EQ(a.engine->reads_of(fc::Block::WorkRx, fc::WORK_RX_FIFO), 0u);

    b.engine->push_nonce(w0_for(0), w1_for(1, 0));
    f.pause = true;
    EXPECT_EQ(f.drain(b.record, 1, ctx).second, wd::ChainExit::Paused);
    // The pause is honoured before any data word is read, so the nonce stays queued for a later
    // pass.
    EXPECT_EQ(b.engine->nonces_left(), 1u);
    EXPECT_EQ(b.engine->reads_of(fc::Block::WorkRx, fc::WORK_RX_FIFO), 0u);
}

TEST(SimWorkDispatcherNonceIntake, StuckStatusRegisterLeavesTheChainAfterTheDrainBound) {
    // The status register reads 0 forever: without a bound the drain never ends.
    IntakeFixture f;
    SimChain chain(3, 0x1398, 4, 2, 0);
    chain.engine->set_never_empty(true);
    auto ctx = f.context(1);
    auto [fresh, exit] = f.drain(chain.record, 0, ctx);
    EXPECT_EQ(exit, wd::ChainExit::DrainCap);
    // Each response is two words, hence two FIFO reads for every one counted against the bound.
    EXPECT_EQ(chain.engine->reads_of(fc::Block::WorkRx, fc::WORK_RX_FIFO), 2u * wd::MAX_RESPONSES_PER_CHAIN_PASS);
    EXPECT_EQ(f.counters.nonces_received, wd::MAX_RESPONSES_PER_CHAIN_PASS);
    // The next pass starts afresh.
    f.intake.begin_chain();
    auto again = f.drain(chain.record, 0, ctx);
    EXPECT_EQ(again.second, wd::ChainExit::DrainCap);
}

TEST(SimWorkDispatcherNonceIntake, FirstNonceIsAnnouncedEvenWhenStale) {
    brovand_common::sim::CaptureSubscriber capture;
    IntakeFixture f;
    SimChain chain(3, 0x1398, 4, 2, 0);
    chain.engine->push_nonce(0x00ABCDEF, w1_for(9, 0));  // empty slot
    chain.engine->push_nonce(0x00ABCDEF, w1_for(9, 0));
    auto ctx = f.context(1);
    f.drain(chain.record, 0, ctx);
    const auto first = capture.events();
    const auto hits = std::count_if(first.begin(), first.end(),
                                    [](const auto& e) { return e.message.starts_with("FIRST NONCE!"); });
    // Both nonces point at an empty slot, yet the announcement comes once, for the first of them.
    EXPECT_EQ(hits, 1);
    const auto events = capture.events();
    const auto it = std::find_if(events.begin(), events.end(),
                                 [](const auto& e) { return e.message.starts_with("FIRST NONCE!"); });
    ASSERT_NE(it, events.end());
    EXPECT_NE(it->message.find("The SHA-256 cores on chain 3 are ALIVE"), std::string::npos);
    EXPECT_EQ(it->field("nonce"), "0x00ABCDEF");
    EXPECT_EQ(it->field("work_id"), "9");
    EXPECT_EQ(it->field("fifo_w1"), "0x00002405");
    // The repeated nonce is counted as stale again and not as a duplicate: the missing work
    // decides first.
    EXPECT_EQ(f.counters.stale_empty_slot_nonces, 2u);
}

TEST(SimWorkDispatcherNonceIntake, UndecodableNoncesAreHardwareErrors) {
    brovand_common::sim::CaptureSubscriber capture;
    IntakeFixture f;
    FakeDriver fake(0x1387);
    // The fake driver refuses to decode this w0, which forces the error path.
    fake.undecodable_w0 = 0xDEAD;
    SimChain chain(3, 0x1387, 4, 0, 0);
    chain.engine->push_nonce(0xDEAD, 2u << 24);   // chip 2: counted on BM1387
    chain.engine->push_nonce(0xDEAD, 9u << 24);   // chip 9 beyond the chain: not per chip
    // Built by hand because context() would pass the fixture's own BM1398 driver in place of the
    // fake one.
    wd::NonceIntakeContext ctx{fake,    f.ring,      f.counters,      f.tracker, f.bursts, &f.stats, f.pause,
                          f.clock, f.clock.now(), f.last_nonce_at, 1,         64};
    auto [fresh, exit] = f.drain(chain.record, 0, ctx);
    EXPECT_TRUE(fresh.empty());
    // Both failures count as hardware errors but not as received nonces. With no decoded nonce,
    // the chip comes from the top byte of w1: 2 is within the four chips and is charged, 9 is not
    // and shows only in the total.
    EXPECT_EQ(f.counters.hw_errors, 2u);
    EXPECT_EQ(f.counters.nonces_received, 0u);
    EXPECT_EQ(f.stats.errors()[0], (std::vector<std::uint64_t>{0, 0, 1, 0}));
    EXPECT_EQ(f.stats.stability_errors()[0], (std::vector<std::uint64_t>{0, 0, 1, 0}));
    const auto logged = capture.with_message("Failed to decode nonce");
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].field("w0"), "0x0000DEAD");
    EXPECT_EQ(logged[0].field("w1"), "0x02000000");
}

}  // namespace
