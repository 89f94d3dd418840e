/*
 * Sends tuner commands to the simulated dispatcher and checks its replies, frequency ceilings,
 * measurement windows, voltage limits and switched faults. Rig joins a test clock, a silicon model
 * and three chains to one dispatcher. Most tests call handle() directly and take the reply at
 * once; the last one serves a real command queue beside the statistics loop. Snapshots go through
 * a bounded queue that drain() empties, and time moves only with the test clock, so windows and
 * timeouts come out exact.
 */
#include <brovand_autotuner/sim/sim_dispatcher.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_common/sync/oneshot.hpp>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace {

using brovand_asic::sim::SiliconModel;
using brovand_asic::sim::SiliconModelConfig;
using brovand_autotuner::chip_stats::ChipStatsSnapshot;
using brovand_autotuner::sim::SimChain;
using brovand_autotuner::sim::SimDispatcher;
using brovand_common::sim::TestClock;
namespace dsp = brovand_api_types::dispatcher;
namespace cmd = dsp::command;
namespace mpsc = brovand_common::sync::mpsc;
namespace oneshot = brovand_common::sync::oneshot;
using Source = dsp::FrequencyLimitSource;

// An s9 (chains 6, 7, 8) or an s19jpro (chains 1, 2, 3) on a test clock.
struct Rig {
    // The dispatcher knows a chain by its board id, the model by an index from 0. Chain 6 of the
    // S9, or chain 1 of the S19j Pro, is therefore chain 0 in calls to the model.
    explicit Rig(bool s9 = true, std::size_t stats_capacity = 64) {
        auto [tx, rx] = mpsc::channel<ChipStatsSnapshot>(stats_capacity);
        stats_rx.emplace(std::move(rx));
        auto cfg = s9 ? SiliconModelConfig::s9(5) : SiliconModelConfig::s19jpro(5);
        model = std::make_shared<SiliconModel>(cfg);
        const auto clamp = s9 ? brovand_autotuner::sim::PIC16_CLAMP : brovand_autotuner::sim::DSPIC_CLAMP;
        const std::uint8_t first = s9 ? 6 : 1;
        std::vector<SimChain> chains;
        for (std::uint8_t i = 0; i < 3; ++i) chains.push_back({static_cast<std::uint8_t>(first + i), i, clamp, true});
        // The model is shared rather than handed over, so that a test can compare the dispatcher's
        // replies with the model's own state.
        sim.emplace(clock, model, std::move(chains), std::move(tx));
    }

    // The sending half goes into the command; the caller keeps the receiving half and reads the
    // answer from it.
    template <class T>
    std::pair<dsp::Ack<T>, oneshot::Receiver<T>> ack() {
        auto [tx, rx] = oneshot::channel<T>();
        return {dsp::Ack<T>(std::move(tx)), std::move(rx)};
    }

    // SetChipFreq's reply.
    dsp::AckResult<std::uint16_t> set_chip(std::uint8_t chain, std::uint8_t chip, std::uint16_t mhz) {
        auto [tx, rx] = ack<dsp::AckResult<std::uint16_t>>();
        sim->handle(cmd::SetChipFreq{chain, chip, mhz, std::move(tx)});
        // handle() has answered by the time it returns, so the reply is taken without waiting.
        // This holds only while the answer is neither dropped nor held back; tests with such
        // faults keep the receiver and look at its error instead.
        return *rx.try_recv();
    }
    // An empty `mhz` lifts the ceiling of that one source and leaves those of the other sources
    // standing.
    dsp::AckResult<dsp::Done> limit(std::uint8_t chain, std::uint8_t chip, std::optional<std::uint16_t> mhz,
                                    Source source) {
        auto [tx, rx] = ack<dsp::AckResult<dsp::Done>>();
        sim->handle(cmd::SetChipFrequencyLimit{chain, chip, mhz, source, std::move(tx)});
        return *rx.try_recv();
    }
    dsp::AckResult<std::uint16_t> set_voltage(std::uint8_t chain, std::uint16_t mv) {
        auto [tx, rx] = ack<dsp::AckResult<std::uint16_t>>();
        sim->handle(cmd::SetVoltage{chain, mv, std::move(tx)});
        return *rx.try_recv();
    }
    // The reply has two levels: an error text, or a success that may still be empty when the
    // controller gives no reading.
    dsp::AckResult<std::optional<std::uint16_t>> verify(std::uint8_t chain) {
        auto [tx, rx] = ack<dsp::AckResult<std::optional<std::uint16_t>>>();
        sim->handle(cmd::VerifyVoltage{chain, 0, std::move(tx)});
        return *rx.try_recv();
    }
    std::optional<std::uint64_t> begin(std::uint8_t chain) {
        auto [tx, rx] = ack<std::optional<std::uint64_t>>();
        sim->handle(cmd::BeginMeasurement{chain, std::move(tx)});
        return *rx.try_recv();
    }
    std::vector<ChipStatsSnapshot> drain() {
        std::vector<ChipStatsSnapshot> out;
        while (auto s = stats_rx->try_recv()) out.push_back(std::move(*s));
        return out;
    }

