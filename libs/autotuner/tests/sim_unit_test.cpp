// Characterization of whole chains against the simulated dispatcher and the
// silicon model, in virtual time, each case on three fixed seeds.

#include <brovand_autotuner/sim/sim_dispatcher.hpp>
#include <brovand_autotuner/tuner.hpp>
#include <brovand_autotuner/tuner/characterize.hpp>
#include <brovand_autotuner/tuner/ladders.hpp>
#include <brovand_autotuner/tuner/live.hpp>
#include <brovand_autotuner/tuner/run.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace {

using brovand_asic::sim::SiliconModel;
using brovand_asic::sim::SiliconModelConfig;
using brovand_autotuner::TunerError;
using brovand_autotuner::chip_stats::ChipStatsSnapshot;
using brovand_autotuner::profile::TuningProfile;
using brovand_autotuner::sim::SimDispatcher;
using brovand_common::sim::TestClock;
namespace tuner = brovand_autotuner::tuner;
namespace dsp = brovand_api_types::dispatcher;
namespace mpsc = brovand_common::sync::mpsc;
using brovand_common::runtime::Task;
using namespace std::chrono_literals;

// Each seed draws a different set of chips. Tests that need only one unit pick a single entry.
constexpr std::uint64_t SEEDS[] = {11, 12, 13};

// Captured events whose message begins with `prefix`.
std::vector<brovand_common::sim::CapturedEvent> starting_with(const brovand_common::sim::CaptureSubscriber& capture,
                                                              std::string_view prefix) {
    std::vector<brovand_common::sim::CapturedEvent> out;
    for (auto& e : capture.events()) {
        // Matching the beginning is enough to find an event. The numbers that vary are then read
        // from its fields, such as "pct" or "candidate_mhz".
        if (std::string_view(e.message).starts_with(prefix)) out.push_back(std::move(e));
    }
    return out;
}

// One chain of a unit (chain id `chain_id`, model chain 0) behind a served
// dispatcher with its statistics running.
struct Unit {
    // Wires the unit in the order its parts need one another: the statistics queue first, since
    // the dispatcher takes its sender, then the dispatcher, then the command queue that it serves.
    // Both background tasks are spawned here but make progress only when `io` runs.
    Unit(SiliconModelConfig cfg, std::uint8_t chain_id, brovand_autotuner::sim::VoltageClamp clamp,
         std::string_view chip_type, std::string_view voltage_control, std::uint16_t nominal,
         brovand_autotuner::sim::SimDispatcherOptions options = {})
        : chain(chain_id) {
        auto [stx, srx] = mpsc::channel<ChipStatsSnapshot>(64);
        stats_rx.emplace(std::move(srx));
        model = std::make_shared<SiliconModel>(std::move(cfg));
        // Calls to `sim` use the chain id given here, calls to `model` use 0. Mixing the two up
        // would ask for a chain that does not exist on the other side.
        sim.emplace(clock, model, std::vector<brovand_autotuner::sim::SimChain>{{chain_id, 0, clamp, true}},
                    std::move(stx), options);
        auto [ctx, crx] = mpsc::channel<dsp::DispatcherCommand>(32);
        commands.emplace(std::move(ctx));
        (void)scope.spawn(sim->serve(std::move(crx)));
        (void)scope.spawn(sim->stats_loop());
        auto_tuner = tuner::build_tuner_context({}, nominal, chip_type, voltage_control, nullptr);
        // The tuner wants a shared pointer, but the clock is a member of this unit. The empty
        // deleter keeps the pointer from freeing it, so the pointer is valid only as long as the
        // unit.
        auto_tuner.clock = std::shared_ptr<brovand_common::clock::Clock>(&clock, [](auto*) {});
        auto_tuner.phase = brovand_autotuner::tuner::TunerPhase::Characterizing;
    }
    static Unit s9(std::uint64_t seed) {
        return Unit(SiliconModelConfig::s9(seed), 6, brovand_autotuner::sim::PIC16_CLAMP, "BM1387", "pic16", 650);
    }
    // Results counted at the chips' ticket difficulty in service: a BM1387
    // then returns well under one nonce a second.
    static Unit s9_at_ticket_difficulty(std::uint64_t seed) {
        // A chip returns about 17 results a second at 650 MHz and difficulty 1; at 256 that is
        // some 0.07 a second, or one in about 15 seconds.
        return Unit(SiliconModelConfig::s9(seed), 6, brovand_autotuner::sim::PIC16_CLAMP, "BM1387", "pic16", 650,
                    brovand_autotuner::sim::SimDispatcherOptions{.difficulty = 256});
    }
    static Unit s19jpro(std::uint64_t seed) {
        return Unit(SiliconModelConfig::s19jpro(seed), 1, brovand_autotuner::sim::DSPIC_CLAMP, "BM1362", "dspic", 500);
    }
    // The spawned tasks work on the members below. Cancelling alone only asks them to stop;
    // running the clock until idle lets them finish before those members go.
    ~Unit() {
        scope.cancel();
        clock.run_until_idle();
    }
    // Tasks and the tuner hold pointers into the unit, so it may not move. The factories above
    // still work, because a returned temporary is built directly in the caller's variable.
    Unit(Unit&&) = delete;

    // Runs one chain's search to its end in virtual time, at 8800 mV, and hands back the tuner's
    // own result. `alongside` is a task that shares the clock, for example to change the board in
    // the middle of the search.
    std::expected<TuningProfile, TunerError> characterize(std::uint8_t chips,
                                                          std::optional<Task<void>> alongside = std::nullopt) {
        if (alongside) (void)scope.spawn(std::move(*alongside));
        auto done = brovand_common::sim::run_until(
            io, clock, tuner::characterize_chain(auto_tuner, *commands, *stats_rx, cancel, 8800, chain, chips));
        // The two outer layers say whether the run itself finished, which every test expects. The
        // innermost one is the tuner's result, and a failure there may be just what the test
        // wants, so it is returned unchecked.
        EXPECT_TRUE(done.has_value() && done->has_value());
        return std::move(**done);
    }

    // The clock needs `io`, the scope needs its executor, and the dispatcher needs the clock. The
    // declaration order provides this, and destruction runs it backwards.
    boost::asio::io_context io;
    TestClock clock{io};
    brovand_common::runtime::TaskScope scope{io.get_executor()};
    std::uint8_t chain;
    std::shared_ptr<SiliconModel> model;
    std::optional<mpsc::Receiver<ChipStatsSnapshot>> stats_rx;
    std::optional<SimDispatcher> sim;
    std::optional<mpsc::Sender<dsp::DispatcherCommand>> commands;
    brovand_common::sync::CancellationToken cancel;
    tuner::AutoTuner auto_tuner;
};

// Every chip of the unit's chain under a wall-power cap ceiling of `mhz`.
Task<bool> cap_every_chip(Unit* unit, std::uint8_t chips, std::uint16_t mhz) {
    for (std::uint8_t chip = 0; chip < chips; ++chip) {
        auto set = co_await tuner::apply_chip_frequency_limit(*unit->commands, unit->chain, chip, mhz,
                                                              dsp::FrequencyLimitSource::PowerCap);
        // Ends at the first chip that does not take the ceiling; chips before it stay capped.
        if (!set) co_return false;
    }
    co_return true;
}

// Heats the board once the chain enters verification, so that every chip
// runs well past its limit there.
Task<void> overheat_at_verification(Unit* unit) {
    while (unit->auto_tuner.phase != brovand_autotuner::tuner::TunerPhase::Verifying) co_await unit->clock.sleep(10ms);
    // Sets the board's own temperature as well as the ambient, where heat_at_refinement further
    // down changes the ambient alone.
    unit->model->set_ambient_c(200.0);
    unit->model->set_board_temp_c(0, 200.0);
}

// Compares a finished profile with what the model knows about each chip, which the tuner can only
// find by measuring. An ASSERT here leaves this helper, not the calling test.
void expect_found_limits(Unit& unit, const TuningProfile& p, std::uint8_t chips) {
    ASSERT_EQ(p.chips.size(), chips);
    const auto ladder = tuner::family_ladder(unit.model->config().chip_id);
    const std::uint16_t cap = tuner::frequency_cap(ladder, unit.auto_tuner.settings.max_freq_mhz);
    std::size_t at_or_below = 0;
    double weak_sum = 0.0;
    double strong_sum = 0.0;
    std::size_t weak = 0;
    for (const auto& chip : p.chips) {
        SCOPED_TRACE(int{chip.chip_index});
        // `fstar` is the chip's stable limit and `f10` the frequency at which a tenth of its
        // results are bad. The second is the hard bound for every chip; the first may be missed by
        // a few.
        const double fstar = unit.model->stable_limit_mhz(0, chip.chip_index);
        const double f10 = unit.model->frequency_at_error(0, chip.chip_index, 0.10);
        EXPECT_LE(chip.operating_mhz, f10);
        EXPECT_LE(chip.max_stable_mhz, cap);
        // Snapping a frequency that is already on the ladder returns it unchanged, so this proves
        // that the stored value is a ladder step.
        EXPECT_TRUE(tuner::snap_down_on_ladder(ladder, chip.operating_mhz) == chip.operating_mhz);
        // Running where the grading put it.
        EXPECT_EQ(unit.sim->effective_mhz(unit.chain, chip.chip_index), chip.operating_mhz);
        if (chip.operating_mhz <= fstar) ++at_or_below;
        if (unit.model->is_weak(0, chip.chip_index)) {
            weak_sum += chip.operating_mhz;
            ++weak;
        } else {
            strong_sum += chip.operating_mhz;
        }
    }
    // At least 90 % of the chips, in whole numbers: for 63 chips the right side is 567, so 57
    // chips must be at or below their limit; for 126 it is 114.
    EXPECT_GE(at_or_below * 10, p.chips.size() * 9U);
    // A seed may draw no weak chip at all; the guard keeps the average from dividing by zero.
    if (weak > 0) {
        // Weak chips must end up slower on average, which shows that the chips were judged one by
        // one.
        EXPECT_LT(weak_sum / weak, strong_sum / (p.chips.size() - weak));
    }
}

}  // namespace

