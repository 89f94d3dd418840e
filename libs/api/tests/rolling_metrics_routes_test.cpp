#include <brovand_api/routes/metrics/rolling_metrics.hpp>

#include "route_call_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace {

namespace rm = brovand_api::routes::rolling_metrics;
namespace csv = brovand_api_types::metrics_csv;
using nlohmann::json;

class SimApiRollingMetrics : public brovand_api::test::RouteCallFixture {
protected:
    void miner(double ghs, std::uint64_t accepted, std::uint64_t rejected, std::vector<std::optional<float>> temps) {
        brovand_api::MinerState m;
        m.hashrate_ghs = ghs;
        m.accepted = accepted;
        m.rejected = rejected;
        m.fans.pwm_percent = 40;
        for (auto t : temps) {
            brovand_api::ChainState c;
            c.temp_c = t;
            m.chains.push_back(c);
        }
        auto [tx, rx] = brovand_common::sync::watch::channel(std::move(m));
        miner_tx.emplace(std::move(tx));
        state->runtime_rx = std::move(rx);
    }
    void live(double watts, std::string source) {
        brovand_api::LivePowerState p;
        p.watts = watts;
        p.source = std::move(source);
        auto [tx, rx] = brovand_common::sync::watch::channel(std::move(p));
        live_tx.emplace(std::move(tx));
        state->live_power.emplace(std::move(rx));
    }
    rm::RollingSample sample(std::uint64_t now) { return rm::collect_sample(*state, now).row; }

    std::optional<brovand_common::sync::watch::Sender<brovand_api::MinerState>> miner_tx;
    std::optional<brovand_common::sync::watch::Sender<brovand_api::LivePowerState>> live_tx;
};

TEST_F(SimApiRollingMetrics, SamplesClassifyWallPowerAndTakeTheHottestChain) {
    struct Case {
        double watts;
        std::string source;
        std::uint32_t wall;
        csv::MetricsPowerSource kind;
        bool modeled;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {1234.5, "apw", 1235, csv::MetricsPowerSource::Pmbus, false},
        {5e12, "ina226", 4294967295U, csv::MetricsPowerSource::Adc, false},
        {900, "wall_calibrated_estimate", 900, csv::MetricsPowerSource::WallCalibratedEstimate, true},
        {900, "estimated", 900, csv::MetricsPowerSource::Estimated, true},
        {900, "mystery", 900, csv::MetricsPowerSource::Unknown, true},
        {0, "apw", 0, csv::MetricsPowerSource::Unavailable, false},
        {-5, "apw", 0, csv::MetricsPowerSource::Unavailable, false},
        {nan, "apw", 0, csv::MetricsPowerSource::Unavailable, false},
        {inf, "apw", 0, csv::MetricsPowerSource::Unavailable, false},
    };
    miner(14'000, 0, 0, {61.5F, std::nullopt, std::numeric_limits<float>::quiet_NaN(), 70.25F});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.watts);
        live(c.watts, c.source);
        const auto s = sample(5);
        EXPECT_EQ(s.wall_watts, c.wall);
        EXPECT_EQ(s.power_source, c.kind);
        EXPECT_EQ(s.power_modeled, c.modeled);
        EXPECT_EQ(s.max_chip_temp_c, 70.25F);
        EXPECT_EQ(s.hashrate_ths, 14.0F);
        EXPECT_EQ(s.timestamp_ms, 5U);
    }
    miner(0, 0, 0, {});
    EXPECT_EQ(sample(5).max_chip_temp_c, 0.0F);
}

TEST(ApiRollingMetrics, DeltasWindowsAndCsvRows) {
    rm::SharedRollingMetrics store;
    auto push = [&store](std::uint64_t ts, std::uint64_t accepted, std::uint32_t watts) {
        rm::CollectedSample s;
        s.row.timestamp_ms = ts;
        s.row.wall_watts = watts;
        s.row.power_source = watts ? csv::MetricsPowerSource::Pmbus : csv::MetricsPowerSource::Unavailable;
        s.row.hashrate_ths = 10.0F;
        s.accepted = accepted;
        rm::push_sample(store, s);
    };
    push(1'000, 100, 0);            // first: deltas 0
    push(5'000, 110, 3000);         // +10
    push(6'000, 50, 3100);          // counter reset: 0
    push(7'000, 50 + 5'000'000'000ULL, 3200);  // jump past u32: saturated
    push(20'000, 0, 0);             // later than "now" below: in no window

    EXPECT_EQ(store.metrics.sample(0).accepted_shares_delta, 0U);
    EXPECT_EQ(store.metrics.sample(1).accepted_shares_delta, 10U);
    EXPECT_EQ(store.metrics.sample(2).accepted_shares_delta, 0U);
    EXPECT_EQ(store.metrics.sample(3).accepted_shares_delta, 4294967295U);

    const auto w5 = rm::summarize_window(store.metrics, 10'000, 5'000);
    EXPECT_EQ(w5.window_s, 5U);
    EXPECT_EQ(w5.sample_count, 3U);  // 5000 is exactly 5 s old: inside
    EXPECT_EQ(w5.wall_power_sample_count, 3U);
    EXPECT_EQ(w5.avg_wall_watts, 3100.0F);
    EXPECT_EQ(w5.accepted_shares, 4294967295U);
    EXPECT_EQ(w5.error_rate_source, "unavailable");
    EXPECT_FALSE(w5.avg_error_rate_available);
    const auto w1 = rm::summarize_window(store.metrics, 10'000, 60'000);
    EXPECT_EQ(w1.sample_count, 4U);
    EXPECT_EQ(w1.wall_power_unavailable_sample_count, 1U);
    EXPECT_EQ(w1.avg_hashrate_ths, 10.0F);

    const std::string text = rm::render_rolling_csv(store.metrics);
    EXPECT_TRUE(text.starts_with(std::string(csv::HEADER) + ",error_rate_available,error_rate_source\n"));
    EXPECT_NE(text.find("\n5000,10.00,3000,0.0,0.0,0,0.0000,10,0,pmbus,false,false,false,unavailable\n"),
              std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);
}

TEST_F(SimApiRollingMetrics, EachRequestAddsOneSample) {
    const json first = json::parse(get("/api/metrics/rolling").body);
    const std::uint64_t before = first["total_samples"].get<std::uint64_t>();
    EXPECT_GE(before, 1U);
    EXPECT_EQ(first["w5s"]["window_s"], 5);
    const auto r = get("/api/metrics/rolling.csv");
    EXPECT_EQ(r.content_type(), "text/csv; charset=utf-8");
    const json after = json::parse(get("/api/metrics/rolling").body);
    EXPECT_EQ(after["total_samples"].get<std::uint64_t>(), std::min<std::uint64_t>(before + 2, 600));
    EXPECT_EQ(after["now_ms"], first["now_ms"]);
}

}  // namespace
