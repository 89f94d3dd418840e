/*
 * Runs the tuner's asynchronous helpers against a simulated dispatcher on a test clock and checks
 * their results, error texts, retries and waiting times. The rig joins the two sides with
 * channels: commands go from the helper to the simulator, and statistics come back to a receiver
 * the test owns. Tests set faults on the simulator before a call and then drive the task to its
 * end, so pauses cost only simulated time. The last test works on a plain deque and needs no rig.
 */
#include <brovand_autotuner/sim/sim_dispatcher.hpp>
#include <brovand_autotuner/tuner.hpp>
#include <brovand_autotuner/tuner/verbs.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace {

using brovand_autotuner::TunerError;
using brovand_autotuner::chip_stats::ChipStatsSnapshot;
using brovand_autotuner::sim::SimDispatcher;
using brovand_common::sim::TestClock;
namespace tuner = brovand_autotuner::tuner;
namespace dsp = brovand_api_types::dispatcher;
namespace mpsc = brovand_common::sync::mpsc;
using brovand_common::runtime::Task;
using namespace std::chrono_literals;

// An s9 behind a served command queue; snapshots reach stats_rx only when
// the test emits or sends them.
struct VerbRig {
    VerbRig() {
        auto [stx, srx] = mpsc::channel<ChipStatsSnapshot>(64);
        stats_rx.emplace(std::move(srx));
        // Copied here because the original sender is moved into the simulator below; the test
        // needs its own to inject snapshots.
        stats_tx.emplace(stx);
        auto model = std::make_shared<brovand_asic::sim::SiliconModel>(brovand_asic::sim::SiliconModelConfig::s9(1));
        sim.emplace(clock, model,
                    std::vector<brovand_autotuner::sim::SimChain>{{6, 0, brovand_autotuner::sim::PIC16_CLAMP, true}},
                    std::move(stx));
        auto [ctx, crx] = mpsc::channel<dsp::DispatcherCommand>(16);
        commands.emplace(std::move(ctx));
        // Serving runs as a task in the scope, side by side with the helper under test; without it
        // no command would ever be answered.
        served = scope.spawn(sim->serve(std::move(crx)));
        auto_tuner = tuner::build_tuner_context({}, 650, "BM1387", "pic16", nullptr);
        // The deleter does nothing because the rig owns the clock as a member; the shared pointer
        // only lends it to the tuner.
        auto_tuner.clock = std::shared_ptr<brovand_common::clock::Clock>(&clock, [](auto*) {});
    }
    // Cancelling is not enough: the clock has to run until idle so that the serving task can
    // unwind while the simulator and channels it uses still exist. Members are destroyed only
    // after this body.
    ~VerbRig() {
        scope.cancel();
        clock.run_until_idle();
    }

    template <class T>
    std::expected<T, TunerError> run(Task<std::expected<T, TunerError>> task) {
        // Drives the io context and the clock together until the task ends. The two outer layers
        // say whether it finished and delivered something; only the helper's own value or
        // TunerError is handed back.
        auto done = brovand_common::sim::run_until(io, clock, std::move(task));
        EXPECT_TRUE(done.has_value() && done->has_value());
        return std::move(**done);
    }

    ChipStatsSnapshot snap(std::uint8_t chain, std::uint64_t window) {
        ChipStatsSnapshot s;
        s.chain_id = chain;
        s.measurement_epoch = window;
        return s;
    }

    // Declared first because the clock and the scope are built from it, and so destroyed after
    // both.
    boost::asio::io_context io;
    TestClock clock{io};
    brovand_common::runtime::TaskScope scope{io.get_executor()};
    std::optional<mpsc::Receiver<ChipStatsSnapshot>> stats_rx;
    std::optional<mpsc::Sender<ChipStatsSnapshot>> stats_tx;
    std::optional<SimDispatcher> sim;
    std::optional<mpsc::Sender<dsp::DispatcherCommand>> commands;
    std::optional<brovand_common::runtime::JoinHandle<void>> served;
    tuner::AutoTuner auto_tuner;
};

}  // namespace

