// The wall-power cap: reductions of 25 to 50 MHz on the hungriest chain that
// can still go lower, the hold band between 90 % and 100 %, and recovery
// after three ticks at or below 90 % of the cap.

#include <brovand/work_dispatcher/power_cap.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "work_dispatcher_sim_board.hpp"
#include "work_dispatcher_test_support.hpp"

namespace {

namespace wd = brovand::work_dispatcher;
namespace dc = brovand_api_types::dispatcher;
using brovand_common::log::Level;
using brovand_common::sim::CaptureSubscriber;
using wd_board::ChainSpec;

class SimPowerCap : public ::testing::Test {
protected:
    explicit SimPowerCap(std::vector<ChainSpec> specs = {{0x1398, true, 2, 4}, {0x1398, true, 2, 4}})
        : board(std::move(specs)), state(board.chains.size()) {
        for (auto& c : board.chains) c.frequency_mhz = 500;
        tables = wd::FrequencyTables::for_chains(board.chains);
    }

    wd::PowerCapOutcome tick(double wall, std::vector<double> chain_power) {
        wd::PowerCapContext ctx{cap, driver_present ? &driver : nullptr, tables, board.chains};
        return wd::power_cap_apply(state, ctx, wall, chain_power);
    }
    [[nodiscard]] std::optional<std::uint16_t> cap_ceiling(std::size_t pos) const {
        return tables.chain_ceilings[pos][dc::source_index(dc::FrequencyLimitSource::PowerCap)].value();
    }

    CaptureSubscriber logs{Level::Debug};
    wd_board::SimBoard board;
    wd_test::FakeDriver driver{0x1398};
    bool driver_present = true;
    wd::FrequencyTables tables;
    wd::PowerCapState state;
    std::optional<std::uint32_t> cap = 3000;
};

TEST_F(SimPowerCap, ThrottleStepsBetween25And50MhzOnTheHungriestChain) {
    struct Case {
        const char* name;
        double wall;
        std::vector<double> power;
        std::size_t chain;
        std::uint16_t step;
        std::uint16_t to;
    };
    const std::vector<Case> cases = {
        {"3.3 % over: target 483.9, step raised to 25", 3100, {1400, 1500}, 1, 25, 475},
        {"twice the cap: target 250, step limited to 50", 6000, {1400, 1500}, 1, 50, 450},
        {"equal powers: the first chain", 3100, {1500, 1500}, 0, 25, 475},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto& ch : board.chains) ch.frequency_mhz = 500;
        tables = wd::FrequencyTables::for_chains(board.chains);
        state = wd::PowerCapState(board.chains.size());
        logs.clear();
        const auto out = tick(c.wall, c.power);
        EXPECT_EQ(out.action, wd::PowerCapAction::Throttled);
        ASSERT_TRUE(out.throttle.has_value());
        EXPECT_EQ(out.throttle->position, c.chain);
        EXPECT_EQ(out.throttle->from_mhz, 500);
        EXPECT_EQ(out.throttle->step_mhz, c.step);
        EXPECT_EQ(out.throttle->to_mhz, c.to);
        EXPECT_EQ(cap_ceiling(c.chain), std::optional<std::uint16_t>(c.to));
        EXPECT_EQ(cap_ceiling(1 - c.chain), std::nullopt);
        EXPECT_EQ(tables.applied[c.chain], std::vector<std::uint16_t>(4, c.to));
    }

    const auto over = logs.with_message("POWER CAP: estimated wall power 3100W exceeds circuit limit 3000W — throttling");
    ASSERT_EQ(over.size(), 1U);
    EXPECT_NEAR(std::stod(*over[0].field("over_pct")), 3.333, 0.001);
    EXPECT_TRUE(logs.contains("POWER THROTTLE: reducing chain 5 frequency 500→475 MHz (25 MHz step) to bring 3100W "
                              "under 3000W cap"));
}

class SimPowerCapMixed : public SimPowerCap {
protected:
    // A BM1362 chain (floor 400) first, a BM1398 chain second.
    SimPowerCapMixed() : SimPowerCap({{0x1362, true, 0, 4}, {0x1398, true, 2, 4}}) {}
};

