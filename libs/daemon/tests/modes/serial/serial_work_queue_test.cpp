// The work queue between the mining loop and the chain's I/O thread, the
// send stage that frames its entries onto the line, and the run's thread
// list.
#include <brovand/modes/serial/threads.hpp>
#include <brovand/modes/serial/work_queue.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/sim/chain_pty_peer.hpp>
#include <brovand_hal/sim/chain_stepping_clock.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

namespace brovand::serial_mining {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using Bytes = std::vector<std::uint8_t>;

TEST(SerialWorkQueue, FullQueueGivesUpItsOldestEntry) {
    WorkQueue q(2);
    EXPECT_FALSE(q.push({1}).has_value());
    EXPECT_FALSE(q.push({2}).has_value());
    EXPECT_EQ(q.push({3}), Bytes{1});
    EXPECT_EQ(q.size(), 2U);
    EXPECT_EQ(q.pop_front(), Bytes{2});
    EXPECT_EQ(q.pop_front(), Bytes{3});
    EXPECT_FALSE(q.pop_front().has_value());
}

TEST(SerialWorkQueue, FrameIsPreambleBodyAndCrc16HighByteFirst) {
    EXPECT_EQ(work_frame({}), (Bytes{0x55, 0xAA, 0xFF, 0xFF}));
    const std::string digits = "123456789";
    const Bytes body(digits.begin(), digits.end());
    Bytes expected{0x55, 0xAA};
    expected.insert(expected.end(), body.begin(), body.end());
    expected.push_back(0x29);
    expected.push_back(0xB1);
    EXPECT_EQ(work_frame(body), expected);
}

// A kernel tty chain link over a pty.
struct LinkRig {
    brovand_common::sim::TempRoot tmp;
    EnvOverride prefer = EnvOverride::unset("BROVA_PREFER_KERNEL_UART");
    brovand_hal::HwEnv env;
    std::unique_ptr<brovand_hal::sim::ChainPtyPeer> peer;
    std::unique_ptr<brovand_hal::serial_chain::SerialChainBackend> link;
    LinkRig() {
        env.root = tmp.root();
        env.clock = std::make_shared<brovand_hal::sim::SteppingClock>();
        peer = brovand_hal::sim::ChainPtyPeer::create(tmp, "/dev/ttyS2");
        auto opened = brovand_hal::serial_chain::SerialChainBackend::open(env, 0, "/dev/ttyS2", 115200);
        EXPECT_TRUE(opened.has_value());
        if (opened) link = std::move(*opened);
    }
};

TEST(SimSerialSendBurst, SendsUpToTheLimitOldestFirst) {
    struct Case {
        std::uint32_t limit;
        std::size_t queued;
        std::size_t sent;
    };
    const Case cases[] = {{3, 5, 3}, {3, 1, 1}, {0, 4, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        LinkRig rig;
        ASSERT_TRUE(rig.link);
        WorkQueue q(16);
        for (std::size_t i = 0; i < c.queued; ++i) (void)q.push({static_cast<std::uint8_t>(i), 0x10});
        std::uint64_t counter = 7;
        EXPECT_TRUE(send_queued_work(q, *rig.link, c.limit, counter));
        EXPECT_EQ(counter, 7 + c.sent);
        EXPECT_EQ(q.size(), c.queued - c.sent);
        rig.peer->pump();
        Bytes expected;
        for (std::size_t i = 0; i < c.sent; ++i) {
            const Bytes f = work_frame(Bytes{static_cast<std::uint8_t>(i), 0x10});
            expected.insert(expected.end(), f.begin(), f.end());
        }
        EXPECT_EQ(rig.peer->received(), expected);
    }
}

TEST(SimSerialSendBurst, FailedWriteDropsThatBodyKeepsTheRestAndStops) {
    LinkRig rig;
    ASSERT_TRUE(rig.link);
    const int host = rig.peer->find_host_fd();
    ASSERT_GE(host, 0);
    // The host's descriptor becomes a pipe's read end: every write to it fails.
    int pipe_fds[2] = {-1, -1};
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ASSERT_GE(::dup2(pipe_fds[0], host), 0);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    WorkQueue q(16);
    for (std::uint8_t i = 0; i < 3; ++i) (void)q.push({i});
    std::uint64_t counter = 0;
    CaptureSubscriber logs;
    EXPECT_FALSE(send_queued_work(q, *rig.link, 3, counter));
    EXPECT_EQ(counter, 0U);
    EXPECT_EQ(q.size(), 2U);
    EXPECT_EQ(q.pop_front(), Bytes{1});
    const auto warn = logs.with_message("Serial work send failed");
    ASSERT_EQ(warn.size(), 1U);
    EXPECT_TRUE(warn[0].field("error").has_value());
}

TEST(SerialRuntimeThreads, JoinAllCancelsAndJoinsNewestFirst) {
    brovand_common::sync::CancellationToken token;
    CaptureSubscriber logs;
    std::atomic<int> stopped{0};
    {
        RuntimeThreads threads(token);
        threads.join_all();
        EXPECT_FALSE(token.is_cancelled());
        EXPECT_TRUE(logs.events().empty());
        for (const char* name : {"s19j-serial-psu-hb", "s19j-pic-hb", "s19j-serial-io"}) {
            auto t = token;
            ASSERT_TRUE(threads.spawn(name, [t, &stopped] {
                while (!t.is_cancelled()) std::this_thread::yield();
                ++stopped;
            }));
        }
        EXPECT_EQ(threads.size(), 3U);
        threads.join_all();
        EXPECT_EQ(threads.size(), 0U);
        EXPECT_TRUE(token.is_cancelled());
        EXPECT_EQ(stopped.load(), 3);
    }
    const auto joined = logs.with_message("runtime thread joined");
    ASSERT_EQ(joined.size(), 3U);
    EXPECT_EQ(joined[0].field("thread"), "s19j-serial-io");
    EXPECT_EQ(joined[1].field("thread"), "s19j-pic-hb");
    EXPECT_EQ(joined[2].field("thread"), "s19j-serial-psu-hb");
}

TEST(SerialRuntimeThreads, DestroyingTheListStopsItsThreads) {
    brovand_common::sync::CancellationToken token;
    std::atomic<bool> ended{false};
    {
        RuntimeThreads threads(token);
        auto t = token;
        ASSERT_TRUE(threads.spawn("s19j-pic-hb", [t, &ended] {
            while (!t.is_cancelled()) std::this_thread::yield();
            ended = true;
        }));
    }
    EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace brovand::serial_mining
