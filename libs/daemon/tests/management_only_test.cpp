#include <brovand/supervision/management_only.hpp>
#include <brovand/modes/default/boot_api.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_hal/fan.hpp>
#include <brovand_hal/sim/uio_page.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;
using brovand_common::runtime::Task;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::TempRoot;
using brovand_common::sim::TestClock;
using brovand_common::sync::CancellationToken;

constexpr const char* PARKED =
    "AM2 low-idle: parked non-mining unit fans commanded to idle PWM (uio16 mmap; RPM is separate proof)";

struct Fixture {
    boost::asio::io_context io;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>(io);
    TempRoot tmp;
    CancellationToken shutdown;

    brovand::main::MainSeams seams() const {
        brovand::main::MainSeams s;
        s.root = tmp.root();
        s.clock = clock;
        return s;
    }

    // Runs `state` for `dwell` of virtual time, then cancels the token and
    // waits for the state to return. True when it returned only after the
    // cancellation.
    bool run_then_cancel(Task<void> state, std::chrono::seconds dwell) {
        auto driver = [](Task<void> body, std::shared_ptr<TestClock> c, CancellationToken token,
                         std::chrono::seconds wait) -> Task<bool> {
            brovand_common::runtime::TaskScope scope(co_await boost::asio::this_coro::executor);
            auto handle = scope.spawn(std::move(body));
            co_await c->sleep(wait);
            const bool still_running = !handle.is_finished();
            token.cancel();
            auto joined = co_await handle.join();
            co_return still_running&& joined.has_value();
        };
        auto result = brovand_common::sim::run_until(io, *clock, driver(std::move(state), clock, shutdown, dwell));
        return result.has_value() && result->has_value() && result->value();
    }
};

TEST(SimManagementOnly, IdleOnANonAm2UnitWritesNoFanAndEndsOnTheToken) {
    Fixture f;
    brovand_hal::sim::UioPage fan(f.tmp, 0, "fan-control");
    CaptureSubscriber capture;
    ASSERT_TRUE(f.run_then_cancel(
        brovand::main::run_management_only_idle("tap", false, true, false, 40, 80, f.shutdown, f.seams()), 30s));

    const auto gated = capture.events();
    ASSERT_FALSE(gated.empty());
    EXPECT_TRUE(
        gated.front().message.starts_with("mining startup gated by config (no pool configured and/or mining "
                                          "not enabled) — starting API/dashboard/onboarding wizard only"));
    EXPECT_EQ(gated.front().field("mode"), "tap");
    EXPECT_EQ(gated.front().field("mining_enabled"), "false");
    EXPECT_EQ(gated.front().field("pool_configured"), "true");
    EXPECT_EQ(gated.back().message, "brovand (tap idle/API-only — unconfigured unit) stopped cleanly");
    EXPECT_FALSE(capture.contains(PARKED));
    EXPECT_EQ(fan.read(brovand_hal::fan::REG_PWM0), 0U);
    EXPECT_EQ(fan.read(brovand_hal::fan::REG_PWM1), 0U);
}

TEST(SimManagementOnly, IdleOnAm2ParksAtOnceAndEveryFiveSecondsCappedAt30) {
    Fixture f;
    brovand_hal::sim::UioPage fan(f.tmp, 0, "fan-control");
    brovand_hal::sim::UioPage board(f.tmp, 1, "board-control");
    CaptureSubscriber capture;
    ASSERT_TRUE(f.run_then_cancel(
        brovand::main::run_management_only_idle("td003-board-target", true, true, true, 40, 80, f.shutdown, f.seams()),
        12s));
    // On entry, then the refresh at 0 s, 5 s and 10 s.
    const auto parks = capture.with_message(PARKED);
    ASSERT_EQ(parks.size(), 4U);
    EXPECT_EQ(parks[0].field("reason"), "management-only-idle (fresh/unconfigured am2 unit, not mining)");
    EXPECT_EQ(parks[1].field("reason"), "management-only periodic fan-hold refresh (am2, hardware off)");
    EXPECT_EQ(fan.read(brovand_hal::fan::REG_PWM0), 30U);
    EXPECT_EQ(fan.read(brovand_hal::fan::REG_PWM1), 30U);
    EXPECT_EQ(capture.events().back().message,
              "brovand (td003-board-target idle/API-only — unconfigured unit) stopped cleanly");
}

