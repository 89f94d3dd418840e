// The project's own Stratum V1 client plays the local miner: it connects to
// the relay, the relay to the loopback pool, and a share found by a CPU
// nonce search goes through and is judged by the pool.
#include "relay_fixture.hpp"

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sync/mpsc.hpp>
#include <brovand_stratum/sim/v1_pool_sim.hpp>
#include <brovand_stratum/v1/client.hpp>
#include <brovand_stratum/work.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using namespace relay_test;
namespace proxy = brovand::stratum_proxy;
namespace mpsc = brovand_common::sync::mpsc;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::TestClock;
using brovand_common::sync::CancellationToken;
using namespace std::chrono_literals;

// The nonce of the job's first work that meets its share target, searched
// near block 100000's own.
std::optional<brovand_stratum::ShareSubmission> search_share(const brovand_stratum::work::StratumJob& job) {
    brovand_stratum::work::WorkCounter counter{2, 0};  // extranonce2 "02": block 100000's coinbase
    const auto work = brovand_stratum::work::build_work(counter, job);
    constexpr std::uint32_t KNOWN = 0x10572b0f;
    for (std::uint32_t nonce = KNOWN - 512; nonce != KNOWN + 512; ++nonce) {
        if (!brovand_stratum::work::midstate_nonce_meets_target(work.midstates.front(), work.header_tail, nonce,
                                                                job.target)) {
            continue;
        }
        brovand_stratum::ShareSubmission share;
        share.worker = "relay.worker";
        share.job_id = work.job_id;
        share.extranonce2 = work.extranonce2;
        share.ntime = fmt::format("{:08x}", work.ntime());
        share.nonce = fmt::format("{:08x}", nonce);
        return share;
    }
    return std::nullopt;
}

TEST(RelayV1Client, ShareOfARealClientReachesThePoolThroughTheRelay) {
    CaptureSubscriber capture;
    asio::io_context io;
    auto clock = std::make_shared<TestClock>(io);
    auto pool = std::move(*brovand_stratum::sim::V1PoolSim::start(io.get_executor()));
    const std::uint16_t port = brovand_common::sim::free_loopback_port();

    brovand_stratum::router::StratumRouterConfig config;
    config.url = "stratum+tcp://127.0.0.1:" + std::to_string(port);
    config.worker = "relay.worker";
    config.password = brovand_common::SecretString("x");
    auto [job_tx, job_rx] = mpsc::channel<brovand_stratum::work::StratumJob>(32);
    auto [share_tx, share_rx] = mpsc::channel<brovand_stratum::ShareSubmission>(256);
    auto [status_tx, status_rx] = mpsc::channel<brovand_stratum::StratumEvent>(4096);
    brovand_stratum::v1::client::StratumV1Client client(config, *clock, std::move(job_tx), std::move(share_rx),
                                                        std::move(status_tx));

    std::optional<brovand_stratum::sim::SubmitRecord> judged;
    bool found = false;
    auto body = [&]() -> Task<void> {
        TaskScope scope(co_await asio::this_coro::executor);
        CancellationToken token;
        proxy::RelaySeams seams;
        seams.clock = clock;
        auto relay = scope.spawn(proxy::run(relay_config(port, pool->url()), proxy::new_shared_stats(), token, seams));
        co_await clock->sleep(1ms);
        auto accept = scope.spawn(pool->accept());
        auto connected = co_await brovand_stratum::v1::connection::StratumConnection::connect(*clock, "127.0.0.1", port,
                                                                                              false, 10s);
        if (!connected) {
            ADD_FAILURE() << "no connection to the relay";
            co_return;
        }
        brovand_stratum::v1::client::SessionParams params;
        params.target.url = config.url;
        params.target.worker = config.worker;
        auto session = scope.spawn(client.run_session(std::move(*connected), std::move(params)));
        auto accepted = co_await accept.join();
        if (!accepted || !*accepted) {
            ADD_FAILURE() << "the relay did not reach the pool";
            co_return;
        }
        std::unique_ptr<brovand_stratum::sim::V1PoolConn> conn = std::move(*accepted);
        brovand_stratum::sim::HandshakeScript script;
        script.configure = brovand_stratum::sim::HandshakeScript::Configure::Omit;
        (void)co_await conn->serve_handshake(script, false);
        (void)co_await conn->set_difficulty(16384);
        (void)co_await conn->notify(brovand_stratum::sim::SimJob::block_100000());
        std::optional<brovand_stratum::work::StratumJob> job = co_await job_rx.recv();
        if (job) {
            auto share = search_share(*job);
            found = share.has_value();
            if (share) (void)co_await share_tx.send(std::move(*share));
        }
        if (found) judged = co_await conn->serve_submit();
        conn->close();
        (void)co_await session.join();
        token.cancel();
        (void)co_await relay.join();
    };
    auto result = brovand_common::sim::run_until(io, *clock, body());
    ASSERT_TRUE(result.has_value() && result->has_value());
    ASSERT_TRUE(found);
    ASSERT_TRUE(judged.has_value());
    EXPECT_TRUE(judged->valid) << judged->reason;
    EXPECT_EQ(judged->nonce, "10572b0f");
    EXPECT_EQ(judged->worker, "relay.worker");
    ASSERT_EQ(pool->submits().size(), 1u);
    const auto route = capture.with_message("proxy route selected");
    ASSERT_EQ(route.size(), 1u);
    EXPECT_EQ(route[0].field("route"), "primary-json");
}

}  // namespace