    boost::asio::io_context io;
    // Built from `io`, so it must be declared after it. The dispatcher comes last and is destroyed
    // first, while the clock it uses still exists.
    TestClock clock{io};
    std::shared_ptr<SiliconModel> model;
    std::optional<mpsc::Receiver<ChipStatsSnapshot>> stats_rx;
    std::optional<SimDispatcher> sim;
};

// Folds any success into "ok" and keeps an error's text, so one comparison serves both. The value
// of a success has to be checked separately.
std::string text_of(const auto& reply) {
    return std::holds_alternative<std::string>(reply) ? std::get<std::string>(reply) : std::string("ok");
}

}  // namespace

TEST(SimTunerDispatcher, ChipFrequencyRunsUnderTheLowestCeilingOnTheLadder) {
    Rig rig;
    EXPECT_EQ(rig.sim->effective_mhz(6, 0), 650);  // the family's default
    // The reply is the frequency the chip really runs at, not the 690 MHz asked for.
    ASSERT_EQ(std::get<std::uint16_t>(rig.set_chip(6, 0, 690)), 650);  // snapped onto the ladder

    struct Step {
        std::optional<std::uint16_t> mhz;
        Source source;
        std::uint16_t effective;
    };
    // The rows build on one another, because a ceiling stands until its own source lifts it. After
    // the fan clamp goes in the third row, the thermal 575 still binds; after the last lift the
    // chip is back at 650.
    const Step steps[] = {
        {600, Source::FanClamp, 600},  {575, Source::Thermal, 575},   {std::nullopt, Source::FanClamp, 575},
        {580, Source::FanClamp, 575},  {std::nullopt, Source::Thermal, 575},  // the fan clamp's 580 snaps to 575
        {std::nullopt, Source::FanClamp, 650}, {50, Source::SensorSafety, 100},  // never below the ladder's floor
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << dsp::source_index(s.source) << " "
                                        << (s.mhz ? std::to_string(*s.mhz) : std::string("none")));
        EXPECT_EQ(text_of(rig.limit(6, 0, s.mhz, s.source)), "ok");
        EXPECT_EQ(rig.sim->effective_mhz(6, 0), s.effective);
        // A ceiling never overwrites the request, which is why lifting it brings the old frequency
        // back without a new SetChipFreq.
        EXPECT_EQ(rig.sim->requested_mhz(6, 0), 690);
    }
    EXPECT_EQ(rig.sim->effective_mhz(6, 1), 650);  // other chips untouched

    // A raise under a standing ceiling reports the held frequency.
    EXPECT_EQ(text_of(rig.limit(7, 3, 600, Source::Thermal)), "ok");
    EXPECT_EQ(std::get<std::uint16_t>(rig.set_chip(7, 3, 700)), 600);

    EXPECT_EQ(text_of(rig.set_chip(1, 0, 600)), "chain 1 not found for SetChipFreq");
    // The chain has 63 chips, numbered 0 to 62, so 63 is the first index out of range.
    EXPECT_EQ(text_of(rig.set_chip(6, 63, 600)), "chip 63 out of range for chain 6");
    EXPECT_EQ(text_of(rig.limit(9, 0, 600, Source::FanClamp)), "chain 9 not found for SetChipFrequencyLimit");
    EXPECT_EQ(text_of(rig.limit(6, 70, 600, Source::FanClamp)), "chip 70 out of range for chain 6 limit update");
    rig.sim->faults().refuse_chip_freq = true;
    EXPECT_EQ(text_of(rig.set_chip(6, 2, 600)), "failed to set chain 6 chip 2 to 600 MHz: simulated driver fault");
    // A refused command leaves the chip at the frequency it had.
    EXPECT_EQ(rig.sim->effective_mhz(6, 2), 650);
}

