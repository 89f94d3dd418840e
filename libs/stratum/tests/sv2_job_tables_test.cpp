/*
 * Tests how a mining channel stores standard and extended jobs and decides which one to mine when
 * a SetNewPrevHash arrives. Messages go in through feed, the channel updates its two job tables
 * and its stored prev hash, and take returns the jobs to mine. A job with a min_ntime is mined at
 * once if a prev hash is known; otherwise it waits in its table until a SetNewPrevHash picks it.
 * Further tests cover pruning, the table capacity, malformed payloads at exact byte lengths, and
 * the table functions called directly.
 */
#include "sv2_channel_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace {

using namespace sv2_test;
using brovand_common::log::Level;
using channel::ChannelAction;
using channel::ExtendedJob;
using channel::StandardJob;
namespace m = brovand_stratum::v2::messages;

constexpr std::uint32_t CH = 7;
// Must differ from CH, so that a message sent to the group id cannot pass as one for the channel
// itself.
constexpr std::uint32_t GROUP = 99;

// Returns ids in table order, oldest entry first, so the tests can check order as well as content.
std::vector<std::uint32_t> standard_ids(const channel::ChannelState& s) {
    std::vector<std::uint32_t> ids;
    for (const auto& e : s.standard_jobs) ids.push_back(e.job_id);
    return ids;
}

std::vector<std::uint32_t> extended_ids(const channel::ChannelState& s) {
    std::vector<std::uint32_t> ids;
    for (const auto& e : s.extended_jobs) ids.push_back(e.job_id);
    return ids;
}

// Kept apart from gtest so that a test can create several independent instances, for example one
// per table row.
struct Tables : ChannelFixture {
    Tables() { open(CH); }
    // Version and merkle root are derived from the id, so a mined job shows which message it came
    // from. Job 3 has version 0x20000003 and a root filled with 3. Leaving out min_ntime makes it
    // a future job.
    void standard(std::uint32_t id, std::optional<std::uint32_t> min_ntime = std::nullopt) {
        const U256 root = filled(static_cast<std::uint8_t>(id));
        feed(m::NEW_MINING_JOB, new_mining_job(CH, id, min_ntime, 0x20000000 + id, root));
    }
    // The second prefix byte repeats the low byte of the id, which ties the stored coinbase parts
    // to their message.
    void extended(std::uint32_t id, std::optional<std::uint32_t> min_ntime = std::nullopt) {
        ExtendedJobMsg j;
        j.channel_id = CH;
        j.job_id = id;
        j.min_ntime = min_ntime;
        j.prefix = {0x01, static_cast<std::uint8_t>(id)};
        j.suffix = {0x02};
        j.merkle_path = {filled(0xa0)};
        feed(m::NEW_EXTENDED_MINING_JOB, new_extended_mining_job(j));
    }
    // Hash, time and nbits are the same on each call; only the named job and the channel vary. A
    // job_id of 0 names no particular job.
    void prev_hash(std::uint32_t job_id, std::uint32_t channel_id = CH) {
        feed(m::SET_NEW_PREV_HASH, set_new_prev_hash(channel_id, job_id, filled(0x50), 0x4d1b2237, 0x1b04864c));
    }
};

// Gives each TEST_F an already open channel with empty tables.
struct JobTables : ::testing::Test, Tables {};

TEST_F(JobTables, JobBeforeAnyPrevHashIsStoredAndMinedWhenNamed) {
    // The min_ntime would allow mining at once, but without a prev hash there is no complete
    // header, so the job is only stored.
    standard(3, 0x11111111);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(standard_ids(state()), (std::vector<std::uint32_t>{3}));

    prev_hash(3);
    const auto actions = take();
    ASSERT_EQ(actions.size(), 1U);
    // The ntime is 0x4d1b2237 from the SetNewPrevHash message; the job's own 0x11111111 is not
    // used on this path.
    EXPECT_EQ(std::get<StandardJob>(actions[0]),
              (StandardJob{3, 0x20000003, filled(0x50), filled(3), 0x1b04864c, 0x4d1b2237, true}));
    ASSERT_TRUE(state().prev_hash.has_value());
    EXPECT_EQ(state().prev_hash->job_id, 3U);
    EXPECT_TRUE(logs.contains("SV2: SetNewPrevHash for job_id=3 nbits=0x1b04864c"));
}

