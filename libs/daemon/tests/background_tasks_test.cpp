#include <brovand/supervision/background_tasks.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_hal/sim/uio_page.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace {

using brovand_common::runtime::Task;
using brovand_common::runtime::TaskScope;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using brovand_common::sim::TempRoot;
using brovand_common::sim::TestClock;
using brovand_common::sync::CancellationToken;
using namespace std::chrono_literals;

constexpr const char* REFRESH =
    "AM2 management-only fan-hold refresh: re-asserting idle PWM (prevents board fan-controller revert to full speed)";

struct FanHold : ::testing::Test {
    // Runs the refresh for `lifetime` of virtual time, then cancels the token
    // and waits for the task to return; the virtual time it took.
    std::chrono::nanoseconds run_for(bool is_am2, std::chrono::nanoseconds lifetime) {
        boost::asio::io_context io;
        auto clock = std::make_shared<TestClock>(io);
        CancellationToken token;
        const auto start = clock->now();
        auto test = [](std::shared_ptr<TestClock> clk, CancellationToken tok, bool am2, brovand_common::fs::Root root,
                       std::chrono::nanoseconds life) -> Task<void> {
            TaskScope scope(co_await boost::asio::this_coro::executor);
            auto hold = scope.spawn(brovand::main::fan_hold_task("tap", am2, 40, 80, tok, clk, root));
            co_await clk->sleep(life);
            tok.cancel();
            auto joined = co_await hold.join();
            EXPECT_TRUE(joined.has_value());
        };
        auto done = brovand_common::sim::run_until(io, *clock, test(clock, token, is_am2, tree.root(), lifetime));
        EXPECT_TRUE(done.has_value());
        return clock->now() - start;
    }

    EnvOverride front = EnvOverride::unset("BROVA_AM2_FRONT_FAN_UIO");
    TempRoot tree;
    brovand_hal::sim::UioPage fans{tree, 0, "fan-control"};
    brovand_hal::sim::UioPage board{tree, 1, "board-control"};
    CaptureSubscriber capture;
};

TEST_F(FanHold, Am2RefreshesAtOnceThenEveryFiveSecondsCappedAt30) {
    fans.write(0x10, 100);
    const auto took = run_for(true, 12s);
    EXPECT_EQ(took, 12s);  // returns as soon as the token is cancelled

    // Ticks at 0, 5 and 10 s.
    const auto refreshes = capture.with_message(REFRESH);
    ASSERT_EQ(refreshes.size(), 3u);
    EXPECT_EQ(refreshes[0].level, brovand_common::log::Level::Debug);
    EXPECT_EQ(refreshes[0].field("mode"), "tap");
    EXPECT_EQ(refreshes[0].field("fan_idle_pwm"), "40");
    EXPECT_EQ(refreshes[0].field("fan_max_pwm"), "80");
    EXPECT_EQ(fans.read(0x10), 30u);
    EXPECT_EQ(fans.read(0x14), 30u);
}

TEST_F(FanHold, NotAm2WritesNothingAndReturnsOnCancel) {
    fans.write(0x10, 77);
    const auto took = run_for(false, 12s);
    EXPECT_EQ(took, 12s);
    EXPECT_FALSE(capture.contains(REFRESH));
    EXPECT_EQ(fans.read(0x10), 77u);
    EXPECT_EQ(fans.read(0x14), 0u);
}

TEST(GrpcServerTask, ServerErrorIsLoggedOnceAndTheTaskEnds) {
    CaptureSubscriber capture;
    boost::asio::io_context io;
    // A port already taken: the bind fails.
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    TempRoot tree;
    brovand_api_grpc::ServeArgs args;
    args.addr = *brovand_common::net::parse_socket_addr("127.0.0.1:" + std::to_string(taken.local_endpoint().port()));
    args.root = tree.root();
    auto done = brovand_common::sim::run_until(io, brovand::main::grpc_server_task(std::move(args)));
    ASSERT_TRUE(done.has_value());
    EXPECT_TRUE(done->has_value());
    const auto errors = capture.with_message("brovand-api-grpc server exited with error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, brovand_common::log::Level::Error);
    EXPECT_EQ(errors[0].field("error"), "transport error");
}

}  // namespace
