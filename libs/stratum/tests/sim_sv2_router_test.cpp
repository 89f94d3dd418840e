/*
 * Runs the router with simulated SV2 and V1 pools and checks which of them it takes work from. The
 * fixture's constructor creates the job, share and status queues; start() gives the router its
 * ends while the test keeps the opposite ones. The router and the pool loops then run as tasks of
 * one scope, and drive_until() advances the io_context and test clock until jobs, counters or a
 * judged share satisfy a condition. Set config before start(), which builds the router from it,
 * and spawn the pool loops after start(), which creates the scope.
 */
#include "sv2_session_fixture.hpp"

#include <brovand_stratum/sim/v1_pool_sim.hpp>
#include <brovand_stratum/stratum_router.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace brovand_stratum::test {
namespace {

namespace msg = v2::messages;
using namespace std::chrono_literals;
using router::StratumRouter;

// The router itself, run against the simulated SV2 pool (and, in Auto, the
// simulated V1 pool) with real sessions on loopback.
class SimSv2Router : public Sv2SessionFixture {
protected:
    SimSv2Router() {
        auto [jt, jr] = mpsc::channel<work::StratumJob>(64);
        auto [st, sr] = mpsc::channel<ShareSubmission>(64);
        // Tests look at status events only after driving has ended, so this queue must have room
        // for those of a whole run.
        auto [et, er] = mpsc::channel<StratumEvent>(4096);
        job_tx.emplace(std::move(jt));
        job_rx.emplace(std::move(jr));
        share_tx.emplace(std::move(st));
        router_share_rx.emplace(std::move(sr));
        status_tx.emplace(std::move(et));
        status_rx.emplace(std::move(er));
        config.no_notify_failover_secs = 0;
    }

    // Can be used once per fixture, because the share receiver is moved into the router's task.
    void start() {
        scope.emplace(brovand_common::sim::detail::executor_of(io));
        StratumRouter r(config, clock);
        (void)scope->spawn(StratumRouter::run(std::move(r), *job_tx, std::move(*router_share_rx), *status_tx));
    }

    // Returns whether the condition was met within the budget. Eight hours of virtual time leave
    // ample room for the half-hour wait before SV2 is retried, and the handler limit stops a run
    // whose condition never comes true.
    bool drive_until(const std::function<bool()>& done, brovand_common::clock::Duration budget = 8h) {
        brovand_common::sim::Budget b;
        b.virtual_time = budget;
        b.handlers = 50'000'000;
        return brovand_common::sim::detail::drive(io, &clock, done, b);
    }

    // SV2 connections in order: the first `refused` answer SetupConnection
    // with an error, the later ones open a channel and send block 100000.
    Task<void> serve_sv2(int refused) {
        for (;;) {
            std::unique_ptr<sim::Sv2PoolConn> conn = co_await pool->accept();
            if (!conn) co_return;
            ++sv2_connections;
            // The counter has already been raised for this connection. With refused = 2,
            // connections 1 and 2 get the error and connection 3 opens a channel.
            if (sv2_connections <= refused) {
                if (co_await conn->serve_handshake()) (void)co_await conn->serve_setup_error("try-later");
                continue;
            }
            if (!co_await open_channel(conn.get(), false)) continue;
            // The job carries its time, and the previous hash sent next names the same job id 1.
            // The client needs both before it can hand out work.
            sim::Bytes job = sv2msg::new_mining_job(7, 1, Block100000::NTIME, Block100000::VERSION,
                                                    Block100000::merkle_root());
            (void)co_await conn->send(msg::NEW_MINING_JOB, std::move(job));
            sim::Bytes prev = sv2msg::set_new_prev_hash(7, 1, Block100000::prev_hash(), Block100000::NTIME,
                                                        Block100000::NBITS);
            (void)co_await conn->send(msg::SET_NEW_PREV_HASH, std::move(prev));
            // Waits for a share, and accepts no other connection meanwhile. In the Auto test no
            // share is submitted, so the loop stays here with the connection open.
            judged = co_await conn->serve_share();
            // Without this the connection would be destroyed at the end of the loop pass.
            live.push_back(std::move(conn));
        }
    }

    // Every V1 connection gets the handshake and one job.
    Task<void> serve_v1(sim::V1PoolSim* v1) {
        for (;;) {
            std::unique_ptr<sim::V1PoolConn> conn = co_await v1->accept();
            if (!conn) co_return;
            ++v1_connections;
            (void)co_await conn->serve_handshake();
            sim::SimJob job = sim::SimJob::block_100000();
            (void)co_await conn->notify(std::move(job));
            // Keeps the connection alive after this pass, so the V1 session is not cut off right
            // after its first job.
            v1_live.push_back(std::move(conn));
        }
    }

