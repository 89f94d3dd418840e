/*
 * Drives the tuner's background monitor, its single steps and the functions around it against a
 * simulated dispatcher on a test clock. A test runs one step, one tick or the whole spawned loop,
 * then compares up to three views: the commands in the dispatcher's audit, the limiter records and
 * the captured log. `MonitorRig` keeps the simulator, the tuner and a limiter table of its own; a
 * started `BackgroundMonitor` brings a separate table, so a test must look at the one its step was
 * given. Time passes only when a test advances the clock, so windows have to be queued before the
 * advance that is to drain them.
 */
#include <brovand_autotuner/aging_tracker.hpp>
#include <brovand_autotuner/sim/sim_dispatcher.hpp>
#include <brovand_autotuner/tuner.hpp>
#include <brovand_autotuner/tuner/fan_thermal.hpp>
#include <brovand_autotuner/tuner/dps_apply.hpp>
#include <brovand_autotuner/tuner/ladders.hpp>
#include <brovand_autotuner/tuner/monitor.hpp>
#include <brovand_autotuner/tuner/power_snapshot.hpp>
#include <brovand_autotuner/tuner/silicon_profile.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace {

using brovand_autotuner::chip_stats::ChipStatsSnapshot;
using brovand_autotuner::sim::SimDispatcher;
using brovand_common::sim::TestClock;
namespace tuner = brovand_autotuner::tuner;
namespace dsp = brovand_api_types::dispatcher;
namespace mpsc = brovand_common::sync::mpsc;
using Source = dsp::FrequencyLimitSource;
using brovand_common::runtime::Task;

constexpr std::uint8_t CHAIN = 6;
constexpr std::uint8_t CHIPS = 4;

// Four BM1387 chips tuned to 525 MHz behind a served dispatcher.
struct MonitorRig {
    // Builds from the bottom up: the simulator, the command channel, the serving task, and only
    // then the first frequency commands. `run_one` waits for an answer to those, so the dispatcher
    // must already be spawned when they go out.
    explicit MonitorRig(brovand_autotuner::sim::SimDispatcherOptions options = {}) {
        auto cfg = brovand_asic::sim::SiliconModelConfig::s9(3);
        cfg.chains = 1;
        cfg.chips_per_chain = CHIPS;
        auto [stx, srx] = mpsc::channel<ChipStatsSnapshot>(8);
        // The receiving end is kept for the tests that read the simulator's own statistics.
        stats_rx.emplace(std::move(srx));
        sim.emplace(clock, std::make_shared<brovand_asic::sim::SiliconModel>(cfg),
                    std::vector<brovand_autotuner::sim::SimChain>{{CHAIN, 0, brovand_autotuner::sim::PIC16_CLAMP, true}},
                    std::move(stx), options);
        auto [ctx, crx] = mpsc::channel<dsp::DispatcherCommand>(16);
        commands.emplace(std::move(ctx));
        (void)scope.spawn(sim->serve(std::move(crx)));
        auto_tuner = tuner::build_tuner_context({}, 650, "BM1387", "pic16", nullptr);
        // The clock is a member of the rig, so the pointer gets a deleter that does nothing; a
        // normal one would free memory it does not own.
        auto_tuner.clock = std::shared_ptr<brovand_common::clock::Clock>(&clock, [](auto*) {});
        // Anything the tuner saves (profiles, resume state) lands in the
        // rig's own tree, never the host's.
        auto_tuner.root = files.root();
        // Sets 525 MHz on both sides, in the limiter record and in the dispatcher.
        // `expect_running` compares the two later and would fail from the start if one were left
        // out.
        for (std::uint8_t i = 0; i < CHIPS; ++i) {
            limiters[{CHAIN, i}] = tuner::fresh_limiter(CHAIN, i, 0x1387, 525);
            run_one(tuner::apply_chip_frequency(*commands, CHAIN, i, 525));
        }
        // Ladder, loss of 0.02 per degree, threshold 60, emergency 75 and hysteresis 5. The
        // thermal tests compute their expected steps from these numbers.
        thermal[CHAIN] = {tuner::family_ladder(0x1387), 0.02F, 60.0F, 75.0F, 5.0F};
        brovand_autotuner::profile::TuningProfile profile;
        profile.chain_id = CHAIN;
        profile.chip_type = "BM1387";
        profile.chip_count = CHIPS;
        // The profile repeats the 525 MHz of the limiters, because a monitor started from this
        // tuner gets no other source for its records than the tuner itself.
        for (std::uint8_t i = 0; i < CHIPS; ++i) {
            brovand_autotuner::profile::ChipProfile chip;
            chip.chip_index = i;
            chip.operating_mhz = 525;
            profile.chips.push_back(chip);
        }
        auto_tuner.profiles[CHAIN] = profile;
    }
    // Cancels the serving task and then lets it unwind while the simulator, the channels and the
    // clock it uses are still alive. Member destruction starts only after this body.
    ~MonitorRig() {
        scope.cancel();
        clock.run_until_idle();
    }

    // Checks two levels: that the task ended at all, and that what it returned is a success. The
    // ASSERT leaves this function only, so a caller goes on after a failure.
    template <class T>
    void run_one(brovand_common::runtime::Task<T> task) {
        auto done = brovand_common::sim::run_until(io, clock, std::move(task));
        ASSERT_TRUE(done.has_value() && done->has_value());
    }
    // Commands the dispatcher handled by the step.
    std::vector<std::string> thermal_step(std::optional<float> temp_c) {
        ChipStatsSnapshot s;
        s.chain_id = CHAIN;
        s.nonces.assign(CHIPS, 10);
        s.errors.assign(CHIPS, 0);
        s.board_temp_c = temp_c;
        const auto before = sim->audit().size();
        run_one(tuner::apply_thermal_compensation(auto_tuner, *commands, limiters, nullptr, thermal, s));
        return commands_since(before);
    }
    // Takes no fan value: the clamp reads it from the tuner's settings, which a test changes
    // beforehand.
    std::vector<std::string> fan_step() {
        const auto before = sim->audit().size();
        run_one(tuner::apply_fan_clamp(auto_tuner, *commands, limiters, nullptr, CHAIN));
        return commands_since(before);
    }
    // The same step on the monitor's limiters instead of the rig's. The lambda without captures
    // turns the awaited call into the kind of task `run_one` accepts; what it needs travels as
    // parameters into the coroutine's frame.
    std::vector<std::string> fan_step_of(tuner::BackgroundMonitor& monitor) {
        const auto before = sim->audit().size();
        run_one([](tuner::BackgroundMonitor& m, tuner::AutoTuner& t,
                   tuner::CommandSender c) -> brovand_common::runtime::Task<std::expected<void, int>> {
            co_await tuner::apply_fan_clamp(t, c, m.limiters(), nullptr, CHAIN);
            co_return std::expected<void, int>{};
        }(monitor, auto_tuner, *commands));
        return commands_since(before);
    }
    // Returns what one pass of the silicon profile sent. The list is read only after the
    // synchronisation, since an unacknowledged command may still be queued when the pass itself
    // returns.
    std::vector<std::string> silicon_tick() {
        const auto before = sim->audit().size();
        run_one([](tuner::AutoTuner& t, tuner::LimiterTable& l,
                   tuner::CommandSender c) -> brovand_common::runtime::Task<std::expected<void, int>> {
            co_await tuner::apply_silicon_profile(t, t.silicon_profile, c, l);
            co_return std::expected<void, int>{};
        }(auto_tuner, limiters, *commands));
        // Work times are not acknowledged: wait until the dispatcher took them.
        run_one(tuner::sync_dispatcher(*commands));
        auto sent = commands_since(before);
        // Drops the barrier that the synchronisation added, so a pass that sent nothing gives an
        // empty list.
        sent.pop_back();
        return sent;
    }
    // Asks the dispatcher alone. It is the check for tests with a monitor, where the rig's own
    // limiter table is not the one being changed.
    void expect_dispatcher_running(std::uint16_t mhz) {
        for (std::uint8_t i = 0; i < CHIPS; ++i) {
            SCOPED_TRACE(int{i});
            EXPECT_EQ(sim->effective_mhz(CHAIN, i), mhz);
        }
    }
    // One health check of `window` against `monitor`'s limiters.
    void check_health(tuner::BackgroundMonitor& monitor, ChipStatsSnapshot window) {
        run_one([](tuner::BackgroundMonitor& m, tuner::AutoTuner& t, tuner::CommandSender c,
                   ChipStatsSnapshot w) -> brovand_common::runtime::Task<std::expected<void, int>> {
            co_await tuner::check_chain_health(t, c, m.limiters(), m.health(), std::move(w));
            co_return std::expected<void, int>{};
        }(monitor, auto_tuner, *commands, std::move(window)));
    }
    // The audit only grows here, so its size before a step marks where that step's commands begin.
    std::vector<std::string> commands_since(std::size_t before) const {
        std::vector<std::string> out;
        for (std::size_t i = before; i < sim->audit().size(); ++i) out.push_back(sim->audit()[i].command);
        return out;
    }
    void expect_running(std::uint16_t mhz) {
        for (std::uint8_t i = 0; i < CHIPS; ++i) {
            SCOPED_TRACE(int{i});
            // The extra parentheses keep the comma inside the braces from splitting the macro's
            // arguments. A missing record would be created here with its default values and fail
            // the comparison.
            EXPECT_EQ((limiters[{CHAIN, i}].effective_mhz), mhz);
            EXPECT_EQ(sim->effective_mhz(CHAIN, i), mhz);
        }
    }

    // The order of the members is part of the design: the context comes before the clock and the
    // scope built on it, and the clock before the tuner that points to it. Destruction runs the
    // other way round.
    brovand_common::sim::TempRoot files;
    boost::asio::io_context io;
    TestClock clock{io};
    brovand_common::runtime::TaskScope scope{io.get_executor()};
    // Optional because the channel exists only once the constructor's body runs; the same goes for
    // the simulator and the command sender.
    std::optional<mpsc::Receiver<ChipStatsSnapshot>> stats_rx;
    std::optional<SimDispatcher> sim;
    std::optional<mpsc::Sender<dsp::DispatcherCommand>> commands;
    tuner::AutoTuner auto_tuner;
    tuner::LimiterTable limiters;
    std::map<std::uint8_t, tuner::ChainThermalSettings> thermal;
};

// The audit's text for one ceiling. No value means the ceiling is lifted, which the audit prints
// as `none`.
std::string ceiling_cmd(int chip, std::optional<int> mhz, Source source) {
    return "SetChipFrequencyLimit chain=6 chip=" + std::to_string(chip) +
           " max=" + (mhz ? std::to_string(*mhz) : std::string("none")) +
           " source=" + std::to_string(dsp::source_index(source));
}

// What a step sends when its ceilings move the running frequency: one line per chip, then the
// chain's work time for the new lowest frequency, then a barrier. With four chips that is six
// commands.
std::vector<std::string> batch(std::optional<int> mhz, Source source, int work_time) {
    std::vector<std::string> out;
    for (int i = 0; i < CHIPS; ++i) out.push_back(ceiling_cmd(i, mhz, source));
    out.push_back("UpdateWorkTime chain=6 min_freq=" + std::to_string(work_time));
    out.push_back("Barrier");
    return out;
}

}  // namespace

// The rows share one rig, so each starts from the ceiling the row before it left behind; moving a
// row changes what the next one has to send.
TEST(SimTunerThermal, DeratesThrottlesAndRestoresByBoardTemperature) {
    brovand_common::sim::CaptureSubscriber capture;
    MonitorRig rig;
    const auto T = Source::AutotunerThermal;
    struct Step {
        const char* what;
        std::optional<float> temp;
        std::vector<std::string> commands;
        std::uint16_t running;
    };
    // The ceiling is lifted only below 60 - 5 = 55 degrees: 56 keeps it and 54.9 lifts it. A
    // window without a temperature changes nothing. A repeated result sends nothing, as the record
    // already holds that ceiling.
    const std::vector<Step> steps = {
        // 1 - (70 - 60) x 0.02 = 0.8: 420 MHz, snapped to 400.
        {"derating", 70.0F, batch(400, T, 400), 400},
        {"same temperature", 70.0F, {}, 400},
        {"exactly the threshold", 60.0F, {}, 400},
        {"exactly the emergency", 75.0F, batch(200, T, 200), 200},
        {"emergency again", 80.0F, {}, 200},
        // 0.9 x 525 = 472.5: 462 on this ladder.
        {"derating replaces the emergency", 65.0F, batch(462, T, 462), 462},
        {"inside the hysteresis", 56.0F, {}, 462},
        {"no temperature", std::nullopt, {}, 462},
        {"cool", 54.9F, batch(std::nullopt, T, 525), 525},
        {"cool again", 40.0F, {}, 525},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(rig.thermal_step(s.temp), s.commands);
        rig.expect_running(s.running);
    }
    // The warning follows the reading and not the change: the row at 80 degrees sent no command
    // and still reports.
    EXPECT_EQ(capture.with_message("EMERGENCY THERMAL THROTTLE: board temp 75.0C >= 75.0C — all chips to 200 MHz").size(),
              1U);
    EXPECT_EQ(capture.with_message("EMERGENCY THERMAL THROTTLE: board temp 80.0C >= 75.0C — all chips to 200 MHz").size(),
              1U);
    EXPECT_EQ(capture.with_message("AUTOTUNE: UpdateWorkTime chain=6 min_freq=462 MHz (thermal deration)").size(), 1U);

    // The derating factor bottoms out at 0.5: 262 MHz, snapped to 250.
    rig.thermal[CHAIN].derating_per_c = 0.1F;
    // 1 - (74 - 60) x 0.1 would be -0.4; without the lower bound of 0.5 the chips would be asked
    // for a negative frequency.
    EXPECT_EQ(rig.thermal_step(74.0F), batch(250, T, 250));
    // Another source's ceiling still holds.
    EXPECT_EQ(rig.thermal_step(50.0F), batch(std::nullopt, T, 525));
    // The tuner's own ceiling has just been lifted, so the 300 MHz can come only from this second
    // source.
    rig.run_one(tuner::apply_chip_frequency_limit(*rig.commands, CHAIN, 2, 300, Source::Thermal));
    EXPECT_EQ(rig.sim->effective_mhz(CHAIN, 2), 300);
}

