/*
 * Puts nonces through the share validator and checks what comes out: a share with its texts and
 * version, or nothing plus the counters, log lines and ring entries that explain the drop. A nonce
 * is wrapped together with the work it answers, the validator rebuilds that work's header and
 * compares its hash with the targets, and rejects collect in a batch until it fills or is flushed.
 * ShareFixture holds the context shared by these steps, and tests swap single parts of it before
 * the first call. The last test covers the next stage, handing a share to a bounded channel that
 * may be full or closed.
 */
#include "work_dispatcher_test_support.hpp"

#include <brovand/modes/beaglebone/share_difficulty.hpp>
#include <brovand/work_dispatcher/share_send.hpp>
#include <brovand/work_dispatcher/share_validation.hpp>

#include <brovand_api_types/share_validation.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/sync.hpp>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace std::chrono_literals;
namespace wd = brovand::work_dispatcher;
namespace sv = brovand_api_types::share_validation;
using brovand_common::sim::CaptureSubscriber;
using wd_test::make_work;
using wd_test::small_job;

// The reader turns text it cannot use into 0 instead of failing, so a malformed field amounts to
// no version bits.
TEST(WorkDispatcherShare, VersionBitsTextsReadLeniently) {
    struct Case {
        const char* text;
        std::uint32_t value;
    };
    // A leading plus and mixed case are accepted, while a minus sign or no digits give 0. Overflow
    // goes by value and not by length: "100000000" is 2^32 and gives 0, whereas "0000000ffffffff"
    // has fifteen digits but still fits in 32 bits.
    for (const Case c : {Case{"00e00000", 0x00E00000}, Case{"+00e00000", 0x00E00000}, Case{"ABCdef01", 0xABCDEF01},
                         Case{"zz", 0}, Case{"", 0}, Case{"+", 0}, Case{"-1", 0}, Case{"100000000", 0},
                         Case{"0000000ffffffff", 0xFFFFFFFF}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(wd::parse_version_bits(c.text), c.value);
    }
    // The bits are laid over the job's version, 0x20000000 with 0x00E00000 giving 0x20E00000.
    // Without bits the version passes through unchanged.
    EXPECT_EQ(wd::full_version(0x20000000, std::string("00e00000")), 0x20E00000u);
    EXPECT_EQ(wd::full_version(0x20000000, std::nullopt), 0x20000000u);
}

TEST(WorkDispatcherShare, HexRenderings) {
    const std::array<std::uint8_t, 10> bytes = {0x00, 0x01, 0xAB, 0xCD, 0xEF, 0x10, 0x20, 0x30, 0x40, 0x50};
    // The limit counts bytes, not digits: 8 gives sixteen digits, and a limit of 16 over ten bytes
    // stops at the data's end with twenty digits.
    EXPECT_EQ(wd::hex_prefix(bytes, 8), "0001abcdef102030");
    EXPECT_EQ(wd::hex_prefix(bytes, 16), "0001abcdef1020304050");
    wd::HeaderTail tail{};
    // Setting just the first and the last byte shows that the tail is printed in index order and
    // that zero bytes keep both digits.
    tail[0] = 0xFF;
    tail[11] = 0x0A;
    EXPECT_EQ(wd::header_tail_hex(tail), "ff000000000000000000000a");
}

// A validator with its context; the work's target is set per test.
struct ShareFixture {
    // Member order matters here, since members are built in the order they are declared: the clock
    // needs io, ctx takes the counters, the ring and the clock, and chain refers into sim.
    boost::asio::io_context io;
    brovand_common::sim::TestClock clock{io};
    wd::DispatcherCounters counters;
    // Room for four entries, so a test that rejects more than four nonces sees the oldest ones
    // pushed out.
    sv::SharedLocalRejectRing rejects{4};
    wd::ShareValidator validator;
    // The 12 is the current generation that ages are measured from: work made with generation 3 is
    // listed with an age of 9.
    wd::ShareContext ctx{counters, &rejects, clock, clock.now(), 12, "worker.1"};
    wd_test::SimChain sim;
    wd::DispatchChain& chain = sim.record;

    explicit ShareFixture(std::uint16_t chip_id) : sim(6, chip_id, 4, 0, 0) {}

    // Builds a nonce as if it had just been read for `work`. The raw word w1 is 0x0C0D05, whose
    // upper part 0x0C0D is what logs and ring entries show as the raw id. It differs from work_id
    // 3 on purpose of the checks, which can then tell the two fields apart.
    wd::FreshNonce fresh(std::shared_ptr<const wd::DispatchedWork> work, std::uint32_t nonce,
                         std::uint8_t midstate = 0) {
        wd::FreshNonce f;
        f.nonce.nonce = nonce;
        f.nonce.work_id = 3;
        f.nonce.midstate_index = midstate;
        f.nonce.chip_index = 2;
        f.w0 = nonce;
        f.w1 = 0x0C0D05;
        f.work = std::move(work);
        return f;
    }
};

// Work whose share target is `target` (big-endian).
std::shared_ptr<const wd::DispatchedWork> with_target(std::shared_ptr<const wd::DispatchedWork> work,
                                                      const wd::Bytes32& target) {
    // Work and job are shared as const, so both are copied before the target changes. The caller's
    // work stays as it was, and one base can serve for several targets.
    auto job = std::make_shared<wd::WorkJob>(*work->job);
    job->share_target = target;
    auto copy = std::make_shared<wd::DispatchedWork>(*work);
    copy->job = std::move(job);
    return copy;
}

wd::Bytes32 hash_be_of(const wd::BlockHeader& header) {
    // The digest comes out with its least significant byte first. Reversed, byte 0 is the most
    // significant, which is the order the targets use, so the two can be compared byte by byte.
    auto h = brovand_stratum::work::double_sha256(header);
    std::reverse(h.begin(), h.end());
    return h;
}

// A hash has to be at or below the target to pass, and no nonce in these tests hashes to zero, so
// work with this target is rejected every time.
wd::Bytes32 impossible_target() { return wd::Bytes32{}; }

TEST(WorkDispatcherShare, PassingNonceBecomesTheShareAsTheWorkDescribesIt) {
    ShareFixture f(0x1398);
    // The mask's lowest bit is 0x2000. Midstate 1 sets it over version 0x20000000, which gives the
    // version 0x20002000 and the bits "00002000" expected below.
    const auto work = make_work(small_job(0x1FFFE000), 0x1398, 10, {}, 0x0102);
    // Two midstates only: index 3 falls back to midstate 1.
    auto two = std::make_shared<wd::DispatchedWork>(*work);
    two->midstates.resize(2);
    const auto share = f.validator.validate(f.fresh(two, 0xABC, 3), f.chain, f.ctx);
    ASSERT_TRUE(share.has_value());
    EXPECT_EQ(share->worker, "worker.1");
    EXPECT_EQ(share->job_id, "job-7");
    EXPECT_EQ(share->extranonce2, "02010000");  // the counter little-endian
    EXPECT_EQ(share->ntime, "05f5e100");
    EXPECT_EQ(share->nonce, "00000abc");
    EXPECT_EQ(share->version_bits, "00002000");
    EXPECT_EQ(share->version, 0x20002000u);
    // The difficulty must come from the header with the rolled version. Hashing the job's own
    // version would give an unrelated figure.
    const auto header = two->header80(0x20002000, 0xABC);
    EXPECT_EQ(share->achieved_difficulty, brovand::am3_bb_mining::share_difficulty_from_header(header));
    EXPECT_EQ(f.counters.discarded, 0u);
}

TEST(WorkDispatcherShare, FullHeaderCheckHashesTheHeaderOfTheNoncesVersion) {
    // The target is exactly the hash of the header the pool rebuilds: the
    // midstate's rolled version where the work carries version bits, the
    // work's version otherwise. It passes; one below it fails.
    struct Case {
        std::uint16_t chip;
        std::uint32_t mask;
        std::uint8_t midstate;
    };
    for (const Case c : {Case{0x1398, 0, 0}, Case{0x1398, 0x1FFFE000, 1}, Case{0x1398, 0x1FFFE000, 3},
                         Case{0x1366, 0, 0}, Case{0x1366, 0x1FFFE000, 3}}) {
        SCOPED_TRACE(testing::Message() << std::hex << c.chip << " " << c.mask << " " << int{c.midstate});
        const auto base = make_work(small_job(c.mask), c.chip, 10, {}, 0, c.mask);
        // Mirrors the validator's choice of version. The target below is made from this header, so
        // a validator that hashed another version would miss it.
        const std::uint32_t version = base->has_version_bits() ? base->midstate_version(c.midstate) : base->version();
        const auto at = hash_be_of(base->header80(version, 77));
        auto below = at;
        // Subtracts one from a big-endian number with borrow: trailing zero bytes turn to 0xff and
        // the first nonzero byte drops by one, so an ending of 05 00 becomes 04 ff. The loop stops
        // because the hash is not zero.
        std::size_t k = 31;
        while (below[k] == 0) below[k--] = 0xff;
        --below[k];

        ShareFixture f(c.chip);
        const auto share = f.validator.validate(f.fresh(with_target(base, at), 77, c.midstate), f.chain, f.ctx);
        // Chip 0x1398 can submit its rolled version. For 0x1366 a masked work's share is dropped
        // even though its hash met the target.
        if (c.chip == 0x1398) {
            ASSERT_TRUE(share.has_value());
            EXPECT_EQ(share->version, version);
        } else {
            // Passed the check, then dropped for its rolled version when masked.
            EXPECT_EQ(share.has_value(), c.mask == 0);
            EXPECT_EQ(f.counters.unsupported_version_drops, c.mask == 0 ? 0u : 1u);
        }
        // The first call may already have counted a discard, for the masked 0x1366 cases, so the
        // second is measured against this value and not against zero.
        const auto discarded = f.counters.discarded;
        EXPECT_FALSE(f.validator.validate(f.fresh(with_target(base, below), 77, c.midstate), f.chain, f.ctx));
        EXPECT_EQ(f.counters.discarded, discarded + 1);
        // The hash check comes before the version check: the failing nonce is not counted as an
        // unsupported version, and the counter keeps the value of the first call.
        EXPECT_EQ(f.counters.unsupported_version_drops, c.mask == 0 || c.chip == 0x1398 ? 0u : 1u);
    }
}

TEST(WorkDispatcherShare, Bm1398RejectsAreCountedAndLoggedThreeTimes) {
    CaptureSubscriber capture;
    ShareFixture f(0x1398);
    const auto work = with_target(make_work(small_job(), 0x1398, 10), impossible_target());
    // Four rejects are one more than the log allows, which shows that the counters keep going
    // after the logging has stopped.
    for (std::uint32_t n = 0; n < 4; ++n) EXPECT_FALSE(f.validator.validate(f.fresh(work, n), f.chain, f.ctx));
    EXPECT_EQ(f.counters.local_header_rejects_bm1398, 4u);
    EXPECT_EQ(f.counters.discarded, 4u);
    EXPECT_EQ(f.counters.local_validation_drops(), 4u);
    const auto logs = capture.with_message(
        "BM1398 local full-header validation rejected a dispatcher candidate share; raw FIFO work-id and generation "
        "fields included for Wave 0b T2 stale/midstate diagnosis");
    ASSERT_EQ(logs.size(), 3u);
    // Rejects are numbered from 1, so the third and last line carries "3". The job has no mask,
    // which is why version_bits reads "None".
    EXPECT_EQ(logs[2].field("reject_num"), "3");
    EXPECT_EQ(logs[0].field("hw_work_id"), "0x0C0D");
    EXPECT_EQ(logs[0].field("version_bits"), "None");
    // Listed like every family's rejects, once the pass hands them on.
    f.validator.flush_local_rejects();
    // The ring is filled by the flush above. Until then rejects are held in the validator's batch.
    EXPECT_EQ(f.rejects.ring.size(), 4u);
    EXPECT_EQ(f.rejects.ring.entries().back().reason, 0);
}

TEST(WorkDispatcherShare, ChipTargetsAreTheTicketDifficultysShare) {
    // floor((2^(224 + k) - 1) / d): zero bytes ahead of the quotient's first.
    struct Case {
        std::uint64_t difficulty;
        unsigned scale;
        std::size_t zero_bytes;
        std::uint8_t first;
        std::uint8_t rest;
    };
    // For difficulty 256 and scale 0 the quotient is 2^216 - 1: five zero bytes, then 0xff.
    // Difficulty 0 gives the same target as 256, so there is no division by zero. Scale 40 would
    // need 264 bits and comes out as 0xff from the first byte. The largest difficulty leaves just
    // over 2^160, hence a lone 0x01 at byte 11.
    for (const Case c : {Case{1, 0, 4, 0xFF, 0xFF}, Case{256, 0, 5, 0xFF, 0xFF}, Case{0, 0, 5, 0xFF, 0xFF},
                         Case{3, 0, 4, 0x55, 0x55}, Case{256, 32, 1, 0xFF, 0xFF}, Case{1, 40, 0, 0xFF, 0xFF},
                         Case{std::uint64_t{1} << 40, 0, 9, 0xFF, 0xFF}, Case{~std::uint64_t{0}, 0, 11, 0x01, 0x00}}) {
        SCOPED_TRACE(testing::Message() << c.difficulty << " << " << c.scale);
        const wd::Bytes32 t = wd::chip_target(c.difficulty, c.scale);
        for (std::size_t i = 0; i < c.zero_bytes; ++i) EXPECT_EQ(t[i], 0) << i;
        EXPECT_EQ(t[c.zero_bytes], c.first);
        if (c.zero_bytes + 1 < t.size()) {
            EXPECT_EQ(t[c.zero_bytes + 1], c.rest);
        }
    }
}

TEST(WorkDispatcherShare, NoncesMissingTheTicketTargetAreHardwareErrorsNotWork) {
    // Ticket target 2^255 - 1: about half the nonces miss it. The pool's
    // target is out of reach, so the passing ones are work and no share.
    for (const std::uint16_t chip : {std::uint16_t{0x1398}, std::uint16_t{0x1387}}) {
        SCOPED_TRACE(testing::Message() << std::hex << chip);
        ShareFixture f(chip);
        // All 40 nonces are looked up at the end, and the fixture's ring of four would have lost
        // most of them.
        sv::SharedLocalRejectRing ring(64);
        brovand_common::sim::TestClock& clock = f.clock;
        wd::HashrateTracker tracker(1, clock.now());
        // Hardware errors are kept by the chain's position and hashrate by its active index.
        // Position 1 with active index 0 makes a mix-up of the two visible.
        std::vector<std::uint64_t> chain_hw(2, 0);
        // Difficulty 1 with scale 31 gives 2^255 - 1, so the first byte alone decides: below 0x80
        // the hash passes, from 0x80 on it misses.
        const wd::Bytes32 ticket = wd::chip_target(1, 31);
        f.chain.active_index = 0;
        f.ctx.local_rejects = &ring;
        f.ctx.tracker = &tracker;
        f.ctx.ticket_target = &ticket;
        f.ctx.chain_hw_errors = &chain_hw;
        f.ctx.position = 1;
        const auto work = with_target(make_work(small_job(), chip, 10), impossible_target());
        // The expected hash must use the version the validator checks, which for 0x1387 is the
        // version of the midstate.
        const std::uint32_t version = chip == 0x1387 ? work->midstate_version(0) : work->version();
        std::uint64_t passing = 0;
        std::uint64_t failing = 0;
        for (std::uint32_t n = 0; n < 40; ++n) {
            const bool passes = hash_be_of(work->header80(version, n))[0] < 0x80;
            (passes ? passing : failing) += 1;
            EXPECT_FALSE(f.validator.validate(f.fresh(work, n), f.chain, f.ctx));
        }
        // Makes sure the sample holds enough of both kinds. With one side empty, the counter
        // checks below would show nothing.
        ASSERT_GT(passing, 5u);
        ASSERT_GT(failing, 5u);
        EXPECT_EQ(f.counters.total_nonces, passing);
        EXPECT_EQ(f.counters.hw_errors, failing);
        EXPECT_EQ(chain_hw, (std::vector<std::uint64_t>{0, failing}));
        // Only the work is in the hashrate: each nonce d x 2^32 hashes.
        clock.advance(5s);
        ASSERT_TRUE(tracker.update(clock.now(), 256));
        // The difficulty credited is the 256 given to update, not the test's easy ticket target.
        // Twenty passing nonces, for example, would be 20 x 256 x 2^32 hashes in 5 s, about 4398
        // GH/s.
        EXPECT_DOUBLE_EQ(tracker.hashrate_5s(), static_cast<double>(passing) * 256.0 * 4294967296.0 / 5.0 / 1e9);
        EXPECT_DOUBLE_EQ(tracker.chain_hashrate()[0], tracker.hashrate_5s());
        // Every nonce is listed: the errors against the ticket target, the
        // work below the pool's, in one sequence.
        f.validator.flush_local_rejects();
        const auto entries = ring.ring.entries();
        ASSERT_EQ(entries.size(), 40u);
        const auto errors = std::count_if(entries.begin(), entries.end(), [](const sv::LocalRejectEntry& e) {
            return e.reason == static_cast<std::uint8_t>(sv::LocalRejectReason::HashAboveTicketTarget);
        });
        EXPECT_EQ(static_cast<std::uint64_t>(errors), failing);
        // Sequence numbers start at 1 and have no gaps, although the two kinds of reject reach the
        // ring from different checks.
        for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].seq, i + 1);
    }
}

