/*
 * Feeds made-up readings to the tuning observers on simulated time and checks what they decide,
 * log and pass on. VnishPhaseAdapter, DpsShadowGovernor and TunerDriver are stepped directly, one
 * reading per tick; they keep state, so an expected result depends on the ticks before it. The
 * task tests run coroutines through run_until, which drives the io_context and the test clock
 * together. Their bodies start the tasks, sleep on that clock, then cancel and join, in this
 * order, because the joins wait for tasks that otherwise keep running. Results are read from log
 * records, queues and a state file.
 */
#include <brovand/modes/default/context.hpp>
#include <brovand/modes/default/runtime_seed.hpp>
#include <brovand/modes/default/tasks/bad_chip_supervisor.hpp>
#include <brovand/modes/default/tasks/dps_governor.hpp>
#include <brovand/modes/default/tasks/hashrate_target.hpp>
#include <brovand/modes/default/tasks/tuner_driver.hpp>
#include <brovand/modes/default/tuning_start.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace brovand::daemon {
namespace {

namespace bsync = brovand_common::sync;
namespace atc = brovand_autotuner::config;
using brovand_common::runtime::Task;
using brovand_common::runtime::TaskScope;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using brovand_common::sim::TestClock;
using Outcome = atc::PowerTargetControllerState;
using Step = atc::TunerStep;
using Action = atc::DpsGovernorAction;
using namespace std::chrono_literals;

// ---- hashrate-target phases ------------------------------------------------------

TEST(VnishPhaseAdapter, WalksThePhasesOnHashrateAndErrors) {
    // The target is 100 TH/s, so 96.0 is a ratio of 0.96 and counts as good, while 50.0 is 0.5 and
    // counts as a loss.
    VnishPhaseAdapter adapter(100.0);
    struct Tick {
        double ths;
        std::uint64_t errors;
        VnishPhase phase;
        Step action;
    };
    // One adapter walks through the whole table, so no row can be moved by itself. Good hashrate
    // lets the voltage go down by 500 per tick until the drop to 50 locks it. Frequencies then
    // rise until the error total goes from 0 to 3. The total is cumulative: staying at 3 means no
    // new errors.
    std::vector<Tick> ticks{
        {96.0, 0, VnishPhase::InitPresets, Step::ApplyPreset{}},
        {96.0, 0, VnishPhase::FindMinVolt, Step::StepVoltageDown{500}},
        {96.0, 0, VnishPhase::FindMinVolt, Step::StepVoltageDown{500}},
        {50.0, 0, VnishPhase::AdjustChipFreqs, Step::LockVoltageAndAdvance{0, 200}},
        {50.0, 0, VnishPhase::AdjustChipFreqs, Step::RaiseChipFreq{5}},
        {50.0, 3, VnishPhase::TuneChipFreqs, Step::TuneChipFreqsRound{1}},
    };
    // Round 1 shows up twice: once on the tick that enters TuneChipFreqs, and again on the first
    // tick spent inside it. After round 15 the phase ends whatever the hashrate is.
    for (std::uint32_t round = 1; round <= 15; ++round) {
        ticks.push_back({50.0, 3, VnishPhase::TuneChipFreqs, Step::TuneChipFreqsRound{round}});
    }
    ticks.push_back({50.0, 3, VnishPhase::FinalVolt, Step::AdvanceToFinalVolt{}});
    // Good hashrate doesn't save the final check: the total rises from 3 to 4, and one new error
    // is enough to fail it. A further tick stays in Failed but reports another reason, so only the
    // first failing tick names the failed verification.
    ticks.push_back({96.0, 4, VnishPhase::Failed, Step::MarkPresetFailed{atc::PresetFailureReason::FinalVoltVerificationFailed}});
    ticks.push_back(
        {96.0, 4, VnishPhase::Failed, Step::MarkPresetFailed{atc::PresetFailureReason::Phase4DivergedAndFinalVerifyFailed}});
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        SCOPED_TRACE(i);
        const VnishTick tick = adapter.step(VnishReading{ticks[i].ths, 0, ticks[i].errors});
        EXPECT_EQ(tick.phase, ticks[i].phase);
        EXPECT_EQ(tick.action, ticks[i].action);
    }
}

