// Statistics: the autotuner-snapshot tick with its die-temperature
// fallback, the power-and-limits snapshot, per-chain figures, the periodic
// line's frequency list and the session summary.

#include <brovand/work_dispatcher/autotuner_stats.hpp>
#include <brovand/work_dispatcher/stats.hpp>
#include <brovand/work_dispatcher/wall_meter.hpp>

#include <brovand_api/runtime_status.hpp>
#include <brovand_autotuner/tuner.hpp>
#include <brovand_autotuner/tuner/limiters.hpp>
#include <brovand_autotuner/tuner/power_snapshot.hpp>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include <brovand_common/sim/capture_subscriber.hpp>

#include "work_dispatcher_sim_board.hpp"

namespace {

namespace wd = brovand::work_dispatcher;
namespace fc = brovand_hal::fpga_chain;
using brovand_autotuner::chip_stats::ChipStats;
using brovand_common::log::Level;
using brovand_common::sim::CaptureSubscriber;
using wd_board::ChainSpec;
using namespace std::chrono_literals;

// Both texts are matched against captured log messages, so they have to follow the dispatcher's
// wording exactly. Some tests check that a message is absent, and those would go on passing if the
// wording here drifted.
constexpr const char* FALLBACK_MSG = "Autotuner snapshot using XADC die-temp fallback";
constexpr const char* FULL_MSG = "Autotuner stats channel full — snapshot dropped (tuner may be behind)";

// Runs the tick on a simulated board whose middle chain is inactive, so a full tick yields two
// snapshots: chain id 5 for position 0 and chain id 7 for position 2. Time moves only when a test
// advances board.clock, which makes sample ages and window lengths exact.
class SimAutotunerStats : public ::testing::Test {
protected:
    SimAutotunerStats() : board({{0x1398}, {0x1398, false}, {0x1398}}) {
        const auto active = board.active_list();
        stats = std::make_unique<ChipStats>(board.clock, active);
        // Taken before a test moves the clock, so a value in `times` reads as seconds since this
        // point: after a 40 s advance, a cell holding 30 is a sample 10 s old.
        daemon_start = board.clock.now();
        // One cell per board position, the inactive chain included, because the cells are indexed
        // by position and not by active chain.
        for (std::size_t i = 0; i < board.chains.size(); ++i)
            times.push_back(std::make_shared<std::atomic<std::uint32_t>>(0));
    }

    // Returns how many snapshots were queued, not how many windows closed: a tick that drops both
    // on a full channel returns 0. With `secs` 0 each call closes the windows at once; a null
    // `sender` leaves them open.
    std::size_t tick(std::uint64_t secs, const wd::ChainStatsSender* sender) {
        wd::AutotunerStatsTick t{board.clock, board.chains, times, daemon_start, &die_temp, secs};
        return wd::run_autotuner_stats_tick(t, stats.get(), sender);
    }
    // The cell is an atomic 32-bit integer that carries the float's bit pattern, so the value has
    // to be bit-cast and not converted.
    void set_die_temp(float c) { die_temp.store(std::bit_cast<std::uint32_t>(c)); }