TEST(WorkDispatcherShare, LegacyRejectsFillTheRingWithTheCheckedHash) {
    CaptureSubscriber capture;
    ShareFixture f(0x1387);
    const auto work = with_target(make_work(small_job(0x1FFFE000), 0x1387, 3), impossible_target());
    for (std::uint32_t n = 0; n < 6; ++n) EXPECT_FALSE(f.validator.validate(f.fresh(work, n, 1), f.chain, f.ctx));
    EXPECT_EQ(f.counters.local_share_rejects_legacy, 6u);
    EXPECT_EQ(f.counters.discarded, 6u);
    // Six nonces are rejected but the diagnostics stop after five lines. The counters above still
    // have all six.
    EXPECT_EQ(capture.with_message("BM1387 reject diagnostics: compare likely nonce-normalization variants against "
                                   "the pool target")
                  .size(),
              5u);
    f.validator.flush_local_rejects();
    const auto entries = f.rejects.ring.entries();
    ASSERT_EQ(entries.size(), 4u);
    // The ring keeps the last four of six entries, sequence 3 to 6, while the highest sequence
    // number still tells how many were seen.
    EXPECT_EQ(f.rejects.ring.highest_seq(), 6u);
    const sv::LocalRejectEntry& last = entries.back();
    EXPECT_EQ(last.seq, 6u);
    EXPECT_EQ(last.nonce, 5u);
    // The context is at generation 12 and the work was made at 3, so the age is 9.
    EXPECT_EQ(last.generation_age, 9u);
    EXPECT_EQ(last.work_id, 3);
    EXPECT_EQ(last.fpga_work_id_raw, 0x0C0D);
    EXPECT_EQ(last.chain_id, 6);
    EXPECT_EQ(last.chip_index, 2);
    EXPECT_EQ(last.midstate_idx, 1);
    EXPECT_EQ(last.reason, 0);
    // The clock is not advanced in this test, so the stamp is the wall time the test clock starts
    // with, in milliseconds.
    EXPECT_EQ(last.timestamp_ms, 1767225600000u);
    // The stored hash must belong to midstate 1, the one the nonce named, and the ring keeps just
    // its first eight bytes in big-endian order.
    const auto hash = hash_be_of(work->header80(work->midstate_version(1), 5));
    EXPECT_TRUE(std::equal(last.computed_hash_be_first8.begin(), last.computed_hash_be_first8.end(), hash.begin()));
    EXPECT_EQ(entries.front().seq, 3u);
}