TEST_F(JobTables, ActiveJobAfterPrevHashIsMinedAtOnceWithItsOwnMinNtime) {
    prev_hash(0);  // nothing stored yet
    EXPECT_TRUE(take().empty());
    EXPECT_TRUE(logs.contains(
        "SV2: SetNewPrevHash job_id=0 — no matching job yet (will match on next NewMiningJob/NewExtendedMiningJob)"));

    // The prev hash sent earlier was kept although it matched no job, and it supplies the hash and
    // nbits here. The ntime is the job's own 0x4d1b3000, not the 0x4d1b2237 stored with the prev
    // hash.
    standard(4, 0x4d1b3000);
    auto actions = take();
    ASSERT_EQ(actions.size(), 1U);
    const auto& job = std::get<StandardJob>(actions[0]);
    EXPECT_EQ(job.prev_hash, filled(0x50));
    EXPECT_EQ(job.nbits, 0x1b04864cU);
    EXPECT_EQ(job.ntime, 0x4d1b3000U);

    extended(5, 0x4d1b3001);
    actions = take();
    ASSERT_EQ(actions.size(), 1U);
    const auto& ext = std::get<ExtendedJob>(actions[0]);
    EXPECT_EQ(ext.job_id, 5U);
    EXPECT_EQ(ext.ntime, 0x4d1b3001U);
    EXPECT_EQ(ext.coinbase_tx_prefix, (Bytes{0x01, 0x05}));
    EXPECT_EQ(ext.merkle_path, (std::vector<U256>{filled(0xa0)}));
    // The table keeps its own copy for a later SetNewPrevHash.
    EXPECT_EQ(extended_ids(state()), (std::vector<std::uint32_t>{5}));
    EXPECT_EQ(state().extended_jobs.back().coinbase_tx_prefix, (Bytes{0x01, 0x05}));
}

TEST_F(JobTables, FutureJobWaitsForThePrevHashThatNamesIt) {
    prev_hash(0);
    // Neither job has a min_ntime, so both wait even though a prev hash is already known.
    standard(8);
    extended(9);
    EXPECT_TRUE(take().empty());
    EXPECT_TRUE(logs.contains("SV2: NewMiningJob job_id=8 future=true"));
    EXPECT_TRUE(logs.contains(
        "SV2: NewExtendedMiningJob job_id=9 future=true version_rolling_allowed=true merkle_path_len=1 prefix=2B "
        "suffix=1B"));

    // Naming the extended job 9 prunes both tables by the same id, which is why the standard job 8
    // goes too.
    prev_hash(9);
    const auto actions = take();
    ASSERT_EQ(actions.size(), 1U);
    EXPECT_EQ(std::get<ExtendedJob>(actions[0]).job_id, 9U);
    // Job 8 is below 9 and pruned; job 9 stays.
    EXPECT_TRUE(standard_ids(state()).empty());
    EXPECT_EQ(extended_ids(state()), (std::vector<std::uint32_t>{9}));
}

TEST(JobTableSelect, WhichJobAPrevHashPicks) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> standard_jobs;
        std::vector<std::uint32_t> extended_jobs;
        std::uint32_t named;
        std::size_t expected_kind;  // variant index, or SIZE_MAX for none
        std::uint32_t expected_id;
    };
    // The standard table is searched before the extended one, both for a named id and for id 0.
    // For id 0 the newest entry of the first non-empty table wins.
    const Case cases[] = {
        {"id 0 takes the latest standard job over any extended job", {1, 2}, {3}, 0, 0, 2},
        {"id 0 with only extended jobs takes the latest one", {}, {4, 6}, 0, 1, 6},
        {"an id in both tables resolves to the standard job", {5}, {5}, 5, 0, 5},
        {"an unknown id finds nothing", {1}, {2}, 3, SIZE_MAX, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The jobs are fed before any prev hash, so whatever take returns below was picked by the
        // SetNewPrevHash alone.
        Tables t;
        for (auto id : c.standard_jobs) t.standard(id);
        for (auto id : c.extended_jobs) t.extended(id);
        t.prev_hash(c.named);
        const auto actions = t.take();
        if (c.expected_kind == SIZE_MAX) {
            EXPECT_TRUE(actions.empty());
            EXPECT_TRUE(t.logs.contains(fmt::format("SV2: SetNewPrevHash job_id={} — no matching job yet (will match "
                                                    "on next NewMiningJob/NewExtendedMiningJob)",
                                                    c.named)));
            continue;
        }
        ASSERT_EQ(actions.size(), 1U);
        // Index 0 is a StandardJob and index 1 an ExtendedJob, so reordering the ChannelAction
        // variant would break these rows.
        ASSERT_EQ(actions[0].index(), c.expected_kind);
        const std::uint32_t id = c.expected_kind == 0 ? std::get<StandardJob>(actions[0]).job_id
                                                      : std::get<ExtendedJob>(actions[0]).job_id;
        EXPECT_EQ(id, c.expected_id);
    }
}

