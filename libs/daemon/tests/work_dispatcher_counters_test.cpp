#include "work_dispatcher_sim_board.hpp"
#include "work_dispatcher_test_support.hpp"

#include <brovand/work_dispatcher/counters.hpp>
#include <brovand/work_dispatcher/wall_power.hpp>

#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace std::chrono_literals;
namespace wd = brovand::work_dispatcher;
namespace pb = brovand_autotuner::power_budget;

const wd::Instant T0 = wd::Instant{} + 100s;

TEST(WorkDispatcherHashrate, WindowsSmoothingAndPerChainRates) {
    wd::HashrateTracker t(2, T0);
    for (int i = 0; i < 10; ++i) t.count_nonce(0);
    t.count_nonce(1);
    t.count_nonce(7);  // untracked chain: counts only in the totals
    EXPECT_FALSE(t.update(T0 + 3999ms, 256));
    EXPECT_EQ(t.hashrate_5s(), 0.0);
    EXPECT_EQ(t.window_nonces(), 12u);

    // 12 nonces x 256 x 2^32 over 5 s.
    ASSERT_TRUE(t.update(T0 + 5s, 256));
    const double first = 12.0 * 256 * 4294967296.0 / 5.0 / 1e9;
    EXPECT_DOUBLE_EQ(t.hashrate_5s(), first);
    EXPECT_DOUBLE_EQ(t.hashrate_avg(), first);
    EXPECT_DOUBLE_EQ(t.chain_hashrate()[0], 10.0 * 256 * 4294967296.0 / 5.0 / 1e9);
    EXPECT_EQ(t.window_nonces(), 0u);
    EXPECT_EQ(t.chain_window_nonces()[0], 0u);

    // Below 1000 nonces in all: smoothing 0.5.
    ASSERT_TRUE(t.update(T0 + 10s, 256));
    EXPECT_DOUBLE_EQ(t.hashrate_avg(), first * 0.5);

    // From 1000 on: 0.1.
    for (int i = 0; i < 1000; ++i) t.count_nonce(0);
    ASSERT_TRUE(t.update(T0 + 15s, 256));
    const double now5 = 1000.0 * 256 * 4294967296.0 / 5.0 / 1e9;
    EXPECT_DOUBLE_EQ(t.hashrate_avg(), first * 0.5 * 0.9 + now5 * 0.1);
    EXPECT_EQ(t.total_nonces(), 1012u);
}

// GH/s of `nonces` of difficulty 256 over `seconds`.
double rate(double nonces, double seconds) { return nonces * 256 * 4294967296.0 / seconds / 1e9; }

// Supervision ticks 5 s apart, each late by a varying few milliseconds: one
// that comes a hair short of 5 s after the last still closes the window,
// over the time that really passed, so the "5 s" figure is never a stale
// 10 s one.
TEST(WorkDispatcherHashrate, ATickALittleShortOfTheWindowStillClosesIt) {
    wd::HashrateTracker t(1, T0);
    const wd::Instant ticks[] = {T0 + 5030ms, T0 + 10001ms, T0 + 15020ms};
    wd::Instant last = T0;
    for (const wd::Instant tick : ticks) {
        for (int i = 0; i < 10; ++i) t.count_nonce(0);
        ASSERT_TRUE(t.update(tick, 256));
        EXPECT_DOUBLE_EQ(t.hashrate_5s(), rate(10, std::chrono::duration<double>(tick - last).count()));
        last = tick;
    }
}

TEST(WorkDispatcherHashrate, LongerWindowsPerChainLeaveOutTheTimeBeforeMining) {
    wd::HashrateTracker t(2, T0);
    wd::Instant now = T0;
    // One 5 s window with the given nonces per chain (and `untracked` on a
    // chain the tracker does not follow).
    auto window = [&](int chain0, int chain1, int untracked = 0) {
        for (int i = 0; i < chain0; ++i) t.count_nonce(0);
        for (int i = 0; i < chain1; ++i) t.count_nonce(1);
        for (int i = 0; i < untracked; ++i) t.count_nonce(7);
        now += 5s;
        ASSERT_TRUE(t.update(now, 256));
    };
    auto expect_chains = [&](const std::vector<double>& rates, double chain0, double chain1) {
        ASSERT_EQ(rates.size(), 2u);
        EXPECT_DOUBLE_EQ(rates[0], chain0);
        EXPECT_DOUBLE_EQ(rates[1], chain1);
    };

    // Bring-up: two windows without work are no mining time.
    window(0, 0);
    window(0, 0);
    expect_chains(t.chain_hashrate_1m(), 0.0, 0.0);

    // One minute of mining: 10 and 5 nonces a window.
    for (int i = 0; i < 12; ++i) window(10, 5);
    expect_chains(t.chain_hashrate_1m(), rate(120, 60), rate(60, 60));
    expect_chains(t.chain_hashrate_mean(), rate(120, 60), rate(60, 60));
    EXPECT_DOUBLE_EQ(t.hashrate_1m(), rate(180, 60));

    // Four more minutes in which only chain 1 hashes.
    for (int i = 0; i < 48; ++i) window(0, 20);
    expect_chains(t.chain_hashrate_1m(), 0.0, rate(240, 60));
    expect_chains(t.chain_hashrate_5m(), rate(120, 300), rate(1020, 300));
    expect_chains(t.chain_hashrate_15m(), rate(120, 300), rate(1020, 300));
    EXPECT_DOUBLE_EQ(t.hashrate_5m(), t.chain_hashrate_5m()[0] + t.chain_hashrate_5m()[1]);

    // Ten more minutes: exactly 15 minutes mined, all of it in the window.
    for (int i = 0; i < 120; ++i) window(1, 0);
    expect_chains(t.chain_hashrate_15m(), rate(240, 900), rate(1020, 900));
    expect_chains(t.chain_hashrate_mean(), rate(240, 900), rate(1020, 900));

    // One window more pushes the first mined window (10 and 5) out of the 15
    // minutes; the mean keeps it. A nonce of an untracked chain counts for
    // the unit only.
    window(1, 0, 1);
    expect_chains(t.chain_hashrate_15m(), rate(231, 900), rate(1015, 900));
    expect_chains(t.chain_hashrate_mean(), rate(241, 905), rate(1020, 905));
    EXPECT_DOUBLE_EQ(t.hashrate_15m(), rate(1247, 900));
    EXPECT_DOUBLE_EQ(t.hashrate_mean(), rate(1262, 905));
}