TEST(SimTunerUnit, CharacterizationFindsEachChipsLimitOnS9) {
    for (auto seed : SEEDS) {
        SCOPED_TRACE(seed);
        // Level Info is needed because the checks below look for progress messages and not only
        // for warnings.
        brovand_common::sim::CaptureSubscriber capture(brovand_common::log::Level::Info);
        auto unit = Unit::s9(seed);
        const auto start = unit.clock.now();
        auto profile = unit.characterize(63);
        ASSERT_TRUE(profile.has_value()) << profile.error().to_string();
        // The hour is virtual time, the time the tuning would take on a real board.
        EXPECT_LT(unit.clock.now() - start, 60min);
        expect_found_limits(unit, *profile, 63);
        EXPECT_EQ(profile->chain_id, 6);
        EXPECT_EQ(profile->chip_type, "BM1387");
        EXPECT_EQ(profile->voltage_mv, 8800);
        EXPECT_EQ(profile->version, 2U);
        // Every chip falls into exactly one grade, so the four counts add up to the chip count.
        EXPECT_EQ(profile->stats.grade_a + profile->stats.grade_b + profile->stats.grade_c + profile->stats.grade_d, 63);
        EXPECT_GT(profile->stats.tuning_duration_s, 0.0);
        // characterize_chain leaves the phase at verification; an outcome such as Tuned is set by
        // the full run.
        EXPECT_EQ(unit.auto_tuner.phase, brovand_autotuner::tuner::TunerPhase::Verifying);
        // The first pass tests the middle of 200-750 on the default ladder;
        // at most max_iterations + 2 = 8 passes.
        const auto first = starting_with(capture, "Binary search iteration ");
        ASSERT_FALSE(first.empty());
        // Lowest and highest candidate are equal, so all chips test the same frequency in the
        // first pass.
        EXPECT_EQ(first.front().field("freq_range"), "462-462 MHz");
        EXPECT_LE(first.size(), 8U);
        EXPECT_EQ(starting_with(capture, "Chain 6 characterized in ").size(), 1U);
    }
}

// A chain searched after another chain's verification (or after a failed
// warm start) is characterizing again while it searches.
TEST(SimTunerUnit, EveryChainsSearchRunsAsACharacterization) {
    auto unit = Unit::s9(SEEDS[0]);
    // Starts from the phase an earlier chain would leave behind, so the search itself has to set
    // it back.
    unit.auto_tuner.phase = brovand_autotuner::tuner::TunerPhase::Verifying;
    // Empty until the watcher has run; without this a watcher that never woke would go unnoticed.
    std::optional<brovand_autotuner::tuner::TunerPhase> searching;
    // Waits for the first audited command, the sign that the search has begun, and notes the phase
    // at that moment. The lambda captures nothing and takes pointers instead, because a coroutine
    // keeps its parameters but not the captures of a temporary lambda.
    auto watch = [](Unit* u, std::optional<brovand_autotuner::tuner::TunerPhase>* seen) -> Task<void> {
        while (u->sim->audit().empty()) co_await u->clock.sleep(1ms);
        *seen = u->auto_tuner.phase;
    };
    auto profile = unit.characterize(63, watch(&unit, &searching));
    ASSERT_TRUE(profile.has_value()) << profile.error().to_string();
    ASSERT_TRUE(searching.has_value());
    EXPECT_EQ(*searching, brovand_autotuner::tuner::TunerPhase::Characterizing);
    EXPECT_EQ(unit.auto_tuner.phase, brovand_autotuner::tuner::TunerPhase::Verifying);
}

TEST(SimTunerUnit, CharacterizationFindsEachChipsLimitOnS19jPro) {
    for (auto seed : SEEDS) {
        SCOPED_TRACE(seed);
        auto unit = Unit::s19jpro(seed);
        auto profile = unit.characterize(126);
        ASSERT_TRUE(profile.has_value()) << profile.error().to_string();
        expect_found_limits(unit, *profile, 126);
    }
}

TEST(SimTunerUnit, ChipsThatErrInVerificationAreSteppedDownInTheProfileOnly) {
    for (auto seed : SEEDS) {
        SCOPED_TRACE(seed);
        brovand_common::sim::CaptureSubscriber capture;
        auto unit = Unit::s9(seed);
        // The search itself runs on a normal board. The heat arrives with the verification phase,
        // so the graded frequencies are sound and only the check after them fails.
        auto profile = unit.characterize(63, overheat_at_verification(&unit));
        ASSERT_TRUE(profile.has_value()) << profile.error().to_string();
        const auto backed = starting_with(capture, "Chip ");
        // One back-off message for every chip of the chain.
        EXPECT_EQ(backed.size(), 63U);
        for (const auto& chip : profile->chips) {
            SCOPED_TRACE(int{chip.chip_index});
            // One step of 25 MHz below the graded frequency (the hardware
            // stays there); the error rate is a fraction now.
            const auto graded = unit.sim->effective_mhz(6, chip.chip_index);
            ASSERT_TRUE(graded.has_value());
            // The expected value goes through the ladder as well, since 25 MHz less need not be a
            // step: for 650 it is the step at or below 625.
            EXPECT_EQ(chip.operating_mhz, *tuner::snap_down_on_ladder(tuner::family_ladder(0x1387), *graded - 25));
            EXPECT_GT(chip.error_rate, 0.02);
            EXPECT_LE(chip.error_rate, 1.0);
        }
        const auto chain_warn = starting_with(capture, "100% of chips failed verification — consider reducing max_freq_mhz or increasing voltage");
        // The warning is for the chain as a whole, so it comes once and not once per chip.
        ASSERT_EQ(chain_warn.size(), 1U);
        EXPECT_EQ(chain_warn[0].field("pct"), "100.0%");
    }
}

TEST(SimTunerUnit, CharacterizationFailuresEndTheCallWithTheirError) {
    {
        SCOPED_TRACE("no chip returns anything");
        brovand_common::sim::CaptureSubscriber capture;
        auto unit = Unit::s9(SEEDS[0]);
        unit.sim->faults().zero_nonces = true;
        auto result = unit.characterize(63);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().to_string(), "chain 6 not available for tuning");
        const auto warns = starting_with(capture, "BOARD FAULT: ALL chips produced 0 nonces");
        // A silent board is given three windows in a row before the chain is given up, with one
        // warning for each.
        ASSERT_EQ(warns.size(), 3U);
        EXPECT_EQ(warns[2].field("consecutive"), "3");
    }
    {
        SCOPED_TRACE("too few nonces for any verdict");
        brovand_common::sim::CaptureSubscriber capture;
        // The windows are the same as ever but hold too few results to call a chip good or bad.
        // The search must end in an error and not take the silence for instability.
        auto unit = Unit::s9_at_ticket_difficulty(SEEDS[0]);
        auto result = unit.characterize(63);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().to_string(), "chain 6 not available for tuning");
        EXPECT_EQ(starting_with(capture, "Characterization reached no verdict on any chip").size(), 1U);
        // No chip was parked at the floor on the way out.
        EXPECT_TRUE(starting_with(capture, "Binary search complete").empty());
    }
    {
        // A window run under the ceiling would be judged as the candidate's.
        SCOPED_TRACE("a ceiling holds the chips below the frequency under test");
        brovand_common::sim::CaptureSubscriber capture;
        auto unit = Unit::s9(SEEDS[0]);
        // This run ends before the search starts, so the ceilings are already in force when the
        // first candidate is set.
        auto capped = brovand_common::sim::run_until(unit.io, unit.clock, cap_every_chip(&unit, 63, 400));
        ASSERT_TRUE(capped.has_value() && *capped);
        auto result = unit.characterize(63);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().to_string(), "chain 6 not available for tuning");
        const auto stopped = starting_with(capture, "Characterization stopped: chip 0 runs at 400 MHz");
        ASSERT_EQ(stopped.size(), 1U);
        EXPECT_EQ(stopped[0].field("candidate_mhz"), "462");
        // The first candidate, 462 MHz, is above the ceiling of 400, so the search stops before it
        // announces a pass.
        EXPECT_TRUE(starting_with(capture, "Binary search iteration ").empty());
    }
    {
        // The wall-power cap lowers its ceiling one step per tick, also while
        // a window runs.
        SCOPED_TRACE("a ceiling falls while a window runs");
        brovand_common::sim::CaptureSubscriber capture;
        auto unit = Unit::s9(SEEDS[0]);
        // One second in, the first window is still open. The cap therefore falls between the check
        // before the window and the end of the window.
        auto result = unit.characterize(63, [](Unit* u) -> Task<void> {
            co_await u->clock.sleep(1s);
            (void)co_await cap_every_chip(u, 63, 400);
        }(&unit));
        ASSERT_FALSE(result.has_value());
        const auto stopped = starting_with(capture, "Characterization stopped: chip 0 runs at 400 MHz");
        ASSERT_EQ(stopped.size(), 1U);
        EXPECT_EQ(stopped[0].field("candidate_mhz"), "462");
        // Pass 1 was announced because its window had begun, unlike in the case above. Its result
        // is thrown away and no second pass follows.
        EXPECT_EQ(starting_with(capture, "Binary search iteration 1/").size(), 1U);
        EXPECT_TRUE(starting_with(capture, "Binary search iteration 2/").empty());
    }
    {
        SCOPED_TRACE("refused frequency");
        auto unit = Unit::s9(SEEDS[1]);
        unit.sim->faults().refuse_chip_freq = true;
        auto result = unit.characterize(63);
        ASSERT_FALSE(result.has_value());
        // The dispatcher's text is nested inside the tuner's, so the message names the chip twice.
        EXPECT_EQ(result.error().to_string(),
                  "config error: failed to apply chain 6 chip 0 frequency 462 MHz: failed to set chain 6 chip 0 to "
                  "462 MHz: simulated driver fault");
    }
    {
        SCOPED_TRACE("dropped acknowledgement");
        auto unit = Unit::s9(SEEDS[2]);
        // Index 0 is SetChipFreq, the first command whose reply the search waits for. The dropped
        // reply ends the call with an error and not with a hang.
        unit.sim->faults().drop_ack[0] = true;
        auto result = unit.characterize(63);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().to_string(),
                  "config error: dispatcher dropped chip frequency acknowledgement for chain 6 chip 0");
    }
    {
        SCOPED_TRACE("no snapshot arrives");
        auto unit = Unit::s9(SEEDS[0]);
        unit.sim->faults().foreign_snapshots = true;
        unit.sim->faults().zero_nonces = true;
        unit.scope.cancel();  // no dispatcher at all: the first acknowledgement is dropped with the queue
        auto result = unit.characterize(63);
        ASSERT_FALSE(result.has_value());
    }
    {
        SCOPED_TRACE("cancelled before the start");
        auto unit = Unit::s9(SEEDS[1]);
        unit.cancel.cancel();
        auto result = unit.characterize(63);
        ASSERT_FALSE(result.has_value());
        // Cancellation has no error of its own here; it comes back as a statistics timeout of
        // zero.
        EXPECT_EQ(result.error(), TunerError::stats_timeout(0));
        // No command may reach the hardware once the token is cancelled.
        EXPECT_TRUE(unit.sim->audit().empty());
    }
}

