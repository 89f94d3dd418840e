/*
 * Checks how a pool job becomes hashable work and how a nonce is judged, mostly against two real
 * Bitcoin blocks. build_work() takes a job and a counter, completes the coinbase and merkle root,
 * and yields midstates plus the header's tail; the checks then hash from a midstate or from the
 * full 80-byte header and must agree. Known answers are repeated for each SHA-256 implementation
 * available. Further tests cover extranonce2 text, version and time rolling, the pool switch
 * marker and diagnostic events. The counter is shared state that advances with each build_work()
 * call, so its start value decides the result.
 */
#include <brovand_stratum/v1/difficulty.hpp>
#include <brovand_stratum/work.hpp>

#include <brovand_common/byte_order.hpp>
#include <brovand_common/sha256.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>

#include "test_hex.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace {

using brovand_common::Sha256CompressFn;
using brovand_common::Sha256Impl;
using brovand_stratum::v1::difficulty::difficulty_to_target;
using namespace brovand_stratum::work;
using stratum_test::array;
using stratum_test::bytes;
using stratum_test::hex;
namespace blog = brovand_common::log;

// Every compression function this build and CPU offer, named for traces.
struct Path {
    std::string name;
    Sha256CompressFn fn;
};

// Implementations for which no compression function is returned are left out, so a test loops over
// just what can run here.
std::vector<Path> every_sha256_path() {
    std::vector<Path> paths;
    for (Sha256Impl impl : brovand_common::sha256_available_impls()) {
        auto fn = brovand_common::sha256_compress_fn(impl);
        if (fn) paths.push_back({std::string(brovand_common::sha256_impl_name(impl)), *fn});
    }
    return paths;
}

// Block 100000 delivered as a mining.notify with extranonce1 06 and a
// one-byte extranonce2 counter at 2.
StratumJob block_100000_job() {
    StratumJob job;
    job.job_id = "100000";
    // In mining.notify order, with each four-byte group reversed against the header: 19011250 here
    // becomes 50120119 there.
    job.prev_hash = array<32>("1901125004612a1701c3a621d930d31d36b607df1fccc2160002d01c00000000");
    // The script length 08 covers the last six bytes here plus one byte of extranonce1 and one of
    // extranonce2. Changing either size gives another coinbase, no longer the one from the block.
    job.coinbase1 = bytes("01000000010000000000000000000000000000000000000000000000000000000000000000ffffffff08044c86041b02");
    job.extranonce1 = bytes("06");
    job.extranonce2_size = 1;
    job.coinbase2 = bytes(
        "ffffffff0100f2052a010000004341041b0e8c2567c12536aa13357b79a073dc4444acb83c4ec7a0e2f99dd7457516c5817242da7969"
        "24ca4e99947d087fedf9ce467cb9f7c6287078f801df276fdf84ac00000000");
    job.merkle_branches = {array<32>("c40297f730dd7b5a99567eb8d27b78758f607507c52292d02d4031895b52f2ff"),
                           array<32>("49aef42d78e3e9999c9e6ec9e1dddd6cb880bf3b076a03be1318ca789089308e")};
    job.version = 0x00000001;
    job.nbits = 0x1b04864c;
    job.ntime = 0x4d1b2237;
    // This target starts 000000000003ffff, just above the block's hash at 000000000003ba27, so the
    // real nonce counts as a share.
    job.target = difficulty_to_target(16384);
    return job;
}

constexpr std::uint32_t BLOCK_100000_NONCE = 0x10572b0f;
// The root is written in header byte order, while the hash below is in display order with its
// zeros first, matching hash_be.
constexpr std::string_view BLOCK_100000_ROOT = "6657a9252aacd5c0b2940996ecff952228c3067cc38d4885efb5a4ac4247e9f3";
constexpr std::string_view BLOCK_100000_HASH = "000000000003ba27aa200b1cecaad478d2b00432346c3f1f3986da1afd33e506";
constexpr std::string_view BLOCK_125552_HEADER =
    "0100000081cd02ab7e569e8bcd9317e2fe99f2de44d49ab2b8851ba4a308000000000000e320b6c2fffc8d750423db8b1eb942ae710e951ed"
    "797f7affc8892b0f1fc122bc7f5d74df2b9441a42a14695";