TEST(SimTunerThermal, RefusedCeilingIsLeftUnrecordedAndTriedAgain) {
    brovand_common::sim::CaptureSubscriber capture;
    MonitorRig rig;
    // The index picks the kind of command whose answer is withheld. The sender has to treat the
    // silence as a refusal.
    rig.sim->faults().drop_ack[3] = true;  // SetChipFrequencyLimit
    (void)rig.thermal_step(70.0F);
    EXPECT_EQ(capture.with_message("Thermal derating: failed to apply per-chip ceiling").size(), 4U);
    // An empty record is what makes the retry work. Had the step noted 400 without an answer, the
    // next one would see nothing to change and the ceiling would be lost.
    EXPECT_FALSE((rig.limiters[{CHAIN, 0}].thermal_cap_mhz.has_value()));
    EXPECT_EQ((rig.limiters[{CHAIN, 0}].effective_mhz), 525);
    rig.sim->faults() = {};
    // The same temperature as before, yet the whole batch goes out again, because nothing was
    // recorded.
    EXPECT_EQ(rig.thermal_step(70.0F), batch(400, Source::AutotunerThermal, 400));
}

TEST(SimTunerFanClamp, ClampsToTheFanFactorAndSendsOnlyChanges) {
    MonitorRig rig;
    const auto F = Source::FanClamp;
    EXPECT_TRUE(rig.fan_step().empty());  // fans not steered: no clamp

    // f(50) = 0.788: 413 MHz, snapped to 400.
    rig.auto_tuner.settings.current_fan_pwm = 50;
    EXPECT_EQ(rig.fan_step(), batch(400, F, 400));
    rig.expect_running(400);
    EXPECT_TRUE(rig.fan_step().empty());

    // A ceiling that does not move the running frequency needs no batch close.
    for (auto& [key, s] : rig.limiters) {
        // 300 lies below both the old ceiling of 400 and the new one of 425, so raising the
        // ceiling cannot change what runs. The effective frequency is derived from the base, hence
        // the recomputation after each change.
        s.base_mhz = 300;
        brovand_autotuner::chip_stats::recompute_limits(s);
    }
    rig.auto_tuner.settings.current_fan_pwm = 64;  // 0.85: 446 -> 425
    auto sent = rig.fan_step();
    // Four ceilings and nothing more: no work time and no barrier. The 425 also shows that the
    // factor is taken from the 525 of the profile, since 0.85 x 300 would give 255.
    EXPECT_EQ(sent.size(), 4U);
    EXPECT_EQ(sent.back(), ceiling_cmd(3, 425, F));

    // Lifting ceilings above the running frequency moves nothing either.
    rig.auto_tuner.settings.current_fan_pwm = 100;
    // At 100 the factor is 1.0, which sets no clamp. The ceilings still have to be lifted one by
    // one, or the dispatcher would keep the 425 after the records had dropped it.
    EXPECT_EQ(rig.fan_step().size(), 4U);
    EXPECT_FALSE((rig.limiters[{CHAIN, 1}].fan_clamp_mhz.has_value()));
}

TEST(TunerFanClamp, CeilingBelowTheLadderFallsBackToTheMinimum) {
    // 0.65 x 500 = 325 is below this ladder's first step, so there is nothing to snap to and the
    // minimum of 200 is used. On the next ladder 325 is itself a step. A factor of 0.99 is too
    // close to 1 for a clamp and gives no ceiling.
    EXPECT_EQ(tuner::fan_clamp_ceiling(0.65, 500, tuner::family_ladder(0x1368), 200), 200);  // 325, ladder from 400
    EXPECT_EQ(tuner::fan_clamp_ceiling(0.65, 500, tuner::family_ladder(0x1387), 200), 325);
    EXPECT_EQ(tuner::fan_clamp_ceiling(0.99, 500, tuner::family_ladder(0x1387), 200), std::nullopt);
}

TEST(TunerLimiters, LabelAndAverage) {
    tuner::LimiterTable t;
    EXPECT_EQ(brovand_autotuner::chip_stats::limiter_reason(t), std::nullopt);
    EXPECT_EQ(brovand_autotuner::chip_stats::average_effective_mhz(t), std::nullopt);
    t[{1, 0}] = tuner::fresh_limiter(1, 0, 0x1362, 500);
    t[{1, 1}] = tuner::fresh_limiter(1, 1, 0x1362, 400);
    t[{1, 2}] = tuner::fresh_limiter(1, 2, 0x1362, 600);
    t[{1, 2}].excluded = true;
    // (500 + 400) / 2 = 450. The excluded chip's 600 would have raised the average to 500.
    EXPECT_EQ(brovand_autotuner::chip_stats::average_effective_mhz(t), 450.0);
    t[{1, 0}].fan_clamp_mhz = 450;
    // The label comes from the ceiling in the record. The effective frequency was not recomputed
    // here and does not matter for it.
    EXPECT_EQ(brovand_autotuner::chip_stats::limiter_reason(t), "fan_clamp");
    t[{1, 1}].thermal_cap_mhz = 450;  // above base: in force, not capping
    brovand_autotuner::chip_stats::recompute_limits(t[{1, 1}]);
    EXPECT_FALSE((t[{1, 1}].thermally_derated));
    EXPECT_EQ(brovand_autotuner::chip_stats::limiter_reason(t), "thermal");
    // The label ranks its causes: sensor safety over thermal over fan clamp, whichever chip holds
    // them. This ceiling sits on the excluded chip and still names the chain.
    t[{1, 2}].sensor_safety_cap_mhz = 200;
    EXPECT_EQ(brovand_autotuner::chip_stats::limiter_reason(t), "sensor_safety");
}

namespace {

// One chip with a chosen error share: errors over nonces plus errors, so (99, 1) is 1 %.
ChipStatsSnapshot window(std::uint64_t nonces, std::uint64_t errors) {
    ChipStatsSnapshot s;
    s.chain_id = 2;
    s.nonces = {nonces};
    s.errors = {errors};
    return s;
}

// The snapshot (1-based) on which chip 0 is flagged, 0 if never within `max`.
int flagged_at(brovand_autotuner::aging_tracker::AgingTracker& tracker, const std::vector<ChipStatsSnapshot>& seq) {
    // Stops at the first flag and leaves the rest of the sequence unfed. The tracker keeps its
    // state, so a caller can continue from there.
    for (std::size_t i = 0; i < seq.size(); ++i) {
        if (!tracker.update(seq[i]).empty()) return static_cast<int>(i) + 1;
    }
    return 0;
}

}  // namespace

TEST(AgingTracker, FlagsSustainedErrorsOnly) {
    using brovand_autotuner::aging_tracker::AgingTracker;
    {
        SCOPED_TRACE("1 % from the first snapshot");
        AgingTracker t;
        // The first window sets the average outright, which is why it reads 0.01 at once. Each
        // window is then above the threshold and the tenth in a row raises the flag.
        EXPECT_EQ(flagged_at(t, std::vector<ChipStatsSnapshot>(20, window(99, 1))), 10);
        EXPECT_DOUBLE_EQ((t.ema().at({2, 0})), 0.01);
    }
    {
        SCOPED_TRACE("1 % after a long clean history");
        AgingTracker t;
        // From an average of 0 the errors seep in slowly. A weight of 0.01 per window gives 1 % x
        // (1 - 0.99^36) = 0.304 % at window 36, the first above 0.3 %; nine more make ten in a
        // row, hence 45.
        for (int i = 0; i < 2000; ++i) (void)t.update(window(100, 0));
        EXPECT_EQ(flagged_at(t, std::vector<ChipStatsSnapshot>(100, window(99, 1))), 45);
    }
    {
        SCOPED_TRACE("one evaluation at or below the threshold restarts the count");
        AgingTracker t;
        // Nine high windows, one short of a flag. The next update would raise it if the changed
        // threshold did not intervene.
        for (int i = 0; i < 9; ++i) EXPECT_TRUE(t.update(window(99, 1)).empty());
        // Raising the threshold gives a low verdict without touching the average, which a window
        // without errors would have pulled down. The count starts at zero again and needs ten
        // further windows.
        t.threshold = 1.0;
        EXPECT_TRUE(t.update(window(99, 1)).empty());
        t.threshold = 0.003;
        EXPECT_EQ(flagged_at(t, std::vector<ChipStatsSnapshot>(20, window(99, 1))), 10);
    }
    {
        SCOPED_TRACE("empty windows change nothing");
        AgingTracker t;
        std::vector<ChipStatsSnapshot> seq;
        for (int i = 0; i < 30; ++i) {
            seq.push_back(window(99, 1));
            seq.push_back(window(0, 0));
            seq.push_back(ChipStatsSnapshot{});
        }
        // Each round adds three snapshots and only the first has nonces. The tenth such window
        // sits at 3 x 9 + 1 = 28. Had the empty ones reset the count, no flag would ever come.
        EXPECT_EQ(flagged_at(t, seq), 28);  // the 10th evaluated window
    }
}

TEST(AgingTracker, UnflaggedChipsStartCountingAgainAndKeepTheirAverage) {
    brovand_common::sim::CaptureSubscriber capture;
    brovand_autotuner::aging_tracker::AgingTracker t;
    // 2 of 100 is 2 % from the first window on, so the average needs no time to settle and the
    // tenth update flags.
    for (int i = 0; i < 10; ++i) (void)t.update(window(98, 2));
    ASSERT_EQ(t.flagged().size(), 1U);
    const auto events = capture.with_message(
        "Aging detected: chip 0 on chain 2 shows sustained elevated error rate (EMA 2.000%) — triggering "
        "re-characterization");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].field("flagged_total"), "1");
    const double ema = t.ema().at({2, 0});
    const std::vector<brovand_autotuner::aging_tracker::ChipKey> done{{2, 0}};
    // Only the count and the flag are cleared. As the average stays above the threshold, ten more
    // windows are enough for a new flag.
    t.unflag(done);
    EXPECT_TRUE(t.flagged().empty());
    EXPECT_EQ((t.consecutive_high().at({2, 0})), 0U);
    EXPECT_EQ((t.ema().at({2, 0})), ema);
    // Nine quiet updates and a flag on the tenth: the count really began at zero and the flag is
    // raised anew, not remembered.
    for (int i = 0; i < 9; ++i) EXPECT_TRUE(t.update(window(98, 2)).empty());
    EXPECT_EQ(t.update(window(98, 2)).size(), 1U);
}

namespace {

// A full minute of the rig's chain with no errors. Tests copy it and spoil single chips, so what
// differs from a healthy window is written out in the test.
ChipStatsSnapshot chain_window(std::optional<float> temp_c) {
    ChipStatsSnapshot s;
    s.chain_id = CHAIN;
    s.window_s = 60.0;
    s.nonces.assign(CHIPS, 4000);  // about the rate of a BM1387 at 525 MHz
    s.errors.assign(CHIPS, 0);
    s.board_temp_c = temp_c;
    return s;
}

}  // namespace

// The pass with a refusal and the one without share each check, so the difference between sent and
// recorded shows up side by side.
TEST(SimTunerMonitor, StartupFanClampIsSentAndOnlyAcknowledgedCeilingsRecorded) {
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "acknowledged");
        MonitorRig rig;
        rig.auto_tuner.settings.current_fan_pwm = 50;  // 0.788 x 525 -> 400
        rig.sim->faults().drop_ack[3] = refused;      // SetChipFrequencyLimit
        auto monitor = tuner::BackgroundMonitor::start(rig.auto_tuner);
        rig.run_one([](tuner::BackgroundMonitor& m, tuner::AutoTuner& t,
                       tuner::CommandSender c) -> brovand_common::runtime::Task<std::expected<void, int>> {
            co_await m.send_startup_fan_clamp(t, c);
            co_return std::expected<void, int>{};
        }(monitor, rig.auto_tuner, *rig.commands));
        for (std::uint8_t i = 0; i < CHIPS; ++i) {
            SCOPED_TRACE(int{i});
            // An unanswered ceiling may still have been applied: only the
            // answered one counts as recorded.
            if (!refused) {
                EXPECT_EQ(rig.sim->effective_mhz(CHAIN, i), 400);
            }
            const auto& rec = monitor.limiters().at({CHAIN, i});
            // A refused ceiling leaves the record empty and the effective frequency at 525, even
            // though the dispatcher may be running at 400. Recording too little costs a repeated
            // command; recording too much would hide a ceiling that was never set.
            EXPECT_EQ(rec.fan_clamp_mhz, refused ? std::nullopt : std::optional<std::uint16_t>(400));
            EXPECT_EQ(rec.effective_mhz, refused ? 525 : 400);
        }
        // The published factor is read from the records too, so a refused clamp is not named as a
        // cause.
        EXPECT_EQ(rig.auto_tuner.active_limiting_factor,
                  refused ? std::nullopt : std::optional<std::string>("fan_clamp"));
        // The chain's next fan clamp sends what is still unrecorded.
        rig.sim->faults() = {};
        // After a refusal the step sends four ceilings, the work time and the barrier. After an
        // acknowledgement the records already match and nothing goes out.
        EXPECT_EQ(rig.fan_step_of(monitor).size(), refused ? CHIPS + 2U : 0U);
    }
}

