// The enumeration-only stub loop over a scripted chain.

#include <brovand/modes/beaglebone/stub_loop.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>

namespace brovand::am3_bb_mining {
namespace {

using namespace std::chrono_literals;
using brovand_common::sim::CaptureSubscriber;

// Hands out one queued chunk per read.
struct ScriptedChain final : brovand_asic::bm1362::ByteTransport {
    std::deque<std::vector<std::uint8_t>> chunks;
    // An empty queue returns 0, like a read that timed out. The timeout is ignored and no time
    // passes here, so the fake clock moves only through sleeps.
    std::size_t read_timeout(std::span<std::uint8_t> buffer, std::uint64_t) override {
        if (chunks.empty()) return 0;
        auto c = std::move(chunks.front());
        chunks.pop_front();
        // A chunk is already off the queue when it is copied, so whatever does not fit the buffer
        // is lost, not kept for the next read.
        const std::size_t n = std::min(c.size(), buffer.size());
        std::copy_n(c.begin(), n, buffer.begin());
        return n;
    }
};

// Eleven bytes with the flags last. The counts below show that the top bit decides: 0x80 and 0x81
// are job responses, 0x00 is not.
std::vector<std::uint8_t> frame(std::uint8_t flags) { return {0xAA, 0x55, 1, 2, 3, 4, 0, 0x30, 0, 5, flags}; }

TEST(BbStubLoop, CountsAndLogsEveryFrameUntilCancelled) {
    auto chain = std::make_unique<ScriptedChain>();
    std::vector<std::uint8_t> bytes;
    for (std::uint8_t f : {0x80, 0x00, 0x81}) {
        const auto one = frame(f);
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    // All 33 bytes arrive in one read, so the transport has to split them into three frames. They
    // must be queued before the chain is moved away.
    chain->chunks.push_back(bytes);
    std::vector<std::unique_ptr<brovand_asic::bm1362::ByteTransport>> links;
    links.push_back(std::move(chain));
    brovand_asic::bm1362::Bm1362UartTransport transport(std::move(links));
    brovand_hal::sim::FakeHwClock clock;
    brovand_common::sync::CancellationToken cancel;
    std::atomic<std::uint64_t> counter{0};
    // The loop has no other way out, so the sleep hook cancels it from inside once 65 s have
    // passed.
    clock.on_sleep([&](auto) {
        if (clock.elapsed() >= 65s) cancel.cancel();
    });
    CaptureSubscriber logs;
    stub_loop(transport, 126, cancel, counter, clock);
    EXPECT_EQ(logs.with_message("am3-bb: nonce frame received (stub loop — not submitted to any pool)").size(), 3u);
    EXPECT_EQ(logs.with_message("am3-bb: stub loop alive (no pool, no work dispatch — BROVA_AM3_BB_STUB_LOOP set)")
                  .size(),
              2u);
    const auto done = logs.with_message("am3-bb: shutdown requested — exiting stub loop");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].field("total_nonces"), "3");
    EXPECT_EQ(done[0].field("job_response_nonces"), "2");
    EXPECT_EQ(done[0].field("non_job_frames"), "1");
    // Fits 650 passes of 100 ms, which make 65 s, plus the pass that finds the token cancelled.
    EXPECT_EQ(counter.load(), 651u);
}

TEST(BbStubLoop, CancelledBeforeTheFirstIteration) {
    std::vector<std::unique_ptr<brovand_asic::bm1362::ByteTransport>> links;
    links.push_back(std::make_unique<ScriptedChain>());
    brovand_asic::bm1362::Bm1362UartTransport transport(std::move(links));
    brovand_hal::sim::FakeHwClock clock;
    brovand_common::sync::CancellationToken cancel;
    cancel.cancel();
    std::atomic<std::uint64_t> counter{0};
    CaptureSubscriber logs;
    stub_loop(transport, 0, cancel, counter, clock);
    // The counter goes up before the token is checked, so even a loop cancelled beforehand counts
    // one pass.
    EXPECT_EQ(counter.load(), 1u);
    EXPECT_EQ(logs.with_message("am3-bb: shutdown requested — exiting stub loop")[0].field("uptime_s"), "0");
    EXPECT_TRUE(clock.sleeps().empty());
}

}  // namespace
}  // namespace brovand::am3_bb_mining
