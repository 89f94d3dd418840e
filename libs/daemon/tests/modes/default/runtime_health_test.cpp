#include <brovand/modes/default/tasks/runtime_health.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_common/wallet_mask.hpp>
#include <brovand_hal/fan.hpp>
#include <brovand_hal/sim/fan_blocks.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace brovand::daemon {
namespace {

using namespace std::chrono_literals;
using brovand_api::ChainState;
using brovand_common::runtime::Task;
namespace bsync = brovand_common::sync;

ChainState chain(std::uint8_t id, std::uint8_t chips, double ghs) {
    ChainState c;
    c.id = id;
    c.chips = chips;
    c.hashrate_ghs = ghs;
    return c;
}

// Feeds the monitor one view per second from `from` to `to` (inclusive) and
// gathers the alerts with the second they came on.
struct Feed {
    MiningHealthMonitor monitor;
    std::vector<std::pair<std::uint64_t, AlertEvent>> alerts;
    std::vector<ChainState> chains{chain(0, 63, 5000.0)};
    bool held_off = false;

    void run(std::uint64_t from, std::uint64_t to, double ghs, std::string_view pool = "Alive", double floor = 0.0,
             bool ready = true) {
        for (std::uint64_t t = from; t <= to; ++t) {
            for (auto& a : monitor.tick({.now_s = t, .hashrate_ghs = ghs, .pool_status = pool,
                                         .pool_url = "stratum+tcp://pool.example:3333", .chains = &chains,
                                         .floor_ghs = floor, .mining_ready = ready, .held_off = held_off})) {
                alerts.emplace_back(t, std::move(a));
            }
        }
    }
    [[nodiscard]] std::vector<std::uint64_t> times_of(std::string_view kind) const {
        std::vector<std::uint64_t> out;
        for (const auto& [t, a] : alerts) {
            if (alert_kind_name(a) == kind) out.push_back(t);
        }
        return out;
    }
};

TEST(MiningHealth, HashrateZeroNeedsHashingSeenThirtyTicksAndTheCooldown) {
    Feed never;
    never.chains.clear();
    never.run(1, 500, 0.0);
    EXPECT_TRUE(never.alerts.empty());

    Feed f;
    f.chains.clear();
    f.run(1, 10, 5000.0);
    f.run(11, 39, 0.0);
    EXPECT_TRUE(f.alerts.empty());
    f.run(40, 40, 0.0);  // the 30th tick at zero
    f.run(41, 300, 0.0);
    EXPECT_EQ(f.times_of("mining_stopped"), (std::vector<std::uint64_t>{40}));
    ASSERT_EQ(f.alerts.size(), 1u);
    EXPECT_EQ(f.alerts[0].second, AlertEvent(alert::MiningStopped{"hashrate fell to zero while mining is enabled"}));
    // Back and down again inside the cooldown: latched without an alert.
    f.run(301, 301, 5000.0);
    f.run(302, 400, 0.0);
    EXPECT_EQ(f.times_of("mining_stopped").size(), 1u);
    // Back and down again after it: a second alert.
    f.run(401, 1000, 5000.0);
    f.run(1001, 1030, 0.0);
    EXPECT_EQ(f.times_of("mining_stopped"), (std::vector<std::uint64_t>{40, 1030}));
}

TEST(MiningHealth, PoolLostOnlyAfterSeenHealthy) {
    Feed f;
    f.run(1, 100, 5000.0, "  DISCONNECTED ");
    EXPECT_TRUE(f.alerts.empty());
    f.run(101, 101, 5000.0, "authorized");
    f.run(102, 131, 5000.0, " Dead");
    ASSERT_EQ(f.times_of("pool_disconnected"), (std::vector<std::uint64_t>{131}));
    EXPECT_EQ(f.alerts[0].second, AlertEvent(alert::PoolDisconnected{"stratum+tcp://pool.example:3333"}));

    // An outage as the client lives it: every retry goes from disconnected
    // to connecting and back, and the pool is away until it is alive again.
    Feed retries;
    retries.run(1, 10, 5000.0, "Alive");
    for (std::uint64_t t = 11; t <= 100; t += 4) {
        retries.run(t, t + 1, 5000.0, "Disconnected");
        retries.run(t + 2, t + 3, 5000.0, "Connecting");
    }
    EXPECT_EQ(retries.times_of("pool_disconnected"), (std::vector<std::uint64_t>{40}));
    // A reconnect that comes back alive within the 30 ticks is no outage.
    Feed blip;
    blip.run(1, 10, 5000.0, "Alive");
    blip.run(11, 20, 5000.0, "Disconnected");
    blip.run(21, 35, 5000.0, "Connecting");
    blip.run(36, 100, 5000.0, "Alive");
    EXPECT_TRUE(blip.alerts.empty());

    // Hashing stops while the pool is lost: the reason says so.
    Feed g;
    g.chains.clear();
    g.run(1, 1, 5000.0, "mining");
    g.run(2, 31, 0.0, "disconnected");
    EXPECT_EQ(g.alerts.back().second,
              AlertEvent(alert::MiningStopped{"hashrate fell to zero while mining is enabled (pool disconnected)"}));
    // Nothing while mining is not ready.
    Feed h;
    h.run(1, 1, 5000.0, "alive", 0.0, false);
    h.run(2, 200, 0.0, "dead", 0.0, false);
    EXPECT_TRUE(h.alerts.empty());
}

TEST(MiningHealth, BoardsAtZeroAlertPerBoardButNotWithoutChips) {
    Feed f;
    f.chains = {chain(0, 63, 4000.0), chain(1, 0, 0.0), chain(2, 63, 0.0)};
    f.run(1, 100, 4000.0);
    ASSERT_EQ(f.alerts.size(), 1u);
    EXPECT_EQ(f.alerts[0], (std::pair<std::uint64_t, AlertEvent>{30, alert::HashboardOffline{2}}));

    // A pool outage leaves every board without work: no board is offline for
    // it, while one that stays at zero once work is back is.
    Feed outage;
    outage.chains = {chain(0, 63, 4000.0), chain(1, 63, 4000.0)};
    outage.run(1, 10, 8000.0, "mining");
    outage.chains = {chain(0, 63, 0.0), chain(1, 63, 0.0)};
    outage.run(11, 100, 0.0, "disconnected");
    outage.run(101, 200, 0.0, "Connecting");
    outage.run(201, 300, 0.0, "auth_failed");
    EXPECT_TRUE(outage.times_of("hashboard_offline").empty());
    EXPECT_EQ(outage.times_of("mining_stopped"), (std::vector<std::uint64_t>{40}));
    outage.chains[0].hashrate_ghs = 4000.0;
    outage.run(301, 400, 4000.0, "mining");
    ASSERT_EQ(outage.times_of("hashboard_offline"), (std::vector<std::uint64_t>{330}));
    EXPECT_EQ(outage.alerts.back().second, AlertEvent(alert::HashboardOffline{1}));
}

// Boards off on purpose (a curtailment sleep, a protective stop with its own
// alert) are not a fault: no board is offline and mining has not stopped
// behind the operator's back. Once they are back on, a board that stays at
// zero is.
TEST(MiningHealth, BoardsHeldOffOnPurposeRaiseNothing) {
    Feed f;
    f.chains = {chain(6, 63, 4000.0), chain(7, 63, 4000.0)};
    f.run(1, 10, 8000.0, "Alive");
    f.chains = {chain(6, 63, 0.0), chain(7, 63, 0.0)};
    f.held_off = true;
    f.run(11, 500, 0.0, "Alive");
    EXPECT_TRUE(f.alerts.empty());
    f.held_off = false;
    f.chains[0].hashrate_ghs = 4000.0;
    f.run(501, 600, 4000.0, "Alive");
    EXPECT_EQ(f.times_of("hashboard_offline"), (std::vector<std::uint64_t>{530}));
    EXPECT_TRUE(f.times_of("mining_stopped").empty());

    // A board already offline when the boards go off stays offline through
    // the hold: not cleared by it, not raised again after it, cleared once it
    // hashes.
    EXPECT_TRUE(f.monitor.take_cleared().empty());
    f.held_off = true;
    f.run(601, 700, 0.0, "Alive");
    f.held_off = false;
    f.run(701, 800, 4000.0, "Alive");
    EXPECT_EQ(f.times_of("hashboard_offline"), (std::vector<std::uint64_t>{530}));
    EXPECT_TRUE(f.monitor.take_cleared().empty());
    f.chains[1].hashrate_ghs = 4000.0;
    f.run(801, 801, 8000.0, "Alive");
    EXPECT_EQ(f.monitor.take_cleared(), (std::vector<AlertKey>{alert_key_of<alert::HashboardOffline>(7)}));
}

// A condition that held and stops holding is reported cleared, once; one
// that never reached its alert is not.
TEST(MiningHealth, AnEndedConditionIsReportedCleared) {
    Feed f;
    f.chains = {chain(0, 63, 4000.0), chain(2, 63, 0.0)};
    f.run(1, 40, 4000.0);
    EXPECT_TRUE(f.monitor.take_cleared().empty());
    f.chains[1].hashrate_ghs = 4000.0;
    f.run(41, 41, 4000.0);
    EXPECT_EQ(f.monitor.take_cleared(), (std::vector<AlertKey>{alert_key_of<alert::HashboardOffline>(2)}));
    f.run(42, 50, 4000.0);
    EXPECT_TRUE(f.monitor.take_cleared().empty());
    // Ten ticks at zero, then back: it never counted, nothing clears.
    f.chains[1].hashrate_ghs = 0.0;
    f.run(51, 60, 4000.0);
    f.chains[1].hashrate_ghs = 4000.0;
    f.run(61, 61, 4000.0);
    EXPECT_TRUE(f.monitor.take_cleared().empty());
}

TEST(MiningHealth, DegradedOnlyAfterTheFloorWasReached) {
    config::MiningConfig mining;
    mining.degraded_hashrate_alert_pct = 80.0;
    EXPECT_DOUBLE_EQ(hashrate_floor_ghs(mining, 14000.0), 11200.0);
    mining.degraded_hashrate_alert_floor_ghs = 500.0;
    EXPECT_DOUBLE_EQ(hashrate_floor_ghs(mining, 0.0), 500.0);
    mining.degraded_hashrate_alert_pct = std::numeric_limits<double>::infinity();
    EXPECT_DOUBLE_EQ(hashrate_floor_ghs(mining, 14000.0), 500.0);

    Feed never;
    never.run(1, 300, 9000.0, "alive", 11200.0);
    EXPECT_TRUE(never.alerts.empty());
    EXPECT_FALSE(never.monitor.degraded());

    Feed f;
    f.run(1, 1, 12000.0, "alive", 11200.0);
    f.run(2, 31, 9000.0, "alive", 11200.0);
    ASSERT_EQ(f.alerts.size(), 1u);
    EXPECT_EQ(f.alerts[0].second, AlertEvent(alert::HashrateDegraded{.observed_ghs = 9000.0, .floor_ghs = 11200.0}));
    EXPECT_TRUE(f.monitor.degraded());
    f.run(32, 32, 12000.0, "alive", 11200.0);
    EXPECT_FALSE(f.monitor.degraded());

    // No floor at all: never degraded.
    Feed none;
    none.run(1, 1, 12000.0, "alive", 0.0);
    none.run(2, 300, 10.0, "alive", 0.0);
    EXPECT_TRUE(none.alerts.empty());
}

TEST(MiningHealth, ExpectedHashrateFromChipsOrTheModel) {
    const auto* spec = brovand_asic::drivers::chip_spec_for(0x1362);
    ASSERT_NE(spec, nullptr);
    const double per_chip = spec->ghs_per_mhz * spec->default_freq;
    EXPECT_DOUBLE_EQ(expected_hashrate_ghs(spec, {chain(0, 10, 0), chain(1, 5, 0)}), per_chip * 15);
    EXPECT_DOUBLE_EQ(expected_hashrate_ghs(spec, {}),
                     per_chip * spec->chips_per_chain * spec->chain_count);
    EXPECT_EQ(expected_hashrate_ghs(nullptr, {chain(0, 10, 0)}), 0.0);
}

TEST(MiningHealth, EnergyCountsLivePowerAndCapsAStall) {
    const brovand_common::clock::Instant t0{};
    EnergyMeter meter(t0);
    const PowerReading live{.watts = 3600.0, .source = "apw", .board_watts = 3300.0};
    meter.tick(t0 + 1s, live);
    EXPECT_DOUBLE_EQ(meter.kwh(), 0.001);
    meter.tick(t0 + 1s + 10min, live);  // a stalled task: at most 60 s
    EXPECT_DOUBLE_EQ(meter.kwh(), 0.001 + 0.06);
    meter.tick(t0 + 1s + 10min + 1s, PowerReading{.watts = 3600.0, .source = "apw", .board_watts = 0.0});  // no board watts: not live
    EXPECT_DOUBLE_EQ(meter.kwh(), 0.061);
}

// ---- the task -----------------------------------------------------------------

struct Rig {
    boost::asio::io_context io;
    brovand_common::sim::TestClock clock{io};
    brovand_common::sim::TempRoot tmp;
    std::optional<brovand_hal::sim::FanBlocks> fan_blocks;
    std::pair<bsync::watch::Sender<brovand_api::MinerState>, bsync::watch::Receiver<brovand_api::MinerState>> state =
        bsync::watch::channel(brovand_api::MinerState{});
    std::pair<PowerReadingSender, PowerReadingReceiver> power = bsync::watch::channel(PowerReading{});
    bsync::broadcast::Sender<std::string> stats = bsync::broadcast::channel<std::string>(64).first;
    std::pair<AlertSender, AlertReceiver> alerts = alert_channel(ALERT_QUEUE_CAPACITY, std::shared_ptr<brovand_common::clock::Clock>(std::shared_ptr<void>(), &clock));
    std::vector<std::string> restarts;
    config::MiningConfig mining;
    std::shared_ptr<brovand_hal::fan::FanController> fans;
    const brovand_common::clock::Instant started = clock.now();