TEST(SimTunerVerbs, VoltageApplyRetriesOnlyTransientFaults) {
    struct Case {
        const char* name;
        std::uint32_t failures;
        std::string text;
        std::optional<std::string> error;
        std::size_t warnings;
        brovand_common::clock::Duration paused;
    };
    // A voltage apply gets at most three attempts, with pauses of 100 ms and then 200 ms between
    // them. Two failures therefore cost 300 ms and two warnings. Three failures cost the same,
    // since the last one is returned without another pause. The fault's text decides whether a
    // retry happens at all.
    const Case cases[] = {
        {"two timeouts then success", 2, "runtime voltage apply timed out after 2s", std::nullopt, 2, 300ms},
        {"three timeouts", 3, "runtime voltage apply timed out after 2s",
         "config error: voltage apply failed for chain 6: runtime voltage apply timed out after 2s", 2, 300ms},
        {"capital NACK is transient", 1, "I2C NACK on 0x55", std::nullopt, 1, 100ms},
        {"not transient", 1, "chain 6 not found for SetVoltage",
         "config error: voltage apply failed for chain 6: chain 6 not found for SetVoltage", 0, 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        brovand_common::sim::CaptureSubscriber capture;
        VerbRig rig;
        rig.sim->faults().voltage_failures = c.failures;
        rig.sim->faults().voltage_error = c.text;
        const auto start = rig.clock.now();
        auto result = rig.run(tuner::apply_chain_voltage(*rig.commands, rig.clock, 6, 8700));
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().to_string(), *c.error);
        } else {
            EXPECT_TRUE(result.has_value());
            EXPECT_EQ(rig.sim->voltage_mv(6), 8700);
        }
        EXPECT_EQ(capture.with_message("Voltage apply hit a transient communication fault — retrying").size(), c.warnings);
        // Measures simulated time. The "2s" in the injected text is only wording; no such wait is
        // added to the expected pause.
        EXPECT_EQ(rig.clock.now() - start, c.paused);
    }
}

TEST(SimTunerVerbs, DispatcherOutcomesBecomeTheirTexts) {
    VerbRig rig;
    // A request for 690 comes back as 650, so callers have to go by the returned frequency and not
    // by the one they asked for.
    EXPECT_EQ(*rig.run(tuner::apply_chip_frequency(*rig.commands, 6, 0, 690)), 650);
    EXPECT_EQ(rig.run(tuner::apply_chip_frequency(*rig.commands, 6, 90, 600)).error().to_string(),
              "config error: failed to apply chain 6 chip 90 frequency 600 MHz: chip 90 out of range for chain 6");
    EXPECT_EQ(rig.run(tuner::apply_chip_frequency_limit(*rig.commands, 3, 1, 500, dsp::FrequencyLimitSource::FanClamp))
                  .error()
                  .to_string(),
              "config error: failed to apply chain 3 chip 1 ceiling Some(500) from FanClamp: chain 3 not found for "
              "SetChipFrequencyLimit");
    // An unknown chain is reported here as its own error kind, not as a config error text like the
    // ones above.
    EXPECT_EQ(rig.run(tuner::begin_measurement_window(*rig.commands, rig.clock, 4, 50ms)).error(),
              TunerError::chain_unavailable(4));
    // The value is the window's number; the first one opened on chain 6 is 1, and the refused call
    // for chain 4 did not use it up.
    EXPECT_EQ(*rig.run(tuner::begin_measurement_window(*rig.commands, rig.clock, 6, 50ms)), 1U);

    rig.sim->faults().drop_ack[0] = true;
    EXPECT_EQ(rig.run(tuner::apply_chip_frequency(*rig.commands, 6, 2, 600)).error().to_string(),
              "config error: dispatcher dropped chip frequency acknowledgement for chain 6 chip 2");
    // Clears the dropped acknowledgement, which could otherwise disturb the calls that follow.
    rig.sim->faults() = {};
    EXPECT_TRUE(rig.run(tuner::apply_nominal_chain_frequency(*rig.commands, 6, 600)).has_value());
    EXPECT_EQ(rig.sim->effective_mhz(6, 40), 600);
    EXPECT_EQ(rig.sim->work_time_min_mhz(6), 600);
    // The helper ends with a barrier, so the frequency change has been handled by the time it
    // returns.
    EXPECT_EQ(rig.sim->audit().back().command, "Barrier");

    // A closed queue: the send text, and the barrier's and window's own.
    rig.sim->faults().close_commands = true;
    (void)rig.run(tuner::apply_chip_frequency(*rig.commands, 6, 0, 600));  // taken and dropped as the queue closes
    EXPECT_EQ(rig.run(tuner::apply_chain_voltage(*rig.commands, rig.clock, 6, 8700)).error().to_string(),
              "config error: failed to send frequency command `SetVoltage { chain_id: 6, voltage_mv: 8700 }`: channel "
              "closed");
    EXPECT_EQ(rig.run(tuner::sync_dispatcher(*rig.commands)).error().to_string(),
              "config error: failed to synchronize dispatcher command stream: channel closed");
}

