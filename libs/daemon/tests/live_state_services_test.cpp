// The live services of an API that serves a mode's state (the stats message,
// the gRPC read snapshot), over that state, in virtual time.
#include <brovand/runtime/live_state_services.hpp>

#include <brovand/modes/default/app_state.hpp>
#include <brovand/modes/default/power_reading.hpp>
#include <brovand_api_grpc/control.hpp>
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

// `miner.first` is the sender a test writes to, and the served state holds the matching receiver,
// so changes reach the services without a mining run. The clock comes before `state` because
// `state` points at it and must be destroyed first.
struct StreamRig {
    boost::asio::io_context io;
    brovand_common::sim::TestClock clock{io};
    std::pair<bsync::watch::Sender<brovand_api::MinerState>, bsync::watch::Receiver<brovand_api::MinerState>> miner =
        bsync::watch::channel(brovand_api::MinerState{});
    std::shared_ptr<brovand_api::AppState> state;

    StreamRig() {
        // Only the sending half is kept, as no test here listens for diagnostic progress.
        auto progress =
            bsync::broadcast::channel<brovand_diagnostics::DiagnosticProgress>(brovand_api::DIAGNOSTIC_PROGRESS_CAPACITY)
                .first;
        state = brovand::daemon::new_app_state(
            brovand::daemon::new_app_state_core(brovand_api::ApiSettings{}, miner.second, std::move(progress)));
        // The aliasing constructor with an empty owner gives a pointer that owns nothing. The
        // state can use the rig's clock, but dropping the pointer never deletes it.
        state->clock = std::shared_ptr<brovand_common::clock::Clock>(std::shared_ptr<void>(), &clock);
    }

    // The services for `seconds` of virtual time; what gRPC's reads served
    // just before they stopped.
    std::optional<brovand_api_grpc::GrpcReadSnapshot> run_services(
        int seconds, const brovand::config::BrovandConfig& config,
        std::shared_ptr<brovand_api_grpc::InstallSlots> slots) {
        std::optional<brovand_api_grpc::GrpcReadSnapshot> served;
        // All inputs come in as parameters, which the coroutine frame keeps, so nothing depends on
        // captures of the lambda. `config`, `served` and the rig are passed by pointer and have to
        // outlive the run.
        auto body = [](StreamRig* r, int n, const brovand::config::BrovandConfig* c,
                       std::shared_ptr<brovand_api_grpc::InstallSlots> s,
                       std::optional<brovand_api_grpc::GrpcReadSnapshot>* out) -> Task<void> {
            brovand_common::runtime::TaskScope scope(co_await boost::asio::this_coro::executor);
            bsync::CancellationToken stop;
            brovand::runtime::start_live_state_services(scope, *c, r->state, s, stop);
            // The extra half second places the read between two whole-second ticks, so it does not
            // race with one.
            co_await r->clock.sleep(std::chrono::seconds(n) + 500ms);
            *out = s->read_snapshot();
            // The snapshot is read before this point because the services take it away when they
            // stop. Joining last means they have ended by the time the caller checks that the slot
            // is empty.
            stop.cancel();
            scope.cancel();
            co_await scope.join_all();
        };
        auto done = brovand_common::sim::run_until(io, clock, body(this, seconds, &config, std::move(slots), &served));
        EXPECT_TRUE(done && *done);
        return served;
    }