    Rig() { tmp.mkdir("/data"); }

    RuntimeHealthInputs inputs() {
        return RuntimeHealthInputs{
            .started = started,
            .clock = std::shared_ptr<brovand_common::clock::Clock>(std::shared_ptr<void>(), &clock),
            .root = tmp.root(),
            .ladder_path = "/data/brovand-recovery-ladder.json",
            .restart = [this](std::string_view reason, std::uint64_t) { restarts.emplace_back(reason); },
            .am1_s9 = true,
            .mining_ready = true,
            .chip_spec = nullptr,
            .mining = mining,
            .pool_url = "stratum+tcp://configured.example:3333",
            .runtime = state.first,
            .power = power.second,
            .stats = stats,
            .alerts = alerts.first,
            .curtailed = curtailed,
            .sleep = sleep,
            .fans = fans,
        };
    }
    std::shared_ptr<std::atomic<bool>> curtailed = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<brovand_thermal::SleepStateCell> sleep = std::make_shared<brovand_thermal::SleepStateCell>();
    void sleep_state(brovand_thermal::SleepState to) {
        auto cell = sleep->try_lock();
        ASSERT_TRUE(cell.has_value());
        (*cell)->state = to;
    }

    void with_fans() {
        fan_blocks.emplace(tmp, brovand_hal::sim::FanBlocks::Layout{});
        auto opened = brovand_hal::fan::FanController::open_with_variant(tmp.root(), 0, false);
        ASSERT_TRUE(opened.has_value());
        fans = std::make_shared<brovand_hal::fan::FanController>(std::move(*opened));
    }