TEST(WorkDispatcherShare, RejectsPastOneBatchReachTheRingInOrder) {
    ShareFixture f(0x1397);
    sv::SharedLocalRejectRing ring(256);
    f.ctx.local_rejects = &ring;
    const auto work = with_target(make_work(small_job(), 0x1397, 10), impossible_target());
    // Two full batches and three more, so that both ways into the ring are used: the automatic
    // hand-over and the flush.
    const auto n = static_cast<std::uint32_t>(2 * wd::LOCAL_REJECT_BATCH + 3);
    for (std::uint32_t i = 0; i < n; ++i) EXPECT_FALSE(f.validator.validate(f.fresh(work, i), f.chain, f.ctx));
    // Full batches are handed on as they fill; the rest waits for the pass's end.
    EXPECT_EQ(ring.ring.size(), 2 * wd::LOCAL_REJECT_BATCH);
    f.validator.flush_local_rejects();
    // A second flush has nothing left to hand on. If the batch were not emptied by the first, the
    // last three rejects would be listed twice.
    f.validator.flush_local_rejects();
    const auto entries = ring.ring.entries();
    ASSERT_EQ(entries.size(), n);
    EXPECT_EQ(ring.ring.total_seen(), n);
    for (std::uint32_t i = 0; i < n; ++i) {
        EXPECT_EQ(entries[i].seq, i + 1u);
        EXPECT_EQ(entries[i].nonce, i);
    }
}

