// The BeagleBone mining loop's byte formats: integer overrides, the codec
// choice, both work frames, job ids and history slots, version and nonce
// decodes, and the nonce search against real double-SHA-256 headers.

#include <brovand/modes/beaglebone/codecs.hpp>
#include <brovand/modes/beaglebone/share_difficulty.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_hal/serial_chain.hpp>

#include <gtest/gtest.h>

namespace brovand::am3_bb_mining {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
namespace work = brovand_stratum::work;

constexpr std::string_view INVALID = "am3-bb: ignoring invalid integer environment override";

TEST(BbCodecs, IntegerOverrides) {
    struct Case {
        std::optional<std::string> text;
        std::optional<std::uint32_t> value;
        bool warns;
    };
    const std::vector<Case> cases = {
        {"0x1F", 31, false},         {"0X1f", 31, false},         {"+42", 42, false},
        {"  42 ", 42, false},        {"4294967295", 4294967295U, false}, {"4294967296", std::nullopt, true},
        {"-1", std::nullopt, true},  {"+", std::nullopt, true},   {"0x", std::nullopt, true},
        {"0x+10", 16, false},        {"", std::nullopt, false},   {std::nullopt, std::nullopt, false},
        {"12ms", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.value_or("<unset>"));
        auto env = c.text ? EnvOverride("BROVA_AM3_BB_TEST_U32", *c.text) : EnvOverride::unset("BROVA_AM3_BB_TEST_U32");
        CaptureSubscriber logs;
        EXPECT_EQ(env_u32_override("BROVA_AM3_BB_TEST_U32"), c.value);
        EXPECT_EQ(logs.contains(INVALID), c.warns);
    }
}

TEST(BbCodecs, CodecChoice) {
    struct Case {
        std::optional<std::string> text;
        WorkCodec codec;
        std::string_view warning;
    };
    const std::vector<Case> cases = {
        {" W4 ", WorkCodec::Asic86, "am3-bb: lab override active - using W4 86-byte AsicWorkFrame dispatch"},
        {"uart-trans86", WorkCodec::Asic86, "am3-bb: lab override active - using W4 86-byte AsicWorkFrame dispatch"},
        {"Serial88", WorkCodec::Serial88, ""},
        {"BM1362", WorkCodec::Serial88, ""},
        {"", WorkCodec::Serial88, ""},
        {std::nullopt, WorkCodec::Serial88, ""},
        {"asic", WorkCodec::Serial88, "am3-bb: unknown work codec override; falling back to serial88"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.value_or("<unset>"));
        auto env = c.text ? EnvOverride("BROVA_AM3_BB_WORK_CODEC", *c.text) : EnvOverride::unset("BROVA_AM3_BB_WORK_CODEC");
        CaptureSubscriber logs;
        EXPECT_EQ(select_work_codec(), c.codec);
        EXPECT_EQ(logs.events().size(), c.warning.empty() ? 0u : 1u);
        if (!c.warning.empty()) {
            EXPECT_TRUE(logs.contains(c.warning));
        }
    }
}

work::StratumWork sample_work() {
    work::StratumWork w;
    w.job_id = "j1";
    w.extranonce2 = "00000001";
    w.version = 0x20000000;
    w.version_mask = 0x1FFFE000;
    for (std::size_t i = 0; i < 32; ++i) {
        w.merkle_root[i] = static_cast<std::uint8_t>(i);
        w.prev_hash[i] = static_cast<std::uint8_t>(0x80 + i);
    }
    w.header_tail = {0x1C, 0x1D, 0x1E, 0x1F, 0x11, 0x22, 0x33, 0x44, 0xFF, 0xFF, 0x00, 0x1D};
    w.midstates.push_back({});
    w.midstates[0].fill(0xAB);
    w.target.fill(0xFF);
    return w;
}

TEST(BbCodecs, WorkFrames) {
    const work::StratumWork w = sample_work();
    const Serial88Frame s = encode_serial88_work(w, 24);
    EXPECT_EQ(s[0], 0x55);
    EXPECT_EQ(s[1], 0xAA);
    EXPECT_EQ(s[3], 0x56);
    EXPECT_EQ(s[4], 24);
    // Reverse word order, bytes inside a word kept: header bytes 28..31 first.
    EXPECT_EQ((std::array<std::uint8_t, 4>{s[18], s[19], s[20], s[21]}), (std::array<std::uint8_t, 4>{28, 29, 30, 31}));
    EXPECT_EQ(s[49], 3);
    const std::uint16_t crc88 = brovand_hal::serial_chain::crc16_ccitt(std::span<const std::uint8_t>(&s[2], 84));
    EXPECT_EQ(s[86], crc88 >> 8);
    EXPECT_EQ(s[87], crc88 & 0xFF);

    const Asic86Frame a = encode_asic86_work(w, 7, 0x01020304);
    EXPECT_EQ(a[0], 0xAA);
    EXPECT_EQ(a[1], 0x00);
    EXPECT_EQ(a[2], 7);
    EXPECT_EQ((std::array<std::uint8_t, 4>{a[4], a[5], a[6], a[7]}), (std::array<std::uint8_t, 4>{4, 3, 2, 1}));
    EXPECT_EQ(a[20], 0xAB);
    EXPECT_EQ(a[52], 0);
    const std::uint16_t crc86 = brovand_hal::serial_chain::crc16_ccitt(std::span<const std::uint8_t>(a.data(), 84));
    EXPECT_EQ(a[84], crc86 & 0xFF);
    EXPECT_EQ(a[85], crc86 >> 8);
}

TEST(BbCodecs, JobIdsAndSlots) {
    std::vector<int> ids;
    std::uint8_t id = 0;
    for (int i = 0; i < 17; ++i) {
        ids.push_back(id);
        EXPECT_EQ(WorkHistory::slot_for_job(WorkCodec::Serial88, id), id);
        id = next_job_id(WorkCodec::Serial88, id);
    }
    EXPECT_EQ(ids, (std::vector<int>{0, 24, 48, 72, 96, 120, 16, 40, 64, 88, 112, 8, 32, 56, 80, 104, 0}));
    EXPECT_EQ(next_job_id(WorkCodec::Asic86, 255), 0);

    Bm1362Response r;
    r.raw[7] = 0x3D;
    EXPECT_EQ(r.job_id(), 24);
    EXPECT_EQ(r.small_core(), 13);
    EXPECT_EQ(r.job_id_bm1366(), 0x38);
    EXPECT_EQ(r.job_id_no_shift(), 0x30);
}

TEST(BbCodecs, VersionDecodes) {
    Bm1362Response r;
    r.raw[8] = 0x12;
    r.raw[9] = 0x34;
    const std::uint32_t base = 0x20000000;
    const std::uint32_t mask = 0x1FFFE000;
    EXPECT_EQ(decode_version(VersionDecode::BeShiftReplace, base, mask, r).version, 0x20000000U | (0x1234U << 13));
    EXPECT_EQ(decode_version(VersionDecode::LeShiftReplace, base, mask, r).version, 0x20000000U | (0x3412U << 13));
    EXPECT_EQ(decode_version(VersionDecode::BeShiftOr, base, mask, r).version,
              decode_version(VersionDecode::BeShiftReplace, base, mask, r).version);
    EXPECT_EQ(decode_version(VersionDecode::BeNoShiftReplace, base, mask, r).version, 0x20000000U);
    // Rolled bits outside a narrower mask make a decode invalid.
    EXPECT_FALSE(decode_version(VersionDecode::LeShiftReplace, base, 0x0000E000, r).valid);
    EXPECT_TRUE(decode_version(VersionDecode::BaseVersion, base, 0x0000E000, r).valid);
    for (VersionDecode d : VERSION_DECODES) {
        SCOPED_TRACE(version_decode_name(d));
        EXPECT_TRUE(decode_version(d, base, 0, r).valid);
    }
}

// A nonce found by brute force for the given entry at a difficulty-1-ish
// target, so the search runs on real hashes.
struct Found {
    WorkHistoryEntry entry;
    Bm1362Response response;
};
Found found_share(std::uint16_t vbits) {
    work::StratumWork w = sample_work();
    w.target.fill(0xFF);  // 1 in 2^16 hashes meets it
    w.target[0] = 0;
    w.target[1] = 0;
    const WorkHistoryEntry e = WorkHistoryEntry::from_work(w);
    Bm1362Response r;
    r.raw[0] = 0xAA;
    r.raw[1] = 0x55;
    r.raw[7] = 24 << 1;
    r.raw[8] = static_cast<std::uint8_t>(vbits >> 8);
    r.raw[9] = static_cast<std::uint8_t>(vbits);
    r.raw[10] = 0x80;
    const std::uint32_t version = (e.job->version & 0xE0001FFF) | (static_cast<std::uint32_t>(vbits) << 13);
    for (std::uint32_t n = 0;; ++n) {
        const std::array<std::uint8_t, 4> b = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                               static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
        if (work::header_meets_target(rebuild_header(e, version, b), e.job->target)) {
            std::copy(b.begin(), b.end(), r.raw.begin() + 2);
            return {e, r};
        }
    }
}

TEST(BbCodecs, NonceSearchFindsTheNewestMatchingEntryAndForgetsDroppedWork) {
    const Found f = found_share(0x0005);
    WorkHistory history;
    history.push(24, f.entry);
    auto hit = match_serial88_nonce(history, f.response);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->entry->job->job_id, "j1");
    EXPECT_EQ(hit->version, 0x20000000U | (5U << 13));
    EXPECT_TRUE(share_difficulty_from_header(hit->header).has_value());