TEST(SimTunerUnit, AChainWithoutChipsIsVerifiedAtTheNominalFrequency) {
    brovand_common::sim::CaptureSubscriber capture;
    auto unit = Unit::s9(SEEDS[0]);
    const auto start = unit.clock.now();
    // Nothing to search, so the call goes straight to verification and still returns a profile,
    // with an empty chip list.
    auto profile = unit.characterize(0);
    ASSERT_TRUE(profile.has_value());
    EXPECT_TRUE(profile->chips.empty());
    EXPECT_EQ(profile->stats, brovand_autotuner::profile::ProfileStats{});
    // With no chip frequencies to take a minimum from, the work time is set for the nominal 650
    // MHz.
    EXPECT_EQ(unit.sim->work_time_min_mhz(6), 650);
    EXPECT_GE(unit.clock.now() - start, 15s);
    const auto done = starting_with(capture, "Chain 6 characterized in ");
    ASSERT_EQ(done.size(), 1U);
    // The average over no chips is reported as 0 MHz and not computed as 0 / 0.
    EXPECT_EQ(done[0].field("avg_freq"), "0 MHz");
    EXPECT_EQ(done[0].field("min_freq"), "0 MHz");
}

// The budget matches the halvings needed to single out one step, plus one. 23 steps (4 to 26) need
// 5 halvings and get 6 passes, 9 steps need 4 and get 5, and a single step still gets one.
TEST(TunerCharacterize, SearchPassBudget) {
    struct Case {
        std::uint32_t lo, hi, max_iterations;
    };
    // Default ladder 200-750: indexes 4..=26; BM1362: 0..=19; BM1368: 0..=8.
    const Case cases[] = {{4, 26, 6}, {0, 19, 6}, {0, 8, 5}, {0, 0, 1}, {3, 3, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lo << ".." << c.hi);
        EXPECT_EQ(tuner::search_max_iterations(c.lo, c.hi), c.max_iterations);
    }
}

namespace {

using tuner::TunerPhase;

// The phases that count as the end of a run. A run that never reaches one of them would leave the
// tasks that wait on this polling on.
bool run_outcome(TunerPhase phase) {
    return phase == TunerPhase::Tuned || phase == TunerPhase::PartiallyTuned || phase == TunerPhase::Failed;
}

// Stops the run once it has published its outcome: the monitor only ends on
// the mode's cancellation.
Task<void> cancel_at_outcome(Unit* unit) {
    while (!run_outcome(unit->auto_tuner.phase)) co_await unit->clock.sleep(1s);
    unit->cancel.cancel();
}

// A full run of the unit's one chain with its profile directory under `temp`.
void run_tuning(Unit& unit, const brovand_common::sim::TempRoot& temp, std::uint8_t chips,
                std::uint16_t voltage_mv = 8800) {
    // Profiles are saved below this root. A second run with the same `temp` finds what the first
    // one saved, and a new TempRoot means a cold start.
    unit.auto_tuner.root = temp.root();
    // The unit may come from an earlier run that ended in Tuned. Left so, cancel_at_outcome would
    // take that for this run's outcome and cancel it at once.
    unit.auto_tuner.phase = TunerPhase::Idle;
    // The previous run ended by cancelling its token, and a cancelled token cannot be used again,
    // so each run gets a new one.
    unit.cancel = brovand_common::sync::CancellationToken();
    const std::uint16_t chip_id = unit.model->config().chip_id;
    std::vector<tuner::TuningChainInfo> chains{
        {std::nullopt, std::nullopt, std::nullopt, voltage_mv, chip_id, unit.chain, chips}};
    (void)unit.scope.spawn(cancel_at_outcome(&unit));
    // The statistics queue goes with the run; the next run gets a fresh one
    // from the same dispatcher.
    auto rx = std::move(*unit.stats_rx);
    auto done = brovand_common::sim::run_until(
        unit.io, unit.clock,
        tuner::run_full_tuning(unit.auto_tuner, std::move(chains), std::move(rx), *unit.commands, unit.cancel));
    // Says only that the run came to an end. Whether it tuned anything is for the test to read
    // from the phase and the profiles.
    EXPECT_TRUE(done.has_value());
    auto [stx, srx] = mpsc::channel<ChipStatsSnapshot>(64);
    unit.stats_rx.emplace(std::move(srx));
    // The dispatcher lives on between runs with the chips' frequencies, ceilings and faults as
    // they were; only its statistics queue is replaced.
    unit.sim->set_stats_sender(std::move(stx));
}

// The run hashes at least 80 % of what every chip would at its own limit.
void expect_most_of_the_silicon(Unit& unit, const TuningProfile& p) {
    double at_limit = 0.0;
    double running = 0.0;
    for (const auto& chip : p.chips) {
        at_limit += unit.model->hashrate_ghs(0, chip.chip_index, unit.model->stable_limit_mhz(0, chip.chip_index));
        running += unit.model->hashrate_ghs(0, chip.chip_index, chip.operating_mhz);
    }
    // Guards against the opposite of running too hard: a tuner that parked every chip at a low
    // step would pass the limit checks but not this one.
    EXPECT_GE(running, 0.8 * at_limit);
}

// Chain 6 with chips 0 and 1 at the given frequencies.
TuningProfile two_chip_profile(std::string chip_type, std::uint16_t first_mhz, std::uint16_t second_mhz) {
    // Only the operating frequencies are filled in; the other chip figures keep their defaults.
    TuningProfile p;
    p.chain_id = 6;
    p.chip_type = std::move(chip_type);
    p.chip_count = 2;
    p.chips.resize(2);
    p.chips[0].chip_index = 0;
    p.chips[0].operating_mhz = first_mhz;
    p.chips[1].chip_index = 1;
    p.chips[1].operating_mhz = second_mhz;
    return p;
}

}  // namespace

TEST(TunerSimUnit, ColdRunTunesAndSavesThenAWarmRestartIsMatched) {
    for (auto seed : SEEDS) {
        SCOPED_TRACE(seed);
        brovand_common::sim::CaptureSubscriber capture(brovand_common::log::Level::Info);
        brovand_common::sim::TempRoot temp;
        auto unit = Unit::s9(seed);
        // Set in the configured settings and before the run, because the run works out its own
        // settings from them.
        unit.auto_tuner.configured_settings.target_mode = brovand_autotuner::config::TargetMode::Hashrate;
        const auto start = unit.clock.now();
        run_tuning(unit, temp, 63);
        // The profile must be in memory and on disk, since the warm restart below starts from the
        // file.
        EXPECT_LT(unit.clock.now() - start, 60min);
        EXPECT_EQ(unit.auto_tuner.phase, TunerPhase::Tuned);
        ASSERT_EQ(unit.auto_tuner.profiles.count(6), 1U);
        expect_found_limits(unit, unit.auto_tuner.profiles.at(6), 63);
        expect_most_of_the_silicon(unit, unit.auto_tuner.profiles.at(6));
        EXPECT_TRUE(temp.exists("/data/brova/autotune-chain6.json"));
        EXPECT_TRUE(temp.exists("/data/brova/state.toml"));
        const auto done = starting_with(capture, "Auto-tuning complete — 63 chips across 1 chain(s) optimized.");
        ASSERT_EQ(done.size(), 1U);
        EXPECT_EQ(done[0].field("chains"), "[6]");
        EXPECT_EQ(done[0].field("failed_chains"), "[]");

        // Same board again: the saved profile comes back without a search.
        const auto before = unit.auto_tuner.profiles.at(6);
        run_tuning(unit, temp, 63);
        ASSERT_TRUE(unit.auto_tuner.resume_status.has_value());
        EXPECT_EQ(unit.auto_tuner.resume_status->status, "matched");
        EXPECT_EQ(starting_with(capture, "Warm-start verified — reusing saved profile").size(), 1U);
        // The capture covers both runs, so one cold start in total means that the second run did
        // not search.
        EXPECT_EQ(starting_with(capture, "Cold start: characterizing").size(), 1U);
        EXPECT_EQ(unit.auto_tuner.phase, TunerPhase::Tuned);
        EXPECT_EQ(unit.auto_tuner.profiles.at(6).chips, before.chips);
        for (const auto& chip : before.chips) {
            // The restored frequencies must be running on the chips and not just stand in the
            // profile.
            EXPECT_EQ(unit.sim->effective_mhz(6, chip.chip_index), chip.operating_mhz);
        }
    }
}