TEST_F(SimPowerCapMixed, AHungriestChainAtItsFloorDoesNotBlockTheOthers) {
    // The BM1362 chain already runs at its 400 MHz floor and draws the most.
    tables.applied[0] = {400, 400, 400, 400};
    tables.requested[0] = {400, 400, 400, 400};
    const auto out = tick(3300, {1700, 1500});
    EXPECT_EQ(out.action, wd::PowerCapAction::Throttled);
    ASSERT_TRUE(out.throttle.has_value());
    EXPECT_EQ(out.throttle->position, 1U);
    EXPECT_EQ(cap_ceiling(0), std::nullopt);
    // 500 x 3000 / 3300 = 454.5: step 46.
    EXPECT_EQ(out.throttle->step_mhz, 46);
    EXPECT_EQ(cap_ceiling(1), std::optional<std::uint16_t>(454));

    // Both at their floors: nothing left to give.
    tables.applied[1] = {200, 200, 200, 200};
    driver.sets.clear();
    const auto floor = tick(3300, {1700, 1500});
    EXPECT_EQ(floor.action, wd::PowerCapAction::AtFloor);
    EXPECT_FALSE(floor.throttle.has_value());
    EXPECT_TRUE(driver.sets.empty());
    EXPECT_FALSE(logs.contains("POWER THROTTLE: reducing chain 5 frequency 400→400 MHz (25 MHz step) to bring 3300W "
                               "under 3000W cap"));
}

TEST_F(SimPowerCap, ChainsWithoutPowerOrActivityAreNeverThrottled) {
    board.chains[0].active = false;
    // One power entry: the only active chain (position 1).
    auto out = tick(3100, {1500});
    ASSERT_TRUE(out.throttle.has_value());
    EXPECT_EQ(out.throttle->position, 1U);

    board.chains[0].active = true;
    tables = wd::FrequencyTables::for_chains(board.chains);
    out = tick(3100, {0.0, -5.0});
    EXPECT_EQ(out.action, wd::PowerCapAction::AtFloor);
    EXPECT_FALSE(out.throttle.has_value());
}

TEST_F(SimPowerCap, HoldBandAndRecoveryAfterThreeQuietTicks) {
    using A = wd::PowerCapAction;
    ASSERT_EQ(tick(3100, {1400, 1500}).action, A::Throttled);
    ASSERT_EQ(cap_ceiling(1), std::optional<std::uint16_t>(475));

    // Two quiet ticks, one tick at 95 % restarting the count, then three.
    EXPECT_EQ(tick(2550, {1200, 1300}).action, A::Recovery);
    EXPECT_EQ(tick(2550, {1200, 1300}).action, A::Recovery);
    EXPECT_EQ(state.recovery, (std::vector<std::uint8_t>{0, 2}));
    EXPECT_EQ(tick(2850, {1400, 1450}).action, A::Hold);
    EXPECT_EQ(state.recovery, (std::vector<std::uint8_t>{0, 0}));
    EXPECT_EQ(tick(std::numeric_limits<double>::quiet_NaN(), {1, 1}).action, A::Hold);
    EXPECT_EQ(tick(2700, {1200, 1300}).action, A::Recovery);
    EXPECT_EQ(tick(2550, {1200, 1300}).action, A::Recovery);
    EXPECT_EQ(cap_ceiling(1), std::optional<std::uint16_t>(475));
    const auto lifted = tick(2550, {1200, 1300});
    EXPECT_EQ(lifted.lifted, (std::vector<std::size_t>{1}));
    EXPECT_EQ(cap_ceiling(1), std::nullopt);
    EXPECT_EQ(tables.applied[1], std::vector<std::uint16_t>(4, 500));
    EXPECT_EQ(state.recovery, (std::vector<std::uint8_t>{0, 0}));
}

TEST_F(SimPowerCap, IdleWithoutCapDriverOrWhileCurtailed) {
    {
        SCOPED_TRACE("curtailed: no estimate, no change");
        wd::PowerCapContext ctx{cap, &driver, tables, board.chains};
        brovand_autotuner::power_budget::SharedPowerCalibration calibration;
        wd::RuntimeReading runtime;
        const wd::PowerCapEstimateInputs inputs{0x1398, 0.0, calibration, 1000.0, runtime, board.clock};
        EXPECT_EQ(wd::power_cap_tick(state, ctx, true, inputs).action, wd::PowerCapAction::Idle);
        EXPECT_FALSE(state.last_estimate.has_value());

        SCOPED_TRACE("awake: the estimate is kept");
        (void)wd::power_cap_tick(state, ctx, false, inputs);
        ASSERT_TRUE(state.last_estimate.has_value());
        EXPECT_EQ(state.last_estimate->estimate.chain_watts.size(), 2U);
        EXPECT_DOUBLE_EQ(state.last_wall_watts, state.last_estimate->estimate.wall_watts);
    }
    cap.reset();
    EXPECT_EQ(tick(9000, {1, 1}).action, wd::PowerCapAction::Idle);
    EXPECT_TRUE(logs.with_message("POWER CAP: estimated wall power 9000W exceeds circuit limit 3000W — throttling")
                    .empty());
    cap = 3000;
    driver_present = false;
    EXPECT_EQ(tick(9000, {1, 1}).action, wd::PowerCapAction::Idle);
    EXPECT_TRUE(driver.sets.empty());
    EXPECT_EQ(cap_ceiling(0), std::nullopt);
}