constexpr std::string_view BLOCK_125552_HASH = "00000000000000001e8d6829a8a21adc5d38d0a473b144b6765798e61f98bd1d";

TEST(StratumWork, Block100000KnownAnswerOnEverySha256Path) {
    for (const Path& path : every_sha256_path()) {
        SCOPED_TRACE(path.name);
        // The block's own extranonce2 byte is 02, so the counter has to start at 2 to rebuild its
        // coinbase. The zero mask turns version rolling off, which leaves a single midstate.
        WorkCounter counter{2, 0};
        const StratumWork work = with_compress::build_work(counter, block_100000_job(), path.fn);
        EXPECT_EQ(counter.next_extranonce2, 3U);
        EXPECT_EQ(work.extranonce2, "02");
        EXPECT_EQ(hex(work.merkle_root), BLOCK_100000_ROOT);
        ASSERT_EQ(work.midstates.size(), 1U);
        EXPECT_EQ(work.ntime(), 0x4d1b2237U);
        EXPECT_EQ(work.nbits(), 0x1b04864cU);

        // Doubling the difficulty halves the target to about 000000000001ffff, below the hash at
        // 3ba27. The same nonce therefore passes the first round and fails the second, which shows
        // that the target is compared and not just the hash computed.
        for (const double difficulty : {16384.0, 32768.0}) {
            SCOPED_TRACE(difficulty);
            const auto target = difficulty_to_target(difficulty);
            // Hashing resumes from the stored state of the first 64 header bytes; the check after
            // it starts over from all 80. Equal hashes show that midstate and tail describe the
            // same header.
            const auto mid = with_compress::midstate_nonce_check(work.midstates[0], work.header_tail,
                                                                 BLOCK_100000_NONCE, target, path.fn);
            const auto full = with_compress::header_check(work.header(0, BLOCK_100000_NONCE), target, path.fn);
            EXPECT_EQ(hex(mid.hash_be), BLOCK_100000_HASH);
            EXPECT_EQ(hex(full.hash_be), BLOCK_100000_HASH);
            EXPECT_EQ(mid.meets, difficulty == 16384.0);
            EXPECT_EQ(full.meets, difficulty == 16384.0);
        }
    }

    // The default path the dispatcher calls.
    WorkCounter counter{2, 0};
    const StratumWork work = build_work(counter, block_100000_job());
    EXPECT_EQ(hex(work.merkle_root), BLOCK_100000_ROOT);
    EXPECT_TRUE(midstate_nonce_meets_target(work.midstates[0], work.header_tail, BLOCK_100000_NONCE,
                                            difficulty_to_target(16384)));
    EXPECT_FALSE(header_meets_target(work.header(0, BLOCK_100000_NONCE), difficulty_to_target(32768)));
}

TEST(StratumWork, Block125552HeaderOnEverySha256Path) {
    const auto header = array<80>(BLOCK_125552_HEADER);
    // The block's own hash serves as the target, so the check passes only if a hash equal to the
    // target counts as meeting it.
    const auto target = array<32>(BLOCK_125552_HASH);
    for (const Path& path : every_sha256_path()) {
        SCOPED_TRACE(path.name);
        const auto check = with_compress::header_check(header, target, path.fn);
        EXPECT_EQ(hex(check.hash_be), BLOCK_125552_HASH);
        EXPECT_TRUE(check.meets);
        EXPECT_EQ(hex(with_compress::double_sha256(header, path.fn)),
                  hex(brovand_common::sha256d(std::span<const std::uint8_t>(header))));
    }
    EXPECT_EQ(hex(header_check(header, target).hash_be), BLOCK_125552_HASH);
}