// A warm start ramps and verifies for minutes without news of its own; its
// status stays fresh all the while, since readers call a record stale 15 s
// after its stamp.
TEST(TunerSimUnit, TheStatusStaysFreshThroughAWarmStart) {
    brovand_common::sim::CaptureSubscriber capture(brovand_common::log::Level::Info);
    brovand_common::sim::TempRoot temp;
    auto unit = Unit::s9(SEEDS[0]);
    run_tuning(unit, temp, 63);
    ASSERT_EQ(unit.auto_tuner.phase, TunerPhase::Tuned);

    auto [tx, rx] = brovand_common::sync::watch::channel(brovand_autotuner::telemetry::AutotunerStatus{});
    // Attached only after the cold run, so the record shows the warm start alone.
    unit.auto_tuner.status_tx.emplace(std::move(tx));
    std::uint64_t worst_age_s = 0;
    brovand_common::clock::Duration outcome_after{};
    // Reset before the watcher starts; otherwise it could find the first run's outcome and end
    // without having looked at anything.
    unit.auto_tuner.phase = TunerPhase::Idle;
    (void)unit.scope.spawn([](Unit* u, decltype(rx)* status, std::uint64_t* worst,
                              brovand_common::clock::Duration* took) -> Task<void> {
        const auto start = u->clock.now();
        const auto wall_s = [u] {
            return static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(u->clock.wall_now().time_since_epoch()).count());
        };
        while (!run_outcome(u->auto_tuner.phase)) {
            co_await u->clock.sleep(1s);
            const std::uint64_t stamp = status->borrow()->last_update_s;
            // A stamp of 0 is the initial value of the channel. Its age would be the whole time
            // since the epoch, so it is skipped until the first real update.
            if (stamp != 0) *worst = std::max(*worst, wall_s() - stamp);
        }
        *took = u->clock.now() - start;
    }(&unit, &rx, &worst_age_s, &outcome_after));
    run_tuning(unit, temp, 63);
    ASSERT_EQ(starting_with(capture, "Warm-start verified — reusing saved profile").size(), 1U);
    // Shows that the warm start lasted long enough to matter: one that ended within seconds would
    // keep its status fresh without any updates.
    EXPECT_GT(outcome_after, 60s);
    // Ten seconds leaves a margin of five below the age at which readers call the record stale.
    EXPECT_LE(worst_age_s, 10U);
}

// A profile saved at a higher rail than the chain runs at now (the
// configuration lowered it since) is not put back: a warm start never
// raises the voltage; the chain tunes afresh at its own.
TEST(TunerSimUnit, AWarmStartNeverRaisesTheRail) {
    brovand_common::sim::CaptureSubscriber capture(brovand_common::log::Level::Info);
    brovand_common::sim::TempRoot temp;
    auto unit = Unit::s9(SEEDS[0]);
    // The test means something only where the tuner may set the voltage at all.
    ASSERT_TRUE(unit.auto_tuner.capability_profile.voltage_optimization_supported);
    // The first run saves its profile at 9400 mV, and the second has the chain at 8800 mV.
    run_tuning(unit, temp, 63, 9400);
    ASSERT_EQ(unit.auto_tuner.phase, TunerPhase::Tuned);
    run_tuning(unit, temp, 63, 8800);
    EXPECT_EQ(starting_with(capture, "Warm-start profile voltage is above the chain's voltage now").size(), 1U);
    EXPECT_TRUE(starting_with(capture, "Warm-start verified").empty());
    // Counted over both runs: the first had nothing saved, the second turned the saved profile
    // down.
    EXPECT_EQ(starting_with(capture, "Cold start: characterizing").size(), 2U);
    EXPECT_LE(unit.auto_tuner.profiles.at(6).voltage_mv, 8800);
}

TEST(TunerSimUnit, AChipCountChangeSendsTheSavedChainCold) {
    brovand_common::sim::CaptureSubscriber capture(brovand_common::log::Level::Info);
    brovand_common::sim::TempRoot temp;
    auto unit = Unit::s9(SEEDS[0]);
    run_tuning(unit, temp, 63);
    ASSERT_EQ(unit.auto_tuner.phase, TunerPhase::Tuned);
    // The file describes 63 chips and the chain now reports 62, so its frequencies can no longer
    // be matched to the chips.
    run_tuning(unit, temp, 62);
    EXPECT_TRUE(starting_with(capture, "Warm-start verified").empty());
    EXPECT_EQ(starting_with(capture, "Cold start: characterizing").size(), 2U);
    EXPECT_EQ(unit.auto_tuner.profiles.at(6).chip_count, 62);
}

TEST(TunerSimUnit, FailuresEndAtNominalAndAllFailedIsFailed) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, since the lambdas below capture nothing.
        void (*fault)(brovand_autotuner::sim::SimDispatcher&);
    };
    const Case cases[] = {
        {"zero nonces", [](brovand_autotuner::sim::SimDispatcher& s) { s.faults().zero_nonces = true; }},
        {"dropped ack", [](brovand_autotuner::sim::SimDispatcher& s) { s.faults().drop_ack[0] = true; }},
        {"refused frequency", [](brovand_autotuner::sim::SimDispatcher& s) { s.faults().refuse_chip_freq = true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        brovand_common::sim::CaptureSubscriber capture(brovand_common::log::Level::Info);
        brovand_common::sim::TempRoot temp;
        auto unit = Unit::s9(SEEDS[1]);
        // The fault stays on for the whole run, so neither the search nor a later step can recover
        // from it.
        c.fault(*unit.sim);
        run_tuning(unit, temp, 63);
        EXPECT_EQ(unit.auto_tuner.phase, TunerPhase::Failed);
        // A failed chain leaves no profile in memory, and none on disk as checked below, so a
        // later start has nothing to restore.
        EXPECT_TRUE(unit.auto_tuner.profiles.empty());
        EXPECT_EQ(unit.auto_tuner.failed_chains, (std::set<std::uint8_t>{6}));
        EXPECT_EQ(starting_with(capture, "Chain characterization failed — running at nominal frequency").size(), 1U);
        EXPECT_EQ(starting_with(capture, "Tuning failed on all requested chains").size(), 0U);  // a status, not a log
        EXPECT_FALSE(temp.exists("/data/brova/autotune-chain6.json"));
    }
}

TEST(TunerSimUnit, CircuitGuardHoldsAfterThePresetIsResolved) {
    brovand_common::sim::CaptureSubscriber capture;
    brovand_common::sim::TempRoot temp;
    auto unit = Unit::s9(SEEDS[0]);
    unit.auto_tuner.root = temp.root();
    // Both the wall-power target of 1400 W and the total limit of 1500 W lie above the 900 W
    // circuit, so both have to come down to it.
    unit.auto_tuner.configured_settings.circuit_capacity_watts = 900;
    unit.auto_tuner.configured_settings.target_watts = 1400;
    unit.auto_tuner.configured_settings.total_power_limit_w = 1500;
    std::vector<tuner::TuningChainInfo> chains{{std::nullopt, std::nullopt, std::nullopt, 8800, 0x1387, 6, 63}};
    tuner::record_requested_chains(unit.auto_tuner, chains);
    // Only the planning step is called. No commands are sent and no time passes, so the result can
    // be read straight away.
    const auto plan = tuner::prepare_run(unit.auto_tuner, chains);
    EXPECT_EQ(unit.auto_tuner.settings.target_watts, 900U);
    EXPECT_EQ(unit.auto_tuner.settings.total_power_limit_w, 900U);
    // The configured value is lowered too and not just the resolved one, so settings worked out
    // from it again start from 900 W.
    EXPECT_EQ(unit.auto_tuner.configured_settings.target_watts, 900U);
    EXPECT_EQ(plan.cold_chains, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{6, 63}}));
    EXPECT_EQ(starting_with(capture, "Clamping autotuner target_watts").size(), 1U);
}

TEST(TunerSimUnit, SavedProfileApplyNeverGoesAboveTheCeilingInForce) {
    auto unit = Unit::s9(SEEDS[0]);
    unit.auto_tuner.settings.max_freq_mhz = 600;
    // No fan ceiling shows at this setting: the 550 MHz chip runs at its full frequency. Only the
    // 600 MHz maximum acts in this test.
    unit.auto_tuner.settings.current_fan_pwm = 0;
    const TuningProfile p = two_chip_profile("BM1387", 700, 550);
    auto done = brovand_common::sim::run_until(unit.io, unit.clock,
                                               tuner::apply_saved_profile(unit.auto_tuner, p, *unit.commands, 6));
    ASSERT_TRUE(done.has_value() && done->has_value());
    const auto cap = tuner::frequency_cap(tuner::family_ladder(0x1387), 600);
    // The 700 MHz of the profile comes down to the highest step allowed by the maximum, while the
    // second chip, already below it, is left alone.
    EXPECT_EQ(unit.sim->effective_mhz(6, 0), cap);
    EXPECT_EQ(unit.sim->effective_mhz(6, 1), 550);
}

namespace {

std::vector<std::uint16_t> running_mhz(Unit& unit, std::uint8_t chips) {
    std::vector<std::uint16_t> out;
    // A chip the dispatcher does not know counts as 0 MHz, which keeps the list as long as the
    // chip count and its indexes in line with the profile.
    for (std::uint8_t i = 0; i < chips; ++i) out.push_back(unit.sim->effective_mhz(unit.chain, i).value_or(0));
    return out;
}

// Sums the model's hashrate at the given frequencies; 1000 GH/s make 1 TH/s. Position i in the
// list is chip i.
double model_ths(Unit& unit, const std::vector<std::uint16_t>& mhz) {
    double ghs = 0.0;
    for (std::size_t i = 0; i < mhz.size(); ++i) ghs += unit.model->hashrate_ghs(0, i, mhz[i]);
    return ghs / 1000.0;
}

}  // namespace

