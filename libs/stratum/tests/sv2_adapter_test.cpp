/*
 * Checks that Stratum V2 jobs turn into the work layer's StratumJob without changing a hashed
 * byte. Three known-answer tests bring block 100000 in as a standard, an extended and a custom
 * job, build work from each result and expect the block's real merkle root and hash. The first two
 * feed pool messages through a ChannelFixture and convert the action it yields, while the third
 * starts from a candidate struct. The remaining tests pin single adapter functions: difficulty,
 * coinbase layout, version mask, byte order and an environment switch.
 */
#include <brovand_stratum/v1/difficulty.hpp>
#include <brovand_stratum/v2/adapter.hpp>
#include <brovand_stratum/v2/jd_candidate.hpp>
#include <brovand_stratum/work.hpp>

#include <brovand_common/sim/env_override.hpp>

#include "sv2_channel_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>

namespace {

using namespace sv2_test;
using brovand_stratum::v1::difficulty::difficulty_to_target;
using stratum_test::array;
using stratum_test::bytes;
using stratum_test::hex;
namespace adapter = brovand_stratum::v2::adapter;
namespace work = brovand_stratum::work;
namespace jd = brovand_stratum::v2::jd;
namespace m = brovand_stratum::v2::messages;

// Block 100000 as a Stratum V2 pool would hand it out.
const std::string_view PREV_HASH_HEADER_ORDER = "50120119172a610421a6c3011dd330d9df07b63616c2cc1f1cd0020000000000";
// The same 32 bytes with each four-byte word reversed and the words left in place: 50120119 at the
// start of the header order becomes 19011250 here.
const std::string_view PREV_HASH_NOTIFY_ORDER = "1901125004612a1701c3a621d930d31d36b607df1fccc2160002d01c00000000";
const std::string_view MERKLE_ROOT = "6657a9252aacd5c0b2940996ecff952228c3067cc38d4885efb5a4ac4247e9f3";
// Runs from the transaction version to just before the extranonce. The script length 08 counts the
// six script bytes here plus two extranonce bytes, so the split works only with an extranonce of
// exactly two bytes in total.
const std::string_view COINB1 =
    "01000000010000000000000000000000000000000000000000000000000000000000000000ffffffff08044c86041b02";
// Takes up right after the extranonce: input sequence ffffffff, the output count and output, then
// a four-byte zero locktime.
const std::string_view COINB2 =
    "ffffffff0100f2052a010000004341041b0e8c2567c12536aa13357b79a073dc4444acb83c4ec7a0e2f99dd7457516c5817242da7969"
    "24ca4e99947d087fedf9ce467cb9f7c6287078f801df276fdf84ac00000000";
const std::string_view BRANCH_0 = "c40297f730dd7b5a99567eb8d27b78758f607507c52292d02d4031895b52f2ff";
const std::string_view BRANCH_1 = "49aef42d78e3e9999c9e6ec9e1dddd6cb880bf3b076a03be1318ca789089308e";
constexpr std::uint32_t MIN_NTIME = 0x4d1b2237;
constexpr std::uint32_t NBITS = 0x1b04864c;
constexpr std::uint32_t NONCE = 0x10572b0f;
const std::string_view BLOCK_HASH = "000000000003ba27aa200b1cecaad478d2b00432346c3f1f3986da1afd33e506";

// The header hash of the job's first work with the block's nonce.
// The hash of the job's first work item, its extranonce counter at
// `extranonce2`, with block 100000's nonce.
std::string header_hash(const work::StratumJob& job, std::uint64_t extranonce2 = 0) {
    // A fresh counter for each call makes the result depend on the job and extranonce2 alone, not
    // on earlier calls.
    work::WorkCounter counter{extranonce2, 0};
    const work::StratumWork w = work::build_work(counter, job);
    // Just the hash is read, so the answer does not hinge on whether it meets job.target. hash_be
    // has the leading zeros first, as BLOCK_HASH is written.
    return hex(work::header_check(w.header(0, NONCE), job.target).hash_be);
}

// Gives the merkle root that the work builder arrives at, which for a coinbase job means
// completing and hashing the coinbase with the counter's bytes and then folding in the branches.
std::string work_root(const work::StratumJob& job, std::uint64_t extranonce2 = 0) {
    work::WorkCounter counter{extranonce2, 0};
    return hex(work::build_work(counter, job).merkle_root);
}

// A standard job arrives with its merkle root already computed, so the converted job carries that
// root and has no coinbase part or miner extranonce to roll.
TEST(Sv2KnownAnswer, Block100000ThroughNewMiningJob) {
    ChannelFixture f;
    f.feed(m::OPEN_STANDARD_MINING_CHANNEL_SUCCESS, Payload().u32(1).u32(4).zeros(32));
    // The nullopt stands for an absent minimum ntime, which in Stratum V2 marks a future job. It
    // becomes usable when SetNewPrevHash names job 100000 and supplies the previous hash, ntime
    // and nbits, so the message order matters.
    f.feed(m::NEW_MINING_JOB, new_mining_job(4, 100000, std::nullopt, 1, array<32>(MERKLE_ROOT)));
    f.feed(m::SET_NEW_PREV_HASH, set_new_prev_hash(4, 100000, array<32>(PREV_HASH_HEADER_ORDER), MIN_NTIME, NBITS));
    const auto actions = f.take();
    // The fatal assertion stops the test before actions[1] could be read past the end.
    ASSERT_EQ(actions.size(), 2U);  // TargetChanged, then the job
    const auto& action = std::get<channel::StandardJob>(actions[1]);

    const auto target = difficulty_to_target(16384);
    const work::StratumJob job = adapter::standard_job_to_stratum_job(action, target, 16384, 0x1fffe000);
    EXPECT_EQ(job.job_id, "100000");
    EXPECT_EQ(hex(job.prev_hash), PREV_HASH_NOTIFY_ORDER);
    EXPECT_EQ(hex(job.merkle_root), MERKLE_ROOT);
    EXPECT_EQ(job.ntime, MIN_NTIME);
    EXPECT_EQ(job.nbits, NBITS);
    EXPECT_EQ(job.version, 1U);
    EXPECT_EQ(job.version_mask, 0x1fffe000U);
    EXPECT_EQ(job.difficulty, 16384.0);
    EXPECT_EQ(job.extranonce2_size, 0U);
    EXPECT_TRUE(job.clean_jobs);
    EXPECT_TRUE(job.coinbase1.empty());
    EXPECT_EQ(header_hash(job), BLOCK_HASH);
}

// An extended job leaves the coinbase to the client, so this path also proves that prefix,
// extranonce and suffix are joined in the right order and hashed up through both branches.
TEST(Sv2KnownAnswer, Block100000ThroughNewExtendedMiningJob) {
    ChannelFixture f;
    // Extended open: target, extranonce_size 0, prefix 06 02.
    f.feed(m::OPEN_EXTENDED_MINING_CHANNEL_SUCCESS,
           Payload().u32(1).u32(4).u256(adapter::reverse_u256(difficulty_to_target(16384))).u16(0).u8(2).raw({6, 2}));
    ExtendedJobMsg msg;
    msg.channel_id = 4;
    msg.job_id = 100000;
    msg.version = 1;
    msg.merkle_path = {array<32>(BRANCH_0), array<32>(BRANCH_1)};
    msg.prefix = bytes(COINB1);
    msg.suffix = bytes(COINB2);
    f.feed(m::NEW_EXTENDED_MINING_JOB, new_extended_mining_job(msg));
    f.feed(m::SET_NEW_PREV_HASH, set_new_prev_hash(4, 100000, array<32>(PREV_HASH_HEADER_ORDER), MIN_NTIME, NBITS));
    const auto actions = f.take();
    ASSERT_EQ(actions.size(), 2U);
    // The target was sent byte-reversed in the open message, so getting exactly 16384 back shows
    // that the channel turned it round again before deriving the difficulty.
    EXPECT_EQ(std::get<channel::TargetChanged>(actions[0]).difficulty, 16384.0);
    const auto& action = std::get<channel::ExtendedJob>(actions[1]);
    // With no miner bytes, in.extranonce below is empty and both extranonce bytes, 06 02, come
    // from the pool's prefix. That fills the two bytes the script length in COINB1 allows for.
    ASSERT_EQ(f.state().extranonce_size, 0U);

    adapter::ExtendedJobInput in;
    in.coinbase_tx_prefix = action.coinbase_tx_prefix;
    in.extranonce_prefix = f.state().extranonce_prefix;
    in.extranonce = Bytes(f.state().extranonce_size, 0);
    in.coinbase_tx_suffix = action.coinbase_tx_suffix;
    in.merkle_path = action.merkle_path;
    in.job_id = action.job_id;
    in.version = action.version;
    in.nbits = action.nbits;
    in.ntime = action.ntime;
    in.version_mask = 0x1fffe000;
    in.version_rolling_allowed = action.version_rolling_allowed;
    in.prev_hash = action.prev_hash;
    in.share_target = difficulty_to_target(16384);
    const work::StratumJob job = adapter::extended_job_to_stratum_job(in);

    EXPECT_EQ(job.job_id, "100000");
    EXPECT_EQ(hex(job.prev_hash), PREV_HASH_NOTIFY_ORDER);
    // A coinbase job: the work builder completes the coinbase.
    EXPECT_FALSE(job.has_ready_root());
    EXPECT_EQ(job.coinbase1, bytes(COINB1));
    EXPECT_EQ(job.extranonce1, (Bytes{6, 2}));
    EXPECT_EQ(job.extranonce2_size, 0U);
    EXPECT_EQ(job.coinbase2, bytes(COINB2));
    EXPECT_EQ(job.merkle_branches, action.merkle_path);
    EXPECT_EQ(job.version_mask, 0x1fffe000U);
    EXPECT_EQ(job.difficulty, 16384.0);
    EXPECT_EQ(work_root(job), MERKLE_ROOT);
    EXPECT_EQ(header_hash(job), BLOCK_HASH);
}

// Block 100000's coinbase as a declared custom job.
jd::CustomJobCandidate block_100000_candidate() {
    jd::CustomJobCandidate c;
    c.template_id = 42;
    c.version = 1;
    c.coinbase_tx_version = 1;
    // Script bytes without their length: build_template_coinbase must write 08 itself, from these
    // six bytes plus one of prefix and one of extranonce.
    c.coinbase_prefix = bytes("044c86041b02");
    c.coinbase_tx_input_sequence = 0xffffffff;
    // Drops eight hex digits at each end of COINB2, the four-byte sequence and the four-byte
    // locktime, because the candidate carries those as separate numbers.
    c.coinbase_tx_outputs = bytes(COINB2.substr(8, COINB2.size() - 16));  // count and output
    c.coinbase_tx_outputs_count = 1;
    c.coinbase_tx_locktime = 0;
    c.merkle_path = {array<32>(BRANCH_0), array<32>(BRANCH_1)};
    c.prev_hash = array<32>(PREV_HASH_HEADER_ORDER);
    c.header_timestamp = MIN_NTIME;
    c.n_bits = NBITS;
    c.mining_job_token = {1, 2, 3};
    return c;
}

TEST(Sv2KnownAnswer, Block100000ThroughACustomJob) {
    const auto c = block_100000_candidate();
    const Bytes prefix{6};
    const Bytes extranonce{2};
    const Bytes coinbase = adapter::build_template_coinbase(c, prefix, extranonce);
    Bytes expected = bytes(COINB1);
    // The pool's byte 06 comes first and the miner's 02 second; swapping them would change the
    // transaction and so the root.
    expected.insert(expected.end(), {6, 2});
    const Bytes tail = bytes(COINB2);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(coinbase, expected);

    const work::StratumJob job =
        adapter::custom_job_to_stratum_job(c, 77, prefix, extranonce, 0x1fffe000, difficulty_to_target(16384));
    // The id is the number passed in as 77, not the candidate's template_id of 42.
    EXPECT_EQ(job.job_id, "77");
    EXPECT_EQ(hex(job.prev_hash), PREV_HASH_NOTIFY_ORDER);
    // The same transaction split around the extranonce, the miner's byte
    // left to the work builder: 02 is the block's.
    EXPECT_FALSE(job.has_ready_root());
    EXPECT_EQ(job.coinbase1, bytes(COINB1));
    EXPECT_EQ(job.extranonce2_size, 1U);
    EXPECT_EQ(job.coinbase2, tail);
    EXPECT_EQ(work_root(job, 2), MERKLE_ROOT);
    // Another miner byte must give another root, which shows that the counter really reaches the
    // coinbase.
    EXPECT_NE(work_root(job, 3), MERKLE_ROOT);
    EXPECT_EQ(job.ntime, MIN_NTIME);
    EXPECT_EQ(job.nbits, NBITS);
    EXPECT_EQ(job.extranonce1, prefix);
    EXPECT_EQ(job.version_mask, 0x1fffe000U);
    EXPECT_EQ(job.difficulty, 16384.0);
    EXPECT_EQ(header_hash(job, 2), BLOCK_HASH);
}

TEST(Sv2Adapter, ApproxDifficulty) {
    // Byte 0 is the most significant, so this target is far above the difficulty 1 target. The
    // plain ratio would be a tiny fraction, and the result is held at 1.
    U256 top_ff{};
    top_ff[0] = 0xff;
    struct Case {
        const char* name;
        U256 target;
        double expected;
    };
    const Case cases[] = {
        {"all zero", U256{}, std::numeric_limits<double>::infinity()},
        {"first byte 0xff floors at 1", top_ff, 1.0},
        {"difficulty 1", difficulty_to_target(1), 1.0},
        {"difficulty 16384", difficulty_to_target(16384), 16384.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(adapter::approx_difficulty(c.target), c.expected);
    }
}

TEST(Sv2Adapter, ExtendedJobCoinbaseRootAndRollingFlag) {
    adapter::ExtendedJobInput in;
    in.coinbase_tx_prefix = {0xaa, 0xbb};
    in.extranonce_prefix = {0x01};
    in.coinbase_tx_suffix = {0xcc};
    in.version_mask = 0x1fffe000;
    in.version_rolling_allowed = false;
    // The largest 32-bit id, which would come out as -1 if it were formatted as a signed number.
    in.job_id = 4294967295U;

    // Size 0, empty path: the root is the hash of prefix || extranonce prefix || suffix.
    auto job = adapter::extended_job_to_stratum_job(in);
    // With no branches the coinbase hash is itself the root, so a single double SHA-256 over the
    // four joined bytes is enough.
    EXPECT_EQ(work_root(job), hex(work::double_sha256(Bytes{0xaa, 0xbb, 0x01, 0xcc})));
    // The pool forbids version rolling here, so the mask that was passed in is dropped to zero;
    // once the flag is set below, the same mask comes through.
    EXPECT_EQ(job.version_mask, 0U);
    EXPECT_EQ(job.job_id, "4294967295");
    EXPECT_TRUE(std::isinf(job.difficulty));  // an all-zero target

    // The miner's extranonce sits between the pool's prefix and the suffix.
    in.extranonce = {0, 0, 0};
    in.version_rolling_allowed = true;
    in.merkle_path = {filled(0x11)};
    job = adapter::extended_job_to_stratum_job(in);
    EXPECT_EQ(job.extranonce2_size, 3U);
    // Each work item rolls the miner's part: another coinbase, another root.
    for (const std::uint64_t counter : {std::uint64_t{0}, std::uint64_t{0x0201}}) {
        SCOPED_TRACE(counter);
        // The counter is laid out low byte first: 0x0201 fills the three miner bytes as 01 02 00.
        const auto leaf =
            work::double_sha256(Bytes{0xaa, 0xbb, 0x01, static_cast<std::uint8_t>(counter),
                                      static_cast<std::uint8_t>(counter >> 8), 0, 0xcc});
        Bytes pair(leaf.begin(), leaf.end());
        // The running hash goes on the left and the branch on the right, as a coinbase is the
        // first leaf of the tree.
        pair.insert(pair.end(), 32, 0x11);
        EXPECT_EQ(work_root(job, counter), hex(work::double_sha256(pair)));
    }
    EXPECT_EQ(job.version_mask, 0x1fffe000U);

    // A part larger than the counter: its first eight bytes roll, the rest stay zero.
    in.extranonce = Bytes(12, 0);
    job = adapter::extended_job_to_stratum_job(in);
    work::WorkCounter counter{0x0201, 0};
    EXPECT_EQ(work::build_work(counter, job).extranonce2, "010200000000000000000000");
}

TEST(Sv2Adapter, TemplateCoinbaseLayout) {
    jd::CustomJobCandidate c;
    c.coinbase_tx_version = 2;
    c.coinbase_prefix = {0x03, 0xa0, 0x86, 0x01};
    c.coinbase_tx_input_sequence = 0xfffffffe;
    // The first byte is already the output count. The bytes are copied through as they are, so the
    // expected text has 010908 with no second count before it.
    c.coinbase_tx_outputs = {0x01, 0x09, 0x08};
    c.coinbase_tx_locktime = 0x11223344;
    // Integers are written little-endian, so locktime 0x11223344 ends as 44332211. The script
    // length 07 is four prefix bytes, one extranonce prefix byte and two extranonce bytes.
    EXPECT_EQ(brovand_stratum::hex::encode(adapter::build_template_coinbase(c, Bytes{0xe1}, Bytes{0, 0})),
              "02000000" "01" + std::string(64, '0') + "ffffffff" "07" "03a08601" "e1" "0000" "feffffff" "010908"
              "44332211");

    struct Case {
        std::size_t script_len;
        std::string length_hex;
    };
    // These lengths sit on the edges of Bitcoin's compact size: up to 252 takes one byte, 253 to
    // 0xffff takes fd and two bytes, and 0x10000 needs fe and four.
    const Case cases[] = {{252, "fc"}, {253, "fdfd00"}, {0xffff, "fdffff"}, {0x10000, "fe00000100"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.script_len);
        jd::CustomJobCandidate big;
        // One byte short, because the extranonce prefix 66 adds the last script byte and the
        // extranonce is empty.
        big.coinbase_prefix = Bytes(k.script_len - 1, 0x55);
        const Bytes tx = adapter::build_template_coinbase(big, Bytes{0x66}, Bytes{});
        // The length field starts at offset 41, after the version (4), input count (1), null
        // previous hash (32) and output index (4).
        const Bytes len_field(tx.begin() + 41, tx.begin() + 41 + static_cast<std::ptrdiff_t>(k.length_hex.size() / 2));
        EXPECT_EQ(brovand_stratum::hex::encode(len_field), k.length_hex);
        // The outputs are empty, so just the sequence and locktime follow the script. For 253 that
        // makes 41 + 3 + 253 + 4 + 4 = 305 bytes.
        EXPECT_EQ(tx.size(), 41 + k.length_hex.size() / 2 + k.script_len + 4 + 4);
    }
}

TEST(Sv2Adapter, CustomJobKeepsTheMaskUnconditionally) {
    auto c = block_100000_candidate();
    // Unlike the extended path, this call takes no rolling flag, so the mask reaches the job
    // exactly as given. An empty extranonce prefix is accepted too.
    const auto job = adapter::custom_job_to_stratum_job(c, 1, Bytes{}, Bytes{}, 0x00ff0000, U256{});
    EXPECT_EQ(job.version_mask, 0x00ff0000U);
    EXPECT_TRUE(job.extranonce1.empty());
    EXPECT_TRUE(job.clean_jobs);
}

TEST(Sv2Adapter, TemplateProviderNoiseSwitch) {
    struct Case {
        std::optional<std::string> value;
        bool expected;
    };
    // Accepted words match whatever their case and surrounding spaces. Everything else listed,
    // including "y", an empty value and an unset variable, leaves the switch off.
    const Case cases[] = {
        {std::nullopt, false}, {"1", true},   {" Yes ", true}, {"TRUE", true}, {"on", true},
        {"2", false},          {"y", false}, {"", false},      {"no", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        // Held in a named variable so that the override lives until the check below has read the
        // environment. Unset and empty are set up separately, as they are different states.
        auto env = c.value ? brovand_common::sim::EnvOverride("BROVA_SV2_TP_REQUIRE_NOISE", *c.value)
                           : brovand_common::sim::EnvOverride::unset("BROVA_SV2_TP_REQUIRE_NOISE");
        EXPECT_EQ(adapter::tp_require_noise(), c.expected);
    }
}

TEST(Sv2Adapter, ByteOrderHelpers) {
    EXPECT_EQ(hex(adapter::notify_order_prev_hash(array<32>(PREV_HASH_HEADER_ORDER))), PREV_HASH_NOTIFY_ORDER);
    // Different values at the two ends make a reversal visible. This one turns the whole 32 bytes
    // round, unlike the word-by-word swap above, and applying it twice restores the input.
    U256 v{};
    v[0] = 1;
    v[31] = 2;
    const U256 r = adapter::reverse_u256(v);
    EXPECT_EQ(r[0], 2);
    EXPECT_EQ(r[31], 1);
    EXPECT_EQ(adapter::reverse_u256(r), v);
}

}  // namespace
