#include <brovand/modes/default/watchdog_service.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_hal/sim/fake_watchdog.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace {

namespace daemon = brovand::daemon;
using brovand::config::WatchdogConfig;
using brovand_common::log::Level;
using brovand_common::runtime::Task;
using brovand_common::runtime::TaskScope;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::TestClock;
using brovand_common::sync::CancellationToken;
using brovand_hal::sim::FakeWatchdog;
using namespace std::chrono_literals;

constexpr const char* WITHHOLD_PREFIX = "Watchdog safety liveness has not advanced for ~";
constexpr const char* STOPPING = "Watchdog kicker stopping — sending magic close to disarm";
constexpr const char* NOT_AVAILABLE =
    "Watchdog not available — miner will not auto-recover from crashes (this is OK for development)";

TEST(DaemonWatchdogService, KickerTiming) {
    struct Case {
        std::uint32_t timeout_s;
        std::uint32_t kick_interval_s;
        daemon::KickerTiming expected;
    };
    const Case cases[] = {
        {30, 5, {5, 3}},   // the defaults
        {30, 0, {1, 15}},  // kick 0 is 1 s
        {30, 20, {20, 2}}, // 15 / 20 = 0, raised to 2
        {4, 1, {1, 2}},
        {120, 10, {10, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.timeout_s << "/" << c.kick_interval_s);
        EXPECT_EQ(daemon::kicker_timing(WatchdogConfig{true, c.timeout_s, c.kick_interval_s}), c.expected);
    }
}

TEST(DaemonWatchdogService, LivenessMonitorWithholdsOnlyAfterProgressStops) {
    using V = daemon::LivenessMonitor::Verdict;
    daemon::LivenessMonitor monitor(3);
    // A loop that never started is never held against the board.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(monitor.observe(0), V::Kick);
    EXPECT_EQ(monitor.observe(1), V::Kick);
    EXPECT_EQ(monitor.observe(1), V::Kick);  // stalls 1
    EXPECT_EQ(monitor.observe(1), V::Kick);  // stalls 2
    EXPECT_EQ(monitor.observe(1), V::Withhold);
    EXPECT_EQ(monitor.observe(1), V::Withhold);
    EXPECT_EQ(monitor.stalls(), 4u);
    EXPECT_EQ(monitor.observe(2), V::Kick);  // progress resumes at once
    EXPECT_EQ(monitor.stalls(), 0u);
}

// The service on a fake device and the test clock: the script runs beside
// the kicker and may move the liveness counter or cancel the token.
struct SimWatchdog : ::testing::Test {
    using Script = std::function<Task<void>(TestClock&, CancellationToken, daemon::SafetyLiveness)>;

    void run(WatchdogConfig config, Script script) {
        boost::asio::io_context io;
        TestClock clock(io);
        std::shared_ptr<TestClock> clk(&clock, [](TestClock*) {});
        brovand_hal::HwEnv env;
        env.watchdogs = device;
        auto body = [](std::shared_ptr<TestClock> c, brovand_hal::HwEnv hw, WatchdogConfig cfg,
                       daemon::SafetyLiveness live, Script s) -> Task<void> {
            TaskScope scope(co_await boost::asio::this_coro::executor);
            CancellationToken token;
            daemon::start_hardware_watchdog(scope, c, hw, cfg, token, live);
            Task<void> step = s(*c, token, live);
            co_await std::move(step);
            token.cancel();
            co_await scope.join_all();
        };
        auto done = brovand_common::sim::run_until(io, clock, body(clk, env, config, liveness, std::move(script)));
        ASSERT_TRUE(done.has_value());
        EXPECT_TRUE(done->has_value());
    }

    [[nodiscard]] std::size_t kicks() const {
        std::size_t n = 0;
        for (auto b : device->bytes_written()) n += b == 0x00 ? 1 : 0;
        return n;
    }

    std::shared_ptr<FakeWatchdog> device = FakeWatchdog::create();
    daemon::SafetyLiveness liveness = std::make_shared<std::atomic<std::uint64_t>>(0);
    CaptureSubscriber capture;
};

TEST_F(SimWatchdog, ArmsKicksOnCadenceWithholdsOnStallResumesAndDisarms) {
    liveness->store(1);
    run(WatchdogConfig{}, [this](TestClock& clock, CancellationToken, daemon::SafetyLiveness live) -> Task<void> {
        // Start kick, then ticks at 0, 5 and 10 s: the counter stays at 1 but
        // only two stalls have passed.
        co_await clock.sleep(12s);
        EXPECT_EQ(kicks(), 4u);
        // Ticks at 15 and 20 s are withheld.
        co_await clock.sleep(10s);
        EXPECT_EQ(kicks(), 4u);
        live->store(2);
        co_await clock.sleep(5s);  // tick at 25 s kicks again
        EXPECT_EQ(kicks(), 5u);
    });

    EXPECT_EQ(device->timeout_requests(), std::vector<int>{30});
    const auto bytes = device->bytes_written();
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.back(), 'V');
    EXPECT_FALSE(device->is_open());

    const auto withheld = capture.events();
    std::vector<std::string> withholds;
    for (const auto& e : withheld) {
        if (e.message.starts_with(WITHHOLD_PREFIX)) {
            EXPECT_EQ(e.level, Level::Error);
            withholds.push_back(e.message + " stalls=" + *e.field("stalls") + " limit=" + *e.field("stall_limit"));
        }
    }
    EXPECT_EQ(withholds, (std::vector<std::string>{
                             std::string(WITHHOLD_PREFIX) +
                                 "15 s — WITHHOLDING watchdog kick so the SoC reboots (supervised loop appears hung) "
                                 "stalls=3 limit=3",
                             std::string(WITHHOLD_PREFIX) +
                                 "20 s — WITHHOLDING watchdog kick so the SoC reboots (supervised loop appears hung) "
                                 "stalls=4 limit=3",
                         }));
    const auto armed = capture.with_message(
        "Watchdog armed (timeout=30 s, kick=5 s) — hardware will auto-reboot if brovand stops responding");
    ASSERT_EQ(armed.size(), 1u);
    EXPECT_EQ(armed[0].field("kick_interval_s"), "5");
    EXPECT_EQ(armed[0].field("timeout_s"), "30");
    EXPECT_TRUE(capture.contains("Watchdog opened at /dev/watchdog — SoC will auto-reboot if brovand crashes"));
    EXPECT_TRUE(capture.contains(STOPPING));
}