TEST_F(JobTables, PrevHashPrunesOlderJobsComparingIdsUnsigned) {
    // As a signed number 4294967295 would be -1, fall below 7 and be pruned. The other ids
    // surround 7 to show that the named job itself is kept.
    for (std::uint32_t id : {1U, 3U, 6U, 7U, 8U, 4294967295U}) {
        standard(id);
        extended(id);
    }
    prev_hash(7);
    EXPECT_EQ(standard_ids(state()), (std::vector<std::uint32_t>{7, 8, 4294967295U}));
    EXPECT_EQ(extended_ids(state()), (std::vector<std::uint32_t>{7, 8, 4294967295U}));

    // Id 0 prunes nothing.
    prev_hash(0);
    EXPECT_EQ(standard_ids(state()).size(), 3U);
}

TEST_F(JobTables, SeventeenthJobPushesOutTheFirst) {
    // The table holds 16 jobs, so after 17 additions ids 2 to 17 remain and the oldest is gone.
    for (std::uint32_t id = 1; id <= 17; ++id) standard(id);
    ASSERT_EQ(state().standard_jobs.size(), channel::JOB_TABLE_CAPACITY);
    EXPECT_EQ(state().standard_jobs.front().job_id, 2U);
    EXPECT_EQ(state().standard_jobs.back().job_id, 17U);
    take();
    // Job 1 was pushed out, so naming it finds nothing, just like an id that never arrived.
    prev_hash(1);
    EXPECT_TRUE(take().empty());
    EXPECT_TRUE(logs.contains(
        "SV2: SetNewPrevHash job_id=1 — no matching job yet (will match on next NewMiningJob/NewExtendedMiningJob)"));

    // The same id twice gives two entries; nothing replaces an entry.
    Tables twice;
    twice.extended(4);
    twice.extended(4);
    EXPECT_EQ(extended_ids(twice.state()), (std::vector<std::uint32_t>{4, 4}));
}

TEST_F(JobTables, PrevHashLengthAndChannelRules) {
    // 44 to 47 bytes: accepted with nbits 0.
    for (std::size_t len : {44U, 47U}) {
        SCOPED_TRACE(len);
        Tables t;
        Bytes p = set_new_prev_hash(CH, 0, filled(0x51), 5, 0xdeadbeef);
        p.resize(len);
        t.feed(m::SET_NEW_PREV_HASH, p);
        ASSERT_TRUE(t.state().prev_hash.has_value());
        EXPECT_EQ(t.state().prev_hash->nbits, 0U);
        EXPECT_EQ(t.state().prev_hash->min_ntime, 5U);
    }
    // 43 bytes: refused, nothing stored.
    {
        Tables t;
        Bytes p = set_new_prev_hash(CH, 0, filled(0x51), 5, 0);
        // One byte less cuts into min_ntime, which is required, so the whole message is refused.
        p.resize(43);
        t.feed(m::SET_NEW_PREV_HASH, p);
        EXPECT_FALSE(t.state().prev_hash.has_value());
        EXPECT_TRUE(t.logs.contains("SV2: failed to parse SetNewPrevHash: SetNewPrevHash too short"));
    }
    // The group id is accepted for SetNewPrevHash but not for jobs.
    {
        Tables t;
        t.state().group_channel_id = GROUP;
        t.prev_hash(0, GROUP);
        EXPECT_TRUE(t.state().prev_hash.has_value());
        // This job carries a min_ntime and a prev hash is already stored, so it would be mined at
        // once if the group id were accepted for jobs.
        t.feed(m::NEW_MINING_JOB, new_mining_job(GROUP, 2, 1, 1, filled(1)));
        EXPECT_TRUE(t.take().empty());
        EXPECT_TRUE(t.state().standard_jobs.empty());
        EXPECT_TRUE(t.logs.contains("SV2: ignoring NewMiningJob for channel 99 (current=Some(7))"));

        ExtendedJobMsg j;
        j.channel_id = GROUP;
        t.feed(m::NEW_EXTENDED_MINING_JOB, new_extended_mining_job(j));
        EXPECT_TRUE(t.state().extended_jobs.empty());
        EXPECT_TRUE(t.logs.contains("SV2: ignoring NewExtendedMiningJob for channel 99 (current=Some(7))"));

        // Another channel's prev hash leaves ours as it was.
        const auto before = t.state().prev_hash;
        // Channel 3 is neither the channel's own id nor its group, and its different hash would
        // show up in the comparison if it were stored.
        t.feed(m::SET_NEW_PREV_HASH, set_new_prev_hash(3, 0, filled(0xee), 1, 1));
        EXPECT_EQ(t.state().prev_hash, before);
        EXPECT_TRUE(
            t.logs.contains("SV2: ignoring SetNewPrevHash for channel/group 3 (current=Some(7), group=Some(99))"));
    }
}

