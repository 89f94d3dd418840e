/*
 * Sets up a V1 client, its queues and a simulated pool on one io_context, and runs client tasks
 * under the test clock. A test adjusts `config`, calls client() to build the client, and passes
 * coroutines to run(). start_session() opens a connection and spawns the client's session on it,
 * returning a LiveSession that holds the pool's end for the test to script. The session task
 * records its end time through state shared with that LiveSession, and finish() collects the
 * result.
 */
#pragma once
// A V1 client wired to test queues, a test clock and a loopback pool.

#include "v1_pair.hpp"

#include <brovand_stratum/sim/v1_pool_sim.hpp>
#include <brovand_stratum/v1/client.hpp>

#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace brovand_stratum::test {

namespace mpsc = brovand_common::sync::mpsc;
using v1::client::SessionParams;
using v1::client::SessionResult;
using v1::client::StratumV1Client;

class V1ClientFixture : public ::testing::Test {
protected:
    V1ClientFixture() {
        config.url = pool_sim->url();
        config.worker = "bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq.rig1";
        config.password = brovand_common::SecretString("hunter2");
        config.version_rolling = true;
        config.version_rolling_mask = 0x1fffe000;
        config.no_notify_failover_secs = 300;
    }

    // Builds the client from `config` (call after adjusting it).
    StratumV1Client& client() {
        // The first call fixes the configuration, and later edits to `config` do not rebuild the
        // client. The fixture's queue ends are also filled here, so jobs(), events() and share_tx
        // need this call first.
        if (!m_client) {
            auto [job_tx, jrx] = mpsc::channel<work::StratumJob>(64);
            auto [stx, share_rx] = mpsc::channel<ShareSubmission>(64);
            auto [status_tx, srx] = mpsc::channel<StratumEvent>(256);
            job_rx.emplace(std::move(jrx));
            share_tx.emplace(std::move(stx));
            status_rx.emplace(std::move(srx));
            m_client = std::make_unique<StratumV1Client>(config, clock, std::move(job_tx), std::move(share_rx),
                                                         std::move(status_tx));
        }
        return *m_client;
    }

    // Reads `config` at the time of the call, so a test may change the returned target without
    // touching the client.
    SessionParams params() const {
        SessionParams p;
        p.target.url = config.url;
        p.target.worker = config.worker;
        p.target.password = config.password;
        return p;
    }

    std::vector<work::StratumJob> jobs() {
        std::vector<work::StratumJob> out;
        while (auto j = job_rx->try_recv()) out.push_back(std::move(*j));
        return out;
    }
    // Drains the queue: each event is returned once, and a second call gives just what arrived
    // since.
    std::vector<StratumEvent> events() {
        std::vector<StratumEvent> out;
        while (auto e = status_rx->try_recv()) out.push_back(std::move(*e));
        return out;
    }

    template <class T>
    T run(brovand_common::runtime::Task<T> task) {
        auto r = brovand_common::sim::run_until(io, clock, std::move(task));
        // Two layers can fail: the outer one when the loop stops before the task is done, the
        // inner one when the task itself gave no value. Either way the test fails and T{} is
        // returned, so T must be default constructible.
        EXPECT_TRUE(r.has_value() && r->has_value());
        if (!r || !r->has_value()) return T{};
        return std::move(**r);
    }

    // The clock and the pool are initialized from io and so must stay below it; the constructor
    // body then reads the pool's URL.
    boost::asio::io_context io;
    brovand_common::sim::TestClock clock{io};
    std::unique_ptr<sim::V1PoolSim> pool_sim = std::move(*sim::V1PoolSim::start(io.get_executor()));
    router::StratumRouterConfig config;
    std::optional<mpsc::Receiver<work::StratumJob>> job_rx;
    std::optional<mpsc::Sender<ShareSubmission>> share_tx;
    std::optional<mpsc::Receiver<StratumEvent>> status_rx;

private:
    std::unique_ptr<StratumV1Client> m_client;
};

// The session running against the pool's side of one connection.
struct LiveSession {
    // Held by pointer so that the scope stays at one address while the LiveSession is moved out to
    // the test. As the first member it is destroyed last, after the pool connection and the
    // session handle.
    std::unique_ptr<brovand_common::runtime::TaskScope> scope;
    brovand_common::runtime::JoinHandle<SessionResult> session;
    std::unique_ptr<sim::V1PoolConn> pool;
    brovand_common::clock::Instant started{};
    // When the session returned.
    std::shared_ptr<std::optional<brovand_common::clock::Instant>> ended_at =
        std::make_shared<std::optional<brovand_common::clock::Instant>>();

    // Waits for the session and turns a failed join into a session error, so callers have one
    // result type to check. The result is moved out of the join, so call it once.
    brovand_common::runtime::Task<SessionResult> finish() {
        auto joined = co_await session.join();
        if (!joined) co_return std::unexpected(v1::connection::StratumV1Error::parse("session task failed"));
        co_return std::move(*joined);
    }
};

inline brovand_common::runtime::Task<SessionResult> timed_session(
    StratumV1Client* client, v1::connection::StratumConnection connection, SessionParams params,
    std::shared_ptr<std::optional<brovand_common::clock::Instant>> ended_at) {
    // The time is taken directly after the session returns, not when a test joins it, so a late
    // finish() does not distort a measured duration. The end time goes through a shared pointer
    // because the LiveSession moves while this task is running.
    SessionResult result = co_await client->run_session(std::move(connection), std::move(params));
    *ended_at = client->clock->now();
    co_return result;
}

inline brovand_common::runtime::Task<LiveSession> start_session(StratumV1Client* client, sim::V1PoolSim* pool_sim,
                                                                SessionParams params) {
    LiveSession live;
    // Taken before the connection is opened, so a duration measured from here includes connecting.
    live.started = client->clock->now();
    V1Pair pair = co_await open_tcp_pair(pool_sim, client->clock);
    live.scope = std::make_unique<brovand_common::runtime::TaskScope>(co_await boost::asio::this_coro::executor);
    // Requires that the connection succeeded, since pair.client is dereferenced unchecked. The
    // task gets its own copy of the ended_at pointer.
    live.session =
        live.scope->spawn(timed_session(client, std::move(*pair.client), std::move(params), live.ended_at));
    live.pool = std::move(pair.pool);
    co_return live;
}

// A share for block 100000 with extranonce1 06: valid at difficulty 16384.
inline ShareSubmission block_100000_share() {
    // The values are text as a V1 miner submits them: ntime and nonce are the header's integers in
    // big-endian hex, and extranonce2 02 follows the pool's 06 to complete the coinbase script.
    ShareSubmission s;
    s.job_id = "b100000";
    s.extranonce2 = "02";
    s.ntime = "4d1b2237";
    s.nonce = "10572b0f";
    return s;
}

}  // namespace brovand_stratum::test