// Runs the whole monitor loop, so queueing, draining and judging are covered together. `safety`
// tells apart two ways to 200 MHz: the thermal emergency, which sets no override, and the lost
// sensor, which does.
TEST(SimTunerMonitor, EveryChipAtTheMinimumAfterTheTickThatDrainsAnUnsafeSnapshot) {
    struct Case {
        const char* what;
        std::vector<std::optional<float>> temps;  // one window per tick
        std::uint16_t running;
        bool safety;
    };
    // Three windows in a row without a temperature are needed. In the last row a reading arrives
    // in the third and ends the run before it gets there.
    const std::vector<Case> cases = {
        {"at the emergency", {50.0F, 75.0F}, 200, false},
        {"two without temperature", {std::nullopt, std::nullopt}, 525, false},
        {"three without temperature", {std::nullopt, std::nullopt, std::nullopt}, 200, true},
        {"temperature back on the third", {std::nullopt, std::nullopt, 50.0F}, 525, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        brovand_common::sim::CaptureSubscriber capture;
        MonitorRig rig;
        auto [stx, srx] = mpsc::channel<ChipStatsSnapshot>(16);
        brovand_common::sync::CancellationToken cancel;
        auto handle = rig.scope.spawn(tuner::run_background_monitor(rig.auto_tuner, *rig.commands, std::move(srx), cancel));
        rig.clock.run_until_idle();  // start-up and the first tick, on an empty queue
        for (const auto& t : c.temps) {
            ChipStatsSnapshot window = chain_window(t);
            // Gives each window an epoch of its own, counted from 1. The subtraction works because
            // `t` is a reference into `temps`; with a copy the two pointers would have nothing to
            // do with each other.
            window.measurement_epoch = (&t - c.temps.data()) + 1;
            // Queued before the clock moves, because the tick judges what it finds waiting.
            ASSERT_TRUE(stx.try_send(std::move(window)).has_value());
            rig.clock.advance(std::chrono::seconds(60));
            rig.clock.run_until_idle();
        }
        rig.expect_dispatcher_running(c.running);
        EXPECT_EQ(rig.auto_tuner.safety_override.has_value(), c.safety);

        // The loop holds references to the rig and the token of this round, so it has to end
        // before they go out of scope. Stopping also withdraws the published average frequency.
        cancel.cancel();
        rig.clock.run_until_idle();
        EXPECT_TRUE(handle.is_finished());
        EXPECT_EQ(rig.auto_tuner.avg_frequency_mhz, std::nullopt);
        EXPECT_TRUE(capture.contains("Auto-tuner background monitor stopping"));
    }
}

// A tick's one-second snapshots of a chain are one window: a chip silent in
// most seconds, or a second without a temperature, is not a dead chip, a
// board fault or a lost sensor.
TEST(SimTunerMonitor, ShortSnapshotsOfOneWindowAreJudgedTogether) {
    brovand_common::sim::CaptureSubscriber capture;
    MonitorRig rig;
    // All sixty snapshots wait in the queue before the tick, so the capacity must be at least
    // that; 64 leaves some room.
    auto [stx, srx] = mpsc::channel<ChipStatsSnapshot>(64);
    brovand_common::sync::CancellationToken cancel;
    auto handle = rig.scope.spawn(tuner::run_background_monitor(rig.auto_tuner, *rig.commands, std::move(srx), cancel));
    rig.clock.run_until_idle();
    for (int second = 0; second < 60; ++second) {
        // Only the last second has a temperature. Judged singly, the 59 before it would long have
        // passed the three that trigger the sensor safety.
        ChipStatsSnapshot s = chain_window(second == 59 ? std::optional<float>(50.0F) : std::nullopt);
        s.window_s = 1.0;
        // One epoch for all of them marks the snapshots as parts of the same measurement.
        s.measurement_epoch = 7;
        // Each chip finds a nonce in one second of ten, none in the others.
        for (std::uint8_t i = 0; i < CHIPS; ++i) s.nonces[i] = second % 10 == i ? 2 : 0;
        ASSERT_TRUE(stx.try_send(std::move(s)).has_value());
    }
    rig.clock.advance(std::chrono::seconds(60));
    rig.clock.run_until_idle();
    rig.expect_dispatcher_running(525);
    // The frequency alone would not show a false alarm that was only logged, so nothing from
    // warning level upwards may appear.
    for (const auto& e : capture.events()) EXPECT_LT(e.level, brovand_common::log::Level::Warn) << e.body;
    EXPECT_EQ(rig.auto_tuner.safety_override, std::nullopt);
    cancel.cancel();
    rig.clock.run_until_idle();
    EXPECT_TRUE(handle.is_finished());
}

TEST(SimTunerMonitor, SensorSafetyLiftsWhenTheTemperatureReturns) {
    brovand_common::sim::CaptureSubscriber capture;
    MonitorRig rig;
    auto monitor = tuner::BackgroundMonitor::start(rig.auto_tuner);
    // Hands one window to the monitor directly, without queue, clock or tick, so that each call is
    // exactly one snapshot for the missing-temperature count.
    auto process = [&](std::optional<float> temp) {
        rig.run_one([](tuner::BackgroundMonitor& m, tuner::AutoTuner& t, tuner::CommandSender c,
                       ChipStatsSnapshot s) -> brovand_common::runtime::Task<std::expected<void, int>> {
            co_await m.process_snapshot(t, c, std::move(s));
            co_return std::expected<void, int>{};
        }(monitor, rig.auto_tuner, *rig.commands, chain_window(temp)));
    };
    // The limit is reached on the third call. The fourth still reports, now with its own count,
    // and that is why the message with a 4 appears once.
    for (int i = 0; i < 4; ++i) process(std::nullopt);
    EXPECT_EQ(capture.with_message("SAFETY: temperature sensor data missing for 4 consecutive snapshots — forcing all "
                                   "chips to minimum frequency (200 MHz)")
                  .size(),
              1U);
    rig.expect_dispatcher_running(200);
    EXPECT_EQ(rig.auto_tuner.active_limiting_factor, "sensor_safety");
    EXPECT_EQ(rig.auto_tuner.phase, tuner::TunerPhase::BackgroundAdjust);

    // A single reading is enough: the ceiling, the override and the label go away together and the
    // count is dropped. A count left behind would make the next gap trigger early.
    process(50.0F);
    rig.expect_dispatcher_running(525);
    EXPECT_EQ(rig.auto_tuner.safety_override, std::nullopt);
    EXPECT_EQ(rig.auto_tuner.active_limiting_factor, std::nullopt);
    EXPECT_TRUE(rig.auto_tuner.missing_temp_counts.empty());
}

TEST(SimTunerMonitor, ChipHealthIsPublishedAfterEachWindowOnlyWhileSomeoneListens) {
    MonitorRig rig;
    auto [htx, hrx] = brovand_common::sync::watch::channel(brovand_autotuner::telemetry::ChipHealthSnapshot{});
    // `hrx` stays alive at first, which is what counts as somebody listening.
    rig.auto_tuner.chip_health_tx.emplace(std::move(htx));
    auto monitor = tuner::BackgroundMonitor::start(rig.auto_tuner);
    auto process = [&](ChipStatsSnapshot s) {
        rig.run_one([](tuner::BackgroundMonitor& m, tuner::AutoTuner& t, tuner::CommandSender c,
                       ChipStatsSnapshot w) -> brovand_common::runtime::Task<std::expected<void, int>> {
            co_await m.process_snapshot(t, c, std::move(w));
            co_return std::expected<void, int>{};
        }(monitor, rig.auto_tuner, *rig.commands, std::move(s)));
    };
    ChipStatsSnapshot erring = chain_window(50.0F);
    // 400 errors beside 4000 nonces is 9.09 %, enough to make this chip's entry differ from a
    // healthy one.
    erring.errors[2] = 400;
    process(erring);
    // A copy of the list, not a view into the channel, so it can still be compared after the
    // second window.
    const auto published = rig.auto_tuner.chip_health_tx->borrow()->chips;
    EXPECT_EQ(published, monitor.health().snapshot());
    ASSERT_EQ(published.size(), std::size_t{CHIPS});
    EXPECT_GT(published[2].error_rate_pct, 0.0);

    // Nobody listens: the channel keeps the last published list.
    { auto gone = std::move(hrx); }
    process(chain_window(50.0F));
    // Shows that the second window did change the monitor's own view. Without this the next check
    // would hold even if the list had been published again.
    EXPECT_NE(monitor.health().snapshot(), published);
    EXPECT_EQ(rig.auto_tuner.chip_health_tx->borrow()->chips, published);
}

TEST(SimTunerMonitor, RebasedChipStepsFromItsNewFrequency) {
    MonitorRig rig;
    auto monitor = tuner::BackgroundMonitor::start(rig.auto_tuner);
    // The reference stays valid through the rebase, which is expected to change the record in
    // place.
    auto& rec = monitor.limiters().at({CHAIN, 1});
    rec.base_mhz = 500;  // backed off once before its re-characterization
    rec.error_windows = 2;
    // 450 lies above the new 400 and so does not hold the chip down: the ceiling may stay while
    // the effective frequency becomes 400.
    rec.fan_clamp_mhz = 450;
    monitor.rebase_chip(CHAIN, 1, 400);
    EXPECT_EQ(rec.base_mhz, 400);
    // The profile frequency moves along with the base. It is the point a later back-off or boost
    // is measured against, so the old 525 must not survive here.
    EXPECT_EQ(rec.profile_mhz, 400);
    EXPECT_EQ(rec.effective_mhz, 400);
    EXPECT_EQ(rec.error_windows, 0U);
    EXPECT_EQ((monitor.health().entries().at({CHAIN, 1}).freq_mhz), 400);
}

namespace {

// Wraps the call in the kind of task `run_one` accepts. The token is never cancelled, so the
// search ends by itself or not at all.
brovand_common::runtime::Task<std::expected<void, int>> recharacterize_task(MonitorRig& rig,
                                                                            tuner::BackgroundMonitor& monitor) {
    co_await monitor.recharacterize(rig.auto_tuner, *rig.commands, *rig.stats_rx,
                                    brovand_common::sync::CancellationToken{});
    co_return std::expected<void, int>{};
}

// One re-characterization of the monitor's flagged chips, run to its end.
void recharacterize(MonitorRig& rig, tuner::BackgroundMonitor& monitor) {
    rig.run_one(recharacterize_task(rig, monitor));
}

}  // namespace

TEST(SimTunerMonitor, RecharacterizedChipIsRebasedAndUnflagged) {
    brovand_common::sim::CaptureSubscriber capture;
    MonitorRig rig;
    brovand_common::sim::TempRoot dir;
    rig.auto_tuner.root = dir.root();
    rig.auto_tuner.profile_path = "/data/brova";
    (void)rig.scope.spawn(rig.sim->stats_loop());
    // The search reads its windows from `stats_rx`, which the statistics task spawned above fills
    // as the clock moves. Without that task it would wait for data that never comes.
    auto monitor = tuner::BackgroundMonitor::start(rig.auto_tuner);
    // Chip 1 errs steadily and is flagged on its tenth window.
    ChipStatsSnapshot erring = chain_window(50.0F);
    erring.errors[1] = 100;  // 2.4 %
    // Feeds the tracker alone. The health check sees none of these windows, so the limiters are
    // still at 525 when the search starts.
    for (int i = 0; i < 10; ++i) (void)monitor.aging()->update(erring);
    ASSERT_EQ(monitor.aging()->flagged().size(), 1U);

    recharacterize(rig, monitor);

    // The outcome depends on the simulated chip, so the test reads it from the profile and then
    // asks that the other places agree with it.
    const std::uint16_t searched = rig.auto_tuner.profiles.at(CHAIN).chips[1].operating_mhz;
    ASSERT_NE(searched, 525);  // the model's chip is not stable at its old frequency
    const auto& rec = monitor.limiters().at({CHAIN, 1});
    // Four places must follow the result: base, effective frequency, health entry and dispatcher.
    // If one kept 525, the next health check would compare the chip with a rate it no longer runs
    // at.
    EXPECT_EQ(rec.base_mhz, searched);
    EXPECT_EQ(rec.effective_mhz, searched);
    EXPECT_EQ((monitor.health().entries().at({CHAIN, 1}).freq_mhz), searched);
    EXPECT_EQ(rig.sim->effective_mhz(CHAIN, 1), searched);
    // The others were not searched.
    EXPECT_EQ((monitor.limiters().at({CHAIN, 0}).base_mhz), 525);
    EXPECT_EQ(rig.auto_tuner.profiles.at(CHAIN).chips[0].operating_mhz, 525);
    EXPECT_TRUE(monitor.aging()->flagged().empty());
    // Two messages, the total and the count per chain, which are equal here because the one
    // flagged chip is the only candidate.
    EXPECT_TRUE(capture.contains("Re-characterizing 1 aging-flagged chip(s)"));
    EXPECT_TRUE(capture.contains("Re-characterizing 1 flagged chip(s) on chain 6"));
}

// A window run under a ceiling (the wall-power cap's) would be judged as the
// frequency under test and saved into the profile.
TEST(SimTunerMonitor, AFlaggedChipACeilingHoldsIsNotRecharacterized) {
    brovand_common::sim::CaptureSubscriber capture;
    MonitorRig rig;
    (void)rig.scope.spawn(rig.sim->stats_loop());
    auto monitor = tuner::BackgroundMonitor::start(rig.auto_tuner);
    ChipStatsSnapshot erring = chain_window(50.0F);
    erring.errors[1] = 100;
    for (int i = 0; i < 10; ++i) (void)monitor.aging()->update(erring);
    ASSERT_EQ(monitor.aging()->flagged().size(), 1U);
    // The monitor had backed the chip off its profile's 525 MHz.
    monitor.limiters().at({CHAIN, 1}).base_mhz = 500;
    // Changing the record moves nothing by itself. The dispatcher must hold the 500 as well,
    // because that request is what the search has to put back.
    rig.run_one(tuner::apply_chip_frequency(*rig.commands, CHAIN, 1, 500));
    // Sent past the monitor, whose records know nothing of it. The search can notice the ceiling
    // only by comparing what the chip runs with what it asked for: 400 against 462.
    rig.run_one(tuner::apply_chip_frequency_limit(*rig.commands, CHAIN, 1, 400, dsp::FrequencyLimitSource::PowerCap));

    recharacterize(rig, monitor);

    EXPECT_TRUE(capture.contains("Re-characterization stopped: chip 1 runs at 400 MHz, below the 462 MHz under test (a "
                                 "frequency ceiling such as the wall-power cap holds it) — the flagged chips keep "
                                 "their profile frequencies"));
    EXPECT_FALSE(capture.contains("Re-characterized chip 1"));
    // An aborted search leaves no trace: the profile keeps 525 and the record keeps its backed-off
    // 500.
    EXPECT_EQ(rig.auto_tuner.profiles.at(CHAIN).chips[1].operating_mhz, 525);
    EXPECT_EQ((monitor.limiters().at({CHAIN, 1}).base_mhz), 500);
    // Its test frequency is gone: it runs what it ran before once the
    // ceiling lifts, not the profile's frequency it erred at.
    EXPECT_EQ(rig.sim->requested_mhz(CHAIN, 1), 500);
}

// A chain without a tuned profile has nothing to update: its flagged chip is
// not searched, so no test frequency is left on it.
TEST(SimTunerMonitor, AFlaggedChipOfAChainWithoutAProfileIsNotSearched) {
    brovand_common::sim::CaptureSubscriber capture;
    MonitorRig rig;
    (void)rig.scope.spawn(rig.sim->stats_loop());
    auto monitor = tuner::BackgroundMonitor::start(rig.auto_tuner);
    // Cleared only after the start, so the monitor has its records of the chain and the missing
    // profile is met by the search alone.
    rig.auto_tuner.profiles.clear();
    ChipStatsSnapshot erring = chain_window(50.0F);
    erring.errors[1] = 100;
    for (int i = 0; i < 10; ++i) (void)monitor.aging()->update(erring);
    ASSERT_EQ(monitor.aging()->flagged().size(), 1U);

    const auto before = rig.sim->audit().size();
    recharacterize(rig, monitor);
    // Not even a test frequency may go out: with no profile to return to, there would be nothing
    // to undo it with.
    EXPECT_EQ(rig.commands_since(before), std::vector<std::string>{});
    rig.expect_dispatcher_running(525);
    // The flag is dropped although nothing was searched. The chip has to earn a new one before the
    // chain is looked at again.
    EXPECT_TRUE(monitor.aging()->flagged().empty());
    EXPECT_TRUE(capture.contains("Re-characterization skipped on chain 6: it has no tuned profile to update"));
}

// Follows two chips through one run of windows. Chip 0 errs, steps down and is raised again; chip
// 3 stays silent and is masked. Their counters run side by side, so the number of checks before
// each assertion matters for both.
TEST(SimTunerHealthChecks, BacksOffErringChipsBoostsThemBackAndMasksDeadOnes) {
    brovand_common::sim::CaptureSubscriber capture;
    MonitorRig rig;
    rig.auto_tuner.settings.boost_back_threshold = 2;
    // The checks move the phase on when they adjust something, which can be seen only from a
    // different starting phase.
    rig.auto_tuner.phase = tuner::TunerPhase::Tuned;
    auto monitor = tuner::BackgroundMonitor::start(rig.auto_tuner);
    auto check = [&](ChipStatsSnapshot s) { rig.check_health(monitor, std::move(s)); };
    ChipStatsSnapshot erring = chain_window(50.0F);
    erring.errors[0] = 400;  // 9 % > 2 %
    erring.nonces[3] = 0;    // chip 3 silent
    // An easy difficulty: each window is worth hundreds of nonces, so
    // every verdict has its evidence.
    erring.difficulty = 1;
    // A reference into the monitor's table, so each later check shows in it without another
    // lookup.
    const auto& chip0 = monitor.limiters().at({CHAIN, 0});
    for (int i = 0; i < 2; ++i) check(erring);
    EXPECT_EQ(chip0.base_mhz, 525);
    EXPECT_EQ(chip0.error_windows, 2U);
    check(erring);  // the third window in a row backs off
    // The size of the step is left to the tuner. The test asks only that it is downwards and that
    // the dispatcher, the record and the health entry agree on it.
    const std::uint16_t backed = chip0.base_mhz;
    EXPECT_LT(backed, 525);
    EXPECT_EQ(rig.sim->effective_mhz(CHAIN, 0), backed);
    // The run is used up by the back-off. Left at three, it would make the next erring window step
    // the chip down again at once.
    EXPECT_EQ(chip0.error_windows, 0U);
    EXPECT_EQ(rig.auto_tuner.phase, tuner::TunerPhase::BackgroundAdjust);
    EXPECT_EQ((monitor.health().entries().at({CHAIN, 0}).freq_mhz), backed);

    ChipStatsSnapshot clean = chain_window(50.0F);
    // Chip 3 stays silent here too, so its run goes on across the change from erring to clean
    // windows: three before, two now.
    clean.nonces[3] = 0;
    clean.difficulty = 1;
    check(clean);
    EXPECT_FALSE((monitor.limiters().at({CHAIN, 3}).excluded));
    EXPECT_EQ(chip0.base_mhz, backed);
    check(clean);  // the fifth silent window masks chip 3; the second clean one boosts chip 0
    EXPECT_TRUE((monitor.limiters().at({CHAIN, 3}).excluded));
    // A masked chip is parked at the minimum frequency and not switched off.
    EXPECT_EQ(rig.sim->effective_mhz(CHAIN, 3), 200);
    EXPECT_GT(chip0.base_mhz, backed);
    // The profile's 525 is the upper bound, so a boost gives back what a back-off took and no
    // more.
    EXPECT_LE(chip0.base_mhz, 525);
    EXPECT_EQ(rig.sim->effective_mhz(CHAIN, 0), chip0.base_mhz);
    EXPECT_EQ(chip0.boost_attempts, 1U);
    EXPECT_EQ(capture.with_message("Backing off chip 0 — 9.09% HW errors sustained 3 windows, 0 comm issues ignored, "
                                   "525 → " + std::to_string(backed) + " MHz")
                  .size(),
              1U);

    // A board that returns nothing at all is a board fault, not dead chips.
    ChipStatsSnapshot silent = chain_window(50.0F);
    // The message still speaks of four chips although one is masked by now, and no command goes
    // out. Judged one by one, the others would start runs of their own.
    silent.nonces.assign(CHIPS, 0);
    const auto before = rig.sim->audit().size();
    check(silent);
    EXPECT_EQ(rig.sim->audit().size(), before);
    EXPECT_TRUE(capture.contains("BOARD FAULT: ALL 4 chips on chain 6 produced 0 nonces — board-level issue "
                                 "(PIC/voltage/FPGA). Skipping per-chip adjustments."));
}

// The run of clean windows toward a boost-back is consecutive: the window
// of a back-off does not count, and a window with errors ends the run. A
// chip is never stepped down and boosted straight back.
TEST(SimTunerHealthChecks, ABackOffOrAnErringWindowStartsTheCleanRunAfresh) {
    brovand_common::sim::CaptureSubscriber capture;
    MonitorRig rig;
    // Set to three on purpose, the same length as a back-off's run: one window could then complete
    // both, and the test can see which of them wins.
    rig.auto_tuner.settings.boost_back_threshold = 3;
    rig.auto_tuner.phase = tuner::TunerPhase::Tuned;
    auto monitor = tuner::BackgroundMonitor::start(rig.auto_tuner);
    auto check = [&](ChipStatsSnapshot s) { rig.check_health(monitor, std::move(s)); };
    // An easy difficulty: every window is worth hundreds of nonces.
    ChipStatsSnapshot clean = chain_window(50.0F);
    clean.difficulty = 1;
    // Both variants are copies of the clean window, so they keep its low difficulty and differ
    // from it in chip 1 alone.
    ChipStatsSnapshot erring = clean;
    erring.errors[1] = 400;
    ChipStatsSnapshot slow = clean;
    slow.nonces[1] = 200;  // about a quarter of the rate
    const auto& chip1 = monitor.limiters().at({CHAIN, 1});
    for (int i = 0; i < 3; ++i) check(erring);
    const std::uint16_t backed = chip1.base_mhz;
    ASSERT_LT(backed, 525);

    // Three slow windows without errors: the third steps the chip down again
    // and does not also count as the third clean one.
    for (int i = 0; i < 3; ++i) check(slow);
    EXPECT_LT(chip1.base_mhz, backed);
    EXPECT_EQ(rig.sim->effective_mhz(CHAIN, 1), chip1.base_mhz);
    EXPECT_EQ(chip1.clean_windows, 0U);
    const std::uint16_t lowered = chip1.base_mhz;

    // Two clean windows, one with errors, one clean: the run is one window.
    for (const ChipStatsSnapshot* w : {&clean, &clean, &erring, &clean}) check(*w);
    EXPECT_EQ(chip1.clean_windows, 1U);
    EXPECT_EQ(chip1.base_mhz, lowered);
    EXPECT_EQ(chip1.boost_attempts, 0U);
    EXPECT_FALSE(capture.contains("Boost-back: chip 1"));
    // Two more make three in a row.
    check(clean);
    check(clean);
    EXPECT_GT(chip1.base_mhz, lowered);
    EXPECT_EQ(chip1.boost_attempts, 1U);
}

// Windows worth a few nonces each (a BM1387 at 525 MHz expects about 3.3 in
// a minute): chance alone leaves a healthy chip silent or short in some of
// them, so the verdicts wait for the evidence of several.
TEST(SimTunerHealthChecks, ThinWindowsNeitherMaskNorStepDownAHealthyChipOnTheirOwn) {
    brovand_common::sim::CaptureSubscriber capture;
    MonitorRig rig;
    auto monitor = tuner::BackgroundMonitor::start(rig.auto_tuner);
    auto check = [&](ChipStatsSnapshot s) { rig.check_health(monitor, std::move(s)); };
    // Chip 2 brings 3 nonces every other window, under half its rate
    // (each window alone reads 0 or 0.92); chip 3 is silent.
    ChipStatsSnapshot with = chain_window(50.0F);
    // About 3.26 nonces are expected per window. Chips 0 and 1 bring 4 and 3 each time, which is
    // chance. Chip 2 averages 1.5, and chip 3 brings none.
    with.nonces = {4, 3, 3, 0};
    ChipStatsSnapshot without = with;
    without.nonces[2] = 0;
    // Even windows carry chip 2's nonces and odd ones do not. Within this test the name hides the
    // free function `window` above.
    auto window = [&](int i) { check(i % 2 == 0 ? with : without); };
    const auto& chip2 = monitor.limiters().at({CHAIN, 2});
    const auto& chip3 = monitor.limiters().at({CHAIN, 3});
    // Five silent minutes are worth 16 nonces: not yet a dead chip.
    for (int i = 0; i < 6; ++i) window(i);
    // After six silent windows chip 3 is still in, and chip 2 has no deficit noted although three
    // of its windows were empty.
    EXPECT_FALSE(chip3.excluded);
    EXPECT_EQ(chip2.deficit_windows, 0U);
    window(6);  // the seventh is worth 23
    EXPECT_TRUE(chip3.excluded);
    EXPECT_EQ(rig.sim->effective_mhz(CHAIN, 3), 200);

    // The slow chip is judged once 50 nonces were expected (about 16
    // windows, silent ones included) and stepped down on the third such
    // verdict in a row.
    for (int i = 7; i < 48; ++i) window(i);
    // The first 48 windows hold two verdicts and the 49th brings the third. Two do not move the
    // chip yet, so the base is still at 525.
    EXPECT_EQ(chip2.deficit_windows, 2U);
    EXPECT_EQ(chip2.base_mhz, 525);
    window(48);
    EXPECT_LT(chip2.base_mhz, 525);
    EXPECT_EQ(rig.sim->effective_mhz(CHAIN, 2), chip2.base_mhz);
    // Sixteen windows expect about 52 nonces and bring 8 x 3 = 24, hence the 0.46. Single windows
    // would have read 0 or 0.92 and never this value.
    EXPECT_EQ(capture.with_message("Hashrate deficit on chip 2 — ratio 0.46 < 0.70, backing off 525 → " +
                                   std::to_string(chip2.base_mhz) + " MHz")
                  .size(),
              1U);
    // Chips at their rate are left alone.
    EXPECT_EQ((monitor.limiters().at({CHAIN, 0}).base_mhz), 525);
    EXPECT_EQ((monitor.limiters().at({CHAIN, 1}).base_mhz), 525);
}

TEST(SimTunerHealthChecks, WeakChipCompensationStaysUnderTheFrequencyCeiling) {
    brovand_common::sim::CaptureSubscriber capture;
    MonitorRig rig;
    // Sets the ceiling between the running 525 and the 665 the old profile would allow, so that it
    // is the ceiling which decides.
    rig.auto_tuner.settings.max_freq_mhz = 550;
    auto& profile = rig.auto_tuner.profiles.at(CHAIN);
    profile.voltage_mv = 8800;
    for (auto& chip : profile.chips) chip.max_stable_mhz = 700;  // saved long ago: 0.95 x 700 = 665
    auto monitor = tuner::BackgroundMonitor::start(rig.auto_tuner);
    // Chip 3 already runs far below its profile; chip 0 errs and backs off.
    auto& chip3 = monitor.limiters().at({CHAIN, 3});
    chip3.base_mhz = 300;
    // Only the record is lowered here; the dispatcher hears nothing of it. The effective value
    // must follow the base by hand.
    brovand_autotuner::chip_stats::recompute_limits(chip3);
    ChipStatsSnapshot erring = chain_window(50.0F);
    erring.errors[0] = 400;
    // The third erring window in a row makes chip 0 back off, and the chips with headroom are
    // raised in the same check to make up for it.
    for (int i = 0; i < 3; ++i) {
        rig.run_one([](tuner::BackgroundMonitor& m, tuner::AutoTuner& t, tuner::CommandSender c,
                       ChipStatsSnapshot w) -> brovand_common::runtime::Task<std::expected<void, int>> {
            co_await tuner::check_chain_health(t, c, m.limiters(), m.health(), std::move(w));
            co_return std::expected<void, int>{};
        }(monitor, rig.auto_tuner, *rig.commands, erring));
    }
    // Asks the ladder for the cap instead of writing a number. It has to lie above 525, or the
    // chips would pass the next comparison without having been raised at all.
    const auto cap = tuner::frequency_cap(tuner::family_ladder(0x1387), 550);
    ASSERT_GT(cap, 525);
    for (const std::uint8_t chip : {1, 2}) {
        SCOPED_TRACE(int{chip});
        EXPECT_EQ((monitor.limiters().at({CHAIN, chip}).base_mhz), cap);
        EXPECT_EQ(rig.sim->effective_mhz(CHAIN, chip), cap);
    }
    EXPECT_FALSE(capture.with_message("Weak chip compensation: boosting chip 1 — 525 → " + std::to_string(cap) + " MHz")
                     .empty());
}

// Each tuner gets two chains, so a warning that belongs to the chain shows up twice. The
// thresholds are read from the started monitor, which is where the offset is decided.
TEST(TunerMonitorStart, ImmersionOffsetOnlyWithLowFansOrConfirmation) {
    struct Case {
        std::uint8_t pwm;
        bool immersion;
        bool confirmed;
        float threshold_c;
        const char* warning;
    };
    const char* air = "SAFETY: immersion_mode enabled but fans running at PWM 21 — this looks like air cooling. "
                      "Ignoring immersion offset to protect chips. Set fan PWM <= 20 or disable immersion_mode.";
    const char* unconfirmed =
        "SAFETY: immersion_mode enabled with fan_pwm=0 but immersion_confirmed=false — refusing to apply immersion "
        "offset. Set immersion_confirmed=true in config if this miner is truly immersion-cooled.";
    // At 20 the offset applies without a confirmation, at 21 not even with one. A fan value of 0
    // needs the confirmation, since it says nothing about how the miner is cooled. The offset is
    // 20 degrees: 60 becomes 80.
    const Case cases[] = {
        {20, false, false, 60.0F, nullptr}, {20, true, false, 80.0F, nullptr}, {21, true, true, 60.0F, air},
        {0, true, false, 60.0F, unconfirmed}, {0, true, true, 80.0F, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int{c.pwm} << " " << c.immersion << " " << c.confirmed);
        brovand_common::sim::CaptureSubscriber capture;
        auto t = tuner::build_tuner_context({}, 650, "BM1387", "pic16", nullptr);
        t.settings.current_fan_pwm = c.pwm;
        t.settings.immersion_mode = c.immersion;
        t.settings.immersion_confirmed = c.confirmed;
        for (const std::uint8_t chain : {1, 2}) {
            brovand_autotuner::profile::TuningProfile p;
            p.chain_id = chain;
            p.chip_type = "BM1387";
            t.profiles[chain] = p;
        }
        const auto monitor = tuner::BackgroundMonitor::start(t);
        ASSERT_EQ(monitor.thermal().size(), 2U);
        EXPECT_EQ(monitor.thermal().at(1).threshold_c, c.threshold_c);
        // The emergency keeps its distance of 15 degrees: 75 in air and 95 in immersion. Raising
        // the threshold alone would have put it above the emergency.
        EXPECT_EQ(monitor.thermal().at(2).emergency_c, c.threshold_c + 15.0F);
        if (c.warning != nullptr) {
            EXPECT_EQ(capture.with_message(c.warning).size(), 2U);  // once per chain
        }
    }
}

// ---- silicon-profile presets -------------------------------------------------------

using Row = tuner::SiliconPresetRow;
using brovand_autotuner::config::TargetMode;

// Rows are step, frequency and voltage. The lists differ in order and in missing steps, because
// the choice must follow the step number and not the place in the list.
TEST(TunerSiliconProfile, RowPickedByTargetMode) {
    const std::vector<Row> four{{0, 400, 0}, {1, 450, 0}, {2, 500, 0}, {3, 550, 0}};
    const std::vector<Row> three{{1, 450, 0}, {0, 400, 0}, {2, 500, 0}};
    const std::vector<Row> unsorted{{3, 550, 0}, {0, 400, 0}, {2, 500, 0}, {1, 450, 0}};
    const std::vector<Row> no_zero{{2, 500, 0}, {1, 450, 0}};
    const std::vector<Row> equal_top{{3, 540, 0}, {3, 560, 0}};
    struct Case {
        const std::vector<Row>* rows;
        TargetMode mode;
        std::uint32_t freq;
    };
    // Hashrate takes the top step, and of two equal ones the faster, 560 over 540. Power and a
    // hashrate target take step 0 wherever it stands; `no_zero` has none and its first row, 500,
    // is used. The efficiency modes take step 2 of four rows but the lowest step of the shorter
    // lists.
    const Case cases[] = {
        {&four, TargetMode::EfficiencyJth, 500},  {&three, TargetMode::Efficiency, 400},
        {&unsorted, TargetMode::Efficiency, 500}, {&no_zero, TargetMode::EfficiencyJth, 450},
        {&four, TargetMode::Hashrate, 550},       {&equal_top, TargetMode::Hashrate, 560},
        {&four, TargetMode::Power, 400},          {&three, TargetMode::HashrateTarget, 400},
        {&no_zero, TargetMode::Power, 500},
    };
    for (const auto& c : cases) {
        const auto row = tuner::pick_silicon_preset_row(*c.rows, c.mode);
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->freq_mhz, c.freq) << static_cast<int>(c.mode);
    }
    // Its step is neither 0 nor 2, so the row can be chosen only because it is the one there is.
    const Row single{7, 480, 0};
    for (const auto mode : {TargetMode::Hashrate, TargetMode::Power, TargetMode::EfficiencyJth}) {
        EXPECT_EQ(tuner::pick_silicon_preset_row(std::span(&single, 1), mode), single);
    }
    EXPECT_FALSE(tuner::pick_silicon_preset_row({}, TargetMode::Hashrate).has_value());
}

