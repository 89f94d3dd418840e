#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "brovand_api_types/bounded_queue.hpp"
#include "brovand_api_types/mining_pipeline.hpp"
#include "brovand_api_types/psu_apw_protocol.hpp"
#include "brovand_api_types/version.hpp"

namespace {

namespace ver = brovand_api_types::version;

std::string malformed(const std::string& candidate, const std::string& current) {
    return "could not parse version pair (candidate=" + candidate + ", current=" + current + ")";
}

TEST(VersionGate, CandidatesAgainstTheRunningRelease) {
    struct Case {
        const char* candidate;
        ver::VersionGateDecision expected;
    };
    const std::vector<Case> cases = {
        {"v0.9.1", ver::AllowForward{}},
        {"1.0", ver::AllowForward{}},
        {"  vv0.10\n", ver::AllowForward{}},
        {"0.9", ver::AllowReinstall{}},
        {"0.9.0.0", ver::AllowReinstall{}},
        {"0.9.+0", ver::AllowReinstall{}},
        {"0.8.99", ver::DenyOlderVersion{"0.8.99", "0.9.0"}},
        // Any pre-release of the running release is older than it, a word
        // as much as a number.
        {"0.9.0-rc.1", ver::DenyOlderVersion{"0.9.0-rc.1", "0.9.0"}},
        {"0.9.0-rc1", ver::DenyOlderVersion{"0.9.0-rc1", "0.9.0"}},
        {"0.9.0-beta", ver::DenyOlderVersion{"0.9.0-beta", "0.9.0"}},
        {"0.9.1-rc1", ver::AllowForward{}},
        // Upper-case V is not stripped: "V1" is skipped, leaving release 0.
        {"V1.0", ver::DenyOlderVersion{"V1.0", "0.9.0"}},
        // A piece beyond 32 bits is skipped: this reads as 0.1.
        {"0.99999999999.1", ver::DenyOlderVersion{"0.99999999999.1", "0.9.0"}},
        {"abc", ver::DenyMalformedVersion{malformed("abc", "0.9.0")}},
        {"", ver::DenyMalformedVersion{malformed("", "0.9.0")}},
        {" -1.0", ver::DenyMalformedVersion{malformed(" -1.0", "0.9.0")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.candidate);
        EXPECT_EQ(ver::check_candidate_version(c.candidate), c.expected);
    }
}

TEST(VersionGate, PreReleasesOfTheSameRelease) {
    struct Case {
        const char* candidate;
        const char* current;
        ver::VersionGateDecision expected;
    };
    const std::vector<Case> cases = {
        {"1.2.0", "1.2-rc.3", ver::AllowForward{}},
        {"1.2-rc.4", "1.2-rc.3", ver::AllowForward{}},
        {"1.2-rc-3.1", "1.2-rc.3", ver::AllowForward{}},
        {"1.2-rc.10", "1.2-rc.9", ver::AllowForward{}},
        {"1.2-rc.3.0", "1.2-rc.3", ver::AllowForward{}},
        {"1.2-beta", "1.2-alpha.7", ver::AllowForward{}},
        {"1.2-rc..3", "1.2-rc.3", ver::AllowReinstall{}},
        {"1.2-rc.2", "1.2-rc.3", ver::DenyOlderVersion{"1.2-rc.2", "1.2-rc.3"}},
        // A numeric identifier ranks below a word.
        {"1.2-3", "1.2-rc", ver::DenyOlderVersion{"1.2-3", "1.2-rc"}},
        {"1.2", "x", ver::DenyMalformedVersion{malformed("1.2", "x")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.candidate) + " vs " + c.current);
        EXPECT_EQ(ver::check_candidate_version_against(c.candidate, c.current), c.expected);
    }
}

TEST(ApwFrame, HeaderCommandDataAndWrappingChecksum) {
    using brovand_api_types::psu_apw_protocol::build_frame;
    EXPECT_EQ(build_frame(0x02, 0x10), (std::array<std::uint8_t, 6>{0x55, 0xAA, 0x04, 0x02, 0x10, 0x16}));
    EXPECT_EQ(build_frame(0xFF, 0xFF), (std::array<std::uint8_t, 6>{0x55, 0xAA, 0x04, 0xFF, 0xFF, 0x02}));
}

struct Work {
    std::uint64_t sequence;
    int payload;
};

std::vector<std::uint64_t> sequences(const brovand_api_types::BoundedQueue<Work>& q) {
    std::vector<std::uint64_t> out;
    for (const Work& w : q.records()) out.push_back(w.sequence);
    return out;
}

TEST(BoundedQueue, EvictsOldestAndKeepsLargestSequenceSeen) {
    brovand_api_types::BoundedQueue<Work> q(3);
    EXPECT_EQ(q.max_sequence(), 0U);
    for (std::uint64_t s : {1, 2, 3, 4}) q.push({s, 0});
    EXPECT_EQ(sequences(q), (std::vector<std::uint64_t>{2, 3, 4}));
    EXPECT_EQ(q.max_sequence(), 4U);

    q.push({1, 7});
    EXPECT_EQ(sequences(q), (std::vector<std::uint64_t>{3, 4, 1}));
    EXPECT_EQ(q.records().back().payload, 7);
    EXPECT_EQ(q.max_sequence(), 4U);

    brovand_api_types::BoundedQueue<Work> one(0);
    one.push({5, 0});
    one.push({6, 0});
    EXPECT_EQ(sequences(one), std::vector<std::uint64_t>{6});
}

// A batch lands exactly as its records pushed one by one would, from every
// state a ring can be in (partly filled from its start, or full with its
// head anywhere), with batches shorter than the room left, wrapping, and as
// long as the ring or longer.
TEST(BoundedQueue, PushAllEqualsPushingEachInTurn) {
    using Queue = brovand_api_types::BoundedQueue<Work>;
    constexpr std::size_t LIMIT = 4;
    std::uint64_t next = 1;
    std::vector<Queue> states;
    for (std::size_t pushes = 0; pushes < 2 * LIMIT; ++pushes) {
        Queue q(LIMIT);
        for (std::size_t i = 0; i < pushes; ++i) q.push({next++, 0});
        states.push_back(q);
    }
    const auto contents = [](const Queue& q) {
        std::vector<std::pair<std::uint64_t, int>> out;
        for (const Work& w : q.records()) out.emplace_back(w.sequence, w.payload);
        return out;
    };
    for (std::size_t s = 0; s < states.size(); ++s) {
        for (std::size_t batch = 0; batch <= 2 * LIMIT + 1; ++batch) {
            std::vector<Work> records;
            // Sequences out of order too: the largest seen is kept.
            for (std::size_t i = 0; i < batch; ++i) records.push_back({i % 3 == 1 ? 1 : next++, static_cast<int>(i)});
            Queue each = states[s];
            for (const Work& w : records) each.push(w);
            Queue all = states[s];
            all.push_all(records);
            SCOPED_TRACE(testing::Message() << "pushes before " << s << ", batch " << batch);
            EXPECT_EQ(contents(all), contents(each));
            EXPECT_EQ(all.max_sequence(), each.max_sequence());
            // The next push lands where it would have: the head and count agree.
            all.push({999, -1});
            each.push({999, -1});
            EXPECT_EQ(contents(all), contents(each));
        }
    }
}

TEST(MiningPipelineSnapshot, DisabledDefaultInfersNothing) {
    using brovand_api_types::MiningPipelineSnapshot;
    using brovand_api_types::PipelineSnapshotStatus;
    const MiningPipelineSnapshot s = MiningPipelineSnapshot::disabled();
    EXPECT_EQ(s.schema, "brovaos.mining.pipeline.snapshot.v1");
    EXPECT_EQ(s.status, PipelineSnapshotStatus::Unavailable);
    EXPECT_EQ(s.source, "disabled_pipeline_snapshot_gate");
    EXPECT_FALSE(s.publisher_enabled || s.snapshot_available || s.control_actions || s.hardware_writes ||
                 s.filesystem_mutation);
    EXPECT_TRUE(s.read_only);
    EXPECT_EQ(s.generated_at_ms, 0U);
    EXPECT_EQ(s.limitations, (std::vector<std::string>{
                                 "Mining pipeline snapshot publisher is disabled by default.",
                                 "No current job, notify age, nonce flow, queue depth, or drop counters are inferred.",
                                 "Live fields require a mining-pipeline-owned nonblocking publisher and S9/S19 Pro/S21 "
                                 "hardware smoke before promotion.",
                             }));
    // Every optional member stays absent: equal to a snapshot with only the
    // fixed members set.
    MiningPipelineSnapshot bare;
    bare.schema = s.schema;
    bare.source = s.source;
    bare.limitations = s.limitations;
    EXPECT_EQ(s, bare);

    MiningPipelineSnapshot stamped = MiningPipelineSnapshot::disabled_at(1700000000123);
    EXPECT_EQ(stamped.generated_at_ms, 1700000000123U);
    stamped.generated_at_ms = 0;
    EXPECT_EQ(stamped, s);
}

}  // namespace