    // Another slot, or the work pushed out by 128 newer ones: a miss.
    Bm1362Response elsewhere = f.response;
    elsewhere.raw[7] = 48 << 1;
    EXPECT_FALSE(match_serial88_nonce(history, elsewhere));
    WorkHistoryEntry other = f.entry;
    WorkJobData other_job = *f.entry.job;
    other_job.job_id = "other";
    other.job = std::make_shared<const WorkJobData>(other_job);
    other.merkle_root[0] ^= 0xFF;
    for (int i = 0; i < 128; ++i) history.push(24, other);
    EXPECT_EQ(history.slot(24).size(), 128u);
    EXPECT_FALSE(match_serial88_nonce(history, f.response));

    // The alternate search over a miss: the primary pair never counts as an
    // alternate hit, and its best difficulty is reported.
    const AlternateSearch alt = alternate_decode_search(history, f.response);
    EXPECT_FALSE(alt.alternate_hit.has_value() && alt.alternate_hit->alt_pool_job == "j1");
    EXPECT_GT(alt.best_current_pool_diff, 0.0);
    ASSERT_TRUE(alt.best_any_decode);
    EXPECT_GE(alt.best_any_decode->difficulty, alt.best_current_pool_diff);
}

// Entries of one job point to one copy of its data; a new job, or a new
// target for the same job id, gets data of its own, so no entry is checked
// against another job's header fields or difficulty.
TEST(BbCodecs, HistoryEntriesShareTheirJobsData) {
    std::shared_ptr<const WorkJobData> shared;
    work::StratumWork w = sample_work();
    const WorkHistoryEntry first = WorkHistoryEntry::from_work(w, shared);
    w.extranonce2 = "00000002";
    w.merkle_root[0] ^= 0x5A;
    const WorkHistoryEntry second = WorkHistoryEntry::from_work(w, shared);
    EXPECT_EQ(first.job.get(), second.job.get());
    EXPECT_EQ(second.extranonce2, "00000002");
    EXPECT_NE(first.merkle_root, second.merkle_root);

    w.target[0] = 0x00;  // the pool's difficulty changed
    const WorkHistoryEntry retargeted = WorkHistoryEntry::from_work(w, shared);
    EXPECT_NE(retargeted.job.get(), second.job.get());
    EXPECT_EQ(retargeted.job->target, w.target);
    EXPECT_EQ(second.job->target, sample_work().target);

    w.job_id = "j2";
    w.prev_hash[3] ^= 0x01;
    const WorkHistoryEntry next_job = WorkHistoryEntry::from_work(w, shared);
    EXPECT_NE(next_job.job.get(), retargeted.job.get());
    EXPECT_EQ(next_job.job->job_id, "j2");
    EXPECT_EQ(retargeted.job->job_id, "j1");
    EXPECT_EQ(retargeted.job->prev_hash, sample_work().prev_hash);
}

TEST(BbCodecs, W4ResponsesAreFoundByTheirCrc) {
    std::array<std::uint8_t, 10> frame = {0x55, 0x00, 0x02, 0x07, 0x11, 0x22, 0x33, 0x44, 0, 0};
    const std::uint16_t crc = brovand_hal::serial_chain::crc16_ccitt(std::span<const std::uint8_t>(frame.data(), 8));
    frame[8] = static_cast<std::uint8_t>(crc);
    frame[9] = static_cast<std::uint8_t>(crc >> 8);
    std::vector<std::uint8_t> bytes = {0x55, 0x01, 0x02};  // noise starting with 0x55
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    bytes.insert(bytes.end(), frame.begin(), frame.begin() + 6);  // a cut frame at the end
    const auto found = find_asic86_responses(bytes);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].job_id(), 7);
    EXPECT_EQ(found[0].response_chain(), 2);
    EXPECT_EQ(found[0].nonce(), 0x44332211U);
}

}  // namespace
}  // namespace brovand::am3_bb_mining