TEST(TunerSimUnit, PowerTargetKeepsEstimateAndModelUnderTheBudget) {
    for (auto seed : SEEDS) {
        SCOPED_TRACE(seed);
        brovand_common::sim::TempRoot temp;
        // The silicon draws 10 % more than the catalogue says.
        auto cfg = SiliconModelConfig::s9(seed);
        // The tuner's estimate rests on the catalogue, so the real draw is above it. A tuner that
        // used up the whole budget on its estimate would be over 400 W in the model.
        cfg.power_coeff *= 1.1;
        Unit unit(cfg, 6, brovand_autotuner::sim::PIC16_CLAMP, "BM1387", "pic16", 650);
        unit.auto_tuner.configured_settings.target_mode = brovand_autotuner::config::TargetMode::Power;
        unit.auto_tuner.configured_settings.target_watts = 400;
        run_tuning(unit, temp, 63);
        ASSERT_EQ(unit.auto_tuner.phase, TunerPhase::Tuned);
        EXPECT_EQ(unit.auto_tuner.active_objective, "power_cap");
        const auto& p = unit.auto_tuner.profiles.at(6);
        EXPECT_GT(p.estimated_power_w, 0.0);
        EXPECT_LE(p.estimated_power_w, 400.0);
        const auto mhz = running_mhz(unit, 63);
        // Measured from the frequencies that really run. The argument is a list of chains, here
        // with one.
        EXPECT_LE(unit.model->wall_power_w({mhz}), 400.0);
        // The profile has to record the frequencies after the power step and not those the search
        // found.
        for (std::size_t i = 0; i < mhz.size(); ++i) EXPECT_EQ(mhz[i], p.chips[i].operating_mhz);
    }
}

TEST(TunerSimUnit, HashrateTargetLandsNearTheTarget) {
    for (auto seed : SEEDS) {
        SCOPED_TRACE(seed);
        brovand_common::sim::TempRoot temp;
        auto unit = Unit::s9(seed);
        unit.auto_tuner.configured_settings.target_mode = brovand_autotuner::config::TargetMode::HashrateTarget;
        unit.auto_tuner.configured_settings.target_hashrate_ths = 3.0;
        run_tuning(unit, temp, 63);
        ASSERT_EQ(unit.auto_tuner.phase, TunerPhase::Tuned);
        EXPECT_EQ(unit.auto_tuner.active_objective, "hashrate_target");
        const double estimate = unit.auto_tuner.profiles.at(6).stats.estimated_hashrate_ghs / 1000.0;
        // For a target of 3 TH/s the estimate must lie between 2.1 and 3.0. Frequencies move in
        // steps, so an exact hit is not expected, but the estimate may not go above the target.
        EXPECT_GE(estimate, 0.7 * 3.0);
        EXPECT_LE(estimate, 3.0);
        const double model = model_ths(unit, running_mhz(unit, 63));
        // The model is allowed a little more room, 1.95 to 3.15 TH/s, since its chips differ from
        // the catalogue figures behind the estimate.
        EXPECT_GE(model, 0.65 * 3.0);
        EXPECT_LE(model, 1.05 * 3.0);
    }
}

TEST(TunerSimUnit, EfficiencyWithVoltageOptimizationLowersVoltageAndJoulesPerTerahash) {
    for (auto seed : SEEDS) {
        SCOPED_TRACE(seed);
        // Watts divided by TH/s are joules per terahash. The first run, at maximum hashrate and
        // full voltage, sets the figure that the second must not exceed.
        double hashrate_jth = 0.0;
        {
            brovand_common::sim::TempRoot temp;
            auto unit = Unit::s9(seed);
            unit.auto_tuner.configured_settings.target_mode = brovand_autotuner::config::TargetMode::Hashrate;
            run_tuning(unit, temp, 63);
            const auto mhz = running_mhz(unit, 63);
            hashrate_jth = unit.model->wall_power_w({mhz}) / model_ths(unit, mhz);
        }
        brovand_common::sim::CaptureSubscriber capture(brovand_common::log::Level::Info);
        brovand_common::sim::TempRoot temp;
        // The same seed draws the same chips, so the two runs differ only in their settings.
        auto unit = Unit::s9(seed);
        auto& cfg = unit.auto_tuner.configured_settings;
        cfg.target_mode = brovand_autotuner::config::TargetMode::Efficiency;
        cfg.voltage_optimization = true;
        cfg.min_voltage_mv = 8400;
        // The simulated dispatcher reports every second: windows of 2 s keep
        // each search step judged on one report.
        cfg.measurement_window_s = 2;
        run_tuning(unit, temp, 63);
        ASSERT_EQ(unit.auto_tuner.phase, TunerPhase::Tuned);
        EXPECT_EQ(starting_with(capture, "Voltage optimization complete for chain 6").size(), 1U);
        const double mv = unit.model->voltage_mv(0);
        // The voltage must have moved, so it lies below the starting 8800 mV but not under the
        // floor of 8400 mV.
        EXPECT_GE(mv, unit.auto_tuner.settings.min_voltage_mv);
        EXPECT_LT(mv, 8800.0);
        const auto mhz = running_mhz(unit, 63);
        EXPECT_LE(unit.model->wall_power_w({mhz}) / model_ths(unit, mhz), hashrate_jth);
    }
}

// On a board that keeps its voltage, no objective runs a chip above the
// frequency maximum hashrate leaves it at: the search's raw limit carries no
// safety margin, so an objective that reached for it would run chips harder
// than maximum hashrate does.
TEST(TunerSimUnit, NoObjectiveRunsAChipPastMaximumHashrate) {
    using brovand_autotuner::config::TargetMode;
    constexpr std::uint8_t CHIPS = 63;
    // The frequencies of the maximum-hashrate run, chip by chip. Every objective below runs on the
    // same seed, so index i is the same silicon.
    std::vector<std::uint16_t> maximum;
    {
        brovand_common::sim::TempRoot temp;
        auto unit = Unit::s19jpro(SEEDS[0]);
        unit.auto_tuner.configured_settings.target_mode = TargetMode::Hashrate;
        run_tuning(unit, temp, CHIPS);
        ASSERT_EQ(unit.auto_tuner.phase, TunerPhase::Tuned);
        maximum = running_mhz(unit, CHIPS);
    }
    struct Case {
        const char* name;
        TargetMode mode;
        std::uint32_t target_watts;
        double target_ths;
    };
    // Both targets lie well above what the chain draws and hashes at its
    // tuned point.
    const Case cases[] = {
        {"efficiency", TargetMode::Efficiency, 0, 0.0},
        {"power target", TargetMode::Power, 1800, 0.0},
        {"hashrate target", TargetMode::HashrateTarget, 0, 1000.0},
        // A target no model power can carry: the budget is infinite.
        {"hashrate target past any budget", TargetMode::HashrateTarget, 0, 1e308},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        brovand_common::sim::CaptureSubscriber capture(brovand_common::log::Level::Info);
        brovand_common::sim::TempRoot temp;
        auto unit = Unit::s19jpro(SEEDS[0]);
        auto& cfg = unit.auto_tuner.configured_settings;
        cfg.target_mode = c.mode;
        cfg.target_watts = c.target_watts;
        cfg.target_hashrate_ths = c.target_ths;
        run_tuning(unit, temp, CHIPS);
        ASSERT_EQ(unit.auto_tuner.phase, TunerPhase::Tuned);
        // A target of 1e308 overflows to infinity when it is turned into a power budget. The
        // message has to show that, since converting infinity to an integer is undefined in C++.
        if (c.target_ths > 1e300) {
            // The budget is named as what it is, not cast to an integer it
            // cannot fit.
            const auto line = starting_with(capture, "Target mode: HashrateTarget");
            ASSERT_EQ(line.size(), 1U);
            EXPECT_NE(line[0].message.find("(~infW budget)"), std::string::npos) << line[0].message;
        }
        const auto mhz = running_mhz(unit, CHIPS);
        std::size_t below = 0;
        for (std::size_t i = 0; i < mhz.size(); ++i) {
            // The bound holds for each chip by itself; a lower total would not make up for one
            // chip that runs harder.
            EXPECT_LE(mhz[i], maximum[i]) << "chip " << i;
            if (mhz[i] < maximum[i]) ++below;
        }
        // At a fixed voltage the most efficient point is the tuned one.
        if (c.mode == TargetMode::Efficiency) {
            // Together with the bound above this means that every chip runs at exactly its
            // maximum-hashrate frequency.
            EXPECT_EQ(below, 0U);
        }
    }
}

TEST(TunerSimUnit, FailedVoltageSearchRollsBackOnlyToTheBackupThisRunSaved) {
    // Runs the same failure twice. With the backup written, the restore must use it; without it,
    // the only backup on disk is the older one, which must be left alone.
    for (const bool backup_writable : {true, false}) {
        SCOPED_TRACE(backup_writable ? "backup saved by this run" : "only an older run's backup on disk");
        brovand_common::sim::CaptureSubscriber capture(brovand_common::log::Level::Info);
        brovand_common::sim::TempRoot temp;
        auto unit = Unit::s9(SEEDS[0]);
        auto& cfg = unit.auto_tuner.configured_settings;
        cfg.target_mode = brovand_autotuner::config::TargetMode::Hashrate;
        cfg.voltage_optimization = true;
        cfg.enable_rollback = true;
        cfg.min_voltage_mv = 8400;
        // An older run's backup: every chip at the bottom of the range.
        TuningProfile stale;
        stale.chain_id = 6;
        stale.chip_type = "BM1387";
        stale.chip_count = 63;
        for (std::uint8_t i = 0; i < 63; ++i) {
            brovand_autotuner::profile::ChipProfile chip;
            chip.chip_index = i;
            // 200 MHz for every chip makes the old backup easy to tell from anything this run
            // finds.
            chip.operating_mhz = 200;
            chip.max_stable_mhz = 200;
            stale.chips.push_back(chip);
        }
        ASSERT_TRUE(brovand_autotuner::profile::save_backup_profile(temp.root(), stale, "/data/brova").has_value());
        // A directory under the name of the temporary file makes the write fail, while the older
        // backup beside it stays readable.
        if (!backup_writable) temp.mkdir("/data/brova/autotune-chain6.backup.json.tmp");
        // The first voltage step fails all its attempts; the restore after it goes through.
        unit.sim->faults().voltage_failures = tuner::VOLTAGE_ATTEMPTS;
        run_tuning(unit, temp, 63);
        // A failed voltage search costs only the voltage gain; the chain is still tuned.
        ASSERT_EQ(unit.auto_tuner.phase, TunerPhase::Tuned);
        EXPECT_EQ(starting_with(capture, "Voltage optimization failed for chain 6").size(), 1U);
        EXPECT_EQ(starting_with(capture, "Restoring backup profile after optimization failure").size(),
                  backup_writable ? 1U : 0U);
        EXPECT_EQ(starting_with(capture, "Failed to save profile backup").size(), backup_writable ? 0U : 1U);
        const auto& p = unit.auto_tuner.profiles.at(6);
        // In both cases the chips must not end up at the old backup's 200 MHz.
        EXPECT_NE(p.chips, stale.chips);
        EXPECT_FALSE(p.optimal_voltage_mv.has_value());
        for (const auto& chip : p.chips) EXPECT_EQ(unit.sim->effective_mhz(6, chip.chip_index), chip.operating_mhz);
        // The rail ends at its starting voltage with or without a backup to restore.
        EXPECT_EQ(unit.model->voltage_mv(0), 8800.0);
    }
}

