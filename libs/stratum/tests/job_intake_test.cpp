#include <brovand_stratum/v1/client.hpp>

#include "v1_client_fixture.hpp"

#include <brovand_stratum/sim/v1_pool_sim.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace brovand_stratum;
using namespace brovand_stratum::test;
using brovand_common::runtime::Task;
using v1::messages::Notify;
namespace blog = brovand_common::log;

Notify block_notify() {
    const auto j = sim::SimJob::block_100000();
    return Notify{j.job_id, j.prev_hash, j.coinbase1, j.coinbase2, j.merkle_branches, j.version, j.nbits, j.ntime,
                  true};
}

Task<int> feed(StratumV1Client* client, std::vector<Notify> notifies) {
    for (auto& n : notifies) {
        v1::messages::ServerMessage message = std::move(n);
        co_await client->handle_notify(std::move(message));
    }
    co_return 0;
}

class JobIntake : public V1ClientFixture {
protected:
    JobIntake() {
        auto& c = client();
        c.extranonce1 = {0x06};
        c.extranonce2_size = 1;
    }
};

constexpr std::string_view MALFORMED_NOTIFY =
    "skipping malformed mining.notify job (keeping session + previous job alive) — a single bad job must not trigger "
    "reconnect+backoff";

TEST_F(JobIntake, MalformedNotifiesAreSkippedWithTheirReason) {
    struct Case {
        std::string field;
        std::string value;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"prev_hash", std::string(62, 'a'), "prev_hash: parse error: expected 32 bytes, got 31"},
        {"coinbase1", "zz", "coinbase1: Invalid character 'z' at position 0"},
        {"coinbase2", "abc", "coinbase2: Odd number of digits"},
        {"branch", "00", "merkle_branch: parse error: expected 32 bytes, got 1"},
        {"version", "0x20000000", "version: invalid digit found in string"},
        {"nbits", "", "nbits: cannot parse integer from empty string"},
        {"ntime", "1ffffffff", "ntime: number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        brovand_common::sim::CaptureSubscriber capture(blog::Level::Trace);
        Notify n = block_notify();
        if (c.field == "prev_hash") n.prev_hash = c.value;
        if (c.field == "coinbase1") n.coinbase1 = c.value;
        if (c.field == "coinbase2") n.coinbase2 = c.value;
        if (c.field == "branch") n.merkle_branches.push_back(c.value);
        if (c.field == "version") n.version = c.value;
        if (c.field == "nbits") n.nbits = c.value;
        if (c.field == "ntime") n.ntime = c.value;
        // Past the warning's once-a-minute budget.
        clock.advance(std::chrono::minutes(1));
        (void)run(feed(&client(), {n}));
        const auto warned = capture.with_message(MALFORMED_NOTIFY);
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].target, "stratum_v1");
        EXPECT_EQ(warned[0].field("reason"), std::optional<std::string>(c.reason));
        EXPECT_TRUE(jobs().empty());
        EXPECT_FALSE(client().current_job.has_value());
    }
}

// A pool sending malformed jobs in a stream is told once a minute, with the
// count of the ones not told.
TEST_F(JobIntake, MalformedNotifiesInAStreamAreToldOnceAMinute) {
    brovand_common::sim::CaptureSubscriber capture(blog::Level::Trace);
    Notify bad = block_notify();
    bad.coinbase2 = "abc";
    (void)run(feed(&client(), {bad, bad, bad, bad}));
    clock.advance(std::chrono::minutes(1));
    (void)run(feed(&client(), {bad}));
    const auto warned = capture.with_message(MALFORMED_NOTIFY);
    ASSERT_EQ(warned.size(), 2u);
    EXPECT_EQ(warned[0].field("unlogged"), std::optional<std::string>("0"));
    EXPECT_EQ(warned[1].field("unlogged"), std::optional<std::string>("3"));
}

TEST_F(JobIntake, NumberFormsAndAliveOnce) {
    std::vector<Notify> list;
    for (const std::string v : {"20000000", "+20000000", "000000020000000", "2000000A"}) {
        Notify n = block_notify();
        n.version = v;
        n.clean_jobs = false;
        list.push_back(n);
    }
    (void)run(feed(&client(), list));
    const auto got = jobs();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].version, 0x20000000u);
    EXPECT_EQ(got[1].version, 0x20000000u);
    EXPECT_EQ(got[2].version, 0x20000000u);
    EXPECT_EQ(got[3].version, 0x2000000au);
    int alive = 0;
    for (const auto& e : events()) {
        if (const auto* s = e.get_if<StratumEvent::StateChanged>()) alive += s->state == PoolConnectionState::Alive;
    }
    EXPECT_EQ(alive, 1);
    EXPECT_EQ(client().status->snapshot().jobs, 4u);
}

TEST_F(JobIntake, UnparsedExtranonce2SizeDropsTheJob) {
    brovand_common::sim::CaptureSubscriber capture(blog::Level::Trace);
    client().extranonce2_size = 0;
    (void)run(feed(&client(), {block_notify()}));
    EXPECT_TRUE(jobs().empty());
    EXPECT_EQ(capture.with_message("Rebuilt current job with updated session parameters").size(), 0u);
    bool error = false;
    for (const auto& e : capture.events()) error = error || e.message.starts_with("mining.notify arrived with");
    EXPECT_TRUE(error);
}

Task<int> refresh(StratumV1Client* client, std::string reason, bool clean) {
    co_await client->refresh_current_job(std::move(reason), clean);
    co_return 0;
}

TEST_F(JobIntake, RefreshCopiesTheCurrentJobWithSessionParameters) {
    brovand_common::sim::CaptureSubscriber capture(blog::Level::Trace);
    (void)run(refresh(&client(), "set_difficulty", false));
    EXPECT_TRUE(jobs().empty());
    EXPECT_TRUE(capture.events().empty());

    (void)run(feed(&client(), {block_notify()}));
    (void)jobs();
    client().difficulty = 2048;
    (void)run(refresh(&client(), "set_difficulty", false));
    const auto got = jobs();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].clean_jobs);
    EXPECT_EQ(got[0].difficulty, 2048.0);
    EXPECT_EQ(got[0].job_id, "b100000");
    EXPECT_EQ(client().status->snapshot().jobs, 1u);
}

}  // namespace