    CaptureSubscriber logs{Level::Debug};
    wd_board::SimBoard board;
    // Built on board.clock and declared after the board, so it is destroyed before the clock it
    // was given.
    std::unique_ptr<ChipStats> stats;
    std::chrono::steady_clock::time_point daemon_start;
    std::vector<wd::SharedCell> times;
    // Zero bits are 0.0F, which the tick rejects as implausible, so the fallback stays off until a
    // test calls set_die_temp.
    std::atomic<std::uint32_t> die_temp{0};
    // Two places are just enough for one tick of the two active chains. A test that ticks again
    // has to drain the receiver first, or both new snapshots are dropped.
    std::pair<wd::ChainStatsSender, brovand_common::sync::mpsc::Receiver<wd::ChainStatsSnapshot>> channel =
        brovand_common::sync::mpsc::channel<wd::ChainStatsSnapshot>(2);
};

TEST_F(SimAutotunerStats, DieTemperatureFillsOnlyChainsWithoutAFreshReading) {
    // 45.5 is exact in binary floating point, so the equality checks and the logged text below
    // need no tolerance.
    set_die_temp(45.5F);
    board.clock.advance(40s);
    // Chain 0 sampled 10 s ago; chain 2 31 s ago; chain 1 is inactive.
    times[0]->store(30);
    // Left at zero although it is old: the inactive chain yields no snapshot, so its age must not
    // matter.
    times[1]->store(0);
    times[2]->store(9);
    ASSERT_EQ(tick(0, &channel.first), 2U);
    auto a = channel.second.try_recv();
    auto b = channel.second.try_recv();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->chain_id, 5);
    // The fresh sample time alone keeps the fallback away. This tick was given no temperature
    // cells, so the snapshot has no board temperature to report.
    EXPECT_FALSE(a->board_temp_c);
    EXPECT_EQ(b->chain_id, 7);
    EXPECT_EQ(b->board_temp_c, 45.5F);
    // The fallback stands in for the chips too: each of the four gets the die temperature.
    EXPECT_EQ(b->chip_temp_c, std::vector<float>(4, 45.5F));
    const auto hits = logs.with_message(FALLBACK_MSG);
    ASSERT_EQ(hits.size(), 1U);
    EXPECT_EQ(hits[0].field("chain_id"), "7");
    EXPECT_EQ(hits[0].field("die_temp_c"), "45.5");
}

// The dsPIC heartbeat fills the cells on units whose chip driver reads no
// board sensor: a fresh sample there is the window's board temperature.
TEST_F(SimAutotunerStats, AFreshSampleInTheCellsIsTheWindowsBoardTemperature) {
    board.clock.advance(40s);
    std::vector<wd::SharedCell> cells;
    // Each position gets its own value, so a mix-up of indexes would show: 60.0 would mean the
    // inactive chain's cell was read, 52.0 that a stale one was accepted.
    for (const float c : {37.5F, 60.0F, 52.0F}) {
        cells.push_back(std::make_shared<std::atomic<std::uint32_t>>(std::bit_cast<std::uint32_t>(c)));
    }
    times[0]->store(30);  // fresh
    times[1]->store(30);  // chain 1 is inactive
    times[2]->store(9);   // 31 s old
    wd::AutotunerStatsTick t{board.clock, board.chains, times, daemon_start, &die_temp, 0};
    t.board_temperature_cells = cells;
    ASSERT_EQ(wd::run_autotuner_stats_tick(t, stats.get(), &channel.first), 2U);
    auto a = channel.second.try_recv();
    auto b = channel.second.try_recv();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->board_temp_c, 37.5F);
    EXPECT_EQ(a->chip_temp_c, std::vector<float>(4, 37.5F));
    // The stale 52.0 is withheld, and since die_temp is still zero no fallback replaces it.
    EXPECT_FALSE(b->board_temp_c);
}

TEST_F(SimAutotunerStats, ImplausibleDieTemperaturesAreIgnored) {
    // 125.0 and 0.0 are themselves refused, so the accepted range excludes both. NaN needs its own
    // row because it compares false with everything and slips past a check written only as "too
    // low or too high".
    for (float bad : {125.0F, 0.0F, -3.0F, std::numeric_limits<float>::quiet_NaN()}) {
        SCOPED_TRACE(bad);
        set_die_temp(bad);
        (void)tick(0, &channel.first);
        EXPECT_FALSE(logs.contains(FALLBACK_MSG));
        EXPECT_FALSE(stats->board_temp_c()[0]);
        // Empties the two-place channel so that the next value's tick starts with room for its
        // snapshots.
        while (channel.second.try_recv()) {
        }
    }
}