TEST(SimManagementOnly, AfterFailureReportsTheErrorAndWaitsForTheToken) {
    Fixture f;
    CaptureSubscriber capture;
    brovand_common::Error error = brovand_common::Error("chain 0 did not answer").context("bring-up failed");
    ASSERT_TRUE(f.run_then_cancel(
        brovand::main::run_management_only_after_failure("s19j-hybrid", error, false, 10, 30, f.shutdown, f.seams()),
        60s));
    brovand::main::log_management_only_stopped("s19j-hybrid");
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 3U);
    EXPECT_EQ(events[0].level, brovand_common::log::Level::Error);
    EXPECT_TRUE(events[0].message.starts_with("mining init failed — entering MANAGEMENT-ONLY mode."));
    EXPECT_EQ(events[0].field("error"), "bring-up failed: chain 0 did not answer");
    EXPECT_EQ(events[0].field("mode"), "s19j-hybrid");
    EXPECT_EQ(events[1].message,
              "brovand is alive in management-only mode (mining disabled, hardware off). Waiting for SIGTERM.");
    EXPECT_EQ(events[2].message, "brovand (management-only after mining-init failure) stopped cleanly");
}

// The tap, the relay and the stock FPGA mode's refusal never touch the
// hardware: the log claims no rail cut and no API (the tap starts none), and
// not even AM2 fans are parked.
TEST(SimManagementOnly, AfterFailureOfAModeThatTouchedNoHardwareClaimsNoAction) {
    Fixture f;
    brovand_hal::sim::UioPage fan(f.tmp, 0, "fan-control");
    brovand_hal::sim::UioPage board(f.tmp, 1, "board-control");
    fan.write(brovand_hal::fan::REG_PWM0, 77);
    CaptureSubscriber capture;
    ASSERT_TRUE(f.run_then_cancel(brovand::main::run_management_only_after_failure(
                                      "stock-fpga", brovand_common::Error("CTRL is 0x00000000"), true, 10, 30,
                                      f.shutdown, f.seams(), {}, brovand::main::HardwareLeft::Untouched),
                                  7s));
    EXPECT_EQ(fan.read(brovand_hal::fan::REG_PWM0), 77U);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0].message,
              "mining init failed — entering MANAGEMENT-ONLY mode. This mode touched none of the hardware: the hash "
              "boards, supply and fans stay as the other firmware's miner has them. Mining is disabled until operator "
              "action; the process will NOT exit and will NOT re-attempt the mode.");
    EXPECT_EQ(events[0].field("error"), "CTRL is 0x00000000");
    EXPECT_EQ(events[1].message,
              "brovand is alive in management-only mode (mining disabled, hardware untouched). Waiting for SIGTERM.");
}

TEST(SimManagementOnly, AfterFailureOnAm2ParksWithItsOwnReason) {
    Fixture f;
    brovand_hal::sim::UioPage fan(f.tmp, 0, "fan-control");
    brovand_hal::sim::UioPage board(f.tmp, 1, "board-control");
    CaptureSubscriber capture;
    // What the API is told once the fans are parked.
    std::optional<brovand_api::FanState> shown;
    auto parked = [&shown](const brovand_api::FanState& fans) { shown = fans; };
    ASSERT_TRUE(f.run_then_cancel(brovand::main::run_management_only_after_failure("daemon", brovand_common::Error("x"),
                                                                                   true, 20, 80, f.shutdown, f.seams(),
                                                                                   parked),
                                  1s));
    const auto parks = capture.with_message(PARKED);
    ASSERT_GE(parks.size(), 1U);
    EXPECT_EQ(parks[0].field("reason"), "management-only after mining-init failure (am2, hardware already off)");
    EXPECT_EQ(fan.read(brovand_hal::fan::REG_PWM0), 20U);
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->pwm_percent, 20U);
}

// The speeds the API shows follow the fans while the unit sits parked: one
// read just after the park (the fans still slowing down) is not kept, and a
// fan that stops reads 0.
TEST(SimManagementOnly, AfterFailureOnAm2KeepsTheShownFanSpeedsCurrent) {
    Fixture f;
    brovand_hal::sim::UioPage fan(f.tmp, 0, "fan-control");
    brovand_hal::sim::UioPage board(f.tmp, 1, "board-control");
    // Tachometer 1 counts revolutions a second: 50 (3000 rpm) as parked.
    fan.write(0x04, 50);
    std::vector<brovand_api::FanState> shown;
    auto parked = [&](const brovand_api::FanState& fans) {
        shown.push_back(fans);
        // Slowed to 16 rps (960 rpm) by the first refresh, stopped by the next.
        fan.write(0x04, shown.size() == 1 ? 16 : 0);
    };
    ASSERT_TRUE(f.run_then_cancel(brovand::main::run_management_only_after_failure("daemon", brovand_common::Error("x"),
                                                                                   true, 10, 80, f.shutdown, f.seams(),
                                                                                   parked),
                                  7s));
    // The park on entry, then the refreshes at 0 and 5 s.
    ASSERT_EQ(shown.size(), 3U);
    const auto fan1 = [](const brovand_api::FanState& s) {
        for (const auto& e : s.per_fan)
            if (e.id == 1) return e.rpm;
        return std::uint32_t{0xFFFFFFFF};
    };
    EXPECT_EQ(fan1(shown[0]), 3000U);
    EXPECT_EQ(fan1(shown[1]), 960U);
    EXPECT_EQ(fan1(shown[2]), 0U);
    EXPECT_EQ(shown[2].pwm_percent, 10U);
}