TEST_F(SimWatchdog, CancelWhileWithholdingStillDisarms) {
    liveness->store(7);
    run(WatchdogConfig{true, 30, 5}, [this](TestClock& clock, CancellationToken, daemon::SafetyLiveness) -> Task<void> {
        co_await clock.sleep(31s);
        EXPECT_FALSE(capture.with_message(std::string(WITHHOLD_PREFIX) +
                                          "30 s — WITHHOLDING watchdog kick so the SoC reboots (supervised loop "
                                          "appears hung)")
                         .empty());
    });
    EXPECT_EQ(device->bytes_written().back(), 'V');
    EXPECT_FALSE(device->is_open());
    EXPECT_TRUE(capture.contains(STOPPING));
    EXPECT_TRUE(capture.contains("Watchdog disabled via magic close"));
    EXPECT_FALSE(capture.contains("Watchdog dropped WITHOUT magic close — system will reboot if not reopened"));
}

// Runs the kicker for 6 s of test-clock time, then tears its task scope
// down, after cancelling the stop token first when `stop`; the bytes the
// device received.
std::vector<std::uint8_t> kick_then_tear_down(const std::shared_ptr<FakeWatchdog>& device,
                                              daemon::SafetyLiveness liveness, bool stop) {
    boost::asio::io_context io;
    TestClock clock(io);
    std::shared_ptr<TestClock> clk(&clock, [](TestClock*) {});
    brovand_hal::HwEnv env;
    env.watchdogs = device;
    auto body = [](std::shared_ptr<TestClock> c, brovand_hal::HwEnv hw, daemon::SafetyLiveness live,
                   bool stop_first) -> Task<void> {
        CancellationToken token;
        TaskScope scope(co_await boost::asio::this_coro::executor);
        daemon::start_hardware_watchdog(scope, c, hw, WatchdogConfig{}, token, live);
        co_await c->sleep(6s);
        if (stop_first) token.cancel();
        scope.cancel();
        co_await scope.join_all();
    };
    auto done = brovand_common::sim::run_until(io, clock, body(clk, env, std::move(liveness), stop));
    EXPECT_TRUE(done.has_value());
    return device->bytes_written();
}

// The stop and the end of the run's task scope in one turn: the kicker is
// torn down before it wakes on the token and must still leave the device
// disarmed.
TEST_F(SimWatchdog, StopThenScopeTornDownAtOnceStillDisarms) {
    const auto bytes = kick_then_tear_down(device, liveness, true);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.back(), 'V');
    EXPECT_FALSE(device->is_open());
    EXPECT_FALSE(capture.contains("Watchdog dropped WITHOUT magic close — system will reboot if not reopened"));
}

// Torn down without a stop (the kicker died on its own): left armed, so the
// board reboots.
TEST_F(SimWatchdog, TornDownWithoutAStopLeavesTheCountdownRunning) {
    const auto bytes = kick_then_tear_down(device, liveness, false);
    ASSERT_FALSE(bytes.empty());
    EXPECT_NE(bytes.back(), 'V');
    EXPECT_TRUE(capture.contains("Watchdog dropped WITHOUT magic close — system will reboot if not reopened"));
}

