#pragma once
// Pool jobs for the FPGA modes' tests, as the V1 client would hand them over
// the job channel: block 100000 (extranonce1 06, extranonce2 02 and nonce
// 0x10572b0f meet difficulty 16384) and plain made-up jobs; the share that
// block makes; the pool side's channel ends, which the test holds in place of
// the router; and a run of a mode's pool-event task over a few events.

#include <brovand_common/runtime.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/sync/mpsc.hpp>
#include <brovand_stratum/events.hpp>
#include <brovand_stratum/hex.hpp>
#include <brovand_stratum/sim/v1_pool_sim.hpp>
#include <brovand_stratum/v1/difficulty.hpp>
#include <brovand_stratum/work.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovand::test {

inline constexpr std::uint32_t BLOCK_100000_NONCE = 0x10572b0f;

inline std::uint32_t hex_u32(std::string_view text) {
    std::uint32_t v = 0;
    (void)std::from_chars(text.data(), text.data() + text.size(), v, 16);
    return v;
}

inline brovand_stratum::work::StratumJob job_from(const brovand_stratum::sim::SimJob& sim, double difficulty) {
    namespace hex = brovand_stratum::hex;
    brovand_stratum::work::StratumJob job;
    job.job_id = sim.job_id;
    (void)hex::decode_into(sim.prev_hash, job.prev_hash);
    job.coinbase1 = *hex::decode(sim.coinbase1);
    job.coinbase2 = *hex::decode(sim.coinbase2);
    for (const std::string& branch : sim.merkle_branches) {
        brovand_stratum::work::Bytes32 b{};
        (void)hex::decode_into(branch, b);
        job.merkle_branches.push_back(b);
    }
    job.version = hex_u32(sim.version);
    job.nbits = hex_u32(sim.nbits);
    job.ntime = hex_u32(sim.ntime);
    job.extranonce1 = {0x06};
    job.extranonce2_size = 1;
    job.difficulty = difficulty;
    job.target = brovand_stratum::v1::difficulty::difficulty_to_target(difficulty);
    job.clean_jobs = sim.clean_jobs;
    return job;
}

// Block 100000 at difficulty 1: the work with extranonce2 02 (the third one
// built) and BLOCK_100000_NONCE make a share.
inline brovand_stratum::work::StratumJob block_100000_job(std::string job_id = "b100000", bool clean = true) {
    brovand_stratum::work::StratumJob job = job_from(brovand_stratum::sim::SimJob::block_100000(), 1.0);
    job.job_id = std::move(job_id);
    job.clean_jobs = clean;
    return job;
}

// The share block_100000_job() makes, as `worker` submits it.
inline void expect_block_100000_share(const brovand_stratum::ShareSubmission& share, std::string_view worker) {
    EXPECT_EQ(share.job_id, "b100000");
    EXPECT_EQ(share.extranonce2, "02");
    EXPECT_EQ(share.nonce, "10572b0f");
    EXPECT_EQ(share.worker, worker);
    EXPECT_FALSE(share.version_bits.has_value());
    // A V2 session submits this version.
    EXPECT_EQ(share.version, std::optional<std::uint32_t>(block_100000_job().version));
}

// The ends a mode hands its router, kept by the test that plays the pool.
struct PoolEnds {
    using JobSender = brovand_common::sync::mpsc::Sender<brovand_stratum::work::StratumJob>;
    using ShareReceiver = brovand_common::sync::mpsc::Receiver<brovand_stratum::ShareSubmission>;
    using StatusSender = brovand_common::sync::mpsc::Sender<brovand_stratum::StratumEvent>;

    std::optional<JobSender> jobs;
    std::optional<ShareReceiver> shares;
    std::optional<StatusSender> status;

    // A start_router seam that keeps the ends here.
    std::function<void(brovand_common::runtime::TaskScope&, JobSender, ShareReceiver, StatusSender)> router() {
        return [this](brovand_common::runtime::TaskScope&, JobSender j, ShareReceiver s, StatusSender st) {
            jobs.emplace(std::move(j));
            shares.emplace(std::move(s));
            status.emplace(std::move(st));
        };
    }
};

// Sends `job` on the rig's pool job channel; the channel must stay open.
template <class Rig>
brovand_common::runtime::Task<void> send_job(Rig* rig, brovand_stratum::work::StratumJob job) {
    auto sent = co_await rig->pool.jobs->send(std::move(job));
    EXPECT_TRUE(sent.has_value());
}

// Queues `events`, closes the queue, starts the pool-event task that
// `start(receiver, token)` builds and lets it run 20 turns of the executor
// before the token is cancelled. Whether the task had ended before the
// cancel (it should not: only shutdown ends it); nothing when an event could
// not be queued or the run did not finish.
template <class Start>
std::optional<bool> pool_events_ended_early(std::vector<brovand_stratum::StratumEvent> events, Start start) {
    using brovand_stratum::StratumEvent;
    using Sender = brovand_common::sync::mpsc::Sender<StratumEvent>;
    using Receiver = brovand_common::sync::mpsc::Receiver<StratumEvent>;
    using brovand_common::sync::CancellationToken;
    boost::asio::io_context io;
    CancellationToken token;
    auto [tx, rx] = brovand_common::sync::mpsc::channel<StratumEvent>(64);
    for (StratumEvent& e : events) {
        if (!tx.try_send(std::move(e)).has_value()) return std::nullopt;
    }
    auto driver = [](Sender sender, Receiver queued, CancellationToken cancel, Start starting) -> brovand_common::runtime::Task<bool> {
        brovand_common::runtime::TaskScope scope(co_await boost::asio::this_coro::executor);
        auto task = scope.spawn(starting(std::move(queued), cancel));
        { auto closing = std::move(sender); }
        for (int i = 0; i < 20; ++i) {
            co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        }
        const bool early = task.is_finished();
        cancel.cancel();
        (void)co_await task.join();
        co_return early;
    };
    auto done = brovand_common::sim::run_until(io, driver(std::move(tx), std::move(rx), token, std::move(start)));
    if (!done || !*done) return std::nullopt;
    return **done;
}

// The messages logged under `target`, in order.
inline std::vector<std::string> messages_of(const brovand_common::sim::CaptureSubscriber& capture,
                                            std::string_view target) {
    std::vector<std::string> out;
    for (const auto& e : capture.events()) {
        if (e.target == target) out.push_back(e.message);
    }
    return out;
}

}  // namespace brovand::test