TEST(JobTableParse, MalformedJobsAreLoggedAndDropped) {
    const U256 path0 = filled(0x0a);
    struct Case {
        const char* name;
        std::uint8_t type;
        Bytes payload;
        std::string warning;
    };
    // The fixed part of an extended job is 15 bytes: channel 4, job id 4, option count 1, version
    // 4, rolling flag 1 and path count 1. A present min_ntime adds 4, which moves each later
    // offset from 15 to 19. The cut lengths in the cases are worked out from these sums.
    ExtendedJobMsg two_hashes;
    two_hashes.channel_id = CH;
    two_hashes.merkle_path = {path0, path0};
    const Bytes full_two = new_extended_mining_job(two_hashes);  // 15 + 64 + 2 + 2 = 83 bytes
    ExtendedJobMsg active_two = two_hashes;
    active_two.min_ntime = 1;
    const Bytes full_active_two = new_extended_mining_job(active_two);  // 4 bytes later
    ExtendedJobMsg with_prefix;
    with_prefix.channel_id = CH;
    with_prefix.prefix = Bytes(10, 0xaa);
    with_prefix.suffix = Bytes(5, 0xbb);
    const Bytes full_prefix = new_extended_mining_job(with_prefix);  // 15 + 2 + 10 + 2 + 5 = 34

    // Takes its argument by value, so one full message can be cut at several lengths.
    auto cut = [](Bytes b, std::size_t n) {
        b.resize(n);
        return b;
    };
    Bytes count2_standard = new_mining_job(CH, 1, std::nullopt, 1, filled(1));
    // Byte 8 follows the two four-byte ids and holds the min_ntime option count, which may only be
    // 0 or 1. The extended message has it at the same place.
    count2_standard[8] = 2;
    Bytes count2_extended = full_prefix;
    count2_extended[8] = 2;

    // Most cuts stop one byte short of what the parser needs next. For the path, 78 - 15 leaves 63
    // of 64 bytes; at 79 the path is complete but the prefix length is missing. With the ten-byte
    // prefix the suffix length starts at 15 + 2 + 10 = 27, so 28 bytes hold only half of it, and
    // 33 bytes leave 4 of the 5 suffix bytes after offset 29.
    const Case cases[] = {
        {"standard job of 44 bytes", m::NEW_MINING_JOB, cut(new_mining_job(CH, 1, std::nullopt, 1, filled(1)), 44),
         "SV2: failed to parse NewMiningJob: NewMiningJob too short"},
        {"active standard job of 48 bytes", m::NEW_MINING_JOB, cut(new_mining_job(CH, 1, 5, 1, filled(1)), 48),
         "SV2: failed to parse NewMiningJob: NewMiningJob too short"},
        {"standard min_ntime count 2", m::NEW_MINING_JOB, count2_standard,
         "SV2: failed to parse NewMiningJob: min_ntime option count 2 > 1"},
        {"extended min_ntime count 2", m::NEW_EXTENDED_MINING_JOB, count2_extended,
         "SV2: failed to parse NewExtendedMiningJob: min_ntime option count 2 > 1"},
        {"extended of 18 bytes", m::NEW_EXTENDED_MINING_JOB, cut(full_prefix, 18),
         "SV2: failed to parse NewExtendedMiningJob: NewExtendedMiningJob too short: need >=19 bytes, have 18"},
        {"path of 2 in 78 bytes", m::NEW_EXTENDED_MINING_JOB, cut(full_two, 78),
         "SV2: failed to parse NewExtendedMiningJob: NewExtendedMiningJob merkle_path truncated: need 64 bytes at "
         "offset 15, have 63"},
        {"path of 2 in 79 bytes", m::NEW_EXTENDED_MINING_JOB, cut(full_two, 79),
         "SV2: failed to parse NewExtendedMiningJob: NewExtendedMiningJob coinbase_tx_prefix length missing at "
         "offset 79 (len=79)"},
        {"active job: path of 2 in 82 bytes", m::NEW_EXTENDED_MINING_JOB, cut(full_active_two, 82),
         "SV2: failed to parse NewExtendedMiningJob: NewExtendedMiningJob merkle_path truncated: need 64 bytes at "
         "offset 19, have 63"},
        {"active job of 22 bytes", m::NEW_EXTENDED_MINING_JOB, cut(full_active_two, 22),
         "SV2: failed to parse NewExtendedMiningJob: NewExtendedMiningJob too short: need >=23 bytes, have 22"},
        {"prefix cut short", m::NEW_EXTENDED_MINING_JOB, cut(full_prefix, 20),
         "SV2: failed to parse NewExtendedMiningJob: NewExtendedMiningJob coinbase_tx_prefix truncated: need 10 bytes "
         "at offset 17, have 3"},
        {"suffix length missing", m::NEW_EXTENDED_MINING_JOB, cut(full_prefix, 28),
         "SV2: failed to parse NewExtendedMiningJob: NewExtendedMiningJob coinbase_tx_suffix length missing at "
         "offset 27 (len=28)"},
        {"suffix cut short", m::NEW_EXTENDED_MINING_JOB, cut(full_prefix, 33),
         "SV2: failed to parse NewExtendedMiningJob: NewExtendedMiningJob coinbase_tx_suffix truncated: need 5 bytes "
         "at offset 29, have 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelFixture f;
        f.open(CH);
        // With a prev hash in place, an active job that slipped through the parser would also
        // appear as an action, not just in a table.
        f.feed(m::SET_NEW_PREV_HASH, set_new_prev_hash(CH, 0, filled(0x50), 1, 1));
        f.take();
        // Drops what the setup logged, so the comparison below demands exactly one warning and no
        // other.
        f.logs.clear();
        f.feed(c.type, c.payload);
        EXPECT_TRUE(f.take().empty());
        EXPECT_TRUE(f.state().standard_jobs.empty());
        EXPECT_TRUE(f.state().extended_jobs.empty());
        EXPECT_EQ(f.messages_at(Level::Warn), std::vector<std::string>{c.warning});
    }
}

TEST(JobTableParse, SmallestExtendedJobAndTrailingBytesAreAccepted) {
    ChannelFixture f;
    f.open(CH);
    ExtendedJobMsg j;
    j.channel_id = CH;
    j.version_rolling_allowed = false;
    Bytes payload = new_extended_mining_job(j);
    // The 15 fixed bytes plus two empty two-byte length fields make 19, the smallest extended job
    // without a min_ntime.
    ASSERT_EQ(payload.size(), 19U);
    f.feed(m::NEW_EXTENDED_MINING_JOB, payload);
    ASSERT_EQ(f.state().extended_jobs.size(), 1U);
    const auto& e = f.state().extended_jobs.front();
    EXPECT_TRUE(e.merkle_path.empty());
    EXPECT_TRUE(e.coinbase_tx_prefix.empty());
    EXPECT_TRUE(e.coinbase_tx_suffix.empty());
    EXPECT_FALSE(e.version_rolling_allowed);
    EXPECT_TRUE(e.future_job);

    // The extra byte changes neither the result nor the log. The job is stored a second time
    // because a repeated id adds another entry.
    payload.push_back(0xff);  // ignored
    f.feed(m::NEW_EXTENDED_MINING_JOB, payload);
    EXPECT_EQ(f.state().extended_jobs.size(), 2U);
    EXPECT_TRUE(f.messages_at(Level::Warn).empty());
}

TEST(JobTableOps, RemovePruneAndClone) {
    channel::StandardJobTable standard;
    channel::ExtendedJobTable extended;
    channel::remove_oldest_standard_job(standard);  // empty: nothing
    // The ids are out of order on purpose: pruning compares ids, while removing the oldest goes by
    // position.
    for (std::uint32_t id : {5U, 2U, 9U}) {
        standard.push_back({1, id, 0, {}, false});
        extended.push_back({{filled(1)}, {1}, {2}, 1, id, 0, false, true});
    }
    // Only id 2 is below 5. The survivors keep their order, so 5 stays at the front and is the one
    // removed as oldest next.
    channel::prune_standard_jobs(standard, 5);
    channel::prune_extended_jobs(extended, 5);
    ASSERT_EQ(standard.size(), 2U);
    EXPECT_EQ(standard[0].job_id, 5U);
    EXPECT_EQ(standard[1].job_id, 9U);
    channel::remove_oldest_standard_job(standard);
    channel::remove_oldest_extended_job(extended);
    EXPECT_EQ(standard.front().job_id, 9U);
    EXPECT_EQ(extended.front().job_id, 9U);

    auto copy = channel::clone_extended_job(extended.front());
    // Changing the copy must not reach the table entry, so the clone needs byte buffers of its
    // own.
    copy.coinbase_tx_prefix.push_back(3);
    EXPECT_EQ(extended.front().coinbase_tx_prefix, (Bytes{1}));
}

}  // namespace