TEST(WorkDispatcherShare, ChipRolledFamiliesAreCheckedAgainstTheirWork) {
    for (const std::uint16_t chip : {0x1362, 0x1366, 0x1368, 0x1370}) {
        SCOPED_TRACE(chip);
        ShareFixture f(chip);
        // A nonce the header does not meet never reaches the pool.
        const auto failing = with_target(make_work(small_job(), chip, 10), impossible_target());
        EXPECT_FALSE(f.validator.validate(f.fresh(failing, 1), f.chain, f.ctx));
        EXPECT_EQ(f.counters.discarded, 1u);
        // These families share the discard counter, but the BM1398 reject counter is not theirs
        // and has to stay at zero.
        EXPECT_EQ(f.counters.local_header_rejects_bm1398, 0u);
        // A passing one goes out as it is, without an achieved difficulty.
        const auto passing = make_work(small_job(), chip, 10);
        // The job's own target is easy enough for nonce 1, so this call gets through the hash
        // check that the impossible target failed.
        const auto share = f.validator.validate(f.fresh(passing, 1), f.chain, f.ctx);
        ASSERT_TRUE(share.has_value());
        EXPECT_EQ(share->achieved_difficulty, std::nullopt);
        EXPECT_EQ(share->version_bits, std::nullopt);
        EXPECT_EQ(share->version, 0x20000000u);
    }
}