TEST_F(SimWatchdog, CounterStillZeroNeverWithholds) {
    run(WatchdogConfig{true, 10, 1}, [](TestClock& clock, CancellationToken, daemon::SafetyLiveness) -> Task<void> {
        co_await clock.sleep(60500ms);
    });
    EXPECT_EQ(kicks(), 62u);  // start kick + ticks at 0..60 s
    for (const auto& e : capture.events()) EXPECT_FALSE(e.message.starts_with(WITHHOLD_PREFIX));
}

TEST_F(SimWatchdog, DisabledTouchesNothing) {
    run(WatchdogConfig{false, 30, 5}, [](TestClock&, CancellationToken, daemon::SafetyLiveness) -> Task<void> {
        co_return;
    });
    EXPECT_TRUE(device->opened_paths().empty());
    EXPECT_TRUE(capture.events().empty());
}

TEST_F(SimWatchdog, TimeoutLineOnceFromTheDeviceLayerAndRefusedTimeoutGoesOn) {
    device->apply_timeout([](int requested) { return requested + 2; });
    run(WatchdogConfig{}, [](TestClock&, CancellationToken, daemon::SafetyLiveness) -> Task<void> { co_return; });
    std::size_t timeout_lines = 0;
    for (const auto& e : capture.events()) timeout_lines += e.message.starts_with("Watchdog timeout set to") ? 1 : 0;
    EXPECT_EQ(timeout_lines, 1u);
    EXPECT_TRUE(capture.contains("Watchdog timeout set to 32s"));

    capture.clear();
    device = FakeWatchdog::create();
    device->reject_timeout(EINVAL);
    run(WatchdogConfig{}, [](TestClock&, CancellationToken, daemon::SafetyLiveness) -> Task<void> { co_return; });
    const auto refused = capture.with_message("Failed to set watchdog timeout — using kernel default");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].level, Level::Warn);
    EXPECT_NE(refused[0].field("error")->find("WDIOC_SETTIMEOUT(30) ioctl failed: "), std::string::npos);
    EXPECT_EQ(refused[0].field("timeout_s"), "30");
    EXPECT_FALSE(capture.with_message(
                            "Watchdog armed (timeout=30 s, kick=5 s) — hardware will auto-reboot if brovand stops "
                            "responding")
                     .empty());
    EXPECT_EQ(device->bytes_written().back(), 'V');
}

TEST_F(SimWatchdog, FailedKicksAreReportedEveryTickAndTheLoopGoesOn) {
    device->fail_writes(EIO);
    run(WatchdogConfig{}, [this](TestClock& clock, CancellationToken, daemon::SafetyLiveness) -> Task<void> {
        co_await clock.sleep(11s);
        device->fail_writes(0);
    });
    // Ticks at 0, 5 and 10 s; the start kick's failure is not reported.
    EXPECT_EQ(capture.with_message("Watchdog kick failed — if this persists, the SoC may reboot!").size(), 3u);
    EXPECT_EQ(device->bytes_written().back(), 'V');
}

// A missing device must not be created: a regular file in its place would
// report an armed watchdog that protects nothing.
TEST(SimWatchdogDevice, MissingDeviceWarnsAndCreatesNothing) {
    brovand_common::sim::TempRoot tree;
    brovand_hal::HwEnv env;
    env.root = tree.root();
    env.watchdogs = brovand_hal::watchdog::host_watchdogs(tree.root());
    std::filesystem::create_directories(tree.root().resolve("/dev"));

    CaptureSubscriber capture;
    boost::asio::io_context io;
    TestClock clock(io);
    std::shared_ptr<TestClock> clk(&clock, [](TestClock*) {});
    auto body = [](std::shared_ptr<TestClock> c, brovand_hal::HwEnv hw) -> Task<void> {
        TaskScope scope(co_await boost::asio::this_coro::executor);
        daemon::start_hardware_watchdog(scope, c, hw, WatchdogConfig{}, CancellationToken{},
                                        std::make_shared<std::atomic<std::uint64_t>>(0));
        EXPECT_EQ(scope.active(), 0u);  // no kicker
        co_return;
    };
    auto done = brovand_common::sim::run_until(io, clock, body(clk, env));
    ASSERT_TRUE(done.has_value());

    EXPECT_FALSE(std::filesystem::exists(tree.root().resolve("/dev/watchdog")));
    const auto warn = capture.with_message(NOT_AVAILABLE);
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, Level::Warn);
    EXPECT_NE(warn[0].field("error")->find("/dev/watchdog"), std::string::npos);
    EXPECT_FALSE(capture.contains("Watchdog opened at /dev/watchdog — SoC will auto-reboot if brovand crashes"));
}

}  // namespace
