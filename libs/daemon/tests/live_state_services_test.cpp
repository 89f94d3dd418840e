// The live stats message of the modes whose run does not publish one, over
// the API state they serve, in virtual time.
#include <brovand/runtime/live_state_services.hpp>

#include <brovand/modes/default/app_state.hpp>
#include <brovand/modes/default/power_reading.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using brovand_common::runtime::Task;
namespace bsync = brovand_common::sync;

struct StreamRig {
    boost::asio::io_context io;
    brovand_common::sim::TestClock clock{io};
    std::pair<bsync::watch::Sender<brovand_api::MinerState>, bsync::watch::Receiver<brovand_api::MinerState>> miner =
        bsync::watch::channel(brovand_api::MinerState{});
    std::shared_ptr<brovand_api::AppState> state;

    StreamRig() {
        auto progress =
            bsync::broadcast::channel<brovand_diagnostics::DiagnosticProgress>(brovand_api::DIAGNOSTIC_PROGRESS_CAPACITY)
                .first;
        state = brovand::daemon::new_app_state(
            brovand::daemon::new_app_state_core(brovand_api::ApiSettings{}, miner.second, std::move(progress)));
        state->clock = std::shared_ptr<brovand_common::clock::Clock>(std::shared_ptr<void>(), &clock);
    }

    // The stream for `seconds` of virtual time; the messages it sent (one at
    // once, then one a second).
    std::vector<nlohmann::json> run(int seconds) {
        auto live = state->ws_stats_tx.subscribe();
        auto body = [](StreamRig* r, int n) -> Task<void> {
            brovand_common::runtime::TaskScope scope(co_await boost::asio::this_coro::executor);
            bsync::CancellationToken stop;
            (void)scope.spawn(brovand::runtime::stats_stream_task(r->state, stop));
            co_await r->clock.sleep(std::chrono::seconds(n) + 500ms);
            stop.cancel();
            co_await scope.join_all();
        };
        auto done = brovand_common::sim::run_until(io, clock, body(this, seconds));
        EXPECT_TRUE(done && *done);
        std::vector<nlohmann::json> out;
        while (auto m = live.try_recv()) out.push_back(nlohmann::json::parse(*m));
        return out;
    }
};

TEST(StatsStream, FollowsTheModesStateEverySecond) {
    StreamRig rig;
    rig.miner.first.send_modify([](brovand_api::MinerState& s) {
        s.hashrate_ghs = 98000.0;
        s.accepted = 5;
        s.uptime_s = 120;
        s.fans.rpm = 4200;
        brovand_api::ChainState chain;
        chain.id = 0;
        chain.chips = 126;
        chain.hashrate_ghs = 98000.0;
        s.chains = {chain};
    });
    const std::vector<nlohmann::json> messages = rig.run(3);
    ASSERT_EQ(messages.size(), 4u);
    const nlohmann::json& last = messages.back();
    EXPECT_EQ(last["type"], "stats");
    EXPECT_EQ(last["hashrate_ghs"], 98000.0);
    EXPECT_EQ(last["accepted"], 5);
    EXPECT_EQ(last["uptime_s"], 120);
    EXPECT_EQ(last["fans"]["rpm"], 4200);
    EXPECT_EQ(last["chains"][0]["chips"], 126);
    // No live reading: no power, and the message says so.
    EXPECT_EQ(last["live_power_available"], false);
    EXPECT_EQ(last["wall_watts"], 0.0);
    EXPECT_EQ(last["energy_kwh"], 0.0);
}

TEST(StatsStream, CarriesTheLivePowerReadingAndItsEnergy) {
    StreamRig rig;
    auto power = bsync::watch::channel(brovand::daemon::PowerReading{});
    rig.state->live_power = power.second;
    power.first.send_replace(brovand::daemon::PowerReading{.watts = 3600.0, .source = "apw", .board_watts = 3300.0});
    const std::vector<nlohmann::json> messages = rig.run(2);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages.back()["wall_watts"], 3600.0);
    EXPECT_EQ(messages.back()["power_source"], "apw");
    // Two seconds at 3600 W.
    EXPECT_NEAR(messages.back()["energy_kwh"].get<double>(), 3600.0 * 2 / 3'600'000.0, 1e-9);
}

}  // namespace