TEST(TunerSiliconProfile, SelectionRepliesByPhaseAndClearsAppliedPoints) {
    using brovand_autotuner::tuner::TunerPhase;
    // The three phases of a running monitor accept; before or during tuning the reply is a
    // refusal. What is stored does not depend on it.
    for (const auto& [phase, accepted] : {std::pair{TunerPhase::BackgroundAdjust, true}, {TunerPhase::Tuned, true},
                                         {TunerPhase::PartiallyTuned, true}, {TunerPhase::Idle, false},
                                         {TunerPhase::Characterizing, false}}) {
        auto t = tuner::build_tuner_context({}, 650, "BM1387", "pic16", nullptr);
        t.phase = phase;
        // A point left over from an earlier preset. If it stayed, the next tick could take the new
        // preset for one already applied and send nothing.
        t.silicon_profile.applied[6] = {500, 0};
        const auto reply = tuner::select_silicon_profile(t, t.silicon_profile, {"s9", "vendor"}, "eco",
                                                         {{0, 500, 0}});
        // A second selection under the same key replaces the first, rows included; the checks
        // below find only the later one.
        const auto again = tuner::select_silicon_profile(t, t.silicon_profile, {"s9", "vendor"}, "turbo",
                                                         {{1, 600, 0}});
        EXPECT_EQ(reply.accepted, accepted);
        EXPECT_EQ(reply.message,
                  accepted ? "runtime autotuner accepted the silicon-profile selection; preset table will be "
                             "re-pulled on the next iteration"
                           : "autotuner is not in background monitoring; silicon profile will apply on the next "
                             "tuning cycle");
        // A refused reply means later and not never: the selection and its rows are kept in each
        // phase of the table.
        EXPECT_EQ(again, reply);
        EXPECT_TRUE(t.silicon_profile.applied.empty());
        EXPECT_EQ(t.silicon_profile.selections.at({"s9", "vendor"}), "turbo");
        EXPECT_EQ(t.silicon_profile.presets.at({"s9", "vendor"}), (std::vector<Row>{{1, 600, 0}}));
    }
}

