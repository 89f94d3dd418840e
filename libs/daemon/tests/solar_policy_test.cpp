// The solar policy task in virtual time against the manual provider and a
// loopback bridge endpoint whose reply changes between ticks.

#include <brovand/modes/default/tasks/thermal_tasks.hpp>

#include <brovand_common/sim/loopback_http.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <gtest/gtest.h>

namespace brovand::daemon {
namespace {

using namespace std::chrono_literals;
using brovand_common::runtime::Task;
using brovand_thermal::SleepState;
namespace bsync = brovand_common::sync;
namespace dsp = brovand_api_types::dispatcher;

struct TickResult {
    std::string action;
    std::string message;
    std::vector<EnergyEvent> ceilings;
    SleepState state = SleepState::Active;
};

struct SolarRig {
    boost::asio::io_context io;
    brovand_common::sim::TestClock clock{io};
    bsync::CancellationToken shutdown;
    std::pair<EnergySender, EnergyReceiver> energy = bsync::mpsc::channel<EnergyEvent>(ENERGY_QUEUE_CAPACITY);
    std::pair<SolarStatusSender, SolarStatusReceiver> status = bsync::watch::channel(SolarRuntimeStatus{});
    std::pair<PowerReadingSender, PowerReadingReceiver> power = bsync::watch::channel(PowerReading{});
    SharedCurtailment sleep = std::make_shared<CurtailmentCell>();
    SharedSolarVerification ring = std::make_shared<SolarVerificationRing>();
    std::pair<bsync::watch::Sender<brovand_api::MinerState>, bsync::watch::Receiver<brovand_api::MinerState>> miner =
        bsync::watch::channel(brovand_api::MinerState{});
    // The newest solar ceiling sent, as the dispatcher would hold it.
    std::optional<std::uint16_t> ceiling;
    // The thermal task's part: a requested sleep or wake completes between
    // ticks unless switched off.
    bool complete_transitions = true;

    SolarTaskInputs inputs(config::SolarConfig settings) {
        SolarTaskInputs in;
        settings.enabled = true;
        in.settings = std::move(settings);
        in.ceiling_mhz = 500;
        in.floor_mhz = 200;
        in.nominal_watts = 3000;
        in.energy = energy.first;
        in.curtailment = sleep;
        in.curtailed = std::make_shared<std::atomic<bool>>(false);
        in.status = status.first;
        in.verification = ring;
        in.power = power.second;
        in.miner = miner.second;
        in.poll.http_timeout = 500ms;
        in.clock = &clock;
        return in;
    }

    [[nodiscard]] SleepState state() const { return sleep->try_lock().value()->state; }
    void set_state(SleepState s) const { sleep->try_lock().value()->state = s; }