    // Runs the task for `seconds` of virtual time; `each` runs every second.
    void run(int seconds, const std::function<void(int)>& each = {}) {
        auto body = [](Rig* r, int n, std::function<void(int)> step) -> Task<void> {
            brovand_common::runtime::TaskScope scope(co_await boost::asio::this_coro::executor);
            bsync::CancellationToken stop;
            auto handle = scope.spawn(runtime_health_task(stop, r->inputs()));
            for (int i = 0; i < n; ++i) {
                if (step) step(i);
                co_await r->clock.sleep(1s);
            }
            stop.cancel();
            co_await scope.join_all();
        };
        auto done = brovand_common::sim::run_until(io, clock, body(this, seconds, each));
        ASSERT_TRUE(done && *done);
    }
};

// The stream (and MQTT, which relays it) shows the efficiency the power
// publisher figured, as REST and Prometheus do. Without one (the hashrate
// gone) it shows 0.0 like them, not the live watts over the state's fading
// average, a figure that climbs the longer the pool stays away.
TEST(RuntimeHealth, StatsEfficiencyIsThePublishersOrNone) {
    brovand_api::MinerState state;
    state.hashrate_ghs = 2100.0;
    const std::optional<double> nan = std::numeric_limits<double>::quiet_NaN();
    const std::pair<std::optional<double>, double> cases[] = {{104.5, 104.5}, {std::nullopt, 0.0}, {nan, 0.0}};
    for (const auto& [published, shown] : cases) {
        PowerReading power{.watts = 971.0, .source = "estimated", .board_watts = 890.0};
        power.efficiency_jth = published;
        const auto j = nlohmann::json::parse(stats_message(state, power, 0, 0, 0.0));
        EXPECT_EQ(j["live_power_available"], true);
        EXPECT_EQ(j["efficiency_jth"], shown) << j.dump();
    }
}

TEST(SimRuntimeHealth, PublishesFansUptimeAndOneStatsMessageEachSecond) {
    brovand_common::sim::CaptureSubscriber capture;
    Rig rig;
    rig.with_fans();
    rig.fan_blocks->set_tach(0, 50);
    rig.fan_blocks->set_tach(1, 80);
    rig.fans->set_pwm(40);
    rig.state.first.send_modify([](brovand_api::MinerState& s) {
        s.hashrate_ghs = 14000.0;
        s.accepted = 7;
        s.pool.url = "stratum+tcp://wallet.worker:x@pool.example.com:3333";
        s.pool.donation_active_url = "stratum+tcp://donor:pw@donate.example.com:3333";
        s.pool.donation_active_worker = "bc1qdonationworkeraddress";
        // Ten seconds before the test clock's wall clock starts.
        s.pool.last_share_s = 1'767'225'590;
        s.chains = {chain(0, 63, 14000.0)};
        s.watt_cap = brovand_api::PowerCapState{.cap_watts = 3500, .headroom_watts = 0.0, .overage_watts = 100.0,
                                                .utilization_pct = 102.5, .throttling = true};
    });
    rig.power.first.send_replace(PowerReading{.watts = 3600.0, .source = "apw", .board_watts = 3300.0});  // live
    auto live = rig.stats.subscribe();
    rig.run(3);

    std::vector<nlohmann::ordered_json> messages;
    while (auto m = live.try_recv()) messages.push_back(nlohmann::ordered_json::parse(*m));
    ASSERT_GE(messages.size(), 3u);
    const auto& last = messages.back();
    std::vector<std::string> keys;
    for (const auto& [k, v] : last.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "timestamp", "hashrate_ghs", "hashrate_5s_ghs", "accepted",
                                              "rejected", "chains", "fans", "pool", "power_watts", "wall_watts",
                                              "efficiency_jth", "btu_h", "power_source", "power_source_detail",
                                              "live_power_available", "power_modeled", "power_note",
                                              "power_calibrated", "watt_cap", "uptime_s", "energy_kwh"}));
    EXPECT_EQ(last["type"], "stats");
    EXPECT_EQ(last["fans"]["rpm"], 80 * 60);
    EXPECT_EQ(last["fans"]["pwm"], 40);
    EXPECT_EQ(last["fans"]["per_fan"][0]["pwm_percent"], 40);
    EXPECT_EQ(last["pool"]["url"], "stratum+tcp://pool.example.com:3333");  // credentials gone
    EXPECT_EQ(last["pool"]["donation_active_url"], "stratum+tcp://donate.example.com:3333");
    EXPECT_EQ(last["pool"]["donation_active_worker"],
              brovand_common::wallet_mask::mask_middle("bc1qdonationworkeraddress"));
    EXPECT_NE(last["pool"]["donation_active_worker"], "bc1qdonationworkeraddress");
    // The stored Unix time is shown as an age.
    EXPECT_EQ(last["pool"]["last_share_s"], last["timestamp"].get<std::uint64_t>() - 1'767'225'590);
    EXPECT_EQ(last["watt_cap"].dump(),
              R"({"cap_watts":3500,"headroom_watts":0.0,"overage_watts":100.0,"utilization_pct":102.5,"throttling":true})");
    EXPECT_EQ(last["chains"][0]["voltage_mv"], 0);
    EXPECT_EQ(last["power_source"], "apw");
    EXPECT_EQ(last["wall_watts"], 3600.0);
    EXPECT_EQ(last["uptime_s"], messages.size() - 1);

    const auto now = *rig.state.second.borrow();
    EXPECT_EQ(now.fans.rpm, 4800u);
    EXPECT_EQ(now.fans.pwm_percent, 40);
    ASSERT_FALSE(now.fans.per_fan.empty());
    EXPECT_EQ(now.fans.per_fan[0].pwm, 40);
    EXPECT_EQ(now.uptime_s, messages.size() - 1);
    EXPECT_TRUE(capture.contains("State publisher stopping"));
}