TEST(VnishPhaseAdapter, ReadingFromTheRuntimeState) {
    brovand_api::MinerState state;
    state.hashrate_ghs = 96'500.0;
    // With no chains there is no highest voltage to take, and the reading must be 0.
    EXPECT_EQ(vnish_reading(state).voltage_mv10, 0u);
    state.chains.resize(3);
    state.chains[0].voltage_mv = 13200;
    state.chains[1].voltage_mv = 13650;
    state.chains[0].errors = 7;
    state.chains[2].errors = 5;
    const VnishReading r = vnish_reading(state);
    EXPECT_DOUBLE_EQ(r.current_ths, 96.5);
    // The voltage is the highest of the chains, in tenths of a millivolt: 13650 mV becomes 136500.
    // Errors are added up instead, 7 + 0 + 5 = 12, and 96500 GH/s becomes 96.5 TH/s.
    EXPECT_EQ(r.voltage_mv10, 136'500u);
    EXPECT_EQ(r.hw_errors_total, 12u);
}

TEST(VnishPhaseAdapter, ReadingsRatioAndErrorIncrease) {
    // Without a target, the first hashrate above 0 becomes it.
    VnishPhaseAdapter baseline(std::nullopt);
    // A hashrate of 0 must not become the target, since later ratios would be divided by it. The
    // target waits for 80.0, which gives ratio 1, and the higher 120.0 doesn't replace it.
    EXPECT_EQ(baseline.step({0.0, 0, 0}).hashrate_ratio, 0.0F);
    const VnishTick first = baseline.step({80.0, 0, 0});
    EXPECT_EQ(first.target_ths, 80.0);
    EXPECT_EQ(first.hashrate_ratio, 1.0F);
    EXPECT_EQ(baseline.step({120.0, 0, 0}).target_ths, 80.0);

    // A counter that goes down (a chain restarted) is no increase; the first
    // tick never counts one.
    VnishPhaseAdapter errors(100.0);
    // The first total is only a starting point: 50 errors from before the adapter existed aren't
    // new. 50 to 52 counts as 2. 52 to 10 counts as 0, where a plain unsigned subtraction would
    // wrap to a huge number.
    EXPECT_EQ(errors.step({100.0, 0, 50}).hw_errors_increase, 0U);
    EXPECT_EQ(errors.step({100.0, 0, 52}).hw_errors_increase, 2U);
    EXPECT_EQ(errors.step({100.0, 0, 10}).hw_errors_increase, 0U);

    // A zero target or a non-finite hashrate gives ratio 0.
    VnishPhaseAdapter zero(0.0);
    EXPECT_EQ(zero.step({100.0, 0, 0}).hashrate_ratio, 0.0F);
    VnishPhaseAdapter nan(100.0);
    // NaN must become 0 at once, because it would spread through later arithmetic and make every
    // comparison false.
    EXPECT_EQ(nan.step({std::numeric_limits<double>::quiet_NaN(), 0, 0}).hashrate_ratio, 0.0F);

    // A clean final verification is done; Done then reports NoOp.
    VnishPhaseAdapter clean(100.0);
    // These three ticks are InitPresets and two voltage steps down. The tick at 10.0 then loses
    // enough hashrate to lock the voltage.
    for (int i = 0; i < 3; ++i) (void)clean.step({96.0, 0, 0});
    (void)clean.step({10.0, 0, 0});  // AdjustChipFreqs
    // Seventeen ticks are one to enter TuneChipFreqs, fifteen rounds and one to enter FinalVolt.
    // One tick fewer would still be tuning, and one more would already have done the final
    // verification.
    for (int i = 0; i < 17; ++i) (void)clean.step({96.0, 0, 0});  // TuneChipFreqs .. FinalVolt
    ASSERT_EQ(clean.phase(), VnishPhase::FinalVolt);
    // The error total never moved, so the final check passes, unlike in the phase walk above.
    EXPECT_EQ(clean.step({96.0, 0, 0}).action, Step{Step::MarkPresetTuned{}});
    EXPECT_EQ(clean.step({96.0, 0, 0}).action, Step{Step::NoOp{}});
}

// ---- DPS governor ---------------------------------------------------------------------

struct DpsRig {
    // Time is counted from here in whole tick periods and never read from a clock, so a test fixes
    // the time simply by how often it calls tick.
    brovand_common::clock::Instant t0{};
    DpsShadowGovernor governor;
    int tick_count = 0;

    explicit DpsRig(std::uint32_t watts, ThermalProfile profile = ThermalProfile::S19Family)
        : governor(profile, watts, t0) {}

    // The first call happens at t0 and call n at n - 1 periods later, because the counter goes up
    // after the reading is built. The defaults describe a settled tuner, a medium fan and a chip
    // too cold to matter, so a test names only what it changes.
    Action tick(float board, float chip = 0.0F, std::uint8_t fan = 50, bool tuned = true) {
        const DpsReading r{.now = t0 + tick_count * OBSERVER_TICK_PERIOD,
                           .board_c = board,
                           .chip_c = chip,
                           .fan_pct = fan,
                           .tuner_tuned = tuned};
        ++tick_count;
        return governor.tick(r);
    }
};

TEST(DpsGovernor, HotBoardStepsThePowerTargetDownToTheFloor) {
    struct Case {
        std::uint32_t watts;
        Action action;
    };
    // A hot tick halves the target but doesn't go below 943 W: 3000 gives 1500, while 1000 gives
    // 943 and not 500. At 943 nothing is left to take away and the action is NoOp, yet the state
    // still turns to ScalingDown.
    for (const Case& c : {Case{3000, Action::StepDownPowerTarget{1500}}, Case{1000, Action::StepDownPowerTarget{943}},
                          Case{943, Action::NoOp{}}}) {
        SCOPED_TRACE(c.watts);
        DpsRig rig(c.watts);
        EXPECT_EQ(rig.tick(85.0F), c.action);  // exactly the hot line counts as hot
        EXPECT_EQ(rig.governor.state(), atc::DpsState::ScalingDown);
    }
    // The shadow observer logs actions in this text form, and the run test further down compares
    // it literally.
    EXPECT_EQ(atc::debug(Action{Action::StepDownPowerTarget{1500}}), "StepDownPowerTarget { new_watts: 1500 }");

    DpsRig cool(3000);
    EXPECT_EQ(cool.tick(84.9F), Action{Action::NoOp{}});
    EXPECT_EQ(cool.governor.state(), atc::DpsState::Normal);
}

TEST(DpsGovernor, DangerousTemperatureOverridesWithoutChangingState) {
    DpsRig rig(3000);
    EXPECT_EQ(rig.tick(95.0F), Action{Action::DangerousTempOverride{}});
    EXPECT_EQ(rig.governor.state(), atc::DpsState::Normal);
    // The chip alone can cause the override: the board at 80 degrees is below its hot line.
    EXPECT_EQ(rig.tick(80.0F, 95.0F), Action{Action::DangerousTempOverride{}});
    // The step still starts from the full 3000 W and gives 1500, so the two overrides before it
    // haven't lowered the stored target.
    EXPECT_EQ(rig.tick(90.0F), Action{Action::StepDownPowerTarget{1500}});
    // S9 boards run hotter.
    DpsRig s9(3000, ThermalProfile::S9);
    // 99 degrees would be an override for the S19 family, which reports one at 95. For the S9
    // profile it isn't even hot.
    EXPECT_EQ(s9.tick(99.0F), Action{Action::NoOp{}});
    EXPECT_EQ(s9.tick(110.0F), Action{Action::DangerousTempOverride{}});
}

TEST(DpsGovernor, StepsUpOnlyAfterThirtyCoolMinutesWithASettledTunerAndAFanBelow80) {
    struct Case {
        const char* name;
        float board;
        std::uint8_t fan;
        int cool_ticks;
        Action last;
        atc::DpsState state;
    };
    // Cool from tick 1; the tuner counts as settled from tick 1 too, so it has
    // 30 minutes at tick 61 (29.5 at tick 60).
    const Case cases[] = {
        {"thirty minutes", 80.0F, 79, 61, Action::StepUpPowerTarget{1800}, atc::DpsState::ScalingUp},
        {"twenty-nine minutes", 80.0F, 79, 60, Action::NoOp{}, atc::DpsState::ScalingDown},
        {"fan at 80", 80.0F, 80, 61, Action::NoOp{}, atc::DpsState::ScalingDown},
        {"above the hysteresis", 80.1F, 79, 61, Action::NoOp{}, atc::DpsState::ScalingDown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DpsRig rig(3000);
        (void)rig.tick(90.0F, 0.0F, 50, false);
        // Only the action of the last tick is kept, so a row states what happens at that moment
        // and not that the earlier ticks were quiet.
        Action last = Action::NoOp{};
        for (int i = 0; i < c.cool_ticks; ++i) last = rig.tick(c.board, 0.0F, c.fan);
        EXPECT_EQ(last, c.last);
        EXPECT_EQ(rig.governor.state(), c.state);
    }
    // ScalingUp lasts one tick unless the board is hot again.
    DpsRig up(3000);
    (void)up.tick(90.0F, 0.0F, 50, false);
    for (int i = 0; i < 61; ++i) (void)up.tick(80.0F, 0.0F, 79);
    ASSERT_EQ(up.governor.state(), atc::DpsState::ScalingUp);
    // The state returns to Normal although the single step reached 1800 W of the original 3000:
    // Normal means that no step is in progress, not that the full target is back.
    EXPECT_EQ(up.tick(80.0F), Action{Action::NoOp{}});
    EXPECT_EQ(up.governor.state(), atc::DpsState::Normal);
}

// The governor task keeps its state file while it is away from Normal: written
// when it scales down, removed once it is back.
TEST(DpsGovernor, TaskWritesTheStateFileWhileScaledAndRemovesItOnNormal) {
    brovand_common::sim::TempRoot tmp;
    boost::asio::io_context io;
    TestClock clock(io);
    auto [runtime_tx, runtime_rx] = bsync::watch::channel(brovand_api::MinerState{});
    brovand_autotuner::telemetry::AutotunerStatus tuned;
    // The governor needs a settled tuner before it steps up again. Without this phase it could not
    // leave the scaled state, and the file would remain.
    tuned.phase = "Tuned";
    auto [status_tx, status_rx] = bsync::watch::channel(tuned);
    // The cell holds the bits of a float, not whole degrees, so values have to go in through
    // bit_cast.
    const auto board = std::make_shared<std::atomic<std::uint32_t>>(0);
    const auto stamp = std::make_shared<std::atomic<std::uint32_t>>(0);
    const std::string path = "/data/brova/dps_state.toml";
    DpsGovernorInputs inputs{.runtime = runtime_rx,
                             .autotuner = status_rx,
                             .configured_power_target_watts = 3000,
                             .board_temperature_cells = {board},
                             .board_temperature_times = {stamp},
                             .chip_temperature = nullptr,
                             .daemon_start = clock.now(),
                             .clock = &clock,
                             .root = tmp.root(),
                             .state_path = path};
    bsync::CancellationToken stop;
    // Results are carried out of the coroutine and checked after the run: the ASSERT macros leave
    // with a plain return, which a coroutine doesn't allow.
    std::optional<std::string> while_scaled;
    // Starts as true so that a run that never reaches the check fails instead of passing by
    // accident.
    bool present_after_cooling = true;
    auto drive = [&]() -> Task<void> {
        TaskScope scope(co_await boost::asio::this_coro::executor);
        scope.spawn(dps_governor_task(stop, inputs));
        const auto start = clock.now();
        // Keeps one temperature in force for the given span. Value and time stamp are renewed
        // every 5 seconds, so the governor finds a recent reading during the long cooling as well.
        const auto hold = [&](float celsius, std::chrono::seconds span) -> Task<void> {
            const auto until = clock.now() + span;
            while (clock.now() < until) {
                board->store(std::bit_cast<std::uint32_t>(celsius));
                // Seconds since the start plus one, so the very first stamp already differs from
                // the 0 that the cell begins with.
                stamp->store(static_cast<std::uint32_t>(
                    std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count() + 1));
                co_await clock.sleep(5s);
            }
        };
        // The file is read while the board is still hot, since it is removed again later.
        co_await hold(90.0F, 40s);
        auto written = brovand_common::fs::read_to_string(tmp.root(), path);
        if (written) while_scaled = *written;
        // Forty minutes leave room for the thirty cool minutes, the step up and the further tick
        // that brings the state back to Normal.
        co_await hold(70.0F, 40min);
        present_after_cooling = brovand_common::fs::exists(tmp.root(), path);
        // The task has no end of its own here, so joining without this cancel would wait forever.
        // The join is also needed because the task uses clock through a plain pointer.
        stop.cancel();
        Task<void> ending = scope.join_all();
        co_await std::move(ending);
    };
    ASSERT_TRUE(brovand_common::sim::run_until(io, clock, drive()));
    ASSERT_TRUE(while_scaled.has_value());
    EXPECT_NE(while_scaled->find("state = \"scaling_down\""), std::string::npos) << *while_scaled;
    EXPECT_NE(while_scaled->find("scaled_power_target_watts = 1500"), std::string::npos) << *while_scaled;
    EXPECT_FALSE(present_after_cooling);
}

// ---- tuner driver -----------------------------------------------------------------------

TunerSample sample(double watts, double ths, std::uint16_t mv = 13000, std::uint8_t fan = 20) {
    // The defaults stay under the limits seen in the refusal texts, 14500 mV and fan PWM 30, so a
    // refusal occurs only where a test asks for it.
    return TunerSample{.modelled_watts = watts, .hashrate_ths = ths, .max_voltage_mv = mv, .fan_pwm = fan};
}

TEST(TunerDriver, PowerTargetProbesUntilSteadyThenSlews) {
    TunerDriver driver(atc::AutotuneMode::PowerTarget{1000, false}, 600, 13700);
    // The first three equal readings only prove that the hashrate is steady. The fourth moves the
    // frequency, up by 5 MHz because 900 W is below the 1000 W target.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(driver.tick(sample(900.0, 100.0)), Outcome{Outcome::Probing{}}) << i;
    EXPECT_EQ(driver.tick(sample(900.0, 100.0)), (Outcome{Outcome::Converged{605, 13700}}));
    // 101 is 1 % off 100 and still counts as steady, so the driver moves on to 610 without probing
    // again.
    EXPECT_EQ(driver.tick(sample(900.0, 101.0)), (Outcome{Outcome::Converged{610, 13700}}));
    // More than 5 % off the last hashrate restarts the steadiness count.
    EXPECT_EQ(driver.tick(sample(900.0, 90.0)), Outcome{Outcome::Probing{}});
    EXPECT_EQ(driver.tick(sample(900.0, 90.0)), Outcome{Outcome::Probing{}});
    EXPECT_EQ(driver.tick(sample(900.0, 90.0)), Outcome{Outcome::Probing{}});
    // Probing again took three ticks but kept the operating point: the next step goes from 610 to
    // 615 and doesn't restart at 600.
    EXPECT_EQ(driver.tick(sample(900.0, 90.0)), (Outcome{Outcome::Converged{615, 13700}}));
}

TEST(TunerDriver, HashrateQuotaBecomesAPowerTarget) {
    struct Case {
        const char* name;
        atc::AutotuneMode::HashrateQuota quota;
        double on_target_watts;
    };
    // The quota becomes a share of the rated watts: 0.5 of 3000 W is 1500 W. An absolute 120 TH/s
    // on a 100 TH/s rating would be 1.2, but is held at the full rating, 3000 W.
    const Case cases[] = {
        {"half of 100 TH/s at 3000 W", {.fraction = 0.5F, .absolute_ths = std::nullopt, .rated_max_ths = 100.0F,
                                        .rated_max_watts = 3000, .home_mode = false}, 1500.0},
        {"absolute above the rating", {.fraction = std::nullopt, .absolute_ths = 120.0F, .rated_max_ths = 100.0F,
                                       .rated_max_watts = 3000, .home_mode = false}, 3000.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Modelled power right on the quota's watts: the controller holds.
        TunerDriver driver(c.quota, 600, 13700);
        for (int i = 0; i < 3; ++i) (void)driver.tick(sample(c.on_target_watts, 50.0));
        // Exactly on target the frequency stays at 600. The second driver is one watt under and
        // moves to 604, so the pair of checks pins the converted target from both sides.
        EXPECT_EQ(driver.tick(sample(c.on_target_watts, 50.0)), (Outcome{Outcome::Converged{600, 13700}}));
        TunerDriver under(c.quota, 600, 13700);
        for (int i = 0; i < 3; ++i) (void)under.tick(sample(c.on_target_watts - 1.0, 50.0));
        EXPECT_EQ(under.tick(sample(c.on_target_watts - 1.0, 50.0)), (Outcome{Outcome::Converged{604, 13700}}));
    }
}

TEST(TunerDriver, FrequencyModesSlewFiveMegahertzPerTick) {
    TunerDriver manual(atc::AutotuneMode::Manual{650, 13500, 400, 800}, 600, 13700);
    // The voltage goes straight to its set value, but the frequency needs ten steps of 5 from 600
    // to 650. Nine ticks therefore give 645, and an eleventh must not overshoot.
    for (int i = 1; i <= 9; ++i) (void)manual.tick(sample(0.0, 0.0));
    EXPECT_EQ(manual.point().freq_mhz, 645);
    EXPECT_EQ(manual.tick(sample(0.0, 0.0)), (Outcome{Outcome::Converged{650, 13500}}));
    EXPECT_EQ(manual.tick(sample(0.0, 0.0)), (Outcome{Outcome::Converged{650, 13500}}));

    const atc::AutotuneMode::HashrateTarget target{.target_ths = 100.0, .freq_min_mhz = 400, .freq_max_mhz = 800,
                                                   .voltage_mv = 13600};
    TunerDriver close(target, 600, 13700);
    // 98 of 100 TH/s is close enough to hold the frequency; 90 of 100 causes a step up.
    EXPECT_EQ(close.tick(sample(0.0, 98.0)), (Outcome{Outcome::Converged{600, 13600}}));
    TunerDriver short_by_ten(target, 600, 13700);
    EXPECT_EQ(short_by_ten.tick(sample(0.0, 90.0)), (Outcome{Outcome::Converged{605, 13600}}));

    TunerDriver performance(atc::AutotuneMode::Performance{400, 602, 13000}, 600, 13700);
    // A full step would reach 605, but the band ends at 602, so the last step is cut short.
    EXPECT_EQ(performance.tick(sample(0.0, 0.0)), (Outcome{Outcome::Converged{602, 13000}}));

    // Efficiency steps down while J/TH improves and settles after three
    // ticks without improvement.
    TunerDriver efficiency(atc::AutotuneMode::Efficiency{400, 800, 13000}, 600, 13700);
    // Modelled power is 0 here, so there is no useful J/TH and the driver only probes. The values
    // after it are 30, 29, 29, 29.5 and 29.5 J/TH: the first two each lower the frequency by 5,
    // the other three don't improve and settle it at 590.
    EXPECT_EQ(efficiency.tick(sample(0.0, 50.0)), Outcome{Outcome::Probing{}});
    EXPECT_EQ(efficiency.tick(sample(3000.0, 100.0)), (Outcome{Outcome::Converged{595, 13000}}));
    EXPECT_EQ(efficiency.tick(sample(2900.0, 100.0)), (Outcome{Outcome::Converged{590, 13000}}));
    EXPECT_EQ(efficiency.tick(sample(2900.0, 100.0)), Outcome{Outcome::Probing{}});
    EXPECT_EQ(efficiency.tick(sample(2950.0, 100.0)), Outcome{Outcome::Probing{}});
    EXPECT_EQ(efficiency.tick(sample(2950.0, 100.0)), (Outcome{Outcome::Converged{590, 13000}}));
    // Even 10 J/TH no longer moves a settled driver, so a sudden fall in modelled power can't
    // start the search again.
    EXPECT_EQ(efficiency.tick(sample(1000.0, 100.0)), (Outcome{Outcome::Converged{590, 13000}}));
}

TEST(TunerDriver, RefusalTexts) {
    using M = atc::AutotuneMode;
    struct Case {
        M mode;
        TunerSample input;
        std::string reason;
    };
    // One millivolt above the clamp, so the rows with it test the limit at its edge.
    const std::string hot_voltage = "voltage 14501 mV exceeds HARD clamp 14500 mV — refusing to engage";
    // Where two limits are broken, the order of checks decides the text: the Heater row with fan
    // 90 reports its voltage first. PowerTarget carries no voltage of its own, so there the
    // measured maximum is checked. Its fan cap needs the home flag, whereas Heater applies the cap
    // without one. Equal band limits are refused as well, since the band would have no width.
    const Case cases[] = {
        {M::Performance{400, 800, 14501}, sample(0, 0), hot_voltage},
        {M::Manual{600, 14501, 400, 800}, sample(0, 0), hot_voltage},
        {M::HashrateTarget{100.0, 400, 800, 14501}, sample(0, 0), hot_voltage},
        {M::Efficiency{400, 800, 14501}, sample(0, 0), hot_voltage},
        {M::Heater{1000, 400, 800, 14501}, sample(0, 0, 13000, 90), hot_voltage},
        {M::Performance{800, 800, 13000}, sample(0, 0), "frequency band min 800 MHz >= max 800 MHz"},
        {M::HashrateTarget{0.0, 400, 800, 13000}, sample(0, 0), "hashrate target must be > 0 TH/s"},
        {M::Heater{1000, 400, 800, 13000}, sample(0, 0, 13000, 31),
         "home_mode fan PWM 31 exceeds home cap 30 — refusing to engage"},
        {M::Heater{0, 400, 800, 13000}, sample(0, 0), "heater target_watts must be > 0"},
        {M::PowerTarget{0, false}, sample(0, 0), "power-target controller disabled"},
        {M::PowerTarget{1000, false}, sample(0, 0, 14501), hot_voltage},
        {M::PowerTarget{1000, true}, sample(0, 0, 13000, 31),
         "home_mode fan PWM 31 exceeds home cap 30 — refusing to engage"},
        {M::HashrateQuota{0.5F, std::nullopt, 0.0F, 3000, false}, sample(0, 0),
         "hashrate-quota rated_max_ths must be > 0 TH/s"},
        {M::HashrateQuota{0.5F, std::nullopt, 100.0F, 0, false}, sample(0, 0),
         "hashrate-quota rated_max_watts must be > 0"},
        {M::HashrateQuota{std::nullopt, -1.0F, 100.0F, 3000, false}, sample(0, 0),
         "hashrate-quota absolute_ths must be > 0 TH/s"},
        {M::HashrateQuota{1.5F, std::nullopt, 100.0F, 3000, false}, sample(0, 0),
         "hashrate-quota fraction must be in [0.01, 1.0], got 1.5"},
        {M::HashrateQuota{std::nullopt, std::nullopt, 100.0F, 3000, false}, sample(0, 0),
         "hashrate-quota requires exactly one of `fraction` or `absolute_ths`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // A new driver for each row, and the refusal must come on its very first tick: the checks
        // run before any probing, so bad settings never reach a steady count.
        TunerDriver driver(c.mode, 600, 13700);
        EXPECT_EQ(driver.tick(c.input), Outcome{Outcome::RefusedSafety{c.reason}});
    }
}

TEST(TunerDriver, ModelledPowerByChipFamily) {
    brovand_api::MinerState state;
    state.hashrate_ghs = 95'000.0;
    state.fans.pwm_percent = 40;
    state.chains.resize(3);
    // Two chains at 13.2 V and 500 MHz with 100 chips; the third has no
    // voltage yet and counts with its fixed share only.
    for (std::size_t i = 0; i < 2; ++i) {
        state.chains[i].voltage_mv = 13200;
        state.chains[i].frequency_mhz = 500;
        state.chains[i].chips = 100;
    }
    // Different from the first chain, so the test can tell the highest voltage from the first one
    // and a sum of squares from a doubled square.
    state.chains[1].voltage_mv = 13500;
    const TunerSample s = tuner_sample(state, 0x1362);
    // With these numbers it is 35 + 240 + 513.35, about 788.35 W. Each chain is squared separately
    // before adding; an average voltage would give a slightly different result.
    EXPECT_NEAR(s.modelled_watts, 35.0 + 3 * 80.0 + 2.88e-5 * (13.2 * 13.2 + 13.5 * 13.5) * 500 * 100, 1e-9);
    EXPECT_EQ(s.max_voltage_mv, 13500);
    EXPECT_DOUBLE_EQ(s.hashrate_ths, 95.0);
    EXPECT_EQ(s.fan_pwm, 40);
    // An ID without its own family still gets a base value of 25 W when there are no chains, and
    // the highest voltage of no chains is 0.
    EXPECT_DOUBLE_EQ(tuner_sample(brovand_api::MinerState{}, 0x1234).modelled_watts, 25.0);
    EXPECT_EQ(tuner_sample(brovand_api::MinerState{}, 0x1234).max_voltage_mv, 0);
    // The same busy state gives 0 W for this ID, so its modelled power says nothing about the
    // load.
    EXPECT_DOUBLE_EQ(tuner_sample(state, 0x1360).modelled_watts, 0.0);
}

// ---- the observers in the run: logged, never actuated ------------------------------

TEST(SimObservers, ShadowsLogEveryThirtySecondsAndQueueNoCommand) {
    CaptureSubscriber capture;
    // Three spellings of on, one per switch: "1", "yes" and "TRUE" in capitals must all be
    // accepted. They are set before start_tuning and stay in force during the run.
    EnvOverride dps(std::string(DPS_GOVERNOR_SHADOW_ENV), "1");
    EnvOverride driver(std::string(TUNER_DRIVER_SHADOW_ENV), "yes");
    EnvOverride phases(std::string(VNISH_PHASE_SHADOW_ENV), "TRUE");
    boost::asio::io_context io;
    auto clock = std::make_shared<TestClock>(io);
    brovand_common::sim::TempRoot tmp;
    bsync::CancellationToken shutdown;
    config::BrovandConfig config;
    // This is the target the governor halves, giving the 1500 W in the log. The 1000 W below
    // belongs to the tuner driver alone.
    config.power.target_watts = 3000;
    config.autotune.mode = atc::AutotuneMode::PowerTarget{1000, false};
    config.autotuner.target_hashrate_ths = 100.0;
    DaemonSeams seams;
    seams.hw.root = tmp.root();
    seams.clock = clock;
    auto ctx = DaemonContext::create(config, "", shutdown, seams);

    // A hot, hashing unit: the governor would step down, the controller would
    // move the frequency, the phase machine would lower the voltage.
    brovand_api::MinerState hot;
    hot.hashrate_ghs = 96'000.0;
    hot.chains.resize(3);
    auto [runtime_tx, runtime_rx] = bsync::watch::channel(hot);
    auto state = std::make_shared<RunState>();
    state->runtime_rx = runtime_rx;
    auto [commands_tx, commands_rx] = bsync::mpsc::channel<brovand_api_types::dispatcher::DispatcherCommand>(64);
    // 90 degrees stored as float bits, above the 85 degree hot line and below the 95 degree
    // override, so the logged action is a step down.
    auto die = std::make_shared<std::atomic<std::uint32_t>>(std::bit_cast<std::uint32_t>(90.0F));

    // Everything is passed by value, so the coroutine owns its copies across each suspension and
    // doesn't depend on captured references.
    auto body = [](std::shared_ptr<DaemonContext> c, std::shared_ptr<RunState> run, TuningInputs in,
                   std::shared_ptr<TestClock> clk) -> Task<void> {
        const TuningStart started = start_tuning(*c, co_await boost::asio::this_coro::executor, *run, std::move(in));
        EXPECT_TRUE(started.dps_governor && started.tuner_driver && started.hashrate_target);
        // The shadows start without the autotuner, which isn't enabled in this configuration.
        EXPECT_FALSE(started.autotuner);
        // Five seconds past the third tick, so the count below doesn't depend on whether a tick or
        // this sleep wakes first at 60 s.
        co_await clk->sleep(65s);
        c->shutdown.cancel();
        co_await c->tasks_if_any()->join_all();
    };
    TuningInputs in;
    in.commands = commands_tx;
    in.die_temperature = die;
    auto done = brovand_common::sim::run_until(io, *clock, body(ctx, state, std::move(in), clock));
    ASSERT_TRUE(done.has_value());

    // Ticks at 0, 30 and 60 s, then the stop.
    const auto dps_ticks = capture.with_message("DPS shadow (OBSERVE-ONLY): action LOGGED, NOT actuated");
    ASSERT_EQ(dps_ticks.size(), 3U);
    EXPECT_EQ(dps_ticks[0].field("action"), "StepDownPowerTarget { new_watts: 1500 }");
    EXPECT_EQ(dps_ticks[0].field("dps_state"), "ScalingDown");
    EXPECT_EQ(capture.with_message("TunerDriver shadow (OBSERVE-ONLY): outcome LOGGED, NOT actuated").size(), 3U);
    const auto phase_ticks =
        capture.with_message("VnishPhaseAdapter shadow (OBSERVE-ONLY): action LOGGED, NOT actuated");
    ASSERT_EQ(phase_ticks.size(), 3U);
    EXPECT_EQ(phase_ticks[0].target, "vnish_phase_shadow");
    // The phase machine needs its first tick for the preset, so the voltage step is looked up in
    // the third record and not in the first.
    EXPECT_EQ(phase_ticks[2].field("action"), "StepVoltageDown { dec_volt_mv10: 500 }");
    EXPECT_TRUE(capture.contains("DPS-governor shadow observer stopping"));
    EXPECT_TRUE(capture.contains("TunerDriver shadow observer stopping"));
    EXPECT_TRUE(capture.contains("VnishPhaseAdapter shadow observer stopping"));
    // Nothing was asked of the dispatcher.
    EXPECT_FALSE(commands_rx.try_recv().has_value());
}

TEST(SimObservers, NoSwitchNoObserver) {
    CaptureSubscriber capture;
    // Three ways to be off: not set, "0", and "enabled", which isn't one of the accepted words. A
    // value merely being present must not start an observer.
    EnvOverride dps = EnvOverride::unset(std::string(DPS_GOVERNOR_SHADOW_ENV));
    EnvOverride driver(std::string(TUNER_DRIVER_SHADOW_ENV), "0");
    EnvOverride phases(std::string(VNISH_PHASE_SHADOW_ENV), "enabled");
    boost::asio::io_context io;
    auto clock = std::make_shared<TestClock>(io);
    bsync::CancellationToken shutdown;
    DaemonSeams seams;
    seams.clock = clock;
    auto ctx = DaemonContext::create(config::BrovandConfig{}, "", shutdown, seams);
    auto state = std::make_shared<RunState>();
    state->runtime_rx = bsync::watch::channel(brovand_api::MinerState{}).second;
    auto body = [](std::shared_ptr<DaemonContext> c, std::shared_ptr<RunState> run) -> Task<void> {
        const TuningStart started = start_tuning(*c, co_await boost::asio::this_coro::executor, *run, TuningInputs{});
        EXPECT_FALSE(started.dps_governor || started.tuner_driver || started.hashrate_target);
        c->shutdown.cancel();
        // With no observer started there may be no task scope at all, so it is tested before
        // joining.
        if (auto tasks = c->tasks_if_any()) co_await tasks->join_all();
    };
    ASSERT_TRUE(brovand_common::sim::run_until(io, *clock, body(ctx, state)).has_value());
}

TEST(SimTuningStart, TheBadChipSupervisorSitsBetweenTheDispatcherAndTheWaitingAutotuner) {
    CaptureSubscriber capture;
    EnvOverride dps = EnvOverride::unset(std::string(DPS_GOVERNOR_SHADOW_ENV));
    EnvOverride driver = EnvOverride::unset(std::string(TUNER_DRIVER_SHADOW_ENV));
    EnvOverride phases = EnvOverride::unset(std::string(VNISH_PHASE_SHADOW_ENV));
    boost::asio::io_context io;
    auto clock = std::make_shared<TestClock>(io);
    brovand_common::sim::TempRoot tmp;
    bsync::CancellationToken shutdown;
    config::BrovandConfig config;
    config.autotuner.enabled = true;
    config.autotune.bad_chip.enabled = true;
    // With these two set to 1 a single bad window is enough for an action. Higher values would
    // need more windows than the test sends.
    config.autotune.bad_chip.min_samples = 1;
    config.autotune.bad_chip.repeated_bad_windows = 1;
    config.mining.frequency_mhz = 500;
    DaemonSeams seams;
    seams.hw.root = tmp.root();
    seams.clock = clock;
    auto ctx = DaemonContext::create(config, "", shutdown, seams);
    auto state = std::make_shared<RunState>();
    state->runtime_rx = bsync::watch::channel(brovand_api::MinerState{}).second;

    // The test keeps the sending end in the dispatcher's place. The receiving end goes into the
    // inputs, and start_tuning puts the supervisor between it and the autotuner.
    auto [stats_tx, stats_rx] = bsync::mpsc::channel<brovand_autotuner::chip_stats::ChipStatsSnapshot>(8);
    auto [commands_tx, commands_rx] = bsync::mpsc::channel<brovand_api_types::dispatcher::DispatcherCommand>(64);
    auto [status_tx, status_rx] =
        bsync::watch::channel(brovand_autotuner::telemetry::AutotunerStatus::runtime_unavailable());
    TuningInputs in;
    in.kind = brovand_asic::PicType::Pic16F1704;
    in.chip_stats.emplace(std::move(stats_rx));
    in.commands = commands_tx;
    in.status = status_tx;
    // Chain number and chip count match the window sent below, so its four entries are the four
    // chips of this slot.
    FpgaChainSlot slot;
    slot.alive = true;
    slot.chain_id = 4;
    slot.chip_count = 4;
    in.chains.push_back(slot);

    auto body = [](std::shared_ptr<DaemonContext> c, std::shared_ptr<RunState> run, TuningInputs inputs,
                   ChipStatsSender dispatcher_side, std::shared_ptr<TestClock> clk) -> Task<void> {
        const TuningStart started =
            start_tuning(*c, co_await boost::asio::this_coro::executor, *run, std::move(inputs));
        EXPECT_TRUE(started.bad_chip_supervisor);
        EXPECT_TRUE(started.autotuner);
        brovand_autotuner::chip_stats::ChipStatsSnapshot w;
        w.chain_id = 4;
        w.window_s = 600.0;
        // Chip 0 has no nonces and 20 errors, the others 31 nonces and no errors, so exactly one
        // chip stands out.
        w.nonces = {0, 31, 31, 31};
        w.errors = {20, 0, 0, 0};
        EXPECT_TRUE(dispatcher_side.try_send(w).has_value());
        // Without temperatures the autotuner keeps waiting at its gate.
        co_await clk->sleep(60s);
        c->shutdown.cancel();
        co_await c->tasks_if_any()->join_all();
    };
    auto done = brovand_common::sim::run_until(io, *clock, body(ctx, state, std::move(in), stats_tx, clock));
    ASSERT_TRUE(done.has_value());
    // The initial message proves that the autotuner got past its start, and the checks below that
    // it stopped at the gate without characterizing or sending commands.
    EXPECT_EQ(status_rx.borrow()->message, "Autotuner initialized");
    EXPECT_EQ(capture.with_message("W24-BC-1: bad-chip supervisor action (NOT actuated — telemetry-first)").size(), 1U);
    EXPECT_TRUE(capture.contains("Auto-tuner stopping before characterization started"));
    EXPECT_FALSE(capture.contains("Auto-tuner: Mining stable, beginning per-chip characterization..."));
    EXPECT_FALSE(commands_rx.try_recv().has_value());
}

// ---- bad-chip supervisor task --------------------------------------------------------

brovand_autotuner::chip_stats::ChipStatsSnapshot stats_window(std::uint8_t chain, std::uint64_t tag) {
    brovand_autotuner::chip_stats::ChipStatsSnapshot w;
    w.chain_id = chain;
    w.window_s = 600.0;
    // The tag has no influence on the verdict in these tests; it makes otherwise equal windows
    // distinguishable, so their order can be checked.
    w.measurement_epoch = tag;
    w.nonces = {0, 31, 31, 31};
    w.errors = {20, 0, 0, 0};
    return w;
}

brovand_autotuner::bad_chip::BadChipSupervisor logging_supervisor() {
    config::BadChipConfig cfg;
    cfg.enabled = true;
    cfg.min_samples = 1;
    cfg.repeated_bad_windows = 1;
    return brovand_autotuner::bad_chip::BadChipSupervisor(bad_chip_settings(cfg), {}, 500);
}

TEST(SimBadChipSupervisor, LogsActionsAndForwardsWindowsUnchangedWaitingOnAFullQueue) {
    CaptureSubscriber capture;
    boost::asio::io_context io;
    auto clock = std::make_shared<TestClock>(io);
    auto [in_tx, in_rx] = bsync::mpsc::channel<brovand_autotuner::chip_stats::ChipStatsSnapshot>(8);
    // Room for one window only, so the second send has to wait until the test takes the first one
    // out.
    auto [fwd_tx, fwd_rx] = bsync::mpsc::channel<brovand_autotuner::chip_stats::ChipStatsSnapshot>(1);
    bsync::CancellationToken shutdown;
    // Queued before the task exists, so all three are waiting when it first runs and the counts
    // below are the same each time.
    for (std::uint64_t tag = 1; tag <= 3; ++tag) ASSERT_TRUE(in_tx.try_send(stats_window(4, tag)).has_value());

    auto body = [](bsync::CancellationToken tok, ChipStatsReceiver in, ChipStatsSender fwd, ChipStatsReceiver out,
                   ChipStatsSender input_side, std::shared_ptr<TestClock> clk) -> Task<void> {
        TaskScope scope(co_await boost::asio::this_coro::executor);
        auto task = scope.spawn(bad_chip_supervisor_task(tok, logging_supervisor(), std::move(in), std::move(fwd)));
        co_await clk->sleep(1s);
        // A slow autotuner: one window waits in the forward queue, the
        // supervisor holds the second, the third is still in the input.
        EXPECT_EQ(input_side.capacity(), 7U);
        for (std::uint64_t tag = 1; tag <= 3; ++tag) {
            auto w = co_await out.recv();
            EXPECT_TRUE(w.has_value());
            if (w) {
                EXPECT_EQ(w->measurement_epoch, tag);
                // The whole window is compared, not just its tag: being judged bad must not change
                // what the autotuner receives.
                EXPECT_EQ(*w, stats_window(4, tag));
            }
        }
        // The input's sender is still alive, so the supervisor would wait for more windows. The
        // token is what ends it here, and this way of ending is the one that logs a stop.
        tok.cancel();
        (void)co_await task.join();
    };
    ASSERT_TRUE(brovand_common::sim::run_until(io, *clock,
                                               body(shutdown, std::move(in_rx), std::move(fwd_tx), std::move(fwd_rx),
                                                    in_tx, clock))
                    .has_value());
    const auto warnings = capture.with_message("W24-BC-1: bad-chip supervisor action (NOT actuated — telemetry-first)");
    // All three windows show the same bad chip, but the supervisor remembers that it has
    // blacklisted it and acts on the first one only.
    ASSERT_EQ(warnings.size(), 1U);  // blacklisted once; NoOp windows log nothing
    EXPECT_EQ(warnings[0].level, brovand_common::log::Level::Warn);
    EXPECT_EQ(warnings[0].field("chain_id"), "4");
    EXPECT_EQ(warnings[0].field("action"),
              "BlacklistChip { chain_id: 4, chip_index: 0, reason: HwErrorsExceedNonces }");
    EXPECT_EQ(capture.with_message("W24-BC-1: bad-chip supervisor observer stopping").size(), 1U);
}

TEST(SimBadChipSupervisor, EndsQuietlyWhenTheAutotunerOrTheDispatcherIsGone) {
    for (const bool forward_gone : {true, false}) {
        SCOPED_TRACE(forward_gone);
        CaptureSubscriber capture;
        boost::asio::io_context io;
        auto clock = std::make_shared<TestClock>(io);
        auto [in_tx, in_rx] = bsync::mpsc::channel<brovand_autotuner::chip_stats::ChipStatsSnapshot>(8);
        auto [fwd_tx, fwd_rx] = bsync::mpsc::channel<brovand_autotuner::chip_stats::ChipStatsSnapshot>(8);
        // Only one end is closed in each run. With the receiver gone, a window has to be queued,
        // because the supervisor notices the loss when it tries to forward. With the sender gone,
        // the closed and empty input ends it.
        if (forward_gone) {
            { auto gone = std::move(fwd_rx); }
            ASSERT_TRUE(in_tx.try_send(stats_window(1, 1)).has_value());
        } else {
            { auto gone = std::move(in_tx); }
        }
        // The token is never cancelled, so the run can finish only if the task sees the closed
        // channel itself.
        auto done = brovand_common::sim::run_until(
            io, *clock, bad_chip_supervisor_task(bsync::CancellationToken{}, logging_supervisor(), std::move(in_rx),
                                                 std::move(fwd_tx)));
        ASSERT_TRUE(done.has_value());
        // The stop message belongs to a cancelled token, as in the test above; a closed channel
        // ends the task without it.
        EXPECT_FALSE(capture.contains("W24-BC-1: bad-chip supervisor observer stopping"));
    }
}

}  // namespace
}  // namespace brovand::daemon