TEST(SimTunerSiliconProfile, PutsThePresetOnTheChainOnceAndRebasesItsChips) {
    MonitorRig rig;
    rig.auto_tuner.settings.target_mode = TargetMode::Hashrate;
    // The chip starts with a deficit run and a thermal ceiling. The first must be gone after the
    // rebase and the second must still hold.
    rig.limiters[{CHAIN, 1}].deficit_windows = 2;
    rig.limiters[{CHAIN, 1}].thermal_cap_mhz = 500;
    (void)tuner::select_silicon_profile(rig.auto_tuner, rig.auto_tuner.silicon_profile, {"s9", "vendor"}, "turbo",
                                        {{0, 500, 0.86F}, {1, 600, 10.0F}});
    brovand_common::sim::CaptureSubscriber capture;
    // A BM1387 chain gets at most 9440 mV from a preset; the board's own
    // clamp then holds the rail at 9400.
    EXPECT_EQ(rig.silicon_tick(), (std::vector<std::string>{"SetChainFreq chain=6 freq=600",
                                                            "UpdateWorkTime chain=6 min_freq=600",
                                                            "SetVoltage chain=6 mv=9440"}));
    const auto applied = capture.with_message("AUTOTUNE: silicon-profile voltage applied");
    ASSERT_EQ(applied.size(), 1U);
    // The log names what the board reports back, 9400, and not the 9440 that was asked for.
    EXPECT_EQ(applied[0].field("applied_mv"), "9400");
    EXPECT_EQ(applied[0].field("step"), "1");
    for (std::uint8_t i = 0; i < CHIPS; ++i) {
        const auto& rec = rig.limiters.at({CHAIN, i});
        EXPECT_EQ(rec.base_mhz, 600);
        EXPECT_EQ(rec.profile_mhz, 600);
        EXPECT_EQ(rec.deficit_windows, 0U);
        // Chip 1 is rebased to 600 like the rest but runs at 500, because its ceiling outlives the
        // preset. It counts as derated for that reason.
        EXPECT_EQ(rec.effective_mhz, i == 1 ? 500 : 600);
        EXPECT_EQ(rec.thermally_derated, i == 1);
    }
    // Nothing changed: nothing is sent.
    EXPECT_TRUE(rig.silicon_tick().empty());
    // A new target mode picks another row at the next tick, no voltage below 5 V.
    rig.auto_tuner.settings.target_mode = TargetMode::Power;
    // The power mode selects step 0 with 0.86 V. That is far below 5 V and no chain voltage, so
    // only the frequency and its work time are sent.
    EXPECT_EQ(rig.silicon_tick(), (std::vector<std::string>{"SetChainFreq chain=6 freq=500",
                                                            "UpdateWorkTime chain=6 min_freq=500"}));
}

TEST(SimTunerSiliconProfile, RefusedFrequencyIsRetriedAndFailedVoltageIsNot) {
    MonitorRig rig;
    (void)tuner::select_silicon_profile(rig.auto_tuner, rig.auto_tuner.silicon_profile, {"s9", "vendor"}, "turbo",
                                        {{0, 600, 9.0F}});
    rig.sim->faults().drop_ack[1] = true;  // SetChainFreq
    // The pass stops at the unanswered frequency: no work time and no voltage follow for a change
    // that may not have happened.
    EXPECT_EQ(rig.silicon_tick().size(), 1U);
    // Nothing is noted as applied and the records keep 525, so the next pass starts the preset
    // from the beginning.
    EXPECT_TRUE(rig.auto_tuner.silicon_profile.applied.empty());
    EXPECT_EQ(rig.limiters.at({CHAIN, 0}).base_mhz, 525);
    rig.sim->faults() = {};
    rig.sim->faults().voltage_failures = 1;
    EXPECT_EQ(rig.silicon_tick().size(), 3U);
    // The point is recorded with the voltage that was asked for, although setting it failed. That
    // makes the next pass find nothing to do, where a failed frequency is sent again.
    EXPECT_EQ(rig.auto_tuner.silicon_profile.applied.at(CHAIN), (tuner::SiliconAppliedPoint{600, 9000}));
    EXPECT_TRUE(rig.silicon_tick().empty());
}

TEST(SimTunerSiliconProfile, EnvelopeAndFirmwareRulesSuppressTheVoltage) {
    struct Case {
        const char* name;
        std::optional<std::uint8_t> fw_byte;
        std::optional<std::string> axis_env;
        const char* event;
        std::uint16_t freq;
    };
    // The envelope for this SKU spans 465 to 545 MHz, so 700 is cut to 545 in the first two rows.
    // The third has no SKU, hence no envelope, and keeps its 700. The voltage is held back in all
    // three, each time for another reason and with another message.
    const Case cases[] = {
        {"outside envelope", std::nullopt, std::nullopt,
         "Silicon profile: (freq, volt) tuple OUTSIDE PVT envelope for SKU; snapping freq to envelope, suppressing "
         "voltage",
         545},
        {"axis-aware", std::nullopt, "TRUE",
         "Silicon profile: chain-rail preset voltage (13200 mV) is not the core-mV axis the PVT envelope models; "
         "applying freq-only (voltage suppressed by the chain-rail path / am2 freq-only consumer). Not an envelope "
         "violation.",
         545},
        {"corrupt firmware", 0x86, std::nullopt,
         "Silicon profile: refusing SetVoltage for fw=0x86 chain (post-PIC-RESET corruption signature); applying "
         "freq only",
         700},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MonitorRig rig;
        const std::string env_name(tuner::AXIS_AWARE_PVT_CLAMP_ENV);
        // Sets the variable or removes it, so a value in the host's environment cannot turn one
        // row into another.
        const auto axis = c.axis_env ? brovand_common::sim::EnvOverride(env_name, *c.axis_env)
                                     : brovand_common::sim::EnvOverride::unset(env_name);
        // The two kinds of row exclude each other: either an envelope is known or a firmware byte
        // is, so each event can come from one rule only.
        if (!c.fw_byte) rig.auto_tuner.chain_pvt_sku[CHAIN] = 0;  // BHB42601
        rig.auto_tuner.board_identities[CHAIN].dspic_fw_byte = c.fw_byte;
        rig.auto_tuner.chain_chip_ids[CHAIN] = 0x1398;
        (void)tuner::select_silicon_profile(rig.auto_tuner, rig.auto_tuner.silicon_profile, {"s19", "vendor"}, "x",
                                            {{0, 700, 13.2F}});
        brovand_common::sim::CaptureSubscriber capture;
        const std::string freq = std::to_string(c.freq);
        const std::vector<std::string> expected{"SetChainFreq chain=6 freq=" + freq,
                                                "UpdateWorkTime chain=6 min_freq=" + freq};
        EXPECT_EQ(rig.silicon_tick(), expected);
        // The checks repeat while the preset stays selected; nothing is resent.
        EXPECT_TRUE(rig.silicon_tick().empty());
        const auto events = capture.with_message(c.event);
        // One event for each of the two passes, while the commands went out in the first alone.
        ASSERT_EQ(events.size(), 2U);
        if (!c.fw_byte && !c.axis_env) {
            EXPECT_EQ(events[0].field("valid_volt_min"), "1320");
            EXPECT_EQ(events[0].field("valid_volt_max"), "1380");
            EXPECT_EQ(events[0].field("valid_freq_min"), "465");
            EXPECT_EQ(events[0].field("valid_freq_max"), "545");
        }
    }
}