// A teardown that could not prove a rail off may leave a board powered: the
// fans stay at the maximum, above the quiet park's 30 %, on entry and at
// every refresh, and the log says why.
TEST(SimManagementOnly, AfterFailureWithARailNotConfirmedOffHoldsTheFansAtTheMaximum) {
    Fixture f;
    brovand_hal::sim::UioPage fan(f.tmp, 0, "fan-control");
    brovand_hal::sim::UioPage board(f.tmp, 1, "board-control");
    CaptureSubscriber capture;
    std::vector<std::uint32_t> shown;
    auto parked = [&](const brovand_api::FanState& fans) {
        shown.push_back(fans.pwm_percent);
        fan.write(brovand_hal::fan::REG_PWM0, 0);  // the board's controller let go between refreshes
    };
    ASSERT_TRUE(f.run_then_cancel(brovand::main::run_management_only_after_failure(
                                      "serial", brovand_common::Error("DANGEROUS TEMP"), true, 10, 80, f.shutdown,
                                      f.seams(), parked, brovand::main::HardwareLeft::NotConfirmedOff),
                                  7s));
    EXPECT_EQ(shown, (std::vector<std::uint32_t>{80, 80, 80}));
    EXPECT_EQ(fan.read(brovand_hal::fan::REG_PWM1), 80U);
    EXPECT_FALSE(capture.contains(PARKED));
    const auto held = capture.with_message(
        "AM2 stop: a hash-board rail was not confirmed off — fans held at fan_max_pwm instead of idle (the board may "
        "stay powered until its voltage controller's own watchdog acts)");
    ASSERT_EQ(held.size(), 3U);
    EXPECT_EQ(held[0].field("reason"), "management-only after mining-init failure (am2, a rail not confirmed off)");
    EXPECT_EQ(held[1].field("reason"), "management-only periodic fan-hold refresh (am2, a rail not confirmed off)");
    const auto events = capture.events();
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events[0].message.starts_with(
        "mining init failed — entering MANAGEMENT-ONLY mode. The mode's teardown could NOT confirm every hash-board "
        "rail off"));
    EXPECT_TRUE(capture.contains(
        "brovand is alive in management-only mode (mining disabled, a rail not confirmed off). Waiting for SIGTERM."));
}

// Every mode the configuration keeps from mining says why, as the default
// mode's idle-first state does, and shows its pool unused: the relay's
// placeholder "Proxied" was shown for a native unit switched off.
TEST(ManagementOnly, AConfigurationGateShowsWhyAndAPoolNotInUse) {
    struct Case {
        bool enabled;
        std::string_view source;
        std::string_view reason;
    };
    const Case cases[] = {
        {false, "/data/brovand.toml", brovand::daemon::MINING_SWITCHED_OFF_REASON},
        {true, "/data/brovand.toml", brovand::daemon::MINING_NOT_CONFIGURED_REASON},
        // The management-only default's own switch is not the operator's.
        {false, brovand::config::SOURCE_INVALID_PRIMARY, brovand::daemon::CONFIG_INVALID_REASON},
        {false, brovand::config::SOURCE_NO_CONFIG, brovand::daemon::CONFIG_MISSING_REASON},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        brovand_api::MinerState state;
        state.pool.status = "Proxied";
        brovand::main::show_config_gate(state, c.enabled, c.source);
        EXPECT_EQ(state.mining_stopped_reason, std::string(c.reason));
        EXPECT_EQ(state.pool.status, "Disabled");
    }
}

// Off the am2 boards nothing here holds the fans at fan_max_pwm: the log says
// where they are (the mode's own cap, set by its teardown) and leaves them.
TEST(SimManagementOnly, AfterFailureOffTheAm2BoardsTheLogNamesTheModesOwnCap) {
    Fixture f;
    brovand_hal::sim::UioPage fan(f.tmp, 0, "fan-control");
    fan.write(brovand_hal::fan::REG_PWM0, 30);
    CaptureSubscriber capture;
    ASSERT_TRUE(f.run_then_cancel(brovand::main::run_management_only_after_failure(
                                      "am3-bb", brovand_common::Error("dsPIC heartbeat"), false, 10, 100, f.shutdown,
                                      f.seams(), nullptr, brovand::main::HardwareLeft::NotConfirmedOff),
                                  2s));
    EXPECT_EQ(fan.read(brovand_hal::fan::REG_PWM0), 30U);
    const auto events = capture.events();
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events[0].message.starts_with(
        "mining init failed — entering MANAGEMENT-ONLY mode. The mode's teardown could NOT confirm every hash-board "
        "rail off: the fans stay at the mode's own cap, where its teardown left them"))
        << events[0].message;
    EXPECT_EQ(events[0].field("fan_max_pwm"), std::nullopt);
}

}  // namespace