TEST(SimTunerVerbs, StatisticsWaitMatchesTheWindowAndKeepsOthersForLater) {
    VerbRig rig;
    // Older window of the wanted chain: dropped; another chain and a newer
    // window: kept.
    for (auto [chain, window] : {std::pair{6, 3}, {7, 1}, {6, 5}, {6, 4}}) {
        (void)rig.stats_tx->try_send(rig.snap(static_cast<std::uint8_t>(chain), window));
    }
    brovand_common::sync::CancellationToken cancel;
    auto got = rig.run(tuner::receive_window_stats(rig.auto_tuner, *rig.stats_rx, cancel, 6, 4));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->measurement_epoch, 4U);
    // The ring holds chain 7's snapshot and chain 6's window 5. The older window 3 was discarded,
    // and the matching window 4 went to the caller without staying behind.
    ASSERT_EQ(rig.auto_tuner.recent_stats.size(), 2U);

    // Found in the ring without waiting, even when cancelled.
    cancel.cancel();
    // Passing no window number accepts whichever window is stored for chain 7.
    got = rig.run(tuner::receive_window_stats(rig.auto_tuner, *rig.stats_rx, cancel, 7, std::nullopt));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->chain_id, 7);
    // Chain 8 is not in the ring, so the cancelled token ends the call at once and the error
    // reports 0 seconds waited.
    EXPECT_EQ(rig.run(tuner::receive_window_stats(rig.auto_tuner, *rig.stats_rx, cancel, 8, 1)).error(),
              TunerError::stats_timeout(0));

    // Nothing comes: 3 x 6 + 5 s.
    const auto start = rig.clock.now();
    // A fresh token is passed because the earlier one stays cancelled and would end the wait at 0
    // seconds again.
    EXPECT_EQ(rig.run(tuner::receive_window_stats(rig.auto_tuner, *rig.stats_rx, {}, 8, 1)).error(),
              TunerError::stats_timeout(23));
    EXPECT_EQ(rig.clock.now() - start, 23s);
}

TEST(TunerVerbs, RingKeepsEightCurrentSnapshotsPerChain) {
    std::deque<ChipStatsSnapshot> ring;
    // The window length serves as a serial number here, so that entries of the same chain and
    // window can be told apart.
    auto snap = [](std::uint8_t chain, std::uint64_t window, double len) {
        ChipStatsSnapshot s;
        s.chain_id = chain;
        s.measurement_epoch = window;
        s.window_s = len;
        return s;
    };
    tuner::push_recent_stats(ring, snap(7, 1, 0));
    // Twelve pushes with lengths 0 to 11 against a limit of eight per chain leave lengths 4 to 11.
    // With chain 7's entry that makes nine.
    for (int i = 0; i < 12; ++i) tuner::push_recent_stats(ring, snap(6, 2, i));
    ASSERT_EQ(ring.size(), 9U);
    EXPECT_EQ(ring.front().chain_id, 7);
    EXPECT_EQ(ring[1].window_s, 4.0);  // the four oldest of chain 6 left
    // A newer window removes the older ones of the same chain only: chain 7 stays, although its
    // window 1 is lower than 3.
    tuner::push_recent_stats(ring, snap(6, 3, 99));
    ASSERT_EQ(ring.size(), 2U);  // chain 6's window-2 entries gave way
    EXPECT_EQ(ring.back().measurement_epoch, 3U);
}