// A power target below the configured cap: the cap in force is the target
// while it is set, and the configured cap again once it is cleared.
TEST(PowerCapTarget, EffectiveCapIsTheLowerOfTheConfiguredCapAndTheTarget) {
    struct Case {
        std::optional<std::uint32_t> configured;
        std::uint32_t target;
        std::optional<std::uint32_t> in_force;
    };
    for (const Case& c : std::vector<Case>{{1500, 0, 1500},
                                           {1500, 800, 800},
                                           {1500, 2000, 1500},
                                           {std::nullopt, 800, 800},
                                           {std::nullopt, 0, std::nullopt}}) {
        SCOPED_TRACE(std::to_string(c.configured.value_or(0)) + "/" + std::to_string(c.target));
        EXPECT_EQ(wd::effective_power_cap(c.configured, c.target), c.in_force);
    }
}

// An S19 Pro-sized board (three chains of 114 BM1398 at 650 MHz, the power
// model's default voltage) under the default 1500 W cap, then a home target
// of 800 W, then the target cleared: the estimated wall power settles under
// each limit in force within five minutes of 5 s ticks.
class SimPowerCapTarget : public ::testing::Test {
protected:
    SimPowerCapTarget() : board({{0x1398, true, 2, 114}, {0x1398, true, 2, 114}, {0x1398, true, 2, 114}}),
                          state(board.chains.size()) {
        for (auto& c : board.chains) c.frequency_mhz = 650;
        tables = wd::FrequencyTables::for_chains(board.chains);
    }

    // Five minutes of ticks under the cap in force; the last wall estimate.
    double settle(std::uint32_t target) {
        const std::optional<std::uint32_t> cap = wd::effective_power_cap(CONFIGURED, target);
        for (int i = 0; i < 60; ++i) {
            wd::PowerCapContext ctx{cap, &driver, tables, board.chains};
            const wd::PowerCapEstimateInputs inputs{0x1398, 0.0, calibration, 100'000.0, runtime, board.clock};
            (void)wd::power_cap_tick(state, ctx, false, inputs);
        }
        return state.last_wall_watts;
    }

    static constexpr std::uint32_t CONFIGURED = 1500;
    CaptureSubscriber logs{Level::Info};
    wd_board::SimBoard board;
    wd_test::FakeDriver driver{0x1398};
    wd::FrequencyTables tables;
    wd::PowerCapState state;
    brovand_autotuner::power_budget::SharedPowerCalibration calibration;
    wd::RuntimeReading runtime;
};

TEST_F(SimPowerCapTarget, WallPowerFollowsTheTargetAndReturnsToTheCapWhenCleared) {
    const double capped = settle(0);
    EXPECT_LE(capped, CONFIGURED);
    EXPECT_GT(capped, 0.8 * CONFIGURED);
    // At 650 MHz the board is above the cap: the chains were brought down.
    const std::vector<std::uint16_t> under_cap = {tables.applied[0].front(), tables.applied[1].front(),
                                                  tables.applied[2].front()};
    for (const std::uint16_t mhz : under_cap) EXPECT_LT(mhz, 650);

    // 800 W: the target's tolerance is max(3 %, 25 W) = 25 W.
    const double targeted = settle(800);
    EXPECT_LE(targeted, 800.0 + 25.0);
    EXPECT_GT(targeted, 600.0);
    for (std::size_t pos = 0; pos < board.chains.size(); ++pos) {
        SCOPED_TRACE(pos);
        EXPECT_LT(tables.applied[pos].front(), 650);
    }

    const double restored = settle(0);
    EXPECT_LE(restored, CONFIGURED);
    EXPECT_GT(restored, 0.8 * CONFIGURED);
    std::uint32_t restored_sum = 0;
    std::uint32_t capped_sum = 0;
    for (std::size_t pos = 0; pos < 3; ++pos) {
        restored_sum += tables.applied[pos].front();
        capped_sum += under_cap[pos];
    }
    // Back in the band under 1500 W: within one 50 MHz step per chain of
    // where the configured cap alone held the chains.
    EXPECT_NEAR(static_cast<double>(restored_sum), static_cast<double>(capped_sum), 150.0);
}

// Three chains of one family at 650 MHz, ticked through power_cap_tick.
struct CapRig {
    CapRig(std::uint16_t chip, std::uint8_t chips, std::uint16_t voltage_mv)
        : chip_id(chip),
          board({{chip, true, 2, chips}, {chip, true, 2, chips}, {chip, true, 2, chips}}),
          driver{chip},
          state(3) {
        for (auto& chain : board.chains) {
            chain.frequency_mhz = 650;
            chain.voltage_mv = voltage_mv;
        }
        tables = wd::FrequencyTables::for_chains(board.chains);
    }
    wd::PowerCapOutcome tick(std::optional<std::uint32_t> cap) {
        wd::PowerCapContext ctx{cap, &driver, tables, board.chains};
        std::optional<double> metered;
        if (meter_ratio) metered = estimate() * *meter_ratio;
        const wd::PowerCapEstimateInputs inputs{chip_id, 0.0,         calibration, hashrate_ghs,
                                                runtime, board.clock, metered};
        return wd::power_cap_tick(state, ctx, false, inputs);
    }
    [[nodiscard]] double estimate() const {
        return wd::estimate_wall_power(chip_id, 0.0, calibration, board.chains, tables.applied, 100.0, runtime,
                                       board.clock)
            .estimate.wall_watts;
    }
    [[nodiscard]] std::optional<std::uint16_t> ceiling(std::size_t pos) const {
        return tables.chain_ceilings[pos][dc::source_index(dc::FrequencyLimitSource::PowerCap)].value();
    }