// ---- power snapshot and calibration ---------------------------------------------------

namespace power_budget = brovand_autotuner::power_budget;

TEST(TunerPowerSnapshot, WallPowerFactorIsClampedAndOneWithoutCalibration) {
    auto t = tuner::build_tuner_context({}, 650, "BM1387", "pic16", nullptr);
    EXPECT_EQ(tuner::wall_power_factor(t), 1.0);
    struct Case {
        bool enabled;
        double multiplier;
        double factor;
    };
    // The factor is held between 0.5 and 1.5. Calibration switched off counts as 1.0 whatever the
    // multiplier says, and so does a multiplier that is not a number, which no comparison with the
    // bounds would catch.
    for (const auto& c : {Case{true, 2.0, 1.5}, Case{true, 0.2, 0.5}, Case{true, 1.2, 1.2}, Case{false, 1.2, 1.0},
                          Case{true, std::nan(""), 1.0}}) {
        power_budget::PowerCalibration cal;
        cal.enabled = c.enabled;
        cal.multiplier = c.multiplier;
        t.calibration = std::make_shared<power_budget::SharedPowerCalibration>(cal);
        EXPECT_EQ(tuner::wall_power_factor(t), c.factor) << c.multiplier;
    }
}

// Three BM1387 chains of four chips at 500 MHz and 9.0 V; chain 2 runs at
// its optimal 8.5 V, one of its chips is masked and one at 0 MHz.
struct CalibrationRig {
    CalibrationRig() {
        // The tuner is replaced as a whole, so no calibration is shared yet and the wall factor
        // starts at 1.0.
        auto_tuner = tuner::build_tuner_context({}, 650, "BM1387", "pic16", nullptr);
        for (std::uint8_t chain = 0; chain < 3; ++chain) {
            brovand_autotuner::profile::TuningProfile profile;
            profile.chain_id = chain;
            profile.chip_type = "BM1387";
            profile.voltage_mv = 9000;
            if (chain == 2) profile.optimal_voltage_mv = 8500;
            // A value no fit gives. It lets a test tell a profile left alone from one that was
            // written.
            profile.calibrated_c_eff = 1.0;
            for (std::uint8_t i = 0; i < 4; ++i) {
                brovand_autotuner::profile::ChipProfile chip;
                chip.chip_index = i;
                profile.chips.push_back(chip);
                // The chips in the profile get no frequency. What counts for the fit is the
                // effective frequency in the limiters, 500 MHz each.
                limiters[{chain, i}] = tuner::fresh_limiter(chain, i, 0x1387, 500);
            }
            auto_tuner.profiles[chain] = profile;
        }
        // Leaves two counted chips on chain 2, so it adds 1000 MHz where the other chains add 2000
        // each.
        limiters[{2, 0}].excluded = true;
        limiters[{2, 1}].effective_mhz = 0;
        // Taken from a model without calibration, as the value a reset has to come back to.
        reference = power_budget::power_model_for_family(power_budget::SharedPowerCalibration{}, 0x1387).c_eff;
    }
    // The measurement arrives with chain 1's snapshot but is the wall power of the whole unit, so
    // the result goes to each of the three profiles. A counter of 0 marks the tick on which the
    // fit runs.
    void calibrate(std::optional<double> measured_w, std::uint32_t counter = 0) {
        ChipStatsSnapshot s;
        s.chain_id = 1;
        s.measured_power_w = measured_w;
        tuner::calibrate_power_model(auto_tuner, limiters, s, counter);
    }
    void expect_c_eff(std::optional<double> c_eff) {
        for (const auto& [chain, profile] : auto_tuner.profiles) {
            SCOPED_TRACE(int{chain});
            // Asserted before the value is read, because an empty optional must not be
            // dereferenced.
            ASSERT_EQ(profile.calibrated_c_eff.has_value(), c_eff.has_value());
            if (c_eff) {
                EXPECT_NEAR(*profile.calibrated_c_eff, *c_eff, 1e-12);
            }
        }
    }
    tuner::AutoTuner auto_tuner;
    tuner::LimiterTable limiters;
    double reference = 0.0;
};

TEST(TunerPowerCalibration, FitsCEffToTheMeasuredWallPower) {
    CalibrationRig rig;
    brovand_common::sim::CaptureSubscriber capture;
    rig.calibrate(1000.0);
    // 170 W of overheads; 9.0 V squared x 2000 MHz twice and 8.5 V squared x 1000 MHz.
    const double sum = 81.0 * 2000 * 2 + 72.25 * 1000;
    rig.expect_c_eff((1000.0 - 170.0) / sum);
    const auto fitted = capture.with_message(
        "Power model calibrated from per-chain voltage state: C_eff adjusted " +
        brovand_common::text::display_f64(((1000.0 - 170.0) / sum / rig.reference - 1.0) * 100.0) +
        "% from reference");
    ASSERT_EQ(fitted.size(), 1U);
    EXPECT_EQ(fitted[0].target, "brovand_autotuner::power_budget");

    // With a wall-meter factor of 1.2 the overheads and the sum both scale.
    power_budget::PowerCalibration cal;
    cal.enabled = true;
    cal.multiplier = 1.2;
    rig.auto_tuner.calibration = std::make_shared<power_budget::SharedPowerCalibration>(cal);
    rig.calibrate(1000.0);
    rig.expect_c_eff((1000.0 - 1.2 * 170.0) / (1.2 * sum));
}

TEST(TunerPowerCalibration, OverheadNotCoveredResetsToTheReference) {
    CalibrationRig rig;
    brovand_common::sim::CaptureSubscriber capture;
    // 150 - 170 is negative, and a negative coefficient would make the model's power fall with
    // frequency. The profiles get the reference and do not keep their old value.
    rig.calibrate(150.0);
    rig.expect_c_eff(rig.reference);
    const auto warned =
        capture.with_message("Measured power (150W) doesn't cover static overhead (170W) — skipping chain-aware calibration");
    ASSERT_EQ(warned.size(), 1U);
    EXPECT_EQ(warned[0].target, "brovand_autotuner::power_budget");
    // No counted frequency: the reference as well.
    for (auto& [key, s] : rig.limiters) s.effective_mhz = 0;
    // The first reset has already put the reference everywhere, so one profile is spoiled again to
    // make the second reset visible.
    rig.auto_tuner.profiles[0].calibrated_c_eff = 1.0;
    rig.calibrate(1000.0);
    rig.expect_c_eff(rig.reference);
}

TEST(TunerPowerCalibration, LeavesTheProfilesAloneOffTickWithoutAMeasurementOrOnMixedChains) {
    CalibrationRig rig;
    rig.calibrate(std::nullopt);
    // A measurement is there, but the counter stands between two fits. Neither this call nor the
    // one without a measurement may write.
    rig.calibrate(1000.0, 3);
    rig.expect_c_eff(1.0);
    brovand_common::sim::CaptureSubscriber capture;
    // Two different chip ids among the chains. One coefficient cannot describe both, so the
    // measurement is not used.
    rig.auto_tuner.chain_chip_ids[0] = 0x1387;
    rig.auto_tuner.chain_chip_ids[1] = 0x1362;
    rig.calibrate(1000.0);
    rig.expect_c_eff(1.0);
    EXPECT_TRUE(capture.contains("Skipping PSU calibration during mixed-chip autotune run"));
}

// Goes through whole ticks, so the counter is the monitor's own and not an argument as in the
// tests above.
TEST(SimTunerMonitor, PowerSnapshotAndCalibrationOnlyOnEveryFifthTick) {
    MonitorRig rig;
    rig.auto_tuner.profiles[CHAIN].voltage_mv = 9000;
    auto [btx, brx] = brovand_common::sync::broadcast::channel<power_budget::EfficiencySnapshot>(8);
    // The two channels differ: the broadcast hands over each snapshot once, the watch keeps the
    // latest and starts out empty.
    auto [wtx, wrx] = brovand_common::sync::watch::channel<std::optional<power_budget::EfficiencySnapshot>>(
        std::nullopt);
    rig.auto_tuner.power_snapshot_tx.emplace(std::move(btx));
    rig.auto_tuner.power_snapshot_watch.emplace(std::move(wtx));
    auto [stx, srx] = mpsc::channel<ChipStatsSnapshot>(8);
    auto monitor = tuner::BackgroundMonitor::start(rig.auto_tuner);
    // Queues the given readings and then runs one tick that drains them. The clock stands still,
    // because the tick is called directly and not by the loop's timer.
    const auto tick_with = [&](std::vector<double> measured) {
        for (const double w : measured) {
            ChipStatsSnapshot s = chain_window(50.0F);
            s.measured_power_w = w;
            ASSERT_TRUE(stx.try_send(std::move(s)).has_value());
        }
        rig.run_one([](tuner::BackgroundMonitor& m, tuner::AutoTuner& t, tuner::CommandSender c,
                       tuner::StatsReceiver& rx) -> brovand_common::runtime::Task<std::expected<void, int>> {
            co_await m.tick(t, c, rx, {});
            co_return std::expected<void, int>{};
        }(monitor, rig.auto_tuner, *rig.commands, srx));
    };
    // Four ticks with a reading each and no result: no coefficient and no snapshot on either
    // channel.
    for (int i = 0; i < 4; ++i) {
        tick_with({400.0});
        EXPECT_FALSE(rig.auto_tuner.profiles[CHAIN].calibrated_c_eff.has_value());
        EXPECT_FALSE(wrx.borrow()->has_value());
        EXPECT_FALSE(brx.try_recv().has_value());
    }
    // Two readings in one tick, of which the later one counts.
    tick_with({400.0, 300.0});
    EXPECT_EQ(monitor.five_tick_counter(), 0U);
    ASSERT_TRUE(rig.auto_tuner.profiles[CHAIN].calibrated_c_eff.has_value());
    // (300 - 70) / (81 x 2100) is about 0.00135. The static share is 70 W with one chain, against
    // 170 W with three in the tests above. With the earlier reading of 400 the value would be
    // higher.
    EXPECT_NEAR(*rig.auto_tuner.profiles[CHAIN].calibrated_c_eff, (300.0 - 70.0) / (81.0 * 4 * 525), 1e-12);
    ASSERT_TRUE(wrx.borrow()->has_value());
    const auto broadcast = brx.try_recv();
    ASSERT_TRUE(broadcast.has_value());
    EXPECT_EQ(*broadcast, **wrx.borrow());
    EXPECT_GT(broadcast->total_power_w, 0.0);
    // The sixth tick has a new reading and must leave the coefficient where the fifth put it.
    tick_with({400.0});
    EXPECT_NEAR(*rig.auto_tuner.profiles[CHAIN].calibrated_c_eff, (300.0 - 70.0) / (81.0 * 4 * 525), 1e-12);
}

namespace {

// Counts the check's own reports in the log.
std::vector<std::string> post_tune_reports(const brovand_common::sim::CaptureSubscriber& capture) {
    std::vector<std::string> out;
    for (const auto& e : capture.events()) {
        if (e.message.starts_with("Post-tune") || e.message.starts_with("POST-TUNE")) out.push_back(e.message);
    }
    return out;
}

// `run_one` throws a task's result away, so the chains rolled back leave through a pointer. The
// vector outlives the task, which has ended when `run_one` returns.
std::vector<std::string> run_post_tune(MonitorRig& rig, const tuner::LimiterTable& limiters) {
    std::vector<std::string> rolled;
    rig.run_one([](tuner::AutoTuner& t, tuner::CommandSender c, const tuner::LimiterTable& l,
                   std::vector<std::string>* out) -> brovand_common::runtime::Task<std::expected<void, int>> {
        for (const auto chain : co_await tuner::post_tune_check(t, c, l)) out->push_back(std::to_string(chain));
        co_return std::expected<void, int>{};
    }(rig.auto_tuner, *rig.commands, limiters, &rolled));
    return rolled;
}

// A profile with each chip at one frequency, as both the operating and the stable one. Comparing
// whole profiles later shows which of two was applied.
brovand_autotuner::profile::TuningProfile chain_at(std::uint8_t chain_id, std::uint16_t mhz) {
    brovand_autotuner::profile::TuningProfile p;
    p.chain_id = chain_id;
    p.chip_type = "BM1387";
    p.chip_count = CHIPS;
    for (std::uint8_t i = 0; i < CHIPS; ++i) {
        brovand_autotuner::profile::ChipProfile chip;
        chip.chip_index = i;
        chip.operating_mhz = mhz;
        chip.max_stable_mhz = mhz;
        p.chips.push_back(chip);
    }
    return p;
}

// Runs ticks back to back with no time between them. The sender is copied into the coroutine,
// while the rest is used by reference and belongs to the caller.
Task<std::expected<void, int>> monitor_ticks(tuner::BackgroundMonitor& m, tuner::AutoTuner& t, tuner::CommandSender c,
                                             tuner::StatsReceiver& rx, int ticks) {
    for (int i = 0; i < ticks; ++i) co_await m.tick(t, c, rx, {});
    co_return std::expected<void, int>{};
}

}  // namespace

