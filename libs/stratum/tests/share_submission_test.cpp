#include <brovand_stratum/v1/client.hpp>

#include "v1_client_fixture.hpp"

#include <brovand_stratum/sim/v1_pool_sim.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace brovand_stratum;
using namespace brovand_stratum::test;
using brovand_common::runtime::Task;
using sim::SimJob;
using sim::SubmitRecord;
using sim::V1PoolSim;
using namespace std::chrono_literals;

class SimShareSubmission : public V1ClientFixture {};

struct SubmitRun {
    std::vector<SubmitRecord> submits;
};

ShareSubmission with(std::string extranonce2, std::string ntime, std::string nonce,
                     std::optional<std::string> version_bits = std::nullopt) {
    ShareSubmission s = block_100000_share();
    s.extranonce2 = std::move(extranonce2);
    s.ntime = std::move(ntime);
    s.nonce = std::move(nonce);
    s.version_bits = std::move(version_bits);
    return s;
}

// Handshake, difficulty 16384 and block 100000; then each share goes onto the
// share queue and the pool answers every submit that reaches it. The last
// share is a sentinel, so the submits seen before it are exactly those that
// passed the filters.
Task<SubmitRun> submit_all(StratumV1Client* client, V1PoolSim* pool_sim, SessionParams params,
                           mpsc::Sender<ShareSubmission> shares, std::vector<ShareSubmission> list) {
    LiveSession live = co_await start_session(client, pool_sim, std::move(params));
    SubmitRun run;
    (void)co_await live.pool->serve_handshake();
    (void)co_await live.pool->set_difficulty(16384);
    SimJob job = SimJob::block_100000();
    (void)co_await live.pool->notify(std::move(job));
    ShareSubmission sentinel = with("ff", "4d1b2237", "ffffffff");
    sentinel.job_id = "sentinel";
    list.push_back(sentinel);
    // Shares that arrive during the handshake are dropped by design: start
    // once the job is in.
    while (client->status->snapshot().jobs < 1) co_await client->clock->sleep(10ms);
    for (auto& share : list) {
        ShareSubmission next = std::move(share);
        (void)co_await shares.send(std::move(next));
    }
    for (;;) {
        auto record = co_await live.pool->serve_submit();
        if (!record) break;
        run.submits.push_back(*record);
        if (record->job_id == "sentinel") break;
    }
    live.pool->close();
    (void)co_await live.finish();
    co_return run;
}

TEST_F(SimShareSubmission, FiltersIdsAndTheHeaderCheck) {
    auto& c = client();
    const std::vector<ShareSubmission> list = {
        block_100000_share(),                      // id 11, valid at 16384
        with("03", "4d1b2237", "10572b0f"),        // same nonce, other extranonce2: a different share
        block_100000_share(),                      // exact repeat: dropped
        with("02", "4d1b3e57", "00000001"),        // ntime +7200: submitted
        with("02", "4d1b3e58", "00000002"),        // ntime +7201: dropped
        with("02", "4d1b0617", "00000003"),        // ntime -7200: submitted
        with("02", " 0x4d1b2237 ", "00000004"),    // prefixed and padded: parsed, submitted
        with("02", "0X4d1b2237", "00000005"),      // unparsable: submitted anyway
        with("02", "4d1b2237", "00000006", "00002000"),
        with("02", "4d1b2237", "00000006", "00004000"),  // other version bits: submitted
        with("02", "4d1b2237", "00000006", "00002000"),  // repeat: dropped
    };
    auto r = run(submit_all(&c, pool_sim.get(), params(), *share_tx, list));
    std::vector<std::string> nonces;
    std::vector<std::uint64_t> ids;
    for (const auto& s : r.submits) {
        nonces.push_back(s.nonce);
        ids.push_back(s.id);
    }
    EXPECT_EQ(nonces, (std::vector<std::string>{"10572b0f", "10572b0f", "00000001", "00000003", "00000004",
                                                "00000005", "00000006", "00000006", "ffffffff"}));
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{11, 12, 13, 14, 15, 16, 17, 18, 19}));
    ASSERT_FALSE(r.submits.empty());
    EXPECT_TRUE(r.submits[0].valid) << r.submits[0].reason;
    EXPECT_EQ(r.submits[0].hash_be, "000000000003ba27aa200b1cecaad478d2b00432346c3f1f3986da1afd33e506");
    EXPECT_FALSE(r.submits[1].valid);
    // The worker goes out whole; version bits only when the share has them.
    EXPECT_EQ(r.submits[0].worker, config.worker);
    ASSERT_EQ(r.submits.size(), 9u);
    EXPECT_EQ(r.submits[7].version_bits, std::optional<std::string>("00004000"));
    const auto status = c.status->snapshot();
    EXPECT_EQ(status.shares_submitted, 9u);
}

// 257 shares with no answer at all: the oldest pending record goes.
Task<std::uint64_t> flood(StratumV1Client* client, V1PoolSim* pool_sim, SessionParams params,
                          mpsc::Sender<ShareSubmission> shares) {
    LiveSession live = co_await start_session(client, pool_sim, std::move(params));
    (void)co_await live.pool->serve_handshake();
    while (!client->status->snapshot().connected) co_await client->clock->sleep(10ms);
    for (int i = 0; i < 257; ++i) {
        ShareSubmission s = with("02", "4d1b2237", std::to_string(100000 + i));
        (void)co_await shares.send(std::move(s));
    }
    while (client->status->snapshot().shares_submitted < 257) co_await client->clock->sleep(1s);
    live.pool->close();
    (void)co_await live.finish();
    co_return client->status->snapshot().pending_submits;
}

TEST_F(SimShareSubmission, PendingSubmitsAreCapped) {
    auto& c = client();
    const auto pending = run(flood(&c, pool_sim.get(), params(), *share_tx));
    EXPECT_EQ(pending, 256u);
    EXPECT_EQ(c.dropped_pending_total, 1u);
    EXPECT_EQ(c.pending_submits.size(), 256u);
    EXPECT_EQ(c.pending_submits.front().id, 12u);
    EXPECT_EQ(c.status->snapshot().pending_submits_dropped_total, 1u);
}

// A share still held when a session ended (its send failed) is the next
// session's first submit, with a fresh id.
Task<SubmitRun> held_share_next_session(StratumV1Client* client, V1PoolSim* pool_sim, SessionParams params) {
    LiveSession live = co_await start_session(client, pool_sim, std::move(params));
    SubmitRun run;
    (void)co_await live.pool->serve_handshake();
    auto record = co_await live.pool->serve_submit();
    if (record) run.submits.push_back(*record);
    live.pool->close();
    (void)co_await live.finish();
    co_return run;
}

TEST_F(SimShareSubmission, HeldShareGoesFirstInTheNextSession) {
    auto& c = client();
    c.last_request_id = 40;
    c.held_share = with("02", "4d1b2237", "0badf00d");
    auto r = run(held_share_next_session(&c, pool_sim.get(), params()));
    ASSERT_EQ(r.submits.size(), 1u);
    EXPECT_EQ(r.submits[0].nonce, "0badf00d");
    EXPECT_EQ(r.submits[0].id, 41u);
    EXPECT_FALSE(c.held_share.has_value());
}

}  // namespace