    std::uint16_t chip_id;
    wd_board::SimBoard board;
    wd_test::FakeDriver driver;
    wd::FrequencyTables tables;
    wd::PowerCapState state;
    brovand_autotuner::power_budget::SharedPowerCalibration calibration;
    wd::RuntimeReading runtime;
    // A wall meter that reads this many times the model; none: no meter.
    std::optional<double> meter_ratio;
    // The chips' 5 s hashrate (0: no work reaches them).
    double hashrate_ghs = 100'000.0;
};

// The chips come up at full frequency, far above the cap: the first tick
// brings the estimate under it at once, every chain at the same ceiling,
// where stepping one chain 50 MHz per tick took about two minutes. A cap
// lowered later in the run is met at once too.
TEST(SimPowerCapStart, TheFirstEstimateOverTheCapLowersEveryChainAtOnce) {
    struct Case {
        const char* name;
        std::uint16_t chip_id;
        std::uint8_t chips;
        std::uint16_t voltage_mv;
        std::uint32_t cap;
    };
    for (const Case& c : std::vector<Case>{{"BM1398 at the model's default voltage", 0x1398, 114, 0, 1100},
                                           {"BM1398 at the S19 Pro's voltage", 0x1398, 114, 14200, 1500},
                                           {"BM1387 at the S9's bring-up voltage", 0x1387, 63, 9400, 1000}}) {
        SCOPED_TRACE(c.name);
        CaptureSubscriber logs{Level::Info};
        CapRig rig(c.chip_id, c.chips, c.voltage_mv);
        ASSERT_GT(rig.estimate(), c.cap * 1.3) << "the fixture must start well over the cap";

        const wd::PowerCapOutcome first = rig.tick(c.cap);
        EXPECT_EQ(first.action, wd::PowerCapAction::Throttled);
        ASSERT_EQ(first.at_once.size(), 3U);
        const std::uint16_t ceiling = first.at_once.front().to_mhz;
        EXPECT_LT(ceiling, 650);
        for (std::size_t pos = 0; pos < 3; ++pos) {
            EXPECT_EQ(rig.ceiling(pos), std::optional<std::uint16_t>(ceiling));
            EXPECT_EQ(rig.tables.applied[pos], std::vector<std::uint16_t>(c.chips, ceiling));
        }
        // Under the cap, and close enough to it that recovery does not lift
        // the ceilings straight back.
        EXPECT_LE(rig.estimate(), c.cap);
        EXPECT_GT(rig.estimate(), wd::POWER_CAP_RECOVERY_FRACTION * c.cap);
        const auto events = logs.events();
        const auto at_once_lines = std::count_if(events.begin(), events.end(), [](const auto& e) {
            return e.message.find("every chain at most") != std::string::npos;
        });
        EXPECT_EQ(at_once_lines, 1);

        // The next ticks hold: nothing more to lower, nothing lifted.
        for (int i = 0; i < 5; ++i) {
            const wd::PowerCapOutcome next = rig.tick(c.cap);
            EXPECT_NE(next.action, wd::PowerCapAction::Throttled);
            EXPECT_TRUE(next.lifted.empty());
        }
        // A cap lowered 100 W later in the run: under it on the next tick.
        const wd::PowerCapOutcome lowered = rig.tick(c.cap - 100);
        EXPECT_EQ(lowered.action, wd::PowerCapAction::Throttled);
        EXPECT_EQ(lowered.at_once.size(), 3U);
        EXPECT_FALSE(lowered.throttle.has_value());
        EXPECT_LE(rig.estimate(), c.cap - 100);
    }
}

// An S9 is throttled at its 9.40 V bring-up voltage; seconds later its
// boards drop to 8.80 V and the estimate falls well under the cap. Recovery
// gives the chains back only what fits: the estimate never goes over the
// cap again, and settles just under it. Boards the thermal protection
// switches off come back at full frequency and are brought under the cap
// on the first tick.
TEST(SimPowerCapStart, RecoveryNeverLiftsTheUnitBackOverTheCap) {
    constexpr std::uint32_t CAP = 1000;
    CapRig rig(0x1387, 63, 9400);
    (void)rig.tick(CAP);
    const std::uint16_t at_bring_up = rig.tables.applied[0].front();
    for (auto& chain : rig.board.chains) chain.voltage_mv = 8800;
    ASSERT_LT(rig.estimate(), wd::POWER_CAP_RECOVERY_FRACTION * CAP);

    double highest = 0.0;
    bool raised = false;
    for (int i = 0; i < 40; ++i) {
        const wd::PowerCapOutcome out = rig.tick(CAP);
        raised = raised || !out.raised.empty();
        highest = std::max(highest, rig.estimate());
    }
    EXPECT_TRUE(raised);
    EXPECT_LE(highest, CAP);
    EXPECT_GT(rig.estimate(), wd::POWER_CAP_RECOVERY_FRACTION * CAP);
    for (std::size_t pos = 0; pos < 3; ++pos) {
        SCOPED_TRACE(pos);
        EXPECT_GT(rig.tables.applied[pos].front(), at_bring_up);
        EXPECT_LT(rig.tables.applied[pos].front(), 650);
        EXPECT_TRUE(rig.ceiling(pos).has_value());
    }

    // A thermal stop: the boards are off, the ceilings fit whole and go.
    for (auto& chain : rig.board.chains) chain.board_off = true;
    for (int i = 0; i < 4; ++i) (void)rig.tick(CAP);
    for (std::size_t pos = 0; pos < 3; ++pos) EXPECT_EQ(rig.ceiling(pos), std::nullopt);
    // The restart: over the cap at full frequency, under it one tick later.
    for (auto& chain : rig.board.chains) chain.board_off = false;
    ASSERT_GT(rig.estimate(), CAP);
    EXPECT_EQ(rig.tick(CAP).at_once.size(), 3U);
    EXPECT_LE(rig.estimate(), CAP);
}

// A wall meter that reads 40 % over the model: the cap holds what the meter
// measures. The model alone sat under the cap and let every chain run at
// full frequency while the meter read a third over it.
TEST(SimPowerCapStart, AMeterReadingOverTheModelHoldsTheCapOnWhatItMeasures) {
    CapRig rig(0x1387, 63, 8800);
    const auto cap = static_cast<std::uint32_t>(rig.estimate() * 1.05);
    EXPECT_NE(rig.tick(cap).action, wd::PowerCapAction::Throttled);
    rig.meter_ratio = 1.4;
    EXPECT_EQ(rig.tick(cap).action, wd::PowerCapAction::Throttled);
    double highest = 0.0;
    for (int i = 0; i < 40; ++i) {
        (void)rig.tick(cap);
        highest = std::max(highest, rig.estimate() * 1.4);
    }
    EXPECT_LE(highest, cap);
    EXPECT_GT(rig.estimate() * 1.4, wd::POWER_CAP_RECOVERY_FRACTION * cap * 0.95);
    for (std::size_t pos = 0; pos < 3; ++pos) EXPECT_LT(rig.tables.applied[pos].front(), 650);
    // The meter gone, the model is the figure again: the chains come back.
    rig.meter_ratio.reset();
    for (int i = 0; i < 40; ++i) (void)rig.tick(cap);
    for (std::size_t pos = 0; pos < 3; ++pos) EXPECT_EQ(rig.tables.applied[pos].front(), 650);
}

// A meter reading far over the model (2.5 times) still holds the cap on
// what it measures: the scaling is not bounded by the model's calibration
// range. Through an outage (no work, the meter reading the idle draw) the
// last ratio holds, so the chips do not come back over the cap with the work.
TEST(SimPowerCapStart, AMeterFarOverTheModelAndAnOutageStillHoldTheCap) {
    CapRig rig(0x1387, 63, 8800);
    const auto cap = static_cast<std::uint32_t>(rig.estimate() * 1.05);
    rig.meter_ratio = 2.5;
    for (int i = 0; i < 40; ++i) (void)rig.tick(cap);
    EXPECT_LE(rig.estimate() * 2.5, cap * 1.0);
    const std::vector<std::uint16_t> held = rig.tables.applied[0];
    rig.hashrate_ghs = 0.0;
    rig.meter_ratio = 0.4;
    for (int i = 0; i < 40; ++i) (void)rig.tick(cap);
    EXPECT_EQ(rig.tables.applied[0], held);
}

// A meter reading under the model (chips idling through an outage, a start,
// a meter that reads low) never loosens the cap: the model holds it.
TEST(SimPowerCapStart, AMeterReadingUnderTheModelLeavesTheCapToTheModel) {
    CapRig metered(0x1387, 63, 9400);
    CapRig modelled(0x1387, 63, 9400);
    metered.meter_ratio = 0.3;
    for (int i = 0; i < 20; ++i) {
        (void)metered.tick(1000);
        (void)modelled.tick(1000);
    }
    EXPECT_LE(metered.estimate(), 1000.0);
    for (std::size_t pos = 0; pos < 3; ++pos) EXPECT_EQ(metered.tables.applied[pos], modelled.tables.applied[pos]);
}

// A target below what the unit draws at its floor keeps it over the cap for
// good: the WARN comes once for that stretch and again for a new cap, not
// every 5 s tick (which filled the log ring within days).
TEST(SimPowerCapStart, AUnitHeldAtItsFloorOverTheCapWarnsOncePerCap) {
    CapRig rig(0x1398, 114, 14200);
    CaptureSubscriber logs{Level::Info};
    const auto warnings = [&logs] {
        const auto events = logs.events();
        return std::count_if(events.begin(), events.end(), [](const auto& e) {
            return e.message.starts_with("POWER CAP: estimated wall power");
        });
    };
    for (int i = 0; i < 10; ++i) (void)rig.tick(500);
    EXPECT_GT(rig.estimate(), 500.0);
    EXPECT_EQ(warnings(), 1);
    for (int i = 0; i < 3; ++i) (void)rig.tick(400);
    EXPECT_EQ(warnings(), 2);
    (void)rig.tick(std::nullopt);
    (void)rig.tick(400);
    EXPECT_EQ(warnings(), 3);
    // Back under the cap, then over it again: told again.
    (void)rig.tick(100'000);
    (void)rig.tick(400);
    EXPECT_EQ(warnings(), 4);
}

// Chips that keep running above the common ceiling (a table family's row
// just above it, or chips that did not take it): the at-once lowering
// changes nothing, so the tick takes the hungriest chain's step as well.
TEST(SimPowerCapStart, ChipsLeftAboveTheCommonCeilingGetTheStep) {
    CapRig rig(0x1398, 114, 14200);
    for (int address = 0; address < 256; ++address) rig.driver.read_back[static_cast<std::uint8_t>(address)] = 650;
    const wd::PowerCapOutcome out = rig.tick(1500);
    EXPECT_EQ(out.action, wd::PowerCapAction::Throttled);
    EXPECT_EQ(out.at_once.size(), 3U);
    ASSERT_TRUE(out.throttle.has_value());
    EXPECT_EQ(out.throttle->from_mhz, 650);
    EXPECT_EQ(out.throttle->step_mhz, wd::POWER_CAP_MAX_STEP_MHZ);
}

// A power target on a unit without a configured cap: once it is cleared no
// cap is in force, and the chains get their frequency back.
TEST(SimPowerCapStart, ACapNoLongerInForceReleasesItsCeilings) {
    CapRig rig(0x1398, 114, 14200);
    (void)rig.tick(1500);
    ASSERT_TRUE(rig.ceiling(0).has_value());
    const wd::PowerCapOutcome released = rig.tick(std::nullopt);
    EXPECT_EQ(released.lifted, (std::vector<std::size_t>{0, 1, 2}));
    for (std::size_t pos = 0; pos < 3; ++pos) {
        EXPECT_EQ(rig.ceiling(pos), std::nullopt);
        EXPECT_EQ(rig.tables.applied[pos], std::vector<std::uint16_t>(114, 650));
    }
}

TEST(PowerCapFloor, EstimateWithEveryChipAtMostAtItsChainsFloor) {
    wd_board::SimBoard board({{0x1398, true, 2, 3}, {0x1398, false, 2, 3}, {0x1398, true, 2, 2}});
    for (auto& c : board.chains) {
        c.frequency_mhz = 650;
        c.voltage_mv = 14200;
    }
    const std::uint16_t floor = wd::frequency_floor(0x1398);
    ASSERT_GE(floor, 200);
    ASSERT_LT(floor, 300);
    // A chip some other limiter already holds below the floor stays there;
    // the last chain has no applied list and enters at its chain frequency.
    const std::vector<std::vector<std::uint16_t>> applied = {{650, 400, 150}, {650, 650, 650}, {}};
    brovand_autotuner::power_budget::SharedPowerCalibration calibration;
    const wd::RuntimeReading runtime;
    const wd::PowerCapEstimateInputs inputs{0x1398, 0.0, calibration, 0.0, runtime, board.clock};

    const wd::PowerCapFloor got = wd::power_cap_floor(board.chains, applied, inputs);
    EXPECT_EQ(got.frequency_mhz, floor);
    const std::vector<std::vector<std::uint16_t>> by_hand = {{floor, floor, 150}, {floor, floor, floor}, {floor, floor}};
    const auto expected = wd::estimate_wall_power(0x1398, 0.0, calibration, board.chains, by_hand, 0.0, runtime,
                                                  board.clock);
    EXPECT_DOUBLE_EQ(got.wall_watts, expected.estimate.wall_watts);
    EXPECT_LT(got.wall_watts,
              wd::estimate_wall_power(0x1398, 0.0, calibration, board.chains, applied, 0.0, runtime, board.clock)
                  .estimate.wall_watts);
    // A meter reading over the model scales the floor as it scales the cap.
    wd::PowerCapEstimateInputs metered = inputs;
    metered.meter_scale = 1.5;
    EXPECT_DOUBLE_EQ(wd::power_cap_floor(board.chains, applied, metered).wall_watts, 1.5 * got.wall_watts);
}

// The same board at the voltage the simulated S19 Pro runs: an 800 W target
// lies below what the chains draw at their floor. The cap brings every chain
// down to the floor and settles at exactly the floor estimate; clearing the
// target gives the configured cap back.
TEST_F(SimPowerCapTarget, ATargetBelowTheFloorSettlesAtTheFloorEstimate) {
    for (auto& c : board.chains) c.voltage_mv = 14200;
    const wd::PowerCapEstimateInputs inputs{0x1398, 0.0, calibration, 100'000.0, runtime, board.clock};
    const wd::PowerCapFloor floor = wd::power_cap_floor(board.chains, tables.applied, inputs);
    ASSERT_GT(floor.wall_watts, 800.0 + 25.0) << "the fixture must put 800 W out of reach";

    const double targeted = settle(800);
    EXPECT_DOUBLE_EQ(targeted, floor.wall_watts);
    for (std::size_t pos = 0; pos < board.chains.size(); ++pos) {
        SCOPED_TRACE(pos);
        EXPECT_EQ(tables.applied[pos].front(), floor.frequency_mhz);
    }

    const double restored = settle(0);
    EXPECT_LE(restored, CONFIGURED);
    for (std::size_t pos = 0; pos < board.chains.size(); ++pos) EXPECT_GT(tables.applied[pos].front(), floor.frequency_mhz);
}

}  // namespace