TEST(WorkDispatcherShare, MaskedWorkOfChipRolledFamiliesIsDroppedWithOneWarning) {
    CaptureSubscriber capture;
    ShareFixture f(0x1366);
    // The mask goes in twice, once with the job and once with the work, so that the work really
    // carries version bits and its shares count as rolled.
    const auto masked = make_work(small_job(0x1FFFE000), 0x1366, 10, {}, 0, 0x1FFFE000);
    EXPECT_FALSE(f.validator.validate(f.fresh(masked, 1), f.chain, f.ctx));
    EXPECT_FALSE(f.validator.validate(f.fresh(masked, 2), f.chain, f.ctx));
    EXPECT_EQ(f.counters.unsupported_version_drops, 2u);
    EXPECT_EQ(f.counters.discarded, 2u);
    const auto warn = capture.with_message(
        "Dropping rolled-version shares: FPGA WORK_RX path does not yet carry BM1362-family version_bits back from "
        "solution_id. The chain-UART serial-dispatch path (BROVA_AM2_SERIAL_WORK_DISPATCH=1) handles BIP320 "
        "correctly; see Phase 7E in docs/reviews/2026-05-15-cross-platform-fpga-q2.md.");
    // Two shares are dropped and counted, but the warning is logged once. It would otherwise
    // repeat with each nonce of a masked job.
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].field("chip_id"), "0x1366");
    EXPECT_EQ(warn[0].field("version_mask"), "0x1FFFE000");
}