TEST(TunerSimUnit, LiveTargetModeChange) {
    using brovand_autotuner::config::TunerMode;
    using tuner::LiveApplyOutcome;
    brovand_common::sim::TempRoot temp;
    auto unit = Unit::s9(SEEDS[2]);
    unit.auto_tuner.configured_settings.target_mode = brovand_autotuner::config::TargetMode::Hashrate;
    unit.auto_tuner.configured_settings.circuit_capacity_watts = 1500;
    run_tuning(unit, temp, 63);
    ASSERT_EQ(unit.auto_tuner.phase, TunerPhase::Tuned);
    // A copy of the tuned state. The live changes below rewrite the profile, and the last of them
    // must bring these frequencies back.
    const auto tuned = unit.auto_tuner.profiles.at(6);
    int rebased = 0;
    // Applies one mode the way a running tuner would and returns its answer. The callback counts
    // how often the tuner reports a new baseline, which should happen only when something was
    // really applied.
    const auto live = [&](TunerMode mode) {
        auto done = brovand_common::sim::run_until(
            unit.io, unit.clock,
            tuner::apply_live_target_mode(std::move(mode), unit.auto_tuner, *unit.commands, [&] { ++rebased; }));
        EXPECT_TRUE(done.has_value() && done->has_value());
        return std::move(**done);
    };

    const auto refused = live(TunerMode::PowerTarget{1801});
    EXPECT_EQ(refused.outcome, LiveApplyOutcome::Rejected);
    EXPECT_EQ(refused.message, "autotuner.tuner_mode power target (1801) must be in [1, 1800]");
    // A rejected mode leaves the settings as they were, unlike a deferred one, which is recorded.
    EXPECT_EQ(unit.auto_tuner.settings.target_mode, brovand_autotuner::config::TargetMode::Hashrate);

    const auto manual = live(TunerMode::Manual{600, 8800});
    EXPECT_EQ(manual.outcome, LiveApplyOutcome::Deferred);
    EXPECT_FALSE(manual.applied);
    // Nothing was applied, so the baseline callback has not run.
    EXPECT_EQ(rebased, 0);

    // 3412 BTU/h is 1000 W, under the circuit's 1500 W.
    const auto heater = live(TunerMode::Heater{3412});
    EXPECT_EQ(heater.outcome, LiveApplyOutcome::AppliedLive);
    EXPECT_EQ(heater.message, "runtime autotuner accepted and applied the target mode");
    EXPECT_EQ(unit.auto_tuner.settings.target_watts, 1000U);
    EXPECT_EQ(unit.auto_tuner.configured_settings.target_watts, 1000U);
    EXPECT_EQ(unit.auto_tuner.active_objective, "power_cap");
    // First live change to reach the chips, and so the first call.
    EXPECT_EQ(rebased, 1);

    const auto low = live(TunerMode::PowerTarget{250});
    EXPECT_TRUE(low.applied);
    // A reference into the tuner's map, so the checks after the next change see the profile as
    // that change leaves it.
    const auto& p = unit.auto_tuner.profiles.at(6);
    EXPECT_LE(p.estimated_power_w, 250.0);
    double before = 0.0;
    double after = 0.0;
    for (std::size_t i = 0; i < p.chips.size(); ++i) {
        before += tuned.chips[i].operating_mhz;
        after += p.chips[i].operating_mhz;
        EXPECT_EQ(unit.sim->effective_mhz(6, p.chips[i].chip_index), p.chips[i].operating_mhz);
    }
    // 250 W has to cost some frequency compared with the tuned state; otherwise the budget was not
    // acted on.
    EXPECT_LT(after, before);

    // Maximum hashrate again: every chip back where tuning left it.
    const auto performance = live(TunerMode::Performance{});
    EXPECT_TRUE(performance.applied);
    for (std::size_t i = 0; i < p.chips.size(); ++i) {
        SCOPED_TRACE(i);
        // The power target lowers the operating frequency but must not lose the tuned one, or
        // there would be nothing to go back to.
        EXPECT_EQ(p.chips[i].operating_mhz, tuned.chips[i].operating_mhz);
        EXPECT_EQ(unit.sim->effective_mhz(6, p.chips[i].chip_index), tuned.chips[i].operating_mhz);
    }

    // A target no chip takes is recorded but not reported as applied.
    unit.sim->faults().refuse_chip_freq = true;
    const auto refused_by_chips = live(TunerMode::PowerTarget{300});
    EXPECT_FALSE(refused_by_chips.applied);
    EXPECT_EQ(refused_by_chips.outcome, LiveApplyOutcome::Deferred);
    EXPECT_EQ(refused_by_chips.message,
              "no chip took its new frequency (63 refused); the target mode is recorded but not in effect");
    // The new target is kept in the settings although no chip took it. The message says so, and
    // `applied` stays false.
    EXPECT_EQ(unit.auto_tuner.settings.target_watts, 300U);
    unit.sim->faults().refuse_chip_freq = false;

    // Nothing to apply to once every chain has failed.
    unit.auto_tuner.phase = TunerPhase::Failed;
    // Every fault is off again here, so the phase alone is what defers the change.
    const auto deferred = live(TunerMode::Efficiency{});
    EXPECT_EQ(deferred.outcome, LiveApplyOutcome::Deferred);
    EXPECT_EQ(unit.auto_tuner.settings.target_mode, brovand_autotuner::config::TargetMode::Efficiency);
}

namespace {

// Thermal refinement on: 10 s windows, at least 2 and at most 10 minutes.
void soak_up_to_ten_minutes(brovand_autotuner::config::AutoTunerConfig& cfg) {
    cfg.thermal_refinement_enabled = true;
    cfg.thermal_refinement_max_s = 600;
    cfg.thermal_refinement_min_s = 120;
    cfg.thermal_refinement_window_s = 10;
}

// Warms the board well past the tuned point once refinement begins.
Task<void> heat_at_refinement(Unit* unit) {
    while (unit->auto_tuner.phase != TunerPhase::ThermalRefinement) co_await unit->clock.sleep(1s);
    // Only the ambient is raised; the chips were tuned on a cooler board, so frequencies that held
    // then can start to err.
    unit->model->set_ambient_c(90.0);
}

}  // namespace

TEST(TunerSimUnit, ThermalRefinementStepsDownChipsTheHeatDestabilizes) {
    for (auto seed : SEEDS) {
        SCOPED_TRACE(seed);
        brovand_common::sim::CaptureSubscriber capture(brovand_common::log::Level::Info);
        brovand_common::sim::TempRoot temp;
        auto unit = Unit::s9(seed);
        // The refinement settings must be in place before the run, and the heating task is spawned
        // first so that it is already waiting when the phase begins.
        auto& cfg = unit.auto_tuner.configured_settings;
        cfg.target_mode = brovand_autotuner::config::TargetMode::Hashrate;
        soak_up_to_ten_minutes(cfg);
        (void)unit.scope.spawn(heat_at_refinement(&unit));
        run_tuning(unit, temp, 63);
        ASSERT_EQ(unit.auto_tuner.phase, TunerPhase::Tuned);
        // At least one chip must have been stepped down; how many depends on the seed.
        EXPECT_FALSE(starting_with(capture, "Thermal backoff: chip ").empty());
        ASSERT_EQ(starting_with(capture, "Thermal refinement complete — ").size(), 1U);
        const auto& p = unit.auto_tuner.profiles.at(6);
        ASSERT_TRUE(p.thermal_refinement_duration_s.has_value());
        // The ten minutes are a limit for starting work, so the check leaves 30 seconds more,
        // which is three windows.
        EXPECT_LE(*p.thermal_refinement_duration_s, 600.0 + 30.0);
        EXPECT_TRUE(p.equilibrium_temp_c.has_value());
        for (const auto& chip : p.chips) {
            // After refinement the thermal limit and the operating frequency agree, and the chip
            // itself runs there.
            EXPECT_EQ(chip.thermal_max_stable_mhz, chip.operating_mhz);
            EXPECT_EQ(unit.sim->effective_mhz(6, chip.chip_index), chip.operating_mhz);
        }
    }
}