// The die temperature is plausible and a nonce is waiting, so the missing sender is the only thing
// that can hold the tick back.
TEST_F(SimAutotunerStats, NothingWithoutASender) {
    set_die_temp(45.5F);
    stats->count_nonce(0, 1);
    EXPECT_EQ(tick(0, nullptr), 0U);
    EXPECT_FALSE(logs.contains(FALLBACK_MSG));
    EXPECT_EQ(stats->nonces()[0][1], 1U) << "no window was closed";
}

TEST_F(SimAutotunerStats, WindowsCloseOnlyAfterTheirLength) {
    stats->count_nonce(0, 1);
    // 10 ms short of the 10 s window. The further 10 ms below brings the age to exactly 10 s,
    // which already closes it: the limit is inclusive.
    board.clock.advance(9990ms);
    EXPECT_EQ(tick(10, &channel.first), 0U);
    EXPECT_EQ(stats->nonces()[0][1], 1U);
    board.clock.advance(10ms);
    EXPECT_EQ(tick(10, &channel.first), 2U);
    const auto snap = channel.second.try_recv();
    ASSERT_TRUE(snap);
    // The single nonce was counted for chip 1, hence the second of four places. A chip without
    // nonces still keeps its place as a zero.
    EXPECT_EQ(snap->nonces, (std::vector<std::uint64_t>{0, 1, 0, 0}));
    EXPECT_EQ(snap->errors, (std::vector<std::uint64_t>(4, 0)));
    // These two are absent, not lists of zeros, unlike `errors` above.
    EXPECT_FALSE(snap->stability_errors);
    EXPECT_FALSE(snap->duplicate_nonces);
    EXPECT_DOUBLE_EQ(snap->window_s, 10.0);
    EXPECT_EQ(stats->nonces()[0][1], 0U);
}

TEST_F(SimAutotunerStats, FullChannelDropsWithAWarningAndStillResets) {
    (void)tick(0, &channel.first);  // fills both places
    stats->count_nonce(0, 0);
    EXPECT_EQ(tick(0, &channel.first), 0U);
    // One warning per lost snapshot, and both active chains lose theirs.
    EXPECT_EQ(logs.with_message(FULL_MSG).size(), 2U);
    // The count goes with the lost window. If it were kept, the next window would report nonces
    // from a longer time than its own length.
    EXPECT_EQ(stats->nonces()[0][0], 0U);
    // A closed channel drops silently.
    logs.clear();
    { auto gone = std::move(channel.second); }
    // The receiver was moved into a local that has just been destroyed, so sending now fails
    // because the channel is closed and not because it is full.
    EXPECT_EQ(tick(0, &channel.first), 0U);
    EXPECT_FALSE(logs.contains(FULL_MSG));
}