TEST(WorkDispatcherShare, FirstShareThenValidShareEvents) {
    CaptureSubscriber capture;
    ShareFixture f(0x1397);
    const auto work = make_work(small_job(), 0x1397, 10);
    // The wording logged depends on this count, so it is set before each call: 1 gives the FIRST
    // line and 2 gives "VALID SHARE #2".
    f.counters.shares_found = 1;
    ASSERT_TRUE(f.validator.validate(f.fresh(work, 1), f.chain, f.ctx));
    f.counters.shares_found = 2;
    ASSERT_TRUE(f.validator.validate(f.fresh(work, 2), f.chain, f.ctx));
    const auto events = capture.events();
    auto count = [&](std::string_view prefix) {
        return std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.message.starts_with(prefix); });
    };
    EXPECT_EQ(count("FIRST VALID SHARE! Nonce 0x00000001 passed"), 1);
    EXPECT_EQ(count("VALID SHARE #2: passed SHA-256d check — submitting to pool"), 1);
    EXPECT_EQ(count("VALID SHARE #1"), 0);
    EXPECT_EQ(count("SHARE_SUBMIT_DIAG[1]"), 1);
}

TEST(WorkDispatcherShare, WorkWithoutMidstatesIsDiscarded) {
    ShareFixture f(0x1398);
    auto empty = std::make_shared<wd::DispatchedWork>(*make_work(small_job(), 0x1398, 1));
    // Without midstates there is none to take a version from. The nonce must be discarded before
    // one is looked up in the empty list.
    empty->midstates.clear();
    EXPECT_FALSE(f.validator.validate(f.fresh(empty, 1), f.chain, f.ctx));
    EXPECT_EQ(f.counters.discarded, 1u);
}