TEST(TunerSimUnit, TotalPowerLimitStepsTheLeastEfficientChipsDown) {
    brovand_common::sim::CaptureSubscriber capture(brovand_common::log::Level::Info);
    brovand_common::sim::TempRoot temp;
    auto unit = Unit::s9(SEEDS[0]);
    auto& cfg = unit.auto_tuner.configured_settings;
    cfg.target_mode = brovand_autotuner::config::TargetMode::Hashrate;
    // A little under what this unit draws at its tuned frequencies: one step
    // on part of the chips brings it under.
    cfg.total_power_limit_w = 420;
    run_tuning(unit, temp, 63);
    ASSERT_EQ(unit.auto_tuner.phase, TunerPhase::Tuned);
    EXPECT_EQ(starting_with(capture, "Total power ").size(), 1U);
    EXPECT_EQ(starting_with(capture, "Cross-chain power coordination: backed off ").size(), 1U);
    const auto& p = unit.auto_tuner.profiles.at(6);
    const auto mhz = running_mhz(unit, 63);
    // Chips that were backed off must be stored at the lower frequency, or the next warm start
    // would bring the old draw back.
    for (std::size_t i = 0; i < mhz.size(); ++i) EXPECT_EQ(mhz[i], p.chips[i].operating_mhz);
    // The model's chips draw within a few percent of the catalogue.
    EXPECT_LE(unit.model->wall_power_w({mhz}), 420.0 * 1.05);
    const auto backed = starting_with(capture, "Cross-chain power coordination: backed off ");
    ASSERT_EQ(backed.size(), 1U);
    // Fewer than all 63 chips were stepped down, so the limit was met by choosing chips and not by
    // lowering the whole chain.
    EXPECT_LT(std::stoi(backed[0].field("backed_off").value_or("0")), 63);
}

TEST(TunerSimUnit, HashrateRunOnS19jPro) {
    for (auto seed : SEEDS) {
        SCOPED_TRACE(seed);
        brovand_common::sim::TempRoot temp;
        auto unit = Unit::s19jpro(seed);
        unit.auto_tuner.configured_settings.target_mode = brovand_autotuner::config::TargetMode::Hashrate;
        const auto start = unit.clock.now();
        run_tuning(unit, temp, 126);
        // The S19j Pro chain has twice as many chips as the S9's but must still finish within the
        // hour, since all chips are measured in the same windows.
        EXPECT_LT(unit.clock.now() - start, 60min);
        ASSERT_EQ(unit.auto_tuner.phase, TunerPhase::Tuned);
        expect_found_limits(unit, unit.auto_tuner.profiles.at(1), 126);
        expect_most_of_the_silicon(unit, unit.auto_tuner.profiles.at(1));
    }
}

TEST(TunerSimUnit, AWarmStartThatFailsVerificationIsCharacterizedInTheSameRun) {
    brovand_common::sim::CaptureSubscriber capture(brovand_common::log::Level::Info);
    brovand_common::sim::TempRoot temp;
    auto unit = Unit::s9(SEEDS[1]);
    unit.auto_tuner.configured_settings.target_mode = brovand_autotuner::config::TargetMode::Hashrate;
    run_tuning(unit, temp, 63);
    ASSERT_EQ(unit.auto_tuner.phase, TunerPhase::Tuned);
    // A BM1387 board must show a fresh temperature before its saved profile
    // is trusted again.
    unit.sim->faults().no_temperature = true;
    run_tuning(unit, temp, 63);
    const auto failed = starting_with(capture, "Warm-start verification failed — falling back to cold characterization");
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_EQ(failed[0].field("error"),
              "config error: warm-start verification on chain 6 did not receive a fresh BM1387 board temperature");
    // One cold start from the first run and one as the fallback of the second.
    EXPECT_EQ(starting_with(capture, "Cold start: characterizing").size(), 2U);
    // The missing temperature stops only the warm start. The full search gets by without it and
    // ends in a good outcome.
    EXPECT_EQ(unit.auto_tuner.phase, TunerPhase::Tuned);
    EXPECT_TRUE(unit.auto_tuner.failed_chains.empty());
}

namespace {

// Holds every chip of the chain under a ceiling once the run reaches `phase`.
Task<void> cap_at_phase(Unit* unit, TunerPhase phase, std::uint16_t mhz) {
    while (unit->auto_tuner.phase != phase) co_await unit->clock.sleep(1s);
    (void)co_await cap_every_chip(unit, 63, mhz);
}

}  // namespace

// The phases after the search run under whatever ceiling binds then; what
// they record is the chips' own frequencies, never the ceiling's.
TEST(TunerSimUnit, ACeilingAfterTheSearchIsNeverRecordedAsTheChipsFrequency) {
    // A power target's budget step and the default efficiency step store
    // what they set.
    for (const auto mode : {brovand_autotuner::config::TargetMode::Power,
                            brovand_autotuner::config::TargetMode::Efficiency}) {
        SCOPED_TRACE(static_cast<int>(mode));
        brovand_common::sim::CaptureSubscriber capture(brovand_common::log::Level::Info);
        brovand_common::sim::TempRoot temp;
        // The ceiling of 300 MHz arrives after the search and the target's own step, so the
        // frequencies recorded by then are higher than what the chips can run.
        auto unit = Unit::s9(SEEDS[0]);
        auto& cfg = unit.auto_tuner.configured_settings;
        cfg.target_mode = mode;
        // Acts only in the power-target case; the efficiency case has no watt target to meet.
        cfg.target_watts = 400;
        soak_up_to_ten_minutes(cfg);
        (void)unit.scope.spawn(cap_at_phase(&unit, TunerPhase::ThermalRefinement, 300));
        run_tuning(unit, temp, 63);
        ASSERT_EQ(unit.auto_tuner.phase, TunerPhase::Tuned);
        EXPECT_EQ(starting_with(capture, "Thermal refinement stopped: chip 0 runs at 300 MHz").size(), 1U);
        const auto& p = unit.auto_tuner.profiles.at(6);
        // The stopped refinement must leave no trace: a duration or a temperature would claim that
        // the chips had been judged at their own frequencies.
        EXPECT_FALSE(p.thermal_refinement_duration_s.has_value());
        EXPECT_FALSE(p.equilibrium_temp_c.has_value());
        std::uint16_t highest = 0;
        for (const auto& chip : p.chips) {
            EXPECT_FALSE(chip.thermal_max_stable_mhz.has_value());
            // What the step set, which the chip runs once the ceiling lifts.
            EXPECT_EQ(unit.sim->requested_mhz(6, chip.chip_index), chip.operating_mhz);
            // The type is spelled out because std::min needs both arguments alike, and the literal
            // 300 is an int.
            EXPECT_EQ(unit.sim->effective_mhz(6, chip.chip_index), std::min<std::uint16_t>(chip.operating_mhz, 300));
            highest = std::max(highest, chip.operating_mhz);
        }
        // Makes sure that the ceiling really held something back. If every recorded frequency were
        // 300 or less, the checks above could not tell it from the chip's own.
        EXPECT_GT(highest, 325);

        // The next start finds the chips still held: the saved profile is
        // neither verified nor failed on a window at the ceiling, and the
        // file keeps it.
        const auto saved = brovand_autotuner::profile::load_profile(temp.root(), "/data/brova", 6);
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ(saved->chips, p.chips);
        // Nothing has lifted the ceilings, and the dispatcher keeps them between runs, so this
        // start meets them from the outset.
        run_tuning(unit, temp, 63);
        const auto failed =
            starting_with(capture, "Warm-start verification failed — falling back to cold characterization");
        ASSERT_EQ(failed.size(), 1U);
        EXPECT_TRUE(failed[0].field("error").value_or("").starts_with(
            "config error: warm-start verification cannot judge the saved profile of chain 6: chip 0 runs at 300 MHz"));
        EXPECT_TRUE(starting_with(capture, "Warm-start verified").empty());
        // The fallback search meets the same ceiling and stops too, which leaves the chain without
        // a result and the run as Failed.
        EXPECT_EQ(starting_with(capture, "Characterization stopped: chip 0 runs at 300 MHz").size(), 1U);
        EXPECT_EQ(unit.auto_tuner.phase, TunerPhase::Failed);
        const auto kept = brovand_autotuner::profile::load_profile(temp.root(), "/data/brova", 6);
        ASSERT_TRUE(kept.has_value());
        // A failed run must not overwrite or remove the file; the frequencies are there again once
        // the ceiling is gone.
        EXPECT_EQ(kept->chips, saved->chips);
    }
}

TEST(TunerSimUnit, CancellationBeforeAChainEndsTheRunWithoutAnOutcome) {
    brovand_common::sim::CaptureSubscriber capture(brovand_common::log::Level::Info);
    brovand_common::sim::TempRoot temp;
    auto unit = Unit::s9(SEEDS[0]);
    unit.auto_tuner.root = temp.root();
    // The run is started by hand here, because run_tuning would replace the cancelled token with a
    // new one.
    unit.cancel.cancel();
    std::vector<tuner::TuningChainInfo> chains{{std::nullopt, std::nullopt, std::nullopt, 8800, 0x1387, 6, 63}};
    auto done = brovand_common::sim::run_until(
        unit.io, unit.clock,
        tuner::run_full_tuning(unit.auto_tuner, std::move(chains), std::move(*unit.stats_rx), *unit.commands,
                               unit.cancel));
    ASSERT_TRUE(done.has_value());
    // The phase stays where the run was interrupted. Failed would be wrong, since no chain was
    // tried.
    EXPECT_EQ(unit.auto_tuner.phase, TunerPhase::Characterizing);
    EXPECT_TRUE(starting_with(capture, "Auto-tuning complete").empty());
    // No command was sent, so the chips are as they were before the run.
    EXPECT_TRUE(unit.sim->audit().empty());
}