TEST(SimTunerDispatcher, MeasurementWindowsNumberTheSnapshotsAndCountFromTheModel) {
    Rig rig;
    EXPECT_EQ(rig.begin(6), 1U);
    EXPECT_EQ(rig.begin(6), 2U);
    EXPECT_EQ(rig.begin(7), 1U);
    // An unknown chain gets an empty reply and no window number.
    EXPECT_EQ(rig.begin(42), std::nullopt);

    rig.clock.advance(std::chrono::seconds(10));
    rig.sim->emit_snapshots();
    const auto snaps = rig.drain();
    ASSERT_EQ(snaps.size(), 3U);
    EXPECT_EQ(snaps[0].chain_id, 6);
    // Windows are numbered for each chain by itself: chain 6 began two, chain 7 one, and chain 8
    // none, which leaves it at 0.
    EXPECT_EQ(snaps[0].measurement_epoch, 2U);
    EXPECT_EQ(snaps[1].measurement_epoch, 1U);
    EXPECT_EQ(snaps[2].measurement_epoch, 0U);
    EXPECT_DOUBLE_EQ(snaps[0].window_s, 10.0);
    EXPECT_EQ(snaps[0].difficulty, 1U);
    ASSERT_EQ(snaps[0].nonces.size(), 63U);
    ASSERT_TRUE(snaps[0].board_temp_c.has_value());

    // About 172 results per chip in 10 s at 650 MHz and difficulty 1.
    std::uint64_t results = 0;
    // Good and bad results are added up, since an erring chip still returns work at the rate of
    // its frequency. 63 chips at 172 make about 10,800, and the tolerance is a tenth of that.
    for (std::size_t i = 0; i < 63; ++i) results += snaps[0].nonces[i] + snaps[0].errors[i];
    const double expected = 63 * rig.model->nonce_rate(0, 0, 650.0, 1) * 10.0;
    EXPECT_NEAR(static_cast<double>(results), expected, 0.1 * expected);

    // Well past f* every BM1387 chip errs, and its bad results are credited
    // to it as stability errors.
    rig.sim->handle(cmd::SetChainFreq{6, 900, std::nullopt});
    rig.clock.advance(std::chrono::seconds(10));
    rig.sim->emit_snapshots();
    const auto hot = rig.drain();
    ASSERT_TRUE(hot[0].stability_errors.has_value());
    for (std::size_t i = 0; i < 63; ++i) {
        EXPECT_EQ((*hot[0].stability_errors)[i], hot[0].errors[i]);
        // More than half of each chip's results are bad at this frequency.
        EXPECT_GT(brovand_autotuner::chip_stats::window_error_count(hot[0], i), hot[0].nonces[i]);
    }
}

TEST(SimTunerDispatcher, S19jProBadResultsAreNotCreditedAsStabilityErrors) {
    Rig rig(false);
    // The rig has no chain 255; the id addresses the whole unit, as chain 3 taking the frequency
    // shows.
    rig.sim->handle(cmd::SetChainFreq{255, 597, std::nullopt});
    EXPECT_EQ(rig.sim->effective_mhz(3, 125), 597);
    rig.clock.advance(std::chrono::seconds(5));
    rig.sim->emit_snapshots();
    const auto snaps = rig.drain();
    ASSERT_EQ(snaps.size(), 3U);
    // The field is absent rather than zero, although the bad results do appear in `errors`. Code
    // that reads the snapshot has to tell the two apart.
    EXPECT_FALSE(snaps[0].stability_errors.has_value());
    std::uint64_t errors = 0;
    for (auto e : snaps[0].errors) errors += e;
    EXPECT_GT(errors, 0U);
}