    // Runs `ticks` ticks; `before(i)` runs ahead of tick i.
    std::vector<TickResult> run(SolarTaskInputs in, int ticks, const std::function<void(int)>& before = {}) {
        std::vector<TickResult> out;
        auto body = [](SolarRig* r, SolarTaskInputs inputs, int n, std::function<void(int)> hook,
                       std::vector<TickResult>* results) -> Task<void> {
            brovand_common::runtime::TaskScope scope(co_await boost::asio::this_coro::executor);
            bsync::CancellationToken stop = r->shutdown.child_token();
            auto rx = r->status.first.subscribe();
            if (hook) hook(0);
            scope.spawn(solar_policy_task(std::move(inputs), stop));
            for (int i = 0; i < n; ++i) {
                (void)co_await rx.changed();
                TickResult t;
                const SolarRuntimeStatus s = *rx.borrow_and_update();
                t.action = s.action;
                t.message = s.message;
                for (;;) {
                    auto e = r->energy.second.try_recv();
                    if (!e) break;
                    r->ceiling = e->max_freq_mhz;
                    t.ceilings.push_back(*e);
                }
                t.state = r->state();
                results->push_back(t);
                if (r->complete_transitions) {
                    if (r->state() == SleepState::EnteringSleep) r->set_state(SleepState::Sleeping);
                    if (r->state() == SleepState::Waking) r->set_state(SleepState::Active);
                }
                if (hook && i + 1 < n) hook(i + 1);
            }
            stop.cancel();
            co_await scope.join_all();
        };
        auto done = brovand_common::sim::run_until(io, clock, body(this, std::move(in), ticks, before, &out));
        EXPECT_TRUE(done && *done);
        return out;
    }
};

config::SolarConfig bridge_at(const std::string& url) {
    config::SolarConfig c;
    c.inverterBrand = "bridge";
    c.apiEndpoint = url;
    return c;
}

void reply(brovand_common::sim::LoopbackHttpServer& server, const std::string& json) {
    server.route("/solar", brovand_common::sim::LoopbackReply{200, json, {{"Content-Type", "application/json"}}, 0ms});
}

std::string bridge_json(int production, int consumption, std::optional<double> soc, std::optional<int> net = {}) {
    std::string out = fmt::format(R"({{"productionWatts":{},"sampleAgeMs":0)", production);
    if (net) {
        out += fmt::format(R"(,"netGridWatts":{})", *net);
    } else {
        out += fmt::format(R"(,"consumptionWatts":{})", consumption);
    }
    if (soc) out += fmt::format(R"(,"batterySocPct":{})", *soc);
    return out + "}";
}

TEST(SimSolarPolicy, SolarOnlyBudgetAndCapFromTheManualProvider) {
    struct Case {
        std::uint32_t production;
        std::uint32_t site_load;
        std::uint32_t miner_watts;
        std::string action;
        std::optional<std::uint16_t> ceiling;
    };
    // Ceiling 500, floor 200, nominal 3000.
    const Case cases[] = {
        // Miner asleep: reference is the nominal power, budget 1200 W.
        {1199, 0, 0, "sleep", std::nullopt},
        {1200, 0, 0, "cap", 200},
        // Production 3000, site 1800 with a 1200 W miner: 2400 W available
        // against a 1500 W reference, capped at the ceiling.
        {3000, 600, 1200, "cap", 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.production);
        SolarRig rig;
        config::SolarConfig s;
        s.inverterBrand = "manual";
        s.solarOnlyMode = true;
        s.manualProductionWatts = c.production;
        s.manualSiteLoadWatts = c.site_load;
        if (c.miner_watts > 0) (void)rig.power.first.send(PowerReading{static_cast<double>(c.miner_watts), "apw", false});
        const auto ticks = rig.run(rig.inputs(s), 1);
        ASSERT_EQ(ticks.size(), 1U);
        EXPECT_EQ(ticks[0].action, c.action);
        ASSERT_EQ(ticks[0].ceilings.size(), 1U);
        EXPECT_EQ(ticks[0].ceilings[0].source, dsp::FrequencyLimitSource::SolarSurplus);
        EXPECT_EQ(ticks[0].ceilings[0].max_freq_mhz, c.ceiling);
        EXPECT_EQ(ticks[0].state, c.action == "sleep" ? SleepState::EnteringSleep : SleepState::Active);
    }
}

// A unit shaped like an S19 Pro: 1,497 W at its chips' 252 MHz floor, 3,129 W
// at the 650 MHz ceiling, 25 W asleep, its draw following the solar ceiling
// (never below the chips' floor). The site has a constant surplus; the
// consumption the bridge reports includes the miner.
TEST(SimSolarPolicy, SolarOnlyFollowsAConstantSurplusWithoutCyclingTheBoards) {
    struct Case {
        int surplus;
        bool mines;
    };
    // 350 W lies between the two budgets a reference taken as the draw at
    // the ceiling gives: the floor's draw scaled down again awake at the
    // floor (580 W), half the nominal power scaled down asleep (291 W);
    // 1,000 W is short of what the floor draws.
    const Case cases[] = {{350, false}, {1000, false}, {2500, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.surplus);
        brovand_common::sim::LoopbackHttpServer server;
        SolarRig rig;
        config::SolarConfig s = bridge_at(server.base_url() + "/solar");
        s.solarOnlyMode = true;
        SolarTaskInputs in = rig.inputs(s);
        in.ceiling_mhz = 650;
        in.floor_mhz = 252;
        in.nominal_watts = 1500;
        double draw = 0.0;
        std::vector<double> draws;
        const auto ticks = rig.run(std::move(in), 30, [&](int) {
            const bool awake = rig.state() == SleepState::Active;
            const std::uint16_t mhz = std::max<std::uint16_t>(rig.ceiling.value_or(650), 252);
            draw = awake ? 464.0 + 4.1 * mhz : 25.0;
            draws.push_back(draw);
            (void)rig.power.first.send(PowerReading{draw, awake ? "estimated" : "curtailment", false});
            rig.miner.first.send_modify([&](brovand_api::MinerState& m) {
                m.chains.assign(3, brovand_api::ChainState{});
                for (brovand_api::ChainState& chain : m.chains) {
                    chain.status = awake ? "Mining" : "Sleeping";
                    chain.frequency_mhz = mhz;
                }
            });
            reply(server, bridge_json(500 + c.surplus, 500 + static_cast<int>(draw), std::nullopt));
        });
        ASSERT_EQ(ticks.size(), 30U);
        int wakes = 0;
        for (const TickResult& t : ticks) wakes += t.state == SleepState::Waking ? 1 : 0;
        if (!c.mines) {
            // At most one try on the nominal figure before the floor's own
            // draw is known; then asleep for good.
            EXPECT_LE(wakes, 1);
            for (std::size_t i = 10; i < ticks.size(); ++i) EXPECT_EQ(ticks[i].action, "sleep") << i;
            EXPECT_EQ(ticks.back().state, SleepState::Sleeping);
        } else {
            EXPECT_EQ(wakes, 0);
            for (const TickResult& t : ticks) EXPECT_EQ(t.action, "cap");
            // Settled on the surplus, not swinging around it.
            for (std::size_t i = 20; i < draws.size(); ++i) EXPECT_NEAR(draws[i], c.surplus, 0.03 * c.surplus) << i;
        }
    }
}

TEST(SimSolarPolicy, BatteryFloorSleepsHoldsUntilTheWakeFloorThenWakes) {
    brovand_common::sim::LoopbackHttpServer server;
    SolarRig rig;
    config::SolarConfig s = bridge_at(server.base_url() + "/solar");
    s.solarOnlyMode = true;
    SolarTaskInputs in = rig.inputs(s);
    in.battery_backed = true;
    in.source_profile = "solar_battery";
    const double socs[] = {50.0, 19.9, 22.9, 23.0, 40.0};
    const auto ticks = rig.run(std::move(in), 5, [&](int i) { reply(server, bridge_json(4000, 500, socs[i])); });
    ASSERT_EQ(ticks.size(), 5U);
    EXPECT_EQ(ticks[0].action, "cap");
    EXPECT_EQ(ticks[1].action, "sleep");
    EXPECT_NE(ticks[1].message.find("Battery SoC 19.9% is below the configured floor 20%. Solar policy requests sleep."),
              std::string::npos);
    EXPECT_EQ(ticks[2].action, "sleep");
    EXPECT_NE(ticks[2].message.find("Battery SoC 22.9% has not recovered above the wake floor 23% yet."),
              std::string::npos);
    EXPECT_EQ(ticks[3].action, "wake");
    EXPECT_EQ(ticks[3].state, SleepState::Waking);
    EXPECT_EQ(ticks[4].action, "cap");
}

// Another actor's wake does not outlast the battery floor: the next sleep
// decision asks again.
TEST(SimSolarPolicy, SleepDecisionRepeatsItsRequestAfterAForeignWake) {
    brovand_common::sim::LoopbackHttpServer server;
    SolarRig rig;
    reply(server, bridge_json(4000, 500, 10.0));
    SolarTaskInputs in = rig.inputs(bridge_at(server.base_url() + "/solar"));
    in.battery_backed = true;
    const auto ticks = rig.run(std::move(in), 3, [&](int i) {
        if (i == 2) {
            // An API wake completed between the ticks.
            rig.set_state(SleepState::Active);
        }
    });
    ASSERT_EQ(ticks.size(), 3U);
    EXPECT_EQ(ticks[2].action, "sleep");
    EXPECT_EQ(ticks[2].state, SleepState::EnteringSleep);
}

// A battery-backed grid or hybrid site that recovers releases the sleep the
// battery floor took: the observe and hybrid paths ask for the wake as the
// solar-only cap does.
TEST(SimSolarPolicy, ObserveAndHybridReleaseAHeldSleep) {
    for (const std::string profile : {"grid", "hybrid"}) {
        SCOPED_TRACE(profile);
        brovand_common::sim::LoopbackHttpServer server;
        SolarRig rig;
        SolarTaskInputs in = rig.inputs(bridge_at(server.base_url() + "/solar"));
        in.battery_backed = true;
        in.source_profile = profile;
        const double socs[] = {10.0, 60.0, 60.0};
        const auto ticks = rig.run(std::move(in), 3, [&](int i) { reply(server, bridge_json(4000, 500, socs[i])); });
        ASSERT_EQ(ticks.size(), 3U);
        EXPECT_EQ(ticks[0].action, "sleep");
        EXPECT_EQ(ticks[0].state, SleepState::EnteringSleep);
        EXPECT_EQ(ticks[1].state, SleepState::Waking);
        EXPECT_EQ(ticks[2].state, SleepState::Active);
    }
}

TEST(SimSolarPolicy, FailureHysteresisHoldsThenSleepsAndASuccessResets) {
    brovand_common::sim::LoopbackHttpServer server;
    SolarRig rig;
    config::SolarConfig s = bridge_at(server.base_url() + "/solar");
    s.solarOnlyMode = true;
    s.providerFailureHysteresisSamples = 3;
    const auto ticks = rig.run(rig.inputs(s), 5, [&](int i) {
        if (i < 3) server.route("/solar", brovand_common::sim::LoopbackReply{500, "down", {}, 0ms});
        if (i == 3) reply(server, bridge_json(4000, 500, std::nullopt));
        if (i == 4) server.route("/solar", brovand_common::sim::LoopbackReply{500, "down", {}, 0ms});
    });
    ASSERT_EQ(ticks.size(), 5U);
    EXPECT_EQ(ticks[0].action, "fault_hysteresis");
    EXPECT_TRUE(ticks[0].ceilings.empty());
    EXPECT_EQ(ticks[1].action, "fault_hysteresis");
    EXPECT_EQ(ticks[2].action, "sleep");
    EXPECT_EQ(ticks[3].action, "wake");
    EXPECT_EQ(ticks[4].action, "fault_hysteresis");
}

TEST(SimSolarPolicy, HybridDeadband) {
    brovand_common::sim::LoopbackHttpServer server;
    SolarRig rig;
    (void)rig.power.first.send(PowerReading{1000.0, "apw", false});
    SolarTaskInputs in = rig.inputs(bridge_at(server.base_url() + "/solar"));
    in.source_profile = "hybrid";
    const int nets[] = {75, 76, -76};
    const auto ticks = rig.run(std::move(in), 3, [&](int i) { reply(server, bridge_json(1000, 0, std::nullopt, nets[i])); });
    ASSERT_EQ(ticks.size(), 3U);
    EXPECT_EQ(ticks[0].action, "hold");
    EXPECT_EQ(ticks[1].action, "import_reduce");
    EXPECT_EQ(ticks[2].action, "surplus_ramp");
}

}  // namespace
}  // namespace brovand::daemon