TEST(WorkDispatcherCounters, SaturatingBurstsAndDropSum) {
    wd::BurstCounters b(2);
    b.nonces = std::numeric_limits<std::uint32_t>::max();
    b.count_nonce(1);
    b.count_nonce(5);
    EXPECT_EQ(b.nonces, std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(b.chain_nonces, (std::vector<std::uint32_t>{0, 1}));
    b.count_dispatch(0);
    EXPECT_EQ(b.dispatches, 1u);

    wd::DispatcherCounters c;
    c.local_header_rejects_bm1398 = 3;
    c.local_share_rejects_legacy = 4;
    EXPECT_EQ(c.local_validation_drops(), 7u);
    c.local_share_rejects_legacy = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(c.local_validation_drops(), std::numeric_limits<std::uint64_t>::max());
}

TEST(WorkDispatcherWallPower, ModelInputsOfTheActiveChains) {
    wd_board::SimBoard board(std::vector<wd_board::ChainSpec>(3));
    std::vector<wd::DispatchChain>& chains = board.chains;
    chains[0].active = true;
    chains[0].voltage_mv = 0;
    chains[0].chip_count = 3;
    chains[0].frequency_mhz = 450;
    chains[1].active = false;
    chains[2].active = true;
    chains[2].voltage_mv = 12800;
    chains[2].chip_count = 0;
    chains[2].frequency_mhz = 500;
    // Applied lists only for the first two positions.
    const std::vector<std::vector<std::uint16_t>> applied = {{500, 510, 520}, {600}};
    const auto inputs = wd::wall_power_inputs(chains, applied);
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_DOUBLE_EQ(inputs[0].voltage_v, 9.1);
    EXPECT_EQ(inputs[0].chip_mhz, (std::vector<std::uint16_t>{500, 510, 520}));
    EXPECT_DOUBLE_EQ(inputs[1].voltage_v, 12.8);
    EXPECT_TRUE(inputs[1].chip_mhz.empty());

    chains[2].chip_count = 2;
    EXPECT_EQ(wd::wall_power_inputs(chains, applied)[1].chip_mhz, (std::vector<std::uint16_t>{500, 500}));
}

TEST(WorkDispatcherWallPower, EstimateUsesTheClampedMultiplierAndCarriesShareCounts) {
    boost::asio::io_context io;
    brovand_common::sim::TestClock clock(io);
    wd_board::SimBoard board(std::vector<wd_board::ChainSpec>(2));
    std::vector<wd::DispatchChain>& chains = board.chains;
    for (auto& c : chains) {
        c.active = true;
        c.voltage_mv = 13000;
        c.chip_count = 2;
        c.frequency_mhz = 500;
    }
    chains[1].active = false;
    const std::vector<std::vector<std::uint16_t>> applied = {{500, 500}, {500, 500}};
    wd::RuntimeReading reading;
    reading.chain_temps_c = {60.0F};
    reading.accepted_shares = 11;
    reading.rejected_shares = 2;

    struct Case {
        std::optional<double> multiplier;
        double used;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Case c : {Case{2.0, 1.5}, Case{0.2, 0.5}, Case{nan, 1.0}, Case{std::nullopt, 1.0}}) {
        SCOPED_TRACE(c.used);
        pb::PowerCalibration cal;
        cal.enabled = c.multiplier.has_value();
        cal.multiplier = c.multiplier.value_or(1.0);
        pb::SharedPowerCalibration shared(cal);
        const auto est = wd::estimate_wall_power(0x1398, 0.0, shared, chains, applied, 90.0, reading, clock);
        EXPECT_EQ(est.accepted_shares, 11u);
        EXPECT_EQ(est.rejected_shares, 2u);
        // One entry per active chain.
        EXPECT_EQ(est.estimate.chain_watts.size(), 1u);
        const auto model = pb::power_model_for_family(shared, 0x1398);
        EXPECT_DOUBLE_EQ(model.calibration_multiplier, c.used);
        const std::vector<float> temps = {60.0F};
        const auto direct = pb::estimate_chain_power(model, wd::wall_power_inputs(chains, applied), 90.0, 0.0, temps, 0,
                                                     0, clock);
        EXPECT_EQ(est.estimate, direct);
    }
}

}  // namespace