TEST(TunerPostTune, DecidesOnceOnTheFifthTick) {
    using Efficiency = tuner::AcceptedWorkEfficiency;
    const std::string rollback_11 =
        "POST-TUNE ROLLBACK: 11% of chips erroring (11/100) vs 1% pre-tune. Reverting all chains to backup profiles.";
    struct Case {
        const char* what;
        int erroring;
        double pre_tune;
        const char* chip;
        const char* control;
        std::optional<Efficiency> efficiency;
        std::string report;
    };
    // Both the share of erring chips and its growth count: 11 % after 1 % reverts and 11 % after 2
    // % does not. The limit has to be exceeded, so 10 % passes. A BM1387 behind a PIC16 also needs
    // the efficiency to have become worse, 30 to 33 J/TH; without figures the decision is put off.
    const std::vector<Case> cases = {
        {"11 % after 1 % on a machine without a verdict", 11, 0.01, "BM1362", "dspic", std::nullopt, rollback_11},
        {"11 % after 2 %", 11, 0.02, "BM1362", "dspic", std::nullopt,
         "Post-tune check passed: 11% chips erroring (threshold 10%)"},
        {"exactly 10 %", 10, 0.0, "BM1362", "dspic", std::nullopt,
         "Post-tune check passed: 10% chips erroring (threshold 10%)"},
        {"BM1387 without accepted-work figures", 11, 0.01, "BM1387", "pic16", std::nullopt,
         "Post-tune rollback deferred — accepted work efficiency signal is not yet conclusive"},
        {"BM1387 still as efficient", 11, 0.01, "BM1387", "pic16", Efficiency{30.0, 30.0},
         "Post-tune rollback suppressed — accepted work efficiency remains healthy"},
        {"BM1387 less efficient", 11, 0.01, "BM1387", "pic16", Efficiency{30.0, 33.0}, rollback_11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        brovand_common::sim::CaptureSubscriber capture;
        MonitorRig rig;
        // Replaces the rig's tuner together with its profile. The check judges the table handed to
        // it, so it needs nothing from the rig but the command channel.
        rig.auto_tuner = tuner::build_tuner_context({}, 650, c.chip, c.control, nullptr);
        rig.auto_tuner.monitor.pre_tune_error_fraction = c.pre_tune;
        rig.auto_tuner.monitor.accepted_work_efficiency = c.efficiency;
        tuner::LimiterTable limiters;
        for (std::uint8_t i = 0; i < 100; ++i) {
            auto& s = limiters[{CHAIN, i}] = tuner::fresh_limiter(CHAIN, i, 0x1387, 525);
            s.error_windows = i < c.erroring ? 1 : 0;
        }
        // Excluded and stopped chips count in neither figure.
        limiters[{CHAIN, 100}] = tuner::fresh_limiter(CHAIN, 100, 0x1387, 525);
        // If this chip and the stopped one were counted, the report would speak of 13 of 102 and
        // not of 11 of 100.
        limiters[{CHAIN, 100}].excluded = true;
        limiters[{CHAIN, 100}].error_windows = 1;
        limiters[{CHAIN, 101}] = tuner::fresh_limiter(CHAIN, 101, 0x1387, 0);
        limiters[{CHAIN, 101}].error_windows = 1;
        // Four calls in which nothing is reported, although the share is over the limit from the
        // first one on.
        for (int tick = 1; tick <= 4; ++tick) (void)run_post_tune(rig, limiters);
        EXPECT_TRUE(post_tune_reports(capture).empty());
        // No chain has a backup of this tuner's: a rollback reverts nothing.
        EXPECT_TRUE(run_post_tune(rig, limiters).empty());
        EXPECT_EQ(post_tune_reports(capture), std::vector<std::string>{c.report});
        (void)run_post_tune(rig, limiters);
        // The decision is made once. The counter stays at five, so later ticks neither judge again
        // nor overflow it.
        EXPECT_EQ(post_tune_reports(capture).size(), 1U);
        EXPECT_EQ(rig.auto_tuner.monitor.post_tune_ticks, 5U);
    }
}

// On a BM1387 machine behind a PIC16 the verdict comes from the pool's
// account of accepted work: its cost up to tuning against its cost since the
// monitor started.
TEST(TunerPostTune, AcceptedWorkAccountDecidesTheBm1387Verdict) {
    using Work = tuner::AcceptedWork;
    // 10^6 difficulty is 4295 TH; 0.0358 kWh over it is about 30 J/TH.
    const Work at_tuning{1e6, 0.0358};
    struct Case {
        const char* what;
        std::optional<Work> at_decision;
        const char* report;
    };
    // Only the difference since tuning counts. 0.0340 kWh for another 10^6 of difficulty is about
    // 28.5 J/TH and 0.0400 about 33.5, against 30 before. With no new share there is no difference
    // to divide by.
    const std::vector<Case> cases = {
        {"cheaper after tuning", Work{2e6, 0.0358 + 0.0340},
         "Post-tune rollback suppressed — accepted work efficiency remains healthy"},
        {"dearer after tuning", Work{2e6, 0.0358 + 0.0400},
         "POST-TUNE ROLLBACK: 11% of chips erroring (11/100) vs 1% pre-tune. Reverting all chains to backup "
         "profiles."},
        {"no share accepted since", at_tuning,
         "Post-tune rollback deferred — accepted work efficiency signal is not yet conclusive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        brovand_common::sim::CaptureSubscriber capture;
        MonitorRig rig;
        rig.auto_tuner = tuner::build_tuner_context({}, 650, "BM1387", "pic16", nullptr);
        rig.auto_tuner.monitor.pre_tune_error_fraction = 0.01;
        std::optional<Work> account = at_tuning;
        // Reads the variable by reference, so assigning to `account` later works like the pool
        // accepting more shares.
        rig.auto_tuner.accepted_work = [&account] { return account; };
        // The order matters: the cost before tuning is noted first, then the monitor's start sets
        // the mark for the cost after it. The account may change only once both are taken, or the
        // new shares would be counted on the wrong side.
        tuner::record_pre_tune_work(rig.auto_tuner);
        (void)tuner::BackgroundMonitor::start(rig.auto_tuner);
        account = c.at_decision;
        tuner::LimiterTable limiters;
        for (std::uint8_t i = 0; i < 100; ++i) {
            auto& l = limiters[{CHAIN, i}] = tuner::fresh_limiter(CHAIN, i, 0x1387, 525);
            l.error_windows = i < 11 ? 1 : 0;
        }
        for (int tick = 1; tick <= 5; ++tick) (void)run_post_tune(rig, limiters);
        EXPECT_EQ(post_tune_reports(capture), std::vector<std::string>{c.report});
    }
    // Without accepted difficulty there is no cost per terahash, so the answer is empty and not a
    // division by zero.
    EXPECT_EQ(tuner::accepted_work_jth(std::nullopt, Work{0.0, 1.0}), std::nullopt);
}

TEST(TunerPostTune, OffCountsAndReportsNothing) {
    brovand_common::sim::CaptureSubscriber capture;
    MonitorRig rig;
    rig.auto_tuner.settings.auto_rollback_post_tune = false;
    rig.limiters[{CHAIN, 0}].error_windows = 1;
    // Six calls, one more than a decision takes. The counter stays at zero, so switching the check
    // on later starts a full run.
    for (int tick = 0; tick < 6; ++tick) (void)run_post_tune(rig, rig.limiters);
    EXPECT_EQ(rig.auto_tuner.monitor.post_tune_ticks, 0U);
    EXPECT_TRUE(post_tune_reports(capture).empty());
}

TEST(SimTunerPostTune, RollsBackOnlyToTheBackupThisTunerSavedAndRebasesTheChips) {
    for (const bool own : {true, false}) {
        SCOPED_TRACE(own ? "backup saved by this tuner" : "only an older run's backup on disk");
        brovand_common::sim::TempRoot temp;
        MonitorRig rig;
        rig.auto_tuner.root = temp.root();
        rig.auto_tuner.profile_path = "/data/brova";
        // The backup is on disk in both rounds. What differs is whether the tuner remembers having
        // saved it, since an older file may belong to a tuning that is no longer in use.
        ASSERT_TRUE(
            brovand_autotuner::profile::save_backup_profile(temp.root(), chain_at(CHAIN, 400), "/data/brova").has_value());
        if (own) rig.auto_tuner.monitor.backup_saved_chains.insert(CHAIN);
        // Worse after tuning than before, which a BM1387 needs for a rollback; without it the
        // older-backup round would pass for the wrong reason.
        rig.auto_tuner.monitor.accepted_work_efficiency = tuner::AcceptedWorkEfficiency{30.0, 33.0};
        auto monitor = tuner::BackgroundMonitor::start(rig.auto_tuner);
        // All four chips erring is 100 %, well over the limit. No windows are queued, so the
        // health check has nothing that would clear these counts before the fifth tick.
        for (auto& [key, s] : monitor.limiters()) s.error_windows = 1;
        rig.run_one(monitor_ticks(monitor, rig.auto_tuner, *rig.commands, *rig.stats_rx, 5));
        const std::uint16_t running = own ? 400 : 525;
        rig.expect_dispatcher_running(running);
        for (std::uint8_t i = 0; i < CHIPS; ++i) {
            SCOPED_TRACE(int{i});
            // Profile, record and dispatcher go back together. A record left at 525 would undo the
            // rollback at the next adjustment.
            EXPECT_EQ(rig.auto_tuner.profiles.at(CHAIN).chips[i].operating_mhz, running);
            const auto& rec = monitor.limiters().at({CHAIN, i});
            EXPECT_EQ(rec.base_mhz, running);
            EXPECT_EQ(rec.effective_mhz, running);
        }
    }
}

namespace {

Task<bool> restore_cached(tuner::AutoTuner& t, tuner::CommandSender c, std::uint32_t watts) {
    co_return co_await tuner::apply_cached_profiles(t, c, watts);
}

// Also returns false when the task did not end, but then the expectation above has already failed,
// so the two cases cannot be confused.
bool run_restore(MonitorRig& rig, std::uint32_t watts) {
    auto done = brovand_common::sim::run_until(rig.io, rig.clock, restore_cached(rig.auto_tuner, *rig.commands, watts));
    EXPECT_TRUE(done.has_value() && done->has_value());
    return done && done->has_value() && **done;
}

}  // namespace

TEST(SimTunerDps, CachedProfilesAreRestoredOnlyWhenEveryChainHasOne) {
    constexpr std::uint8_t ABSENT = 9;  // a chain the dispatcher does not know: its apply fails
    // Ids rise from CHAIN through ABSENT to LAST, so the failing chain sits in the middle when the
    // map is walked in order.
    constexpr std::uint8_t LAST = 12;
    {
        SCOPED_TRACE("no profiled chain");
        brovand_common::sim::CaptureSubscriber capture;
        MonitorRig rig;
        rig.auto_tuner.profiles.clear();
        EXPECT_FALSE(run_restore(rig, 0));
        EXPECT_TRUE(capture.events().empty());
    }
    {
        SCOPED_TRACE("one of two chains cached");
        brovand_common::sim::CaptureSubscriber capture;
        MonitorRig rig;
        rig.auto_tuner.profiles[LAST] = chain_at(LAST, 525);
        rig.auto_tuner.profile_cache[{CHAIN, 1000}] = chain_at(CHAIN, 400);
        // The complete set is looked for before anything is sent. Otherwise the first chain would
        // already run at 400 while the second had no profile for this target.
        const auto before = rig.sim->audit().size();
        EXPECT_FALSE(run_restore(rig, 1000));
        EXPECT_EQ(rig.sim->audit().size(), before);
        EXPECT_FALSE(capture.contains("DPS: applying cached profile for 1000 W target"));
    }
    {
        SCOPED_TRACE("maximum hashrate cached");
        brovand_common::sim::CaptureSubscriber capture;
        MonitorRig rig;
        // A target of 0 W is the key for maximum hashrate, an entry like others and not a missing
        // target.
        rig.auto_tuner.profile_cache[{CHAIN, 0}] = chain_at(CHAIN, 400);
        EXPECT_TRUE(run_restore(rig, 0));
        EXPECT_EQ(capture.with_message("DPS: applying cached profile for 0 W target").size(), 1U);
        EXPECT_EQ(rig.auto_tuner.profiles.at(CHAIN), chain_at(CHAIN, 400));
        rig.expect_dispatcher_running(400);
        // The cache keeps its copy for a later return.
        EXPECT_TRUE(rig.auto_tuner.profile_cache.contains({CHAIN, 0}));
    }
    {
        SCOPED_TRACE("the second of three fails");
        brovand_common::sim::CaptureSubscriber capture;
        MonitorRig rig;
        rig.auto_tuner.profiles[ABSENT] = chain_at(ABSENT, 525);
        rig.auto_tuner.profiles[LAST] = chain_at(LAST, 525);
        // All three are cached, so the check for completeness passes and the failure comes from
        // the apply itself.
        for (const std::uint8_t id : {CHAIN, ABSENT, LAST}) rig.auto_tuner.profile_cache[{id, 1000}] = chain_at(id, 400);
        EXPECT_FALSE(run_restore(rig, 1000));
        EXPECT_EQ(capture.with_message("DPS: failed to apply cached profile").size(), 1U);
        // Two and not three: the walk stops at the failure and the last chain is never begun.
        EXPECT_EQ(capture.with_message("DPS: applying cached profile for 1000 W target").size(), 2U);
        // The first chain keeps what it was given. A partial restore is not undone; the false
        // result tells the caller to take another way.
        EXPECT_EQ(rig.auto_tuner.profiles.at(CHAIN), chain_at(CHAIN, 400));
        EXPECT_EQ(rig.auto_tuner.profiles.at(ABSENT), chain_at(ABSENT, 525));
        EXPECT_EQ(rig.auto_tuner.profiles.at(LAST), chain_at(LAST, 525));
    }
}

// One monitor goes through a whole night: entering the slot, a larger target, a pause, an unset
// clock and the way back. Each part builds on the profile and cache entries of the parts before
// it.
TEST(SimTunerDps, ScheduleRestoresCachedTargetsFallsBackLiveAndReturnsToMaximum) {
    namespace cfg = brovand_autotuner::config;
    brovand_common::sim::CaptureSubscriber capture;
    MonitorRig rig;
    auto& t = rig.auto_tuner;
    t.profiles[CHAIN] = chain_at(CHAIN, 525);
    // 00:00 UTC is 02:00 local: inside the slot. The schedule comes from
    // the section the operator wrote.
    cfg::AutoTunerConfig section;
    section.dps_schedule = {true, {{"night", 1000, 1, 5}}, 2};
    // Only the schedule is taken from the second context, so the rig's clock, root and profiles
    // stay in place.
    t.dps_schedule = tuner::build_tuner_context(section, 650, "BM1387", "pic16", nullptr).dps_schedule;
    ASSERT_TRUE(t.dps_schedule.enabled);
    // No limit, so the slot's target is not cut and 0 W is free to stand for maximum hashrate.
    t.settings.total_power_limit_w = 0;
    t.profile_cache[{CHAIN, 1000}] = chain_at(CHAIN, 400);
    auto monitor = tuner::BackgroundMonitor::start(t);
    EXPECT_EQ(monitor.dps_target(), std::nullopt);
    const auto tick = [&] { rig.run_one(monitor_ticks(monitor, t, *rig.commands, *rig.stats_rx, 1)); };

    // There is no target yet, so entering the slot jumps straight to 1000 W. A profile is cached
    // for it and needs no search.
    tick();
    EXPECT_EQ(monitor.dps_target(), std::optional<std::uint32_t>(1000));
    EXPECT_TRUE(capture.contains("DPS schedule: walking power target to 1000 W"));
    EXPECT_TRUE(capture.contains("DPS: cached schedule target applied"));
    // The configured settings and the working ones both change. If only one did, the next reader
    // of the other would bring the old objective back.
    for (const cfg::AutoTunerConfig* s : {&t.configured_settings, &t.settings}) {
        EXPECT_EQ(s->target_mode, cfg::TargetMode::Power);
        EXPECT_EQ(s->target_watts, 1000U);
        EXPECT_EQ(s->tuner_mode, std::optional(cfg::TunerMode{cfg::TunerMode::PowerTarget{1000}}));
    }
    EXPECT_EQ(t.active_objective, "power_cap");
    rig.expect_dispatcher_running(400);
    EXPECT_EQ(monitor.limiters().at({CHAIN, 0}).effective_mhz, 400);
    // What ran before the slot is kept for the way back.
    EXPECT_EQ(t.profile_cache.at({CHAIN, 0}), chain_at(CHAIN, 525));

    // A larger slot target with nothing cached for it: one step, then the
    // live apply (deferred outside monitoring).
    t.dps_schedule.slots[0].target_watts = 1500;
    // 1000 + 100 = 1100, so the first tick stops well short of 1500.
    t.settings.power_step_w = 100;
    t.phase = tuner::TunerPhase::Idle;
    tick();
    EXPECT_EQ(monitor.dps_target(), std::optional<std::uint32_t>(1100));
    const auto live = capture.with_message("DPS: schedule target applied through runtime power allocator");
    ASSERT_EQ(live.size(), 1U);
    EXPECT_NE(live[0].body.find("status=\"Deferred\""), std::string::npos) << live[0].body;
    // The profile under 1000 W must not be overwritten by what runs while the target moves on to
    // 1100.
    EXPECT_EQ(t.profile_cache.at({CHAIN, 1000}), chain_at(CHAIN, 400));

    // The schedule switched off: nothing moves.
    t.dps_schedule.enabled = false;
    tick();
    EXPECT_EQ(monitor.dps_target(), std::optional<std::uint32_t>(1100));

    // Nor does a wall clock not yet set (1970-01-01T12:00Z, out of the slot).
    t.dps_schedule.enabled = true;
    const auto wall = rig.clock.wall_now();
    // 12:00 UTC is 14:00 local and so outside the slot. A tick that believed this clock would lift
    // the power target in the middle of the night.
    rig.clock.set_wall(brovand_common::clock::SystemTime(std::chrono::hours(12)));
    tick();
    EXPECT_EQ(monitor.dps_target(), std::optional<std::uint32_t>(1100));
    rig.clock.set_wall(wall);

    // The slot over: back to the cached maximum-hashrate profile.
    t.dps_schedule.enabled = true;
    // Moves the local hour to 12 instead of moving the clock. With a target cached and no slot,
    // the next move is the return to maximum.
    t.dps_schedule.timezone_offset_hours = 12;
    tick();
    EXPECT_EQ(monitor.dps_target(), std::nullopt);
    EXPECT_TRUE(capture.contains("DPS schedule: max hashrate mode (no power limit)"));
    EXPECT_EQ(t.settings.target_mode, cfg::TargetMode::Hashrate);
    EXPECT_EQ(t.configured_settings.target_watts, 0U);
    EXPECT_EQ(t.active_objective, "hashrate");
    // Comes from the entry under 0 W that was stored on entering the slot. Without it the miner
    // would have to be tuned again to get back here.
    rig.expect_dispatcher_running(525);
    EXPECT_EQ(monitor.limiters().at({CHAIN, 0}).effective_mhz, 525);
}

TEST(SimTunerMonitor, AnswersLiveCommandsAndKeepsTickingOnceTheirChannelCloses) {
    namespace cfg = brovand_autotuner::config;
    MonitorRig rig;
    auto& t = rig.auto_tuner;
    t.phase = tuner::TunerPhase::Tuned;
    auto [ltx, lrx] = mpsc::channel<tuner::LiveTunerCommand>(4);
    t.live_commands = std::make_shared<tuner::LiveCommandReceiver>(std::move(lrx));
    auto [stx, srx] = mpsc::channel<ChipStatsSnapshot>(8);
    brovand_common::sync::CancellationToken cancel;
    auto handle = rig.scope.spawn(tuner::run_background_monitor(t, *rig.commands, std::move(srx), cancel));
    rig.clock.run_until_idle();
    // The monitor takes the receiver over at its start and clears the shared pointer, so it is the
    // one reader of the queue.
    EXPECT_EQ(t.live_commands, nullptr);

    // Each command brings its own channel for the answer, so the replies can be told apart
    // whatever order they are read in.
    auto [sel_tx, sel_rx] = brovand_common::sync::oneshot::channel<tuner::SiliconSelectionAck>();
    ASSERT_TRUE(ltx.try_send(tuner::LiveTunerCommand{tuner::LiveTunerCommand::SiliconProfileSelection{
                                    "BHB42601", "stock", "eco", {{0, 400, 0.0F}}, std::move(sel_tx)}})
                    .has_value());
    auto [bad_tx, bad_rx] = brovand_common::sync::oneshot::channel<tuner::LiveTunerAck>();
    // A target of 0 W is no target. It is refused with an answer, and the valid command behind it
    // in the queue is still served.
    ASSERT_TRUE(ltx.try_send(tuner::LiveTunerCommand{tuner::LiveTunerCommand::TargetModeChange{
                                    cfg::TunerMode{cfg::TunerMode::PowerTarget{0}}, std::move(bad_tx)}})
                    .has_value());
    auto [ok_tx, ok_rx] = brovand_common::sync::oneshot::channel<tuner::LiveTunerAck>();
    ASSERT_TRUE(ltx.try_send(tuner::LiveTunerCommand{tuner::LiveTunerCommand::TargetModeChange{
                                    cfg::TunerMode{cfg::TunerMode::Efficiency{}}, std::move(ok_tx)}})
                    .has_value());
    // The clock does not move, so the answers come between two ticks and not with the next one.
    rig.clock.run_until_idle();
    auto selected = sel_rx.try_recv();
    ASSERT_TRUE(selected.has_value());
    EXPECT_TRUE(selected->accepted);
    auto refused = bad_rx.try_recv();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->outcome, tuner::LiveApplyOutcome::Rejected);
    auto applied = ok_rx.try_recv();
    ASSERT_TRUE(applied.has_value());
    EXPECT_EQ(applied->outcome, tuner::LiveApplyOutcome::AppliedLive);
    EXPECT_TRUE(applied->applied);
    EXPECT_EQ(t.settings.target_mode, cfg::TargetMode::Efficiency);

    // The API side goes away: the next tick still drains the statistics and
    // puts the selected preset on the chain.
    { auto gone = std::move(ltx); }
    // The closed channel is ready at once on each wait. The tick must still get its turn, which
    // the window and the preset below make visible.
    ASSERT_TRUE(stx.try_send(chain_window(50.0F)).has_value());
    rig.clock.advance(std::chrono::seconds(60));
    rig.clock.run_until_idle();
    // 400 MHz is the single row of the selected preset. Its voltage of 0 sends no voltage command.
    rig.expect_dispatcher_running(400);
    cancel.cancel();
    rig.clock.run_until_idle();
    EXPECT_TRUE(handle.is_finished());
}

TEST(SimTunerMonitor, AStableMonitorKeepsItsRecordsFreshBetweenTicks) {
    namespace telemetry = brovand_autotuner::telemetry;
    MonitorRig rig;
    auto& t = rig.auto_tuner;
    t.phase = tuner::TunerPhase::Tuned;
    // The loop below runs for 59 seconds, which lies within one period only as long as the
    // interval is 60.
    ASSERT_EQ(t.settings.background_interval_s, 60U);
    const auto wall_s = [&rig] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(rig.clock.wall_now().time_since_epoch()).count());
    };
    const std::uint64_t start = wall_s();
    // The records start out published at `start`, so from then on their age grows unless the
    // monitor renews them.
    telemetry::AutotunerStatus live;
    live.live_runtime = true;
    live.last_update_s = start;
    live.message = "Background monitor stable";
    auto [stx_status, srx_status] = brovand_common::sync::watch::channel(live);
    t.status_tx.emplace(std::move(stx_status));
    // Never published by a run: it must not look as if it had been.
    auto [ttx, trx] = brovand_common::sync::watch::channel(telemetry::CharacterizationTelemetry{});
    t.telemetry_tx.emplace(std::move(ttx));
    auto [htx, hrx] = brovand_common::sync::watch::channel(telemetry::ChipHealthSnapshot{start, {}});
    t.chip_health_tx.emplace(std::move(htx));
    power_budget::EfficiencySnapshot estimate;
    estimate.timestamp = start;
    auto [wtx, wrx] = brovand_common::sync::watch::channel(std::optional<power_budget::EfficiencySnapshot>{estimate});
    t.power_snapshot_watch.emplace(std::move(wtx));

    auto [stx, srx] = mpsc::channel<ChipStatsSnapshot>(8);
    brovand_common::sync::CancellationToken cancel;
    auto handle = rig.scope.spawn(tuner::run_background_monitor(t, *rig.commands, std::move(srx), cancel));
    // Readers call a record stale once it is 15 s old; within a whole period
    // of a monitor that changes nothing, none gets there.
    for (int s = 1; s <= 59; ++s) {
        // One second at a time, so a gap between two renewals cannot hide between the checks.
        rig.clock.advance(std::chrono::seconds(1));
        rig.clock.run_until_idle();
        SCOPED_TRACE(s);
        // The subtraction is unsigned: a time stamp from the future would wrap to a huge age and
        // fail as well. The bound of 10 keeps a margin to the 15 seconds at which readers give up.
        EXPECT_LE(wall_s() - srx_status.borrow()->last_update_s, 10U);
        EXPECT_LE(wall_s() - hrx.borrow()->updated_at_unix_s, 10U);
        EXPECT_LE(wall_s() - (*wrx.borrow())->timestamp, 10U);
    }
    // Only the time is renewed and the content stays. The record never published keeps its 0, as a
    // fresh time stamp would claim a run that did not happen.
    EXPECT_EQ(srx_status.borrow()->message, "Background monitor stable");
    EXPECT_EQ(trx.borrow()->last_update_s, 0U);
    cancel.cancel();
    rig.clock.run_until_idle();
    EXPECT_TRUE(handle.is_finished());
}