    std::optional<mpsc::Sender<work::StratumJob>> job_tx;
    std::optional<mpsc::Receiver<ShareSubmission>> router_share_rx;
    std::optional<mpsc::Sender<StratumEvent>> status_tx;
    std::optional<brovand_common::runtime::TaskScope> scope;
    std::vector<std::unique_ptr<sim::Sv2PoolConn>> live;
    std::vector<std::unique_ptr<sim::V1PoolConn>> v1_live;
    // Filled by serve_sv2() once a share has arrived; tests poll it as their condition.
    std::optional<sim::Sv2ShareRecord> judged;
    int sv2_connections = 0;
    int v1_connections = 0;
};

TEST_F(SimSv2Router, V2OnlyMinesOnTheSimulatedPool) {
    config.router_protocol = "v2";
    // The V1 address has no simulated pool behind it, so any job received must come from the SV2
    // pool.
    config.url = "stratum+tcp://127.0.0.1:1";
    start();
    (void)scope->spawn(serve_sv2(0));
    std::vector<work::StratumJob> got;
    ASSERT_TRUE(drive_until([&] {
        while (auto j = job_rx->try_recv()) got.push_back(std::move(*j));
        return !got.empty();
    }));
    EXPECT_EQ(got[0].merkle_root, Block100000::merkle_root());
    ShareSubmission share;
    share.job_id = got[0].job_id;
    // Nonce and time of block 100000 as hex text. Together with the job's root and previous hash
    // they rebuild the real header, so the pool can compare the share with the known block hash.
    share.nonce = "10572b0f";
    share.ntime = "4d1b2237";
    share.version = 1;
    ASSERT_TRUE(share_tx->try_send(std::move(share)).has_value());
    ASSERT_TRUE(drive_until([&] { return judged.has_value(); }));
    EXPECT_TRUE(judged->valid) << judged->reason;
    EXPECT_EQ(judged->hash_be, Block100000::HASH);
    EXPECT_EQ(sv2_connections, 1);
    EXPECT_TRUE(capture.contains("Stratum V2 client starting"));
}

TEST_F(SimSv2Router, AutoFallsBackToV1AfterTwoEarlyFailuresAndReturns) {
    auto v1 = std::move(*sim::V1PoolSim::start(io.get_executor()));
    config.router_protocol = "auto";
    config.url = v1->url();
    start();
    (void)scope->spawn(serve_sv2(2));
    (void)scope->spawn(serve_v1(v1.get()));

    std::vector<work::StratumJob> got;
    ASSERT_TRUE(drive_until([&] {
        while (auto j = job_rx->try_recv()) got.push_back(std::move(*j));
        // Waits for a job that arrives with its merkle root ready, which tells the SV2 job from
        // the V1 pool's. Checking only for a third connection could stop before its job had come
        // through.
        return sv2_connections == 3 && !got.empty() && got.back().has_ready_root();
    }));
    const auto fallbacks = events_of<StratumEvent::AutoFallback>();
    ASSERT_EQ(fallbacks.size(), 2u);
    EXPECT_TRUE(fallbacks[0].active);
    EXPECT_EQ(fallbacks[0].reason, "sv2_early_failures");
    // The wait is at least 30 minutes and at most ten percent longer: 1800 + 180 = 1980 seconds.
    EXPECT_GE(fallbacks[0].retry_after_s, 1800u);
    EXPECT_LE(fallbacks[0].retry_after_s, 1980u);
    EXPECT_FALSE(fallbacks[1].active);
    EXPECT_EQ(fallbacks[1].reason, "retrying_sv2");
    // Only a lower bound, since the number of V1 connections made during the fallback is not fixed
    // here.
    EXPECT_GE(v1_connections, 1);
    // The V1 pool's job came first, the SV2 job after the return.
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const auto& j) { return j.job_id == "b100000"; }));
    EXPECT_EQ(got.back().merkle_root, Block100000::merkle_root());
    EXPECT_TRUE(capture.contains("Auto mode: falling back from SV2 to V1 after repeated early SV2 failures"));
    EXPECT_TRUE(capture.contains("Auto mode: retrying preferred SV2 endpoint after temporary V1 fallback"));
    // One entry for each of the two refused connections.
    EXPECT_EQ(capture.with_message("SV2 session failed before first job in Auto mode").size(), 2u);
}

}  // namespace
}  // namespace brovand_stratum::test
