#include <brovand/history/metrics_export.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <string>

namespace brovand::metrics_export {
namespace {

using namespace std::chrono_literals;
using brovand::daemon::PowerReading;
using brovand_api_types::metrics_csv::MetricsPowerSource;
using brovand_common::sim::EnvOverride;
using brovand_common::sim::TempRoot;
namespace bsync = brovand_common::sync;

std::size_t lines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST(MetricsExport, DirectoryChoice) {
    TempRoot tmp;
    auto unset = EnvOverride::unset("BROVAOS_METRICS_DIR");
    EXPECT_EQ(metrics_dir(tmp.root()), "/tmp/brova/metrics");
    tmp.mkdir("/data");
    EXPECT_EQ(metrics_dir(tmp.root()), "/data/metrics");
    EnvOverride set("BROVAOS_METRICS_DIR", "/var/m");
    EXPECT_EQ(metrics_dir(tmp.root()), "/var/m");
}

TEST(MetricsExport, RowFigures) {
    brovand_api::MinerState state;
    state.hashrate_ghs = 100000.0;
    state.uptime_s = 100;
    state.fans.pwm_percent = 60;
    state.chains.resize(2);
    state.chains[0].temp_c = std::numeric_limits<float>::quiet_NaN();
    state.chains[0].errors = 10;
    state.chains[1].temp_c = 70.5F;
    const auto row = metrics_row(7, state, {1234.5, "apw", false, 0.0});
    EXPECT_EQ(row.timestamp_ms, 7U);
    EXPECT_FLOAT_EQ(row.hashrate_ths, 100.0F);
    EXPECT_EQ(row.wall_watts, 1235U);
    EXPECT_EQ(row.max_chip_temp_c, 70.5F);
    EXPECT_EQ(row.max_pcb_temp_c, 70.5F);
    EXPECT_EQ(row.max_fan_pwm, 60U);
    EXPECT_EQ(row.power_source, MetricsPowerSource::Pmbus);
    EXPECT_FALSE(row.power_modeled);
    const double expected = 100000.0 * 1e9 * 100 / 4294967296.0;
    EXPECT_FLOAT_EQ(row.error_rate, static_cast<float>(10.0 / (10.0 + expected)));

    state.uptime_s = 0;
    EXPECT_EQ(metrics_row(0, state, {}).error_rate, 0.0F);

    struct Case {
        PowerReading power;
        MetricsPowerSource source;
        bool modeled;
        std::uint32_t watts;
    };
    const std::vector<Case> cases = {
        {{0.0, "apw", false, 900.0}, MetricsPowerSource::Unavailable, false, 0},
        {{std::numeric_limits<double>::quiet_NaN(), "apw", true, 900.0}, MetricsPowerSource::Unavailable, false, 0},
        {{1e12, "estimated", true}, MetricsPowerSource::WallCalibratedEstimate, true, 4294967295U},
        {{100.0, "estimated", false}, MetricsPowerSource::Estimated, true, 100},
        {{100.0, "", false}, MetricsPowerSource::Unknown, true, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.power.source + " " + std::to_string(c.power.watts));
        const auto r = metrics_row(0, state, c.power);
        EXPECT_EQ(r.power_source, c.source);
        EXPECT_EQ(r.power_modeled, c.modeled);
        EXPECT_EQ(r.power_calibrated, c.source == MetricsPowerSource::Unavailable ? false : c.power.calibrated);
        EXPECT_EQ(r.wall_watts, c.watts);
    }
}

TEST(MetricsExport, RingsAndShareDeltas) {
    MetricsRings rings;
    brovand_api::MinerState state;
    for (std::uint64_t tick = 1; tick <= 61; ++tick) {
        state.accepted = tick == 5 ? 0 : tick * 2;  // a counter reset at tick 5
        rings.tick(tick, state, {});
        if (tick == 1) {
            EXPECT_EQ(rings.five_seconds().size(), 1U);
            EXPECT_EQ(rings.five_seconds().back().accepted_shares_delta, 2U);
            EXPECT_TRUE(rings.one_minute().empty());
        }
        if (tick == 5) {
            EXPECT_EQ(rings.five_seconds().back().accepted_shares_delta, 0U);
        }
        if (tick == 6) {
            EXPECT_EQ(rings.five_seconds().back().accepted_shares_delta, 12U);
        }
        if (tick == 13) {
            EXPECT_EQ(rings.five_seconds().size(), 12U);
            EXPECT_EQ(rings.five_seconds().front().timestamp_ms, 2U);
            ASSERT_EQ(rings.one_minute().size(), 1U);
            EXPECT_EQ(rings.one_minute().front().timestamp_ms, 12U);
        }
        if (tick == 60) {
            ASSERT_EQ(rings.five_minutes().size(), 1U);
            EXPECT_EQ(rings.five_minutes().front().timestamp_ms, 60U);
            EXPECT_EQ(rings.one_minute().size(), 5U);
        }
    }
    EXPECT_EQ(rings.five_minutes().size(), 1U);
    EXPECT_EQ(rings.five_seconds().back().timestamp_ms, 61U);
}

TEST(SimMetricsExport, WritesEachFileWhenItsRingChangesAndWarnsOnFailure) {
    TempRoot tmp;
    auto unset = EnvOverride::unset("BROVAOS_METRICS_DIR");
    tmp.mkdir("/data");
    boost::asio::io_context io;
    brovand_common::sim::TestClock clock(io);
    auto [runtime_tx, runtime_rx] = bsync::watch::channel(brovand_api::MinerState{});
    auto [power_tx, power_rx] = bsync::watch::channel(PowerReading{});
    bsync::CancellationToken shutdown;
    std::string after_first_5s;
    std::string after_first_1m;
    std::string at_tick_11_1m;
    std::string at_tick_11_5s;
    std::string at_tick_13_5m;
    bool rewritten_after_failure = false;
    bool removed_file_back = false;
    brovand_common::sim::CaptureSubscriber failures;
    auto body = [&]() -> brovand_common::runtime::Task<void> {
        brovand_common::runtime::TaskScope scope(co_await boost::asio::this_coro::executor);
        auto handle = spawn_metrics_exporter(scope, shutdown, runtime_rx, power_rx, tmp.root(), clock);
        co_await clock.sleep(1s);
        after_first_5s = tmp.read("/data/metrics/5s.csv");
        after_first_1m = tmp.read("/data/metrics/1m.csv");
        // Marks in the slow files show whether a tick rewrote them.
        tmp.write("/data/metrics/1m.csv", "unchanged\n");
        tmp.write("/data/metrics/5m.csv", "unchanged\n");
        co_await clock.sleep(50s);  // ticks 2 to 11
        at_tick_11_1m = tmp.read("/data/metrics/1m.csv");
        at_tick_11_5s = tmp.read("/data/metrics/5s.csv");
        co_await clock.sleep(10s);  // ticks 12 and 13
        at_tick_13_5m = tmp.read("/data/metrics/5m.csv");
        // The directory replaced by a file fails tick 14; once it can be made
        // again, tick 15 writes all three files, the unchanged ones too.
        std::filesystem::remove_all(tmp.path("/data/metrics"));
        tmp.write("/data/metrics", "in the way");
        co_await clock.sleep(5s);
        std::filesystem::remove(tmp.path("/data/metrics"));
        co_await clock.sleep(5s);
        rewritten_after_failure = tmp.exists("/data/metrics/1m.csv") && tmp.exists("/data/metrics/5m.csv");
        // A file removed by hand comes back at the next tick.
        std::filesystem::remove(tmp.path("/data/metrics/5m.csv"));
        co_await clock.sleep(5s);
        removed_file_back = tmp.exists("/data/metrics/5m.csv");
        shutdown.cancel();
        (void)co_await handle.join();
    };
    auto done = brovand_common::sim::run_until(io, clock, body());
    ASSERT_TRUE(done && *done);
    EXPECT_EQ(lines(after_first_5s), 2U);
    EXPECT_EQ(lines(after_first_1m), 1U);
    EXPECT_EQ(at_tick_11_1m, "unchanged\n");
    EXPECT_EQ(lines(at_tick_11_5s), 12U);
    EXPECT_EQ(at_tick_13_5m, "unchanged\n");
    EXPECT_TRUE(rewritten_after_failure);
    EXPECT_TRUE(removed_file_back);
    EXPECT_EQ(lines(tmp.read("/data/metrics/5s.csv")), 13U);  // ticks 5 to 16
    EXPECT_EQ(lines(tmp.read("/data/metrics/1m.csv")), 2U);
    EXPECT_EQ(lines(tmp.read("/data/metrics/5m.csv")), 1U);
    const auto failed = failures.events();
    EXPECT_EQ(std::count_if(failed.begin(), failed.end(),
                            [](const auto& e) { return e.message == "Failed to persist metrics CSV snapshot"; }),
              1);

    // A directory that cannot be created: nothing written, one warning per tick.
    TempRoot ro;
    ro.write("/ro", "a file where the directory should be");
    EnvOverride dir("BROVAOS_METRICS_DIR", "/ro/metrics");
    brovand_common::sim::CaptureSubscriber capture;
    bsync::CancellationToken stop;
    auto body2 = [&]() -> brovand_common::runtime::Task<void> {
        brovand_common::runtime::TaskScope scope(co_await boost::asio::this_coro::executor);
        auto handle = spawn_metrics_exporter(scope, stop, runtime_rx, power_rx, ro.root(), clock);
        co_await clock.sleep(6s);
        stop.cancel();
        (void)co_await handle.join();
    };
    auto done2 = brovand_common::sim::run_until(io, clock, body2());
    ASSERT_TRUE(done2 && *done2);
    const auto events = capture.events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const auto& e) { return e.message == "Failed to persist metrics CSV snapshot"; }),
              2);
}

}  // namespace
}  // namespace brovand::metrics_export