TEST(SimTunerPowerCalibration, FitsTheUnitsWallMeterOnTheFifthTick) {
    MonitorRig rig({.measured_wall_power = true});
    auto& t = rig.auto_tuner;
    const auto& model = rig.sim->model();
    // The fit divides by the voltage squared, so the profile must carry the voltage the simulated
    // chain really has, or the result would be off by that ratio squared.
    t.profiles[CHAIN].voltage_mv = static_cast<std::uint16_t>(model.voltage_mv(0));
    auto monitor = tuner::BackgroundMonitor::start(t);
    for (int tick = 1; tick <= 5; ++tick) {
        SCOPED_TRACE(tick);
        rig.clock.advance(std::chrono::seconds(60));
        // One round of statistics per tick, by hand. The periodic statistics task is not started
        // here, so no further windows slip in between.
        rig.sim->emit_snapshots();
        rig.run_one(monitor_ticks(monitor, t, *rig.commands, *rig.stats_rx, 1));
        // Empty for four ticks and set on the fifth, which shows that the meter's readings alone
        // do not trigger the fit.
        EXPECT_EQ(t.profiles[CHAIN].calibrated_c_eff.has_value(), tick == 5);
    }
    // The meter reads the model's chips, whose coefficients spread a few
    // percent around the family's.
    ASSERT_TRUE(t.profiles[CHAIN].calibrated_c_eff.has_value());
    EXPECT_NEAR(*t.profiles[CHAIN].calibrated_c_eff / model.config().power_coeff, 1.0, 0.05);
}