TEST(StratumWork, DoubleSha256MatchesTheCommonDigestAcrossPaddingBoundaries) {
    for (const Path& path : every_sha256_path()) {
        SCOPED_TRACE(path.name);
        // SHA-256 padding needs at least nine bytes, one marker and an eight-byte length. So 55
        // bytes still fit one block and 56 need a second; 119 and 120 do the same for two blocks,
        // 183 and 184 for three. The other lengths sit at block edges or are plain cases.
        for (const std::size_t len : {0U, 1U, 55U, 56U, 63U, 64U, 65U, 119U, 120U, 127U, 128U, 183U, 184U, 250U}) {
            SCOPED_TRACE(len);
            std::vector<std::uint8_t> data(len);
            for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
            EXPECT_EQ(with_compress::double_sha256(data, path.fn), brovand_common::sha256d(data));
        }
    }
}

// The counter is written as little-endian bytes, cut or padded to the job's size, and then
// advances by one whatever that size is.
TEST(StratumWork, Extranonce2FromTheCounter) {
    struct Case {
        std::uint64_t counter;
        std::uint32_t size;
        std::string text;
        std::uint64_t next;
    };
    // Counter 5 in four bytes gives 05000000. The largest counter, cut to four bytes, gives
    // ffffffff, and its successor wraps to 0. A requested size of 40 yields 64 hex digits, that is
    // 32 bytes. With size 0 the text is empty, yet the counter still moves from 7 to 8.
    const Case cases[] = {
        {5, 4, "05000000", 6},
        {0x0102030405060708ULL, 8, "0807060504030201", 0x0102030405060709ULL},
        {std::numeric_limits<std::uint64_t>::max(), 4, "ffffffff", 0},
        // Sizes past eight (a V2 extended channel's) take the counter's
        // eight bytes and zeros after them, up to 32 bytes.
        {0x0102030405060708ULL, 12, "080706050403020100000000", 0x0102030405060709ULL},
        {1, 40, "01" + std::string(62, '0'), 2},
        {7, 0, "", 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        StratumJob job = block_100000_job();
        job.extranonce2_size = c.size;
        WorkCounter counter{c.counter, 0};
        const StratumWork work = build_work(counter, job);
        EXPECT_EQ(work.extranonce2, c.text);
        EXPECT_EQ(counter.next_extranonce2, c.next);
    }
}

TEST(StratumWork, CoinbaseAndMerkleRootForms) {
    // Size 0 and no branches: the root is the double SHA-256 of
    // coinbase1 || extranonce1 || coinbase2.
    StratumJob job = block_100000_job();
    job.extranonce2_size = 0;
    job.merkle_branches.clear();
    WorkCounter counter{};
    // Assembled independently of build_work(), so the comparison tests the order of the parts as
    // well as the hash.
    std::vector<std::uint8_t> coinbase = job.coinbase1;
    coinbase.insert(coinbase.end(), job.extranonce1.begin(), job.extranonce1.end());
    coinbase.insert(coinbase.end(), job.coinbase2.begin(), job.coinbase2.end());
    EXPECT_EQ(build_work(counter, job).merkle_root, brovand_common::sha256d(coinbase));

    // A ready root is used as given, whatever the coinbase fields hold.
    StratumJob ready = block_100000_job();
    ready.merkle_root = array<32>("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    const StratumWork work = build_work(counter, ready);
    EXPECT_EQ(work.merkle_root, ready.merkle_root);
    const BlockHeader header = work.header(0, 0);
    // The root begins at byte 36, after four version bytes and 32 bytes of previous hash, and is
    // stored without any reordering.
    EXPECT_EQ(0, std::memcmp(header.data() + 36, ready.merkle_root.data(), 32));
    // The tail starts at header byte 64, where the first SHA-256 block ends. Of the root's 32
    // bytes, 28 lie before that point, so the tail opens with the last four, ccddeeff.
    EXPECT_EQ(hex(work.header_tail).substr(0, 8), "ccddeeff");
}

// The pool client's marker before a switch is told from every real job, a
// V2 standard channel's ready-rooted one included, whatever its id.
TEST(StratumWork, PoolSwitchFlushMarker) {
    // Difficulty and target are filled in on purpose: a marker may carry them and must still be
    // recognized. What sets it apart is the clean flag together with empty work fields.
    StratumJob marker;
    marker.clean_jobs = true;
    marker.difficulty = 512.0;
    marker.target.fill(0x11);
    struct Case {
        const char* name;
        std::function<void(StratumJob&)> change;
        bool flush;
    };
    // Each case after the first alters the marker in one way. A single nonzero byte in the root or
    // previous hash is enough to make it a real job, wherever it sits, and an added branch counts
    // even though it is all zeros. The job id alone has no influence.
    const std::vector<Case> cases = {
        {"the marker", [](StratumJob&) {}, true},
        {"with a job id", [](StratumJob& j) { j.job_id = "anything"; }, true},
        {"not clean", [](StratumJob& j) { j.clean_jobs = false; }, false},
        {"a ready root", [](StratumJob& j) { j.merkle_root[5] = 1; }, false},
        {"a previous hash", [](StratumJob& j) { j.prev_hash[31] = 1; }, false},
        {"a coinbase", [](StratumJob& j) { j.coinbase2 = {0x01}; }, false},
        {"an extranonce1", [](StratumJob& j) { j.extranonce1 = {0x01}; }, false},
        {"a merkle branch", [](StratumJob& j) { j.merkle_branches.emplace_back(); }, false},
        {"block 100000", [](StratumJob& j) { j = block_100000_job(); }, false},
    };
    for (const Case& c : cases) {
        // Starts from a fresh copy, so the changes do not add up from case to case.
        StratumJob job = marker;
        c.change(job);
        EXPECT_EQ(is_pool_switch_flush(job), c.flush) << c.name;
    }
}

TEST(StratumWork, PrevHashGroupsAreReversedIntoHeaderOrder) {
    StratumJob job = block_100000_job();
    // With byte i set to i, every position is recognizable after the reordering.
    for (std::size_t i = 0; i < 32; ++i) job.prev_hash[i] = static_cast<std::uint8_t>(i);
    WorkCounter counter{};
    const BlockHeader header = build_work(counter, job).header(0, 0);
    // The previous hash fills header bytes 4 to 35. Its first group 00 01 02 03 must appear there
    // as 03 02 01 00, and its last group, at bytes 32 to 35, as 1f 1e 1d 1c. The groups themselves
    // keep their order.
    EXPECT_EQ((std::array<std::uint8_t, 4>{header[4], header[5], header[6], header[7]}),
              (std::array<std::uint8_t, 4>{3, 2, 1, 0}));
    EXPECT_EQ((std::array<std::uint8_t, 4>{header[32], header[33], header[34], header[35]}),
              (std::array<std::uint8_t, 4>{31, 30, 29, 28}));
}

TEST(StratumWork, VersionRollingGivesEightMidstatesInRollingOrder) {
    struct Case {
        std::uint32_t version;
        std::uint32_t mask;
        std::vector<std::uint32_t> versions;
    };
    // Versions step by the lowest bit of the mask: 0x2000 for 0x1fffe000 and 0x400000 for
    // 0x00c00000. Bits outside the mask stay as the job set them, so 0x3fffe000 wraps to
    // 0x20000000, keeping bit 29. With a zero mask there is one version and one midstate.
    const Case cases[] = {
        {0x20000000, 0x1fffe000,
         {0x20000000, 0x20002000, 0x20004000, 0x20006000, 0x20008000, 0x2000a000, 0x2000c000, 0x2000e000}},
        // Two mask bits: the four versions repeat.
        {0x20000000, 0x00c00000,
         {0x20000000, 0x20400000, 0x20800000, 0x20c00000, 0x20000000, 0x20400000, 0x20800000, 0x20c00000}},
        // All masked bits set: wraps to zero in the masked bits.
        {0x3fffe000, 0x1fffe000,
         {0x3fffe000, 0x20000000, 0x20002000, 0x20004000, 0x20006000, 0x20008000, 0x2000a000, 0x2000c000}},
        {0x20000000, 0, {0x20000000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        StratumJob job = block_100000_job();
        job.version = c.version;
        // The start value 9 has no effect on the versions: for a job with a coinbase it goes into
        // the extranonce2, and rolling begins at the job's own version.
        WorkCounter counter{9, c.mask};
        const StratumWork work = build_work(counter, job);
        ASSERT_EQ(work.midstates.size(), c.versions.size());
        EXPECT_EQ(work.version_mask, c.mask);
        for (std::size_t i = 0; i < c.versions.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(work.rolled_version(i), c.versions[i]);
            // Midstate i is the first block of the header with version i.
            const BlockHeader header = work.header(i, 0x12345678);
            // Recomputes the midstate from the assembled header. One block covers bytes 0 to 63,
            // and the nonce sits in bytes 76 to 79, so its value cannot influence the result.
            brovand_common::Sha256State state = brovand_common::SHA256_INITIAL_STATE;
            brovand_common::sha256_compress(state, header.data(), 1);
            EXPECT_EQ(work.midstates[i], brovand_common::sha256_state_bytes(state));
            std::uint32_t header_version = 0;
            // Reads bytes 3 down to 0, since the header stores the version little-endian.
            for (int b = 3; b >= 0; --b) header_version = (header_version << 8) | header[static_cast<std::size_t>(b)];
            EXPECT_EQ(header_version, c.versions[i]);
        }
    }
}

// Header-only work (a ready root): nothing else changes from one item to
// the next, so each item takes the eight versions after the last one's and,
// once every version of the mask was used, the next second of ntime. Without
// a mask there is nothing to roll.
TEST(StratumWork, HeaderOnlyWorkItemsNeverRepeatAHeader) {
    StratumJob job = block_100000_job();
    job.merkle_root = array<32>("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    job.version = 0x20000000;
    struct Case {
        std::uint64_t counter;
        std::uint32_t mask;
        std::uint32_t first_version;
        std::uint32_t ntime;
    };
    // The mask 0x1fffe000 has 16 bits, so 65536 versions, and eight per item make 8192 items a
    // pass. Item 1 starts 8 * 0x2000 = 0x10000 higher. Item 8193 + 2 * 8192 is three full passes
    // plus one, hence three seconds and one step. With four versions an item makes two passes and
    // uses two seconds, so item 3 is at + 6.
    const Case cases[] = {
        {0, 0x1fffe000, 0x20000000, 0x4d1b2237},
        {1, 0x1fffe000, 0x20010000, 0x4d1b2237},
        {8191, 0x1fffe000, 0x3fff0000, 0x4d1b2237},
        {8192, 0x1fffe000, 0x20000000, 0x4d1b2238},
        {8193 + 2 * 8192, 0x1fffe000, 0x20010000, 0x4d1b223a},
        // Two mask bits, four versions: each item is a full pass, twice.
        {3, 0x00c00000, 0x20000000, 0x4d1b2237 + 6},
        {5, 0, 0x20000000, 0x4d1b2237},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.counter);
        WorkCounter counter{c.counter, c.mask};
        const StratumWork work = build_work(counter, job);
        EXPECT_EQ(work.version, c.first_version);
        EXPECT_EQ(work.rolled_version(0), c.first_version);
        EXPECT_EQ(work.ntime(), c.ntime);
        EXPECT_EQ(work.merkle_root, job.merkle_root);
        // The header the chips hash holds that version and time.
        const BlockHeader header = work.header(0, 0);
        // Reads the version at offset 0 and the time at offset 68, after version, previous hash
        // and root, to show that the rolled values reach the header bytes and not just the
        // accessors.
        EXPECT_EQ(brovand_common::load_le32(header.data()), c.first_version);
        EXPECT_EQ(brovand_common::load_le32(header.data() + 68), c.ntime);
    }
    // The items of a job's first pass hash 8192 different version sets.
    std::set<std::uint32_t> firsts;
    // One counter is passed to all the calls, so each call continues where the one before it
    // stopped.
    WorkCounter counter{0, 0x1fffe000};
    for (int i = 0; i < 8192; ++i) firsts.insert(build_work(counter, job).version);
    // Item starts lie on a grid of 0x10000 and each item spans eight steps of 0x2000, exactly one
    // grid step. Distinct starts therefore mean that no version is hashed twice within the pass.
    EXPECT_EQ(firsts.size(), 8192u);
    // A coinbase job keeps its version and time: its extranonce rolls instead.
    WorkCounter v1{8192, 0x1fffe000};
    // For a header-only job, counter 8192 would already move the time on by one second; here it
    // must leave both fields alone.
    const StratumWork coinbase_work = build_work(v1, block_100000_job());
    EXPECT_EQ(coinbase_work.version, 1u);
    EXPECT_EQ(coinbase_work.ntime(), 0x4d1b2237u);
}

TEST(StratumWork, BothChecksAgreeAndTheTargetItselfMeets) {
    StratumJob job = block_100000_job();
    job.version = 0x20000000;
    // The nonzero mask provides eight midstates, so the checks below run for each rolled version
    // and can pair two different ones.
    WorkCounter counter{1, 0x1fffe000};
    const StratumWork work = build_work(counter, job);
    for (std::size_t i = 0; i < work.midstates.size(); ++i) {
        // Includes the smallest and the largest nonce, so byte order or sign mistakes at the
        // extremes would show.
        for (std::uint32_t nonce : {0U, 1U, 0x10572b0fU, 0xdeadbeefU, 0xffffffffU}) {
            SCOPED_TRACE(nonce);
            const auto any = difficulty_to_target(0);  // every hash meets all-ones
            const auto mid = midstate_nonce_check(work.midstates[i], work.header_tail, nonce, any);
            const auto full = header_check(work.header(i, nonce), any);
            ASSERT_EQ(mid.hash_be, full.hash_be);
            const auto from_mid = header_check_from_midstate(work.midstates[i], work.header_tail, nonce, any);
            ASSERT_EQ(from_mid.hash_be, full.hash_be);
            EXPECT_TRUE(from_mid.meets);

            // Exactly the hash meets; one below it does not.
            Bytes32 below = mid.hash_be;
            // Subtracts one from the big-endian hash, borrowing across trailing zero bytes: an
            // ending of 05 00 becomes 04 ff. The loop relies on the hash having a nonzero byte
            // somewhere.
            std::size_t k = 31;
            while (below[k] == 0) below[k--] = 0xff;
            --below[k];
            EXPECT_TRUE(midstate_nonce_meets_target(work.midstates[i], work.header_tail, nonce, mid.hash_be));
            EXPECT_TRUE(header_meets_target(work.header(i, nonce), mid.hash_be));
            EXPECT_FALSE(midstate_nonce_meets_target(work.midstates[i], work.header_tail, nonce, below));
            EXPECT_FALSE(header_meets_target(work.header(i, nonce), below));

            // Two checks at once: each slot hashes its own header and judges
            // its own target, whichever slot it is in.
            const std::size_t j = (i + 1) % work.midstates.size();
            const std::uint32_t other = ~nonce;
            const auto other_full = header_check(work.header(j, other), any);
            // The midstate and target are given by address, so `below`, `any` and `work` have to
            // stay alive until the checks are done.
            const NonceCheck missed{&work.midstates[i], header_tail_words(work.header_tail, nonce), &below, true};
            const NonceCheck met{&work.midstates[j], header_tail_words(work.header_tail, other), &any, false};
            const auto single = nonce_check(missed);
            EXPECT_EQ(single.hash_be, full.hash_be);
            EXPECT_FALSE(single.meets);
            // Compared with the single-check results, then repeated with the slots exchanged. A
            // mix-up of hashes or targets between slots would show in at least one of the two
            // orders, since one check must fail and the other pass.
            const auto pair = nonce_checks(missed, met);
            EXPECT_EQ(pair[0].hash_be, full.hash_be);
            EXPECT_FALSE(pair[0].meets);
            EXPECT_EQ(pair[1].hash_be, other_full.hash_be);
            EXPECT_TRUE(pair[1].meets);
            const auto swapped = nonce_checks(met, missed);
            EXPECT_EQ(swapped[0].hash_be, other_full.hash_be);
            EXPECT_TRUE(swapped[0].meets);
            EXPECT_EQ(swapped[1].hash_be, full.hash_be);
            EXPECT_FALSE(swapped[1].meets);
        }
    }
}

TEST(StratumWork, DiagnosticEventsForTheFirstTenCallsOfEachCheck) {
    brovand_common::sim::CaptureSubscriber capture;
    // The counters outlive a single test, and other tests in this program call the same checks, so
    // without the reset the first ten events could already be used up.
    test_support::reset_diagnostic_counters();
    WorkCounter counter{2, 0};
    const StratumWork work = build_work(counter, block_100000_job());
    const auto target = difficulty_to_target(16384);
    // One call more than the limit: the eleventh must produce no event.
    for (int i = 0; i < 11; ++i) {
        (void)midstate_nonce_meets_target(work.midstates[0], work.header_tail, BLOCK_100000_NONCE, target);
    }
    (void)header_meets_target(work.header(0, BLOCK_100000_NONCE), target);

    std::vector<brovand_common::sim::CapturedEvent> share;
    std::vector<brovand_common::sim::CapturedEvent> full;
    for (auto& e : capture.events()) {
        // Drops events from other parts of the code. What remains goes to `full` unless it starts
        // with SHARE_DIAG, so the count of one further down would also reveal an unexpected event
        // from this target.
        if (e.target != "brovand_stratum::work") continue;
        (e.message.starts_with("SHARE_DIAG") ? share : full).push_back(e);
    }
    // Stops the test here if the count is wrong, before share[0] is read.
    ASSERT_EQ(share.size(), 10U);
    EXPECT_EQ(share[0].level, blog::Level::Info);
    EXPECT_EQ(share[0].message, "SHARE_DIAG[0]: nonce=0x10572b0f hash=00000000... meets=true");
    // The fields show the first eight bytes of hash and target, while the message shows the first
    // four bytes of the hash. For this block those four are all zero.
    EXPECT_EQ(share[0].field("hash_be"), "000000000003ba27...");
    EXPECT_EQ(share[0].field("target"), "000000000003ffff...");
    EXPECT_EQ(share[0].field("nonce"), "0x10572b0f");
    EXPECT_EQ(share[0].field("meets"), "true");
    // The first event is at Info, and the following nine drop to Debug, numbered 1 to 9.
    for (std::size_t i = 1; i < share.size(); ++i) {
        EXPECT_EQ(share[i].level, blog::Level::Debug);
        EXPECT_EQ(share[i].field("count"), std::to_string(i));
    }
    // The header check counts on its own: its first call is count 0 at INFO.
    ASSERT_EQ(full.size(), 1U);
    EXPECT_EQ(full[0].level, blog::Level::Info);
    EXPECT_EQ(full[0].message, "FULL_HEADER_DIAG[0]: hash=00000000... meets=true");
}

}  // namespace