// ---- sending --------------------------------------------------------------------------

namespace sync = brovand_common::sync;
using brovand_common::runtime::Task;

TEST(WorkDispatcherShareSend, AcceptedClosedAndShutdown) {
    boost::asio::io_context io;
    brovand_common::sim::TestClock clock(io);
    // One slot and no reader: the first share fills the channel, so the second send has to wait.
    auto channel = sync::mpsc::channel<brovand_stratum::ShareSubmission>(1);
    auto& tx = channel.first;
    sync::CancellationToken shutdown;

    auto r1 = brovand_common::sim::run_until(io, clock, wd::send_share(tx, {}, shutdown));
    ASSERT_TRUE(r1 && r1->has_value());
    EXPECT_EQ(**r1, wd::ShareSendOutcome::Accepted);

    // Full channel: the wait ends when shutdown is cancelled; the share is dropped.
    auto cancel_later = [](sync::CancellationToken token, brovand_common::clock::Clock& c) -> Task<wd::ShareSendOutcome> {
        // Cancels after a second, then stays busy for ten more. That leaves a send that heeds the
        // token ample time to finish first in the select below.
        co_await c.sleep(1s);
        token.cancel();
        co_await c.sleep(10s);
        co_return wd::ShareSendOutcome::Accepted;
    };
    auto both = [&]() -> Task<std::pair<wd::ShareSendOutcome, bool>> {
        auto canceller = cancel_later(shutdown, clock);
        auto sender = wd::send_share(tx, {}, shutdown);
        auto winner = co_await brovand_common::runtime::select(std::move(sender), std::move(canceller));
        // The canceller ends first only if the send ignored the token.
        co_return std::pair{winner.index() == 0 ? std::get<0>(winner) : wd::ShareSendOutcome::Accepted,
                            winner.index() == 0};
    };
    auto r2 = brovand_common::sim::run_until(io, clock, both());
    ASSERT_TRUE(r2 && r2->has_value());
    EXPECT_EQ((*r2)->first, wd::ShareSendOutcome::Shutdown);
    EXPECT_TRUE((*r2)->second);

    { auto gone = std::move(channel.second); }
    // The receiver was moved into a block and destroyed there, which closes the channel. A new
    // token is needed because the old one is already cancelled and could end the send as Shutdown
    // instead.
    auto r3 = brovand_common::sim::run_until(io, clock, wd::send_share(tx, {}, sync::CancellationToken{}));
    ASSERT_TRUE(r3 && r3->has_value());
    EXPECT_EQ(**r3, wd::ShareSendOutcome::Closed);
}

}  // namespace