TEST(SimTunerDispatcher, VoltageWorkerClampsRefusesRetriesAndReadsBack) {
    Rig rig;
    EXPECT_EQ(std::get<std::uint16_t>(rig.set_voltage(6, 8700)), 8700);
    EXPECT_EQ(std::get<std::optional<std::uint16_t>>(rig.verify(6)), 8700);
    // Too high a voltage is lowered to the ceiling and reported as such, whereas one below the
    // minimum is refused outright.
    EXPECT_EQ(std::get<std::uint16_t>(rig.set_voltage(6, 9900)), 9400);  // PIC16 ceiling
    EXPECT_EQ(rig.sim->voltage_mv(6), 9400);
    EXPECT_DOUBLE_EQ(rig.model->voltage_mv(0), 9400.0);
    EXPECT_EQ(text_of(rig.set_voltage(6, 5000)), "voltage 5000 mV below the controller's minimum 7000 mV");
    // The refused 5000 mV leaves the rail where the last accepted command put it.
    EXPECT_EQ(rig.sim->voltage_mv(6), 9400);
    EXPECT_EQ(text_of(rig.set_voltage(2, 8800)), "chain 2 not found for SetVoltage");
    EXPECT_EQ(text_of(rig.verify(2)), "chain 2 not found for VerifyVoltage");

    rig.sim->faults().voltage_failures = 2;
    // Each command uses up one of the two failures, so the dispatcher does not retry on its own
    // and the third command goes through.
    EXPECT_EQ(text_of(rig.set_voltage(7, 8600)), "i2c bus error: NACK");
    EXPECT_EQ(text_of(rig.set_voltage(7, 8600)), "i2c bus error: NACK");
    EXPECT_EQ(std::get<std::uint16_t>(rig.set_voltage(7, 8600)), 8600);

    rig.sim->faults().no_readback = true;
    // A missing reading is a success without a value, not an error.
    EXPECT_EQ(std::get<std::optional<std::uint16_t>>(rig.verify(7)), std::nullopt);

    Rig dspic(false);
    // The dsPIC has its own range, 11940 to 14500 mV, and follows the same rule of clamping above
    // and refusing below.
    EXPECT_EQ(std::get<std::uint16_t>(dspic.set_voltage(1, 15000)), 14500);
    EXPECT_EQ(text_of(dspic.set_voltage(1, 11000)), "voltage 11000 mV below the controller's minimum 11940 mV");
}

TEST(SimTunerDispatcher, SwitchedFaults) {
    {
        SCOPED_TRACE("dropped acknowledgement");
        Rig rig;
        rig.sim->faults().drop_ack[0] = true;  // SetChipFreq
        auto [tx, rx] = rig.ack<dsp::AckResult<std::uint16_t>>();
        rig.sim->handle(cmd::SetChipFreq{6, 0, 600, std::move(tx)});
        // Closed means that the sender is gone, so a waiting caller wakes at once. The hung
        // barrier below gives empty instead: its sender is still held and no answer comes.
        EXPECT_EQ(rx.try_recv().error().kind, oneshot::TryRecvError::Kind::closed);
        EXPECT_EQ(rig.sim->audit().back().outcome, "dropped");
    }
    {
        SCOPED_TRACE("hung barrier");
        Rig rig;
        rig.sim->faults().hang_barrier = true;
        auto [tx, rx] = rig.ack<dsp::Done>();
        rig.sim->handle(cmd::Barrier{std::move(tx)});
        EXPECT_EQ(rx.try_recv().error().kind, oneshot::TryRecvError::Kind::empty);
    }
    {
        SCOPED_TRACE("full statistics queue");
        brovand_common::sim::CaptureSubscriber capture;
        // Three chains report into a queue with room for two. The third snapshot is counted as
        // dropped and logged, and the dispatcher does not block.
        Rig rig(true, 2);
        rig.clock.advance(std::chrono::seconds(1));
        rig.sim->emit_snapshots();
        EXPECT_EQ(rig.sim->dropped_snapshots(), 1U);
        EXPECT_EQ(rig.drain().size(), 2U);
        EXPECT_TRUE(capture.contains("Autotuner stats channel full — snapshot dropped (tuner may be behind)"));
    }
    {
        SCOPED_TRACE("foreign and old snapshots, no temperature, zero nonces, duplicates");
        Rig rig;
        (void)rig.begin(6);
        rig.sim->faults().foreign_snapshots = true;
        rig.sim->faults().old_snapshots = true;
        rig.sim->faults().no_temperature = true;
        rig.clock.advance(std::chrono::seconds(2));
        rig.sim->emit_snapshots();
        auto snaps = rig.drain();
        // Chain 6 sends three snapshots, chains 7 and 8 two each: 3 + 2 + 2. Without an earlier
        // window there is no old snapshot to send.
        ASSERT_EQ(snaps.size(), 7U);  // chain 6: foreign, old, own; chains 7 and 8 are in window 0
        // A foreign snapshot carries the chain's id plus 100.
        EXPECT_EQ(snaps[0].chain_id, 106);
        EXPECT_EQ(snaps[1].chain_id, 6);
        EXPECT_EQ(snaps[1].measurement_epoch, 0U);
        EXPECT_EQ(snaps[2].measurement_epoch, 1U);
        for (const auto& s : snaps) EXPECT_FALSE(s.board_temp_c.has_value());

        // Assigning a fresh value clears all the switches, so the next fault acts alone.
        rig.sim->faults() = {};
        rig.sim->faults().zero_nonces = true;
        rig.clock.advance(std::chrono::seconds(2));
        rig.sim->emit_snapshots();
        for (const auto& s : rig.drain()) {
            for (auto n : s.nonces) EXPECT_EQ(n, 0U);
        }

        rig.sim->faults() = {};
        rig.sim->faults().duplicates = true;
        rig.clock.advance(std::chrono::seconds(4));
        rig.sim->emit_snapshots();
        const auto dup = rig.drain();
        ASSERT_TRUE(dup[0].duplicate_nonces.has_value());
        EXPECT_GT(brovand_autotuner::chip_stats::communication_issues(dup[0], 0), 0U);
    }
}

