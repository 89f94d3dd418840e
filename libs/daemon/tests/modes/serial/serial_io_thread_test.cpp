// The chain's I/O thread over a pty: reply bodies in arrival order onto the
// frame channel, queued work out per the family's schedule, and a run that
// ends while the thread is blocked on a full channel.
#include "serial_rig.hpp"

#include <brovand/modes/serial/io_thread.hpp>
#include <brovand_hal/sim/chain_pty_peer.hpp>
#include <brovand_hal/sim/chain_stepping_clock.hpp>
#include <brovand_hal/sim/fake_phys_mem.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace brovand::serial_mining {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

Bytes reply(std::uint8_t tag) { return {0xAA, 0x55, tag, 1, 2, 3, 4, 5, 6, 7, 0x80}; }

struct IoRig {
    brovand_common::sim::TempRoot tmp;
    EnvOverride prefer = EnvOverride::unset("BROVA_PREFER_KERNEL_UART");
    std::unique_ptr<brovand_hal::sim::ChainPtyPeer> peer = brovand_hal::sim::ChainPtyPeer::create(tmp, "/dev/ttyS2");
    brovand_hal::HwEnv env;
    std::unique_ptr<SerialRunState> state;

    explicit IoRig(bool bm1362) {
        env.root = tmp.root();
        env.clock = std::make_shared<brovand_hal::sim::SteppingClock>();
        env.mem = std::make_shared<brovand_hal::sim::FakePhysMem>();
        state = std::make_unique<SerialRunState>(env, brovand::config::BrovandConfig{},
                                                 brovand_common::sync::CancellationToken{});
        state->selection.is_bm1362 = bm1362;
        auto link = brovand_hal::serial_chain::SerialChainBackend::open(env, 0, "/dev/ttyS2", 115200);
        EXPECT_TRUE(link.has_value());
        if (link) {
            state->chain = std::move(*link);
            state->chain->set_response_len(9);
        }
    }
};

TEST(SimSerialIoThread, HandsRepliesOverInOrderAndWritesQueuedWork) {
    for (const bool bm1362 : {true, false}) {
        SCOPED_TRACE(bm1362);
        IoRig rig(bm1362);
        for (std::uint8_t i = 0; i < 40; ++i) rig.peer->inject(reply(i));
        CaptureSubscriber logs;
        ASSERT_TRUE(start_serial_io(*rig.state));
        EXPECT_EQ(rig.state->work_queue->capacity(), bm1362 ? 512U : 16U);
        for (std::uint8_t i = 0; i < 5; ++i) (void)rig.state->work_queue->push(Bytes{0x21, 0x56, i});
        for (std::uint8_t i = 0; i < 40; ++i) {
            auto body = rig.state->frames_rx->blocking_recv();
            ASSERT_TRUE(body.has_value());
            EXPECT_EQ((*body)[0], i);
            EXPECT_EQ(body->size(), 9U);
        }
        // The queue empties within a few passes, in queue order.
        Bytes expected;
        for (std::uint8_t i = 0; i < 5; ++i) {
            const Bytes f = work_frame(Bytes{0x21, 0x56, i});
            expected.insert(expected.end(), f.begin(), f.end());
        }
        // Waits for the thread's real writes only; the bound just keeps a
        // broken thread from hanging the test.
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        while (rig.peer->received().size() < expected.size() && std::chrono::steady_clock::now() < give_up) {
            rig.peer->pump();
            std::this_thread::yield();
        }
        EXPECT_EQ(rig.peer->received(), expected);
        rig.state.reset();
        const auto started = logs.with_message(
            "Serial I/O thread started (VTIME=1, bounded queue, family-specific TX scheduler)");
        ASSERT_EQ(started.size(), 1U);
        EXPECT_EQ(started[0].field("tx_burst_per_loop"), bm1362 ? "1" : "3");
        EXPECT_EQ(started[0].field("tx_before_rx"), bm1362 ? "true" : "false");
        EXPECT_TRUE(logs.contains("Serial I/O thread exited"));
        EXPECT_EQ(logs.with_message("runtime thread joined").size(), 1U);
    }
}

TEST(SimSerialIoThread, EndingTheRunWhileTheFrameChannelIsFullStillJoinsTheThread) {
    IoRig rig(false);
    // More replies than the channel holds, and nobody reading them.
    for (int i = 0; i < 400; ++i) rig.peer->inject(reply(static_cast<std::uint8_t>(i)));
    ASSERT_TRUE(start_serial_io(*rig.state));
    while (rig.state->frames_rx->len() < 256) std::this_thread::yield();
    CaptureSubscriber logs;
    rig.state.reset();
    EXPECT_TRUE(logs.contains("Serial I/O thread exited"));
    EXPECT_EQ(logs.with_message("runtime thread joined").size(), 1U);
}

}  // namespace
}  // namespace brovand::serial_mining