    // The stream for `seconds` of virtual time; the messages it sent (one at
    // once, then one a second).
    std::vector<nlohmann::json> run(int seconds) {
        // The subscription comes before the stream starts, since a later one would miss the
        // message sent at once.
        auto live = state->ws_stats_tx.subscribe();
        auto body = [](StreamRig* r, int n) -> Task<void> {
            brovand_common::runtime::TaskScope scope(co_await boost::asio::this_coro::executor);
            bsync::CancellationToken stop;
            (void)scope.spawn(brovand::runtime::stats_stream_task(r->state, stop));
            // Stopping half a second after the last tick makes the count certain: n = 3 gives
            // messages at 0, 1, 2 and 3 s, four in all.
            co_await r->clock.sleep(std::chrono::seconds(n) + 500ms);
            stop.cancel();
            // Unlike `run_services`, this does not cancel the scope, so the stream has to end on
            // the stop token alone or the join would not finish.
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
    // The state is set before the run, so even the first message is built from it.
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
    // The receiver is attached before the stream starts. Without it, as in the test above, the
    // message reports no live power and zero watts.
    rig.state->live_power = power.second;
    // The efficiency is chosen to differ from what a recalculation would give: 3600 W over 90 TH/s
    // is 40 J/TH, not 31.5. A stream that worked it out again would be noticed.
    power.first.send_replace(brovand::daemon::PowerReading{
        .watts = 3600.0, .source = "apw", .board_watts = 3300.0, .efficiency_jth = 31.5, .btu_h = 12283.6});
    rig.miner.first.send_modify([](brovand_api::MinerState& s) { s.hashrate_ghs = 90000.0; });
    const std::vector<nlohmann::json> messages = rig.run(2);
    // Messages go out at 0, 1 and 2 s. Three messages enclose two intervals of one second, so the
    // energy is 3600 W times 2 s, or 0.002 kWh.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages.back()["wall_watts"], 3600.0);
    EXPECT_EQ(messages.back()["power_source"], "apw");
    // The reading's own figures (over the smoothed hashrate), not the
    // average's 40 J/TH.
    EXPECT_EQ(messages.back()["efficiency_jth"], 31.5);
    EXPECT_EQ(messages.back()["btu_h"], 12283.6);
    // Two seconds at 3600 W.
    EXPECT_NEAR(messages.back()["energy_kwh"].get<double>(), 3600.0 * 2 / 3'600'000.0, 1e-9);
}

// A run that failed left the unit management-only: its publisher is gone
// with it, and the API started after it serves the stopped state. gRPC's
// reads show that state, never the failed run's last figures.
TEST(LiveStateServices, GrpcReadsFollowTheStateServedAfterAFailedRun) {
    StreamRig rig;
    auto slots = std::make_shared<brovand_api_grpc::InstallSlots>();
    {
        // The sender lives only in this block, but the receiver stays installed in the slot with
        // `mining` and 95 TH/s as its last value. That is the stale snapshot the new services have
        // to replace.
        auto failed_run = bsync::watch::channel<std::optional<brovand_api_grpc::GrpcReadSnapshot>>(std::nullopt);
        slots->install_read_snapshot(std::move(failed_run.second));
        brovand_api_grpc::GrpcReadSnapshot last;
        last.status.mining_state = "mining";
        last.status.hashrate_ths = 95.0;
        failed_run.first.send_replace(std::move(last));
    }
    // The stopped state has a stop reason, no pool and one disabled chain that still has a
    // frequency, so the checks can tell a state that was really read from an empty snapshot.
    rig.miner.first.send_modify([](brovand_api::MinerState& s) {
        s.mining_stopped_reason = "DANGEROUS TEMP — emergency PSU disable!";
        s.pool.status = "disconnected";
        brovand_api::ChainState chain;
        chain.id = 0;
        chain.frequency_mhz = 525;
        chain.status = std::string(brovand_api::CHAIN_DISABLED);
        s.chains = {chain};
    });
    brovand::config::BrovandConfig config;
    config.api.grpc.enabled = true;
    const auto served = rig.run_services(2, config, slots);
    // Fatal, because the checks that follow dereference the snapshot.
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->status.mining_state, "idle");
    EXPECT_EQ(served->status.hashrate_ths, 0.0);
    // The disabled chain still reports its 525 MHz but is not counted as alive.
    EXPECT_EQ(served->status.chain_frequency_mhz, std::vector<std::uint32_t>{525});
    EXPECT_EQ(served->status.chain_alive_count, 0u);
    // Once these services stopped too, nothing is served.
    EXPECT_FALSE(slots->read_snapshot().has_value());
}

}  // namespace
