/*
 * Checks how chain status entries are built and how a miner state is assembled and published. The
 * tests fill a launch object by hand and pass it to the builder or publisher together with
 * counters and telemetry. Published state is read back through the receiving end of a watch
 * channel, so the sender has to be attached to the launch before publishing. Hardware readings
 * come from files under a temporary root. The running chain frequency is shared by the whole
 * process, so a test that sets it must put it back.
 */
#include <brovand/modes/s19j_hybrid/status.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/adc.hpp>
#include <brovand_hal/fan.hpp>
#include <brovand_hal/sim/fan_blocks.hpp>

namespace brovand::s19j_hybrid_mining {
namespace {

using brovand_common::sim::TempRoot;
using brovand_stratum::PoolConnectionState;
using brovand_stratum::acceptance_tracker::PoolSessionTelemetry;

// Points the launch at its own temporary hardware root, so sensor and fan lookups see only what a
// test places there. The root is declared first and therefore outlives the launch that refers to
// it.
struct Unit {
    TempRoot temp;
    HybridLaunch launch;
    Unit() { launch.hw.root = temp.root(); }
    // The XADC die sensor reading `celsius` (raw + offset = celsius, scale 1000).
    void die_at(const std::string& celsius) const {
        const std::string dir(brovand_hal::adc::IIO_DEVICE_DIR);
        temp.write(dir + "/in_temp0_raw", celsius + "\n");
        temp.write(dir + "/in_temp0_offset", "0\n");
        temp.write(dir + "/in_temp0_scale", "1000\n");
    }
};

TEST(HybridChainStatus, IdsTemperaturesStatusesAndFrequency) {
    Unit unit;
    // The configured frequency is reported only while the shared running frequency is 0; the end
    // of this test covers both cases.
    unit.launch.config.mining.frequency_mhz = 525;
    struct Case {
        std::uint8_t addr;
        std::uint8_t id;
    };
    // The id is the offset from 0x20, so 0x23 gives 3. 0x24 would give 4, but the expected id
    // falls back to 0, the same id as the first chain.
    for (const Case c : {Case{0x20, 0}, Case{0x21, 1}, Case{0x23, 3}, Case{0x24, 0}}) {
        // The cast makes a failure print the address as a number; a std::uint8_t would be streamed
        // as a character.
        EXPECT_EQ(build_chain_status(unit.launch, c.addr, 126, 1.0, 1, 0, true).id, c.id) << int(c.addr);
    }

    // The chain shows its board sensor; the SoC die never stands in for it.
    struct Temp {
        const char* name;
        std::optional<float> board;
        std::optional<float> temp_c;
        bool board_label;
    };
    // Without a good board reading the chain shows none, never a 0 °C board.
    for (const Temp t : {Temp{"board", 61.5F, 61.5F, true}, Temp{"no board", std::nullopt, std::nullopt, false},
                         Temp{"board NaN", std::nanf(""), std::nullopt, false}}) {
        SCOPED_TRACE(t.name);
        Unit u;
        // The die is readable at 50 in every row, so a fallback to it would show up as 50 where
        // the row expects no temperature.
        u.die_at("50");
        const auto chain = build_chain_status(u.launch, 0x20, 126, 1.0, 1, 0, true, t.board);
        // Two empty optionals compare equal, and 61.5 is exact in binary, so plain equality works.
        // A NaN let through would fail here, since the expected value is empty.
        EXPECT_EQ(chain.temp_c, t.temp_c);
        EXPECT_EQ(chain.temp_source.has_value(), t.board_label);
        if (t.board_label) {
            EXPECT_EQ(*chain.temp_source, "board_sensor");
        }
    }

    // With no nonces and the live flag off the chain is "active". Once it has nonces, the flag
    // decides between "mining" and "stalled".
    EXPECT_EQ(build_chain_status(unit.launch, 0x20, 126, 1.0, 0, 0, false).status, "active");
    EXPECT_EQ(build_chain_status(unit.launch, 0x20, 126, 1.0, 5, 0, true).status, "mining");
    const auto stalled = build_chain_status(unit.launch, 0x20, 126, 2.5, 5, 7, false);
    EXPECT_EQ(stalled.status, "stalled");
    EXPECT_EQ(stalled.frequency_mhz, 525);
    EXPECT_EQ(stalled.voltage_mv, 13700);
    EXPECT_EQ(stalled.errors, 7U);
    EXPECT_EQ(stalled.nonces, 5U);
    // A nonzero running frequency wins over the configured 525, so the next status reports 480.
    current_chain_freq_mhz().store(480);
    EXPECT_EQ(build_chain_status(unit.launch, 0x20, 126, 1.0, 1, 0, true).frequency_mhz, 480);
    // Back to 0, or later tests in the same process would see 480 instead of their configured
    // frequency.
    current_chain_freq_mhz().store(0);
}

TEST(HybridStatusPublish, PoolStatusCorrectionsAndCounters) {
    struct Case {
        const char* name;
        std::uint64_t accepted;
        std::uint64_t rejected;
        PoolConnectionState state;
        bool live;
        const char* status;
    };
    // Three rejects with no accept turn the status to "rejecting", two do not. With an accept on
    // record, a connecting pool reads "mining" or "stalled" depending on the live flag. A failed
    // authorization outranks the reject rule, even at five rejects.
    const Case cases[] = {
        {"rejecting before any accept", 0, 3, PoolConnectionState::Alive, true, "rejecting"},
        {"rejecting whatever the live flag", 0, 3, PoolConnectionState::Alive, false, "rejecting"},
        {"two rejects still mining", 0, 2, PoolConnectionState::Alive, true, "mining"},
        {"accepted after a reconnect", 1, 0, PoolConnectionState::Connecting, true, "mining"},
        {"accepted, reconnecting, no nonces", 1, 0, PoolConnectionState::Connecting, false, "stalled"},
        {"authorized with accepts", 4, 0, PoolConnectionState::Authorized, true, "mining"},
        {"auth failed stays", 0, 5, PoolConnectionState::AuthFailed, true, "auth_failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Unit unit;
        unit.launch.config.pool.url = "stratum+tcp://pool.example:3333";
        unit.launch.config.pool.worker = "w1";
        unit.launch.config.thermal.fan_min_pwm = 17;
        unit.launch.config.mode.active = "heater";
        auto [tx, rx] = brovand_common::sync::watch::channel(brovand_api::MinerState{});
        unit.launch = attach_launch_handle(std::move(unit.launch), tx);
        HybridShareCounters counters;
        counters.accepted = c.accepted;
        counters.rejected = c.rejected;
        counters.pool_difficulty_value = 2048.5;
        // Milliseconds are cut down to whole seconds: 1,700,000,000,999 becomes 1,700,000,000,
        // while rounding would give one more.
        counters.last_accept_unix_ms = 1'700'000'000'999;
        PoolSessionTelemetry telemetry;
        telemetry.state = c.state;
        std::vector<brovand_api::ChainState> chains(1);
        chains[0].id = 2;
        publish_pool_quality_snapshot(unit.launch, counters, telemetry, std::move(chains), 90.5, 88.0, 42, c.live);
        const brovand_api::MinerState got = *rx.borrow();
        EXPECT_EQ(got.pool.status, c.status);
        EXPECT_EQ(got.pool.url, "stratum+tcp://pool.example:3333");
        EXPECT_EQ(got.pool.worker, "w1");
        EXPECT_EQ(got.pool.protocol, "sv1");
        EXPECT_DOUBLE_EQ(got.pool.difficulty, 2048.5);
        EXPECT_EQ(got.pool.last_share_s, 1'700'000'000U);
        EXPECT_EQ(got.accepted, c.accepted);
        EXPECT_EQ(got.rejected, c.rejected);
        // No fan-control block: nothing is known, whatever the configured minimum.
        EXPECT_EQ(got.fans, brovand_api::FanState{});
        // The configured mode "heater" is published as Home.
        EXPECT_EQ(got.operating_mode, brovand_api_types::OperatingMode::Home);
        EXPECT_DOUBLE_EQ(got.hashrate_ghs, 90.5);
        EXPECT_DOUBLE_EQ(got.hashrate_5s_ghs, 88.0);
        EXPECT_EQ(got.uptime_s, 42U);
        // Stops the test before an empty vector could be indexed.
        ASSERT_EQ(got.chains.size(), 1U);
        EXPECT_EQ(got.chains[0].id, 2);
    }
}

// The pool shows the router's Stratum V2 endpoint while a V2 session runs (it
// showed the V1 URL), and the V1 URL again on the automatic fallback.
TEST(HybridStatusPublish, ThePoolShowsTheAddressOfTheSessionThatRuns) {
    Unit unit;
    unit.launch.config.pool.url = "stratum+tcp://v1.example:3333";
    unit.launch.pool_addresses = {.v1_url = "stratum+tcp://v1.example:3333",
                                  .sv2_url = "stratum2+tcp://v2.example:34255"};
    auto [tx, rx] = brovand_common::sync::watch::channel(brovand_api::MinerState{});
    unit.launch = attach_launch_handle(std::move(unit.launch), tx);
    PoolSessionTelemetry telemetry;
    telemetry.state = PoolConnectionState::Alive;
    telemetry.sv2_session_active = true;
    publish_pool_quality_snapshot(unit.launch, HybridShareCounters{}, telemetry, {}, 1.0, 1.0, 1, true);
    EXPECT_EQ(rx.borrow()->pool.url, "stratum2+tcp://v2.example:34255");
    EXPECT_EQ(rx.borrow()->pool.protocol, "sv2");
    // Publishing again on the same channel replaces the earlier state, so the URL must follow the
    // telemetry of this second call.
    telemetry.sv2_session_active = false;
    telemetry.auto_fallback_active = true;
    publish_pool_quality_snapshot(unit.launch, HybridShareCounters{}, telemetry, {}, 1.0, 1.0, 1, true);
    EXPECT_EQ(rx.borrow()->pool.url, "stratum+tcp://v1.example:3333");
}

// Shares accepted after the last status tick reach the state when the loop
// ends: the stopped view keeps that state, and showed 0 accepted while the
// share history and the pool had 2.
TEST(HybridStatusPublish, TheFinalShareCountsReachTheLastState) {
    Unit unit;
    auto [tx, rx] = brovand_common::sync::watch::channel(brovand_api::MinerState{});
    unit.launch = attach_launch_handle(std::move(unit.launch), tx);
    HybridShareCounters counters;
    std::vector<brovand_api::ChainState> chains(1);
    chains[0].id = 2;
    publish_pool_quality_snapshot(unit.launch, counters, PoolSessionTelemetry{}, std::move(chains), 1.0, 1.0, 1, true);
    // Changed after the publish, so only the final-count call can carry these numbers into the
    // state. The chain with id 2 must survive that call.
    counters.accepted = 2;
    counters.rejected = 1;
    show_final_share_counts(unit.launch, counters);
    EXPECT_EQ(rx.borrow()->accepted, 2U);
    EXPECT_EQ(rx.borrow()->rejected, 1U);
    ASSERT_EQ(rx.borrow()->chains.size(), 1U);
    EXPECT_EQ(rx.borrow()->chains[0].id, 2);
}

TEST(HybridStatusPublish, FansShowTheDutyTheBlockHoldsNotTheConfiguredMinimum) {
    Unit unit;
    unit.launch.config.thermal.fan_min_pwm = 17;
    const brovand_hal::sim::FanBlocks fans(unit.temp, brovand_hal::sim::FanBlocks::Layout{});
    auto controller = brovand_hal::fan::FanController::open_with_variant(unit.temp.root(), 0, false);
    ASSERT_TRUE(controller.has_value());
    controller->set_pwm(100);  // blind: full duty
    fans.set_tach(0, 70);
    fans.set_tach(1, 75);
    auto [tx, rx] = brovand_common::sync::watch::channel(brovand_api::MinerState{});
    unit.launch = attach_launch_handle(std::move(unit.launch), tx);
    // No fan values are passed in; duty and speed are read from the blocks under the same root the
    // controller wrote to.
    publish_pool_quality_snapshot(unit.launch, HybridShareCounters{}, PoolSessionTelemetry{}, {}, 1.0, 1.0, 1, true);
    const brovand_api::FanState got = rx.borrow()->fans;
    EXPECT_EQ(got.pwm_percent, 100);
    // The faster fan sets the overall speed: 75 turns per second times 60 is 4500, against 4200
    // for the other.
    EXPECT_EQ(got.rpm, 75U * 60);
    ASSERT_FALSE(got.per_fan.empty());
    EXPECT_EQ(got.per_fan[0].pwm, 100);
}

TEST(HybridStatusPublish, WithoutASenderNothingIsPublished) {
    Unit unit;
    HybridShareCounters counters;
    counters.accepted = 3;
    publish_pool_quality_snapshot(unit.launch, counters, PoolSessionTelemetry{}, {}, 1.0, 1.0, 1, true);

    // Attaching no sender drops a previous one; its channel then reads closed.
    auto [tx, rx] = brovand_common::sync::watch::channel(brovand_api::MinerState{});
    // The sender is moved here, not copied as in the other tests. A copy left in this scope would
    // keep the channel open after the launch drops its own.
    unit.launch = attach_launch_handle(std::move(unit.launch), std::move(tx));
    unit.launch = attach_launch_handle(std::move(unit.launch), std::nullopt);
    EXPECT_FALSE(unit.launch.status.has_value());
    // An empty result means the channel is closed, which is different from a result saying that
    // nothing changed.
    EXPECT_FALSE(rx.has_changed().has_value());
}

}  // namespace
}  // namespace brovand::s19j_hybrid_mining