TEST(SimRuntimeHealth, WithoutFansOrLivePowerShowsZerosAndSaysWhy) {
    Rig rig;
    auto live = rig.stats.subscribe();
    rig.run(1);
    auto m = live.try_recv();
    ASSERT_TRUE(m);
    const auto j = nlohmann::json::parse(*m);
    EXPECT_EQ(j["fans"].dump(), R"({"pwm":0,"rpm":0})");
    // No share yet reads as age 0; no cap, no key.
    EXPECT_EQ(j["pool"]["last_share_s"], 0);
    EXPECT_FALSE(j.contains("watt_cap"));
    // A fresh pool: the four fixed members, then those the state always holds.
    std::vector<std::string> pool_keys;
    const auto ordered = nlohmann::ordered_json::parse(*m);
    for (const auto& [k, v] : ordered["pool"].items()) pool_keys.push_back(k);
    EXPECT_EQ(pool_keys, (std::vector<std::string>{"url", "status", "difficulty", "last_share_s", "protocol", "encrypted",
                                                   "donating", "donation_active_url", "donation_active_worker",
                                                   "donation_pool_index", "auto_fallback_active", "failover"}));
    EXPECT_EQ(j["live_power_available"], false);
    EXPECT_EQ(j["power_note"], "Live power has not published positive board and wall watts.");
    EXPECT_FALSE(j.contains("power_calibration_multiplier"));
}