// The meter's reading goes with every window the tick closes, so the
// tuner's calibration fits its power model to the meter: afterwards the
// model (the dispatcher's estimate at the fitted C_eff) gives the meter's
// watts where the reference C_eff was far off. Without a fresh reading the
// windows carry none and the calibration stays off.
TEST_F(SimAutotunerStats, MeteredWindowsCalibrateThePowerModelTowardTheMeter) {
    namespace pb = brovand_autotuner::power_budget;
    namespace tn = brovand_autotuner::tuner;
    // `age` is how old the reading is when the tick runs; `carried` is the wattage the closed
    // window should hold, empty when it should hold none.
    struct Case {
        const char* name;
        std::optional<double> meter_w;
        std::chrono::seconds age;
        std::optional<double> carried;
    };
    const Case cases[] = {
        {"fresh reading", 1300.0, 5s, 1300.0},
        {"no meter", std::nullopt, 0s, std::nullopt},
        {"stale reading", 1300.0, 16s, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [meter_tx, meter_rx] = brovand_common::sync::watch::channel(std::optional<wd::WallMeterReading>{});
        // Stamped with the current time before the clock advances, so the reading is exactly `age`
        // old at the tick: 5 s still counts as fresh, 16 s does not.
        if (c.meter_w) (void)meter_tx.send_replace(wd::WallMeterReading{*c.meter_w, "ina226", board.clock.now()});
        board.clock.advance(c.age);
        wd::AutotunerStatsTick t{board.clock, board.chains, times, daemon_start, &die_temp, 0};
        if (const auto metered = wd::fresh_wall_meter_reading(meter_rx, board.clock.now())) t.measured_wall_w = metered->watts;
        ASSERT_EQ(wd::run_autotuner_stats_tick(t, stats.get(), &channel.first), 2U);
        const auto window = channel.second.try_recv();
        ASSERT_TRUE(window);
        EXPECT_EQ(window->measured_power_w, c.carried);
        while (channel.second.try_recv()) {
        }

        // Two BM1398 chains of four chips at 500 MHz and 13.0 V.
        tn::AutoTuner tuner = tn::build_tuner_context({}, 500, "BM1398", "dspic33", nullptr);
        tn::LimiterTable limiters;
        std::vector<pb::ChainPowerInput> inputs;
        // These ids have to match the snapshots' chain ids, since the window taken above is chain
        // 5's and its fit is read back from profile 5.
        for (const std::uint8_t chain : {std::uint8_t{5}, std::uint8_t{7}}) {
            brovand_autotuner::profile::TuningProfile profile;
            profile.chain_id = chain;
            profile.chip_type = "BM1398";
            profile.voltage_mv = 13000;
            for (std::uint8_t chip = 0; chip < 4; ++chip) {
                profile.chips.emplace_back().chip_index = chip;
                limiters[{chain, chip}] = tn::fresh_limiter(chain, chip, 0x1398, 500);
            }
            tuner.profiles[chain] = profile;
            // The same operating point as the profile and limiters (13000 mV, four chips at 500
            // MHz), so the estimate below differs from the fitted one only through C_eff.
            inputs.push_back({13.0, std::vector<std::uint16_t>(4, 500)});
        }
        tn::calibrate_power_model(tuner, limiters, *window, 0);
        const std::optional<double> fitted = tuner.profiles[5].calibrated_c_eff;
        if (!c.carried) {
            EXPECT_FALSE(fitted.has_value());
            continue;
        }
        ASSERT_TRUE(fitted.has_value());
        pb::FamilyPowerModel model = pb::power_model_for_family(pb::SharedPowerCalibration{}, 0x1398);
        // Overwrites model.c_eff on each call, so the reference estimate has to be taken before
        // the one with the fitted value.
        const auto board_w = [&](double c_eff) {
            model.c_eff = c_eff;
            return pb::estimate_chain_power(model, inputs, 0.0, 1.0, {}, 0, 0, board.clock).board_watts;
        };
        const double reference_w = board_w(model.c_eff);
        // Guards the test's meaning: the reference must start more than 500 W away from 1300 W, or
        // landing within 0.5 W afterwards would prove little.
        EXPECT_GT(std::abs(reference_w - *c.carried), 500.0);
        EXPECT_NEAR(board_w(*fitted), *c.carried, 0.5);
    }
}

// A metered figure replaces the model's wall and board watts in the one
// reading every interface shows, labelled measured and never scaled by the
// model's calibration multiplier; the cap block measures the same figure,
// and the chains share the measured board power as the model shared its own.
TEST(DispatcherStats, MeterReadingIsTheWallFigureLabelledMeasured) {
    brovand_autotuner::power_budget::PowerEstimate est;
    est.board_watts = 3000.0;
    est.wall_watts = 3300.0;
    est.chain_watts = {1000.0, 1000.0, 1000.0};
    est.source = "estimated";
    est.modeled = true;
    est.calibrated = true;
    est.calibration_multiplier = 1.2;
    // 1300 W at the wall times 0.9 gives 1170 W for the boards. Each chain held a third of the
    // modelled 3000 W, so each gets 390 W.
    wd::apply_wall_meter_reading(est, wd::WallMeterReading{1300.0, "ina226", {}}, 0.9, 100.0);
    ASSERT_EQ(est.chain_watts.size(), 3U);
    for (const double watts : est.chain_watts) EXPECT_DOUBLE_EQ(watts, 390.0);
    wd::SmoothedHashrate smoothed;
    // The rate is in GH/s: 100000 is 100 TH/s, so 1300 W gives the 13.0 J/TH expected below.
    // Applying the old 1.2 multiplier would have shown 1560 W instead.
    const wd::DispatcherSnapshot snap = wd::build_dispatcher_snapshot(est, 1500u, {}, smoothed, 100000.0);
    EXPECT_DOUBLE_EQ(snap.utilization_pct, 1300.0 / 1500.0 * 100.0);
    const brovand_api::LivePowerState reading = wd::wall_power_reading(snap);
    EXPECT_DOUBLE_EQ(reading.watts, 1300.0);
    EXPECT_DOUBLE_EQ(reading.board_watts, 1170.0);
    EXPECT_EQ(reading.source, "ina226");
    EXPECT_FALSE(reading.calibrated);
    EXPECT_FALSE(reading.calibration_multiplier.has_value());
    EXPECT_DOUBLE_EQ(*reading.efficiency_jth, 13.0);
    EXPECT_FALSE(brovand_api::classify_live_power_label(reading.source, reading.calibrated).modeled);
    // Only an INA226 that measures current is a meter.
    EXPECT_EQ(wd::wall_meter_label("INA226", true), std::optional<std::string>("ina226"));
    EXPECT_EQ(wd::wall_meter_label("INA226", false), std::nullopt);
    EXPECT_EQ(wd::wall_meter_label("Simulated", true), std::nullopt);
    EXPECT_EQ(wd::wall_meter_label("Sysfs ADC", false), std::nullopt);
}

TEST(DispatcherStats, SnapshotCapFiguresAndWarmUp) {
    brovand_autotuner::power_budget::PowerEstimate est;
    est.board_watts = 3000.0;
    est.wall_watts = 3300.0;
    est.chain_watts = {1000.0, 1000.0, 1000.0};
    est.source = "estimated";
    est.updated_at_ms = 42;
    wd::SmoothedHashrate smoothed;

    wd::ChainLimiterReport capped;
    capped.chain_id = 1;
    capped.active_sources = {"thermal", "power_cap"};
    // Each call also adds its rate to `smoothed`, so this is sample 1 and the order and number of
    // calls decide when the warm-up ends.
    auto snap = wd::build_dispatcher_snapshot(est, 3000, {capped}, smoothed, 100000.0);
    EXPECT_EQ(snap.cap_watts, 3000U);
    // 3300 W against a cap of 3000 W would be a headroom of -300 W; it is held at zero and the
    // excess appears as overage.
    EXPECT_DOUBLE_EQ(snap.headroom_watts, 0.0);
    EXPECT_DOUBLE_EQ(snap.overage_watts, 300.0);
    EXPECT_DOUBLE_EQ(snap.utilization_pct, 110.0);
    EXPECT_EQ(snap.throttling, true);
    EXPECT_DOUBLE_EQ(snap.efficiency_jth, 33.0);
    EXPECT_NEAR(snap.btu_per_hour, 3300.0 * 3.412, 1e-9);
    EXPECT_EQ(snap.multiplier, 1.0);
    EXPECT_EQ(snap.limiters.size(), 1U);
    EXPECT_TRUE(snap.warming_up);

    // Without a cap: no throttling figure. Samples 2..6: warm after the sixth.
    for (int i = 2; i <= 5; ++i) {
        snap = wd::build_dispatcher_snapshot(est, std::nullopt, {}, smoothed, 100000.0);
        EXPECT_TRUE(snap.warming_up);
    }
    snap = wd::build_dispatcher_snapshot(est, std::nullopt, {}, smoothed, 100000.0);
    EXPECT_FALSE(snap.warming_up);
    EXPECT_FALSE(snap.throttling);
    EXPECT_EQ(snap.cap_watts, 0U);

    // Smoothing 0.7 / 0.3; a zero smoothed rate gives 0.0, not infinity.
    smoothed.add(0.0);
    // The six snapshots left the smoothed rate at 100 TH/s, so 0.7 * 100 + 0.3 * 0 gives 70.
    EXPECT_DOUBLE_EQ(*smoothed.ths, 70.0);
    wd::SmoothedHashrate zero;
    zero.add(0.0);
    EXPECT_EQ(zero.efficiency_jth(3300.0), 0.0);
    // A NaN rate is ignored altogether. Once blended in, it would make each later smoothed value
    // NaN as well.
    zero.add(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(zero.samples, 1U);
}

TEST(DispatcherStats, FrequencyListSkipsInactiveChainsAndShowsEmptyLists) {
    wd_board::SimBoard board(std::vector<wd_board::ChainSpec>(4));
    std::vector<wd::DispatchChain>& chains = board.chains;
    chains[0].active = true;
    chains[1].active = false;
    chains[2].active = true;
    chains[3].active = true;
    // Lists go by board position: {600} belongs to the inactive chain 1 and is skipped. The mean
    // of 500 and 525 is 512.5, shown as 512; chain 2's empty list shows 0, and chain 3, which has
    // no list, adds nothing.
    const std::vector<std::vector<std::uint16_t>> applied = {{500, 525}, {600}, {}};
    EXPECT_EQ(wd::freq_avgs(chains, applied), "512MHz,0");
    // No elapsed time gives a rate of zero instead of a division by zero.
    EXPECT_EQ(wd::work_rate(100, 0.0), 0.0);
    EXPECT_EQ(wd::work_rate(100, 4.0), 25.0);
}

TEST(SimDispatcherStats, ChainFiguresFollowTheActiveIndex) {
    wd_board::SimBoard board({{0x1398, false}, {0x1398}});
    board.engines[0]->poke(fc::Block::Common, fc::ERR_COUNTER, 3);
    board.engines[1]->poke(fc::Block::Common, fc::ERR_COUNTER, 9);
    // Tracks one chain only: index 0 here is the active chain at board position 1, the mismatch
    // this test is about.
    wd::HashrateTracker tracker(1, board.clock.now());
    // 1250 nonces of difficulty 256 over 5 s are 1250 * 256 * 2^32 / 5 hashes per second, about
    // 274877.9 GH/s.
    for (int i = 0; i < 1250; ++i) tracker.count_nonce(0);
    board.clock.advance(5s);
    ASSERT_TRUE(tracker.update(board.clock.now(), 256));
    auto figures = wd::chain_figures(board.chains, tracker, false);
    ASSERT_EQ(figures.size(), 2U);
    EXPECT_FALSE(figures[0].hashrate_ghs) << "an inactive chain has no hashrate";
    EXPECT_FALSE(figures[0].windows);
    ASSERT_TRUE(figures[1].hashrate_ghs);
    EXPECT_NEAR(*figures[1].hashrate_ghs, 274877.9, 0.1);
    // The chain's longer windows come with it, from its own tracked index.
    ASSERT_TRUE(figures[1].windows);
    EXPECT_NEAR(figures[1].windows->m1_ghs, 274877.9, 0.1);
    EXPECT_NEAR(figures[1].windows->mean_ghs, 274877.9, 0.1);
    // The error counter is reported for the inactive chain too, although its hashrate is not.
    EXPECT_EQ(figures[0].crc_errors, 3U);
    EXPECT_EQ(figures[1].crc_errors, 9U);
    // Cleared so that an empty log afterwards proves that the call with `true` left the chain's
    // registers alone.
    board.engines[1]->clear_log();
    figures = wd::chain_figures(board.chains, tracker, true);
    EXPECT_FALSE(figures[1].crc_errors);
    EXPECT_TRUE(board.engines[1]->log().empty());
}

TEST(DispatcherStats, FinalReportWarnsAboveOnePercentHardwareErrors) {
    struct Case {
        std::uint64_t hw_errors;
        bool warns;
    };
    // Out of 1000 nonces these are 1.5%, exactly 1% and none, so the middle row sits right on the
    // limit the warning names.
    for (const Case& c : {Case{15, true}, Case{10, false}, Case{0, false}}) {
        SCOPED_TRACE(c.hw_errors);
        CaptureSubscriber logs{Level::Info};
        wd::DispatcherCounters counters;
        counters.hw_errors = c.hw_errors;
        counters.shares_submitted = 7;
        wd::log_final_report(counters, 1000);
        EXPECT_TRUE(logs.contains("=== MINING SESSION SUMMARY ==="));
        EXPECT_TRUE(logs.contains(fmt::format(
            "Work dispatcher stopped — 1000 nonces found, 7 shares submitted, 0 discarded (bm1398-local:0 "
            "legacy-local:0 version:0), 0 duplicates suppressed, 0 stale (overwrite:0 empty:0), 0 clean-job "
            "flushes, {} HW errors",
            c.hw_errors)));
        const auto warn = logs.with_message(
            "Hardware error rate 1.5% is above 1% — this may indicate: overclocking too high, voltage too low, bad "
            "ASIC chip, or signal integrity issues on the UART chain");
        EXPECT_EQ(warn.size(), c.warns ? 1U : 0U);
    }
}

TEST(DispatcherStats, PeriodicLineFormatsEveryFigure) {
    CaptureSubscriber logs{Level::Info};
    wd::DispatcherCounters c;
    c.shares_submitted = 4;
    c.dedup_discarded = 1;
    c.stale_nonces = 2;
    // The line's single `local` figure adds both kinds of local reject: 3 + 1 = 4.
    c.local_header_rejects_bm1398 = 3;
    c.local_share_rejects_legacy = 1;
    c.clean_job_flushes = 6;
    c.pool_difficulty = 65536.0;
    wd::PeriodicReport r;
    r.hashrate_5s_ghs = 274877.9;
    r.hashrate_avg_ghs = 1000.0;
    // Chosen, like the watts and the efficiency below, to show rounding: 199.6 prints as 200,
    // 3210.4 as 3210 and 12.56 as 12.6.
    r.work_rate_per_sec = 199.6;
    r.pool_accepted = 3;
    r.board_watts = 3210.4;
    r.wall_watts = 3452.0;
    r.efficiency_jth = 12.56;
    r.chains_mining = 3;
    r.freq_avgs = "500MHz,0";
    wd::log_periodic_report(r, c);
    const auto events = logs.events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].message,
              "Hashrate: 274.88 TH/s | 200 work/sec | sub:4 acc:3 rej:0 | drop dedup:1 stale:2 (ovr:0 empty:0) "
              "local:4 version:0 clean:6 | Power: 3210W (wall: 3452W) | 12.6 J/TH | 3 chains @ [500MHz,0]");
    // The field keeps more digits than the message, which shortens the same rate to 274.88 TH/s.
    EXPECT_EQ(events[0].field("hashrate_5s"), "274877.90 GH/s (274.878 TH/s)");
    EXPECT_EQ(events[0].field("pool_diff"), "65536");
    EXPECT_EQ(events[0].field("efficiency"), "12.6 J/TH");
    // Heat follows the wall figure and not the board's: 3452 W * 3.412 is about 11778 BTU/h.
    EXPECT_EQ(events[0].field("btu_h"), "11778");
}

}  // namespace