namespace {

// Waits for each reply before it sends the next command, so the audit order is fixed. A receiver
// that fails is written down as "closed" rather than ending the task.
brovand_common::runtime::Task<std::vector<std::string>> drive_queue(mpsc::Sender<dsp::DispatcherCommand> tx) {
    std::vector<std::string> replies;
    {
        auto [ack, rx] = oneshot::channel<dsp::AckResult<std::uint16_t>>();
        dsp::DispatcherCommand c = cmd::SetChipFreq{6, 0, 600, std::move(ack)};
        (void)co_await tx.send(std::move(c));
        auto reply = co_await rx.recv();
        replies.push_back(reply ? text_of(*reply) : std::string("closed"));
    }
    {
        auto [ack, rx] = oneshot::channel<dsp::AckResult<std::uint16_t>>();
        dsp::DispatcherCommand c = cmd::SetVoltage{6, 8600, std::move(ack)};
        (void)co_await tx.send(std::move(c));
        auto reply = co_await rx.recv();
        replies.push_back(reply ? text_of(*reply) : std::string("closed"));
    }
    co_return replies;
}

}  // namespace

TEST(SimTunerDispatcher, ServesTheQueueInVirtualTimeAndAuditsEveryCommand) {
    Rig rig;
    // Makes the voltage command last two seconds of virtual time before it fails.
    rig.sim->faults().voltage_timeout = true;
    auto [tx, rx] = mpsc::channel<dsp::DispatcherCommand>(8);
    brovand_common::runtime::TaskScope scope(rig.io.get_executor());
    // The command queue and the statistics loop run as separate tasks, so snapshots keep coming
    // while the voltage command waits.
    auto served = scope.spawn(rig.sim->serve(std::move(rx)));
    auto stats = scope.spawn(rig.sim->stats_loop());
    const auto start = rig.clock.now();

    auto result = brovand_common::sim::run_until(rig.io, rig.clock, drive_queue(std::move(tx)));
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(**result, (std::vector<std::string>{"ok", "runtime voltage apply timed out after 2s"}));

    const auto& audit = rig.sim->audit();
    ASSERT_EQ(audit.size(), 2U);
    EXPECT_EQ(audit[0].command, "SetChipFreq chain=6 chip=0 freq=600");
    EXPECT_EQ(audit[0].outcome, "ok 600");
    EXPECT_EQ(audit[0].at, start);
    // The frequency command took no virtual time; the whole two seconds belong to the voltage
    // timeout.
    EXPECT_EQ(audit[1].at, start + std::chrono::seconds(2));
    // The statistics loop ran along: one snapshot per chain per second.
    EXPECT_EQ(rig.drain().size(), 6U);
    // Both tasks use the rig's dispatcher, so they are cancelled and run to their end while the
    // rig still exists.
    scope.cancel();
    rig.clock.run_until_idle();
}