TEST(SimRuntimeHealth, DegradedHashrateAlertsAndDrivesTheLadder) {
    brovand_common::sim::CaptureSubscriber capture;
    Rig rig;
    rig.mining.degraded_hashrate_alert_floor_ghs = 10000.0;
    rig.mining.recovery_ladder.enabled = true;
    rig.state.first.send_modify([](brovand_api::MinerState& s) {
        s.pool.status = "alive";
        s.hashrate_ghs = 12000.0;
    });
    rig.run(1000, [&](int second) {
        if (second == 5) rig.state.first.send_modify([](brovand_api::MinerState& s) { s.hashrate_ghs = 4000.0; });
    });
    std::vector<AlertEvent> alerts;
    while (auto a = rig.alerts.second.try_recv()) alerts.push_back(a->event);
    ASSERT_FALSE(alerts.empty());
    EXPECT_EQ(alerts[0], AlertEvent(alert::HashrateDegraded{.observed_ghs = 4000.0, .floor_ghs = 10000.0}));
    EXPECT_FALSE(rig.restarts.empty());
}

// Asleep, the health checks say nothing; a wake that does not complete (a
// controller that will not come back keeps the curtailed flag set) is boards
// off against the operator's wish, alerted once it lasts their 30 ticks.
TEST(SimRuntimeHealth, AsleepRaisesNothingAndAWakeThatNeverCompletesIsAlerted) {
    Rig rig;
    rig.state.first.send_modify([](brovand_api::MinerState& s) {
        s.pool.status = "alive";
        s.hashrate_ghs = 12000.0;
        s.chains = {chain(6, 63, 12000.0)};
    });
    std::size_t while_asleep = 0;
    rig.run(146, [&](int second) {
        if (second == 5) {
            rig.curtailed->store(true);
            rig.sleep_state(brovand_thermal::SleepState::Sleeping);
            rig.state.first.send_modify([](brovand_api::MinerState& s) {
                s.hashrate_ghs = 0.0;
                s.chains = {chain(6, 63, 0.0)};
            });
        }
        if (second == 105) {
            while (rig.alerts.second.try_recv()) ++while_asleep;
            rig.sleep_state(brovand_thermal::SleepState::Waking);
        }
    });
    EXPECT_EQ(while_asleep, 0u);
    std::vector<std::string> kinds;
    while (auto a = rig.alerts.second.try_recv()) kinds.emplace_back(alert_kind_name(a->event));
    EXPECT_EQ(kinds, (std::vector<std::string>{"mining_stopped", "hashboard_offline"}));
}

TEST(SimRuntimeHealth, AFullAlertQueueDropsWithADebugLine) {
    brovand_common::sim::CaptureSubscriber capture;
    Rig rig;
    for (std::size_t i = 0; i < ALERT_QUEUE_CAPACITY; ++i) ASSERT_TRUE(rig.alerts.first.try_send(alert::ThermalRestart{}));
    rig.state.first.send_modify([](brovand_api::MinerState& s) {
        s.pool.status = "mining";
        s.chains = {chain(3, 63, 0.0)};
    });
    rig.run(31);
    const auto dropped = capture.with_message("mining-health alert dropped (alert channel full or closed)");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].field("event"), "hashboard_offline");
    EXPECT_EQ(dropped[0].field("error"), "no available capacity");
}

}  // namespace
}  // namespace brovand::daemon