TEST(TunerSimUnit, SavedProfileApplyRampsThenClampsToTheFanSpeed) {
    // A BM1397 profile at 525 and 550 MHz with the fans at 50 %: ramp from
    // 300 MHz, then fan-clamp ceilings of 400 and 425 MHz.
    auto unit = Unit::s9(SEEDS[0]);
    // At half fan speed the profile's frequencies are too high to keep, which brings in the fan
    // ceilings checked at the end.
    unit.auto_tuner.settings.current_fan_pwm = 50;
    unit.auto_tuner.settings.max_freq_mhz = 750;
    const TuningProfile p = two_chip_profile("BM1397", 525, 550);
    auto done = brovand_common::sim::run_until(unit.io, unit.clock,
                                               tuner::apply_saved_profile(unit.auto_tuner, p, *unit.commands, 6));
    ASSERT_TRUE(done.has_value() && done->has_value());
    std::vector<std::string> work_times;
    for (const auto& e : unit.sim->audit()) {
        if (e.command.starts_with("UpdateWorkTime")) work_times.push_back(e.command);
    }
    // Ten ramp steps (h = 300 ... 525) and the final one at the lowest clamp.
    const std::uint16_t ramp[] = {300, 300, 350, 350, 400, 425, 450, 475, 500, 525};
    // The ramp moves 25 MHz at a time, from 300 to 525, which makes ten steps. Those at 325 and
    // 375 show up as 300 and 350, so these two values come twice.
    ASSERT_EQ(work_times.size(), 11U);
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(work_times[i], fmt::format("UpdateWorkTime chain=6 min_freq={}", ramp[i]));
    }
    // Work time follows the slowest chip, and that is the one under the 400 MHz ceiling.
    EXPECT_EQ(work_times[10], "UpdateWorkTime chain=6 min_freq=400");
    using dsp::FrequencyLimitSource;
    EXPECT_EQ(unit.sim->ceiling_mhz(6, 0, FrequencyLimitSource::FanClamp), 400);
    EXPECT_EQ(unit.sim->ceiling_mhz(6, 1, FrequencyLimitSource::FanClamp), 425);
    // The clamp is a ceiling and not a new request, so the chips return to 525 and 550 MHz once
    // the fans allow it.
    EXPECT_EQ(unit.sim->requested_mhz(6, 0), 525);
    EXPECT_EQ(unit.sim->requested_mhz(6, 1), 550);
}

namespace {

// Three PIC16 chains of four chips behind one served dispatcher, each chip
// graded as given and the chain at its voltage.
struct TradeUnit {
    // Unlike Unit this one starts no statistics loop: the trade works from the grades and voltages
    // given to it and measures nothing.
    TradeUnit(std::string_view chip_type, std::string_view control) {
        auto cfg = SiliconModelConfig::s9(SEEDS[0]);
        cfg.chips_per_chain = 4;
        auto [stx, srx] = mpsc::channel<ChipStatsSnapshot>(64);
        stats_rx.emplace(std::move(srx));
        std::vector<brovand_autotuner::sim::SimChain> chains;
        for (std::uint8_t i = 0; i < 3; ++i) chains.push_back({CHAINS[i], i, brovand_autotuner::sim::PIC16_CLAMP, true});
        sim.emplace(clock, std::make_shared<SiliconModel>(cfg), chains, std::move(stx));
        auto [ctx, crx] = mpsc::channel<dsp::DispatcherCommand>(32);
        commands.emplace(std::move(ctx));
        (void)scope.spawn(sim->serve(std::move(crx)));
        auto_tuner = tuner::build_tuner_context({}, 650, chip_type, control, nullptr);
        // The clock belongs to this object, so the shared pointer must not delete it.
        auto_tuner.clock = std::shared_ptr<brovand_common::clock::Clock>(&clock, [](auto*) {});
    }
    ~TradeUnit() {
        // As in Unit, the serving task has to finish before the dispatcher it runs on is
        // destroyed.
        scope.cancel();
        clock.run_until_idle();
    }
    // Enters one chain in both places the trade reads: the profile, which carries the grades, and
    // the chain info, which carries the voltage. The dispatcher's own rail is not set, so only
    // chains that take part in a trade can be compared with it.
    void chain(std::size_t i, std::vector<brovand_autotuner::profile::ChipGrade> grades, std::uint16_t mv) {
        TuningProfile p;
        p.chain_id = CHAINS[i];
        p.chip_type = "BM1387";
        p.chip_count = static_cast<std::uint8_t>(grades.size());
        for (std::uint8_t c = 0; c < grades.size(); ++c) {
            brovand_autotuner::profile::ChipProfile chip;
            chip.chip_index = c;
            chip.operating_mhz = 600;
            chip.grade = grades[c];
            p.chips.push_back(chip);
        }
        auto_tuner.profiles[CHAINS[i]] = p;
        tuner::TuningChainInfo info;
        info.chain_id = CHAINS[i];
        info.chip_id = 0x1387;
        info.chip_count = p.chip_count;
        info.voltage_mv = mv;
        infos.push_back(info);
    }
    void trade() {
        // The trade returns nothing, while run_until expects a result to pass on; the wrapper
        // supplies an empty success.
        auto done = brovand_common::sim::run_until(io, clock, [](TradeUnit* u) -> Task<std::expected<void, int>> {
            co_await tuner::trade_chain_voltages(u->auto_tuner, *u->commands, u->infos);
            co_return std::expected<void, int>{};
        }(this));
        ASSERT_TRUE(done.has_value() && done->has_value());
    }
    // Empty means that the trade did not give this chain a new voltage.
    std::optional<std::uint16_t> optimal(std::size_t i) const {
        return auto_tuner.profiles.at(CHAINS[i]).optimal_voltage_mv;
    }

    static constexpr std::uint8_t CHAINS[] = {6, 7, 8};
    boost::asio::io_context io;
    TestClock clock{io};
    brovand_common::runtime::TaskScope scope{io.get_executor()};
    std::optional<mpsc::Receiver<ChipStatsSnapshot>> stats_rx;
    std::optional<SimDispatcher> sim;
    std::optional<mpsc::Sender<dsp::DispatcherCommand>> commands;
    tuner::AutoTuner auto_tuner;
    std::vector<tuner::TuningChainInfo> infos;
};

}  // namespace

TEST(TunerSimUnit, VoltageTradeMovesTenMillivoltsFromTheBestChainToTheWorst) {
    using G = brovand_autotuner::profile::ChipGrade;
    using V = std::optional<std::uint16_t>;
    struct Case {
        const char* what;
        std::vector<G> grades[3];
        std::uint16_t volts[3];
        std::uint16_t min_voltage_mv;
        bool refuse_first_voltage;
        V expected[3];
        const char* event;
    };
    // Quality is the mean of the grades, from 1.00 for A down to 0.25 for D. Three A and one B
    // make 3.75 / 4 = 0.9375, which is 0.06 short of a full A and too little for a trade. In the
    // second row the best chain is already at its floor, and the worst has only 5 mV left of its
    // 10.
    const std::vector<Case> cases = {
        {"best A, worst D",
         {{G::A, G::A, G::A, G::A}, {G::B, G::B, G::B, G::B}, {G::D, G::D, G::D, G::D}},
         {8800, 8800, 8800}, 8000, false, {8790, V{}, 8810},
         "Cross-chain voltage trade: best chain 6 (1.00q) 8800 → 8790 mV, worst chain 8 (0.25q) 8800 → 8810 mV"},
        {"best at the floor, worst near the ceiling",
         {{G::C, G::C, G::C, G::C}, {G::A, G::A, G::A, G::A}, {G::D, G::D, G::D, G::D}},
         {8800, 8400, 9395}, 8400, false, {V{}, V{}, 9400},
         "Cross-chain voltage trade: best chain 7 (1.00q) 8400 → 8400 mV, worst chain 8 (0.25q) 9395 → 9400 mV"},
        {"quality within the gap",
         {{G::A, G::A, G::A, G::A}, {G::A, G::A, G::A, G::B}, {G::A, G::A, G::A, G::A}},
         {8800, 8800, 8800}, 8000, false, {V{}, V{}, V{}},
         "Cross-chain voltage: all chains similar quality (delta 0.06) — no trade needed"},
        // The best chain's voltage is refused on every attempt: its profile
        // keeps its voltage, and the worst chain is still raised.
        {"lowering refused",
         {{G::A, G::A, G::A, G::A}, {G::B, G::B, G::B, G::B}, {G::D, G::D, G::D, G::D}},
         {8800, 8800, 8800}, 8000, true, {V{}, V{}, 8810},
         "Cross-chain voltage optimize: failed to lower voltage on best chain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        brovand_common::sim::CaptureSubscriber capture(brovand_common::log::Level::Info);
        TradeUnit unit("BM1387", "pic16");
        unit.auto_tuner.settings.min_voltage_mv = c.min_voltage_mv;
        for (std::size_t i = 0; i < 3; ++i) unit.chain(i, c.grades[i], c.volts[i]);
        // Enough failures to use up every attempt of the first voltage command, the lowering. The
        // raise after it meets no fault.
        if (c.refuse_first_voltage) unit.sim->faults().voltage_failures = tuner::VOLTAGE_ATTEMPTS;
        unit.trade();
        EXPECT_EQ(capture.with_message(c.event).size(), 1U);
        for (std::size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(unit.optimal(i), c.expected[i]);
            if (c.expected[i]) {
                // A voltage in the profile must also be on the rail. Chains without a trade are
                // skipped, since their rail was never set here.
                EXPECT_EQ(unit.sim->voltage_mv(TradeUnit::CHAINS[i]), c.expected[i]);
            }
        }
    }
}

TEST(TunerSimUnit, VoltageTradeOnlyOnBm1387BehindAPic16) {
    using G = brovand_autotuner::profile::ChipGrade;
    brovand_common::sim::CaptureSubscriber capture;
    TradeUnit unit("BM1362", "dspic");
    // The two chains are as far apart as grades allow, 1.00 against 0.25, so on a BM1387 this
    // would lead to a trade.
    unit.chain(0, {G::A, G::A, G::A, G::A}, 8800);
    unit.chain(1, {G::D, G::D, G::D, G::D}, 8800);
    const auto before = unit.sim->audit().size();
    unit.trade();
    // The check for the family comes before any command; the audit has not grown.
    EXPECT_EQ(unit.sim->audit().size(), before);
    EXPECT_TRUE(capture.contains(
        "Cross-chain voltage optimization is currently limited to BM1387/PIC16 — skipping on this family"));
}
