/*
 * Tests how the tuner records characterization runs and publishes them through a watch channel.
 * The fixture keeps the receiver and a clock that moves only when told to, while the tuner under
 * test holds the sender and the samples of the open run. Window updates add samples to that run,
 * finishing moves them into a bounded list of completed runs, and a status call publishes the
 * list. The tests then compare the published value with the tuner's own state.
 */
#include <brovand_autotuner/telemetry.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace tuner = brovand_autotuner::tuner;
namespace telemetry = brovand_autotuner::telemetry;
namespace profile = brovand_autotuner::profile;
namespace watch = brovand_common::sync::watch;
using brovand_autotuner::chip_stats::ChipStatsSnapshot;
using telemetry::CharacterizationTelemetry;
using namespace std::chrono_literals;

// Must equal the wall time at which the test clock starts: MessagesFollowTheRuns expects it as
// last_update_s before any run has been opened with it.
constexpr std::uint64_t WALL_START = 1767225600;

ChipStatsSnapshot window(std::uint8_t chain_id, std::vector<std::uint64_t> nonces, std::vector<std::uint64_t> errors) {
    ChipStatsSnapshot w;
    w.chain_id = chain_id;
    w.window_s = 10.0;
    w.difficulty = 512;
    w.board_temp_c = 61.5F;
    w.nonces = std::move(nonces);
    w.errors = std::move(errors);
    return w;
}

struct TelemetryFixture : ::testing::Test {
    boost::asio::io_context io;
    std::shared_ptr<brovand_common::sim::TestClock> clock = std::make_shared<brovand_common::sim::TestClock>(io);
    std::optional<watch::Receiver<CharacterizationTelemetry>> rx;
    tuner::AutoTuner t;

    // The channel is seeded with the unavailable value, so a test can tell from the message that
    // nothing has been published yet. The tuner shares the fixture's clock, which lets
    // clock->advance set the elapsed time of its samples.
    TelemetryFixture() {
        auto [tx, receiver] = watch::channel(telemetry::unavailable_telemetry());
        t.telemetry_tx = std::move(tx);
        rx.emplace(std::move(receiver));
        t.clock = clock;
        t.current_mhz = 525;
    }

    // Takes two times: the clock's now, from which elapsed times and the duration are measured,
    // and the wall time reported as started_at.
    void open_run() { t.characterization.open_run(clock->now(), WALL_START); }
    void finish(bool completed = true) {
        telemetry::finish_characterization_run(t.characterization, completed, clock->now());
    }
    // Returns a copy, so an assertion sees the value as it was at the call and no borrow stays
    // open while the tuner publishes again.
    CharacterizationTelemetry published() const { return *rx->borrow(); }
};

TEST(CharacterizationTelemetry, Seed) {
    const CharacterizationTelemetry seed = telemetry::unavailable_telemetry();
    EXPECT_FALSE(seed.live_runtime);
    EXPECT_FALSE(seed.recording);
    EXPECT_TRUE(seed.runs.empty());
    EXPECT_EQ(seed.last_update_s, 0U);
    EXPECT_EQ(brovand_common::json::to_string(telemetry::to_json(seed)),
              R"({"last_update_s":0,"live_runtime":false,"message":"Autotuner runtime telemetry unavailable",)"
              R"("recording":false,"runs":[]})");
}

TEST_F(TelemetryFixture, MessagesFollowTheRuns) {
    tuner::characterization_telemetry_status(t);
    EXPECT_TRUE(published().live_runtime);
    EXPECT_FALSE(published().recording);
    EXPECT_EQ(published().message, "No completed autotuner characterization telemetry runs captured yet");
    EXPECT_EQ(published().last_update_s, WALL_START);

    open_run();
    tuner::characterization_telemetry_status(t);
    EXPECT_TRUE(published().recording);
    EXPECT_EQ(published().message, "Autotuner characterization telemetry recording in progress");

    // A run finished with completed=false is kept and counted too, which is why the message says 2
    // although only runs[0] is marked completed.
    finish();
    open_run();
    finish(false);
    tuner::characterization_telemetry_status(t);
    EXPECT_FALSE(published().recording);
    EXPECT_EQ(published().message, "2 completed autotuner characterization run(s) available");
    ASSERT_EQ(published().runs.size(), 2U);
    EXPECT_TRUE(published().runs[0].completed);
    EXPECT_FALSE(published().runs[1].completed);
}

TEST_F(TelemetryFixture, SamplesOfAWindow) {
    auto p = profile::TuningProfile{};
    // Only chips 0 and 1 get a profile frequency. The five-chip window below therefore reaches
    // past the list, and chips 2 to 4 must fall back to the fixture's 525 MHz.
    p.chip_count = 2;
    p.chips.resize(2);
    p.chips[0].operating_mhz = 480;
    p.chips[1].operating_mhz = 490;
    t.profiles[6] = p;
    t.phase = tuner::TunerPhase::Characterizing;

    // No run open: nothing recorded, nothing published.
    tuner::update_chain_telemetry(t, window(6, {1, 2}, {0, 0}));
    EXPECT_TRUE(t.characterization.samples.empty());
    EXPECT_EQ(published().message, "Autotuner runtime telemetry unavailable");

    open_run();
    // The run opened at time 0 of this measurement, so the sample taken after 2500 ms carries
    // elapsed_s 2.5.
    clock->advance(2500ms);
    // Five chips, errors for three: the last two read 0; chips past the
    // profile's list run at the tuner's current frequency.
    tuner::update_chain_telemetry(t, window(6, {10, 11, 12, 13, 14}, {1, 2, 3}));
    ASSERT_EQ(t.characterization.samples.size(), 1U);
    const telemetry::TelemetrySample& s = t.characterization.samples[0];
    EXPECT_DOUBLE_EQ(s.elapsed_s, 2.5);
    EXPECT_EQ(s.chain_id, 6);
    EXPECT_EQ(s.board_temp_c, 61.5F);
    EXPECT_EQ(s.difficulty, 512U);
    EXPECT_EQ(s.tuner_state, tuner::TunerPhase::Characterizing);
    ASSERT_EQ(s.chip_count(), 5U);
    const std::uint64_t errors[] = {1, 2, 3, 0, 0};
    const std::uint16_t mhz[] = {480, 490, 525, 525, 525};
    for (std::size_t j = 0; j < 5; ++j) {
        SCOPED_TRACE(j);
        const telemetry::ChipTelemetry c = s.chip(j);
        EXPECT_EQ(c.chip_index, j);
        EXPECT_EQ(c.nonces, 10 + j);
        EXPECT_EQ(c.errors, errors[j]);
        EXPECT_EQ(c.freq_mhz, mhz[j]);
        EXPECT_FALSE(c.decision);
    }
    // Republished while recording; the open run's samples are not in it.
    EXPECT_TRUE(published().recording);
    EXPECT_TRUE(published().runs.empty());

    // The duration runs from opening to finishing, not to the last sample: 2500 ms + 1500 ms gives
    // 4.0 s, while the only sample sits at 2.5 s.
    clock->advance(1500ms);
    finish();
    tuner::characterization_telemetry_status(t);
    ASSERT_EQ(published().runs.size(), 1U);
    // The reference may outlive the temporary copy from published() because the tuner's completed
    // list shares the same run and still holds it.
    const telemetry::CharacterizationRun& run = published().runs[0];
    EXPECT_EQ(run.started_at, WALL_START);
    EXPECT_DOUBLE_EQ(run.duration_s, 4.0);
    ASSERT_EQ(run.samples.size(), 1U);
    EXPECT_FALSE(t.characterization.recording());
    EXPECT_TRUE(t.characterization.samples.empty());

    const nlohmann::json j = telemetry::to_json(published());
    // Chip 3 exercises both fallbacks in one object: its error count is padded to 0 and its
    // frequency is the tuner's 525. An empty decision is written as null rather than left out.
    EXPECT_EQ(brovand_common::json::to_string(j["runs"][0]["samples"][0]["chips"][3]),
              R"({"chip_index":3,"decision":null,"errors":0,"freq_mhz":525,"nonces":13})");
    EXPECT_EQ(j["runs"][0]["samples"][0]["tuner_state"], "Characterizing");
}

TEST_F(TelemetryFixture, ARunKeepsTenThousandSamples) {
    open_run();
    const ChipStatsSnapshot w = window(7, {1}, {0});
    // One update more than the limit. The size must stop at MAX_RUN_SAMPLES; the check does not
    // say which sample is given up.
    for (std::size_t i = 0; i < telemetry::MAX_RUN_SAMPLES + 1; ++i) tuner::update_chain_telemetry(t, w);
    EXPECT_EQ(t.characterization.samples.size(), telemetry::MAX_RUN_SAMPLES);
    finish();
    EXPECT_EQ(t.characterization.completed[0].samples.size(), telemetry::MAX_RUN_SAMPLES);
}

TEST_F(TelemetryFixture, TheFourthRunPushesOutTheOldest) {
    for (std::uint64_t i = 0; i < 4; ++i) {
        // The start time serves as the run's mark: starts +0 to +3 go in, and since three runs are
        // kept, +1 to +3 remain, oldest first.
        t.characterization.open_run(clock->now(), WALL_START + i);
        finish();
    }
    // Finishing with no run open changes nothing.
    finish();
    const telemetry::CompletedRuns& runs = t.characterization.completed;
    ASSERT_EQ(runs.size(), 3U);
    EXPECT_EQ(runs[0].started_at, WALL_START + 1);
    EXPECT_EQ(runs[2].started_at, WALL_START + 3);
}

TEST_F(TelemetryFixture, PublishingSharesTheRunsInsteadOfCopying) {
    open_run();
    tuner::update_chain_telemetry(t, window(6, {1, 2, 3}, {0, 0, 0}));
    finish();
    tuner::characterization_telemetry_status(t);
    const auto snapshot = published();
    ASSERT_EQ(snapshot.runs.size(), 1U);
    // Compares addresses, not contents: equal but copied runs would fail here.
    EXPECT_EQ(snapshot.runs.begin()->get(), t.characterization.completed.begin()->get());
    // Reopening a run (with its own samples) leaves the published run as it was.
    open_run();
    tuner::update_chain_telemetry(t, window(6, {9}, {9}));
    EXPECT_EQ(snapshot.runs[0].samples.size(), 1U);
    EXPECT_EQ(snapshot.runs[0].samples[0].chip_count(), 3U);
}

TEST_F(TelemetryFixture, NoSenderOrNoReceiverKeepsTheOldValue) {
    // A default-built tuner has no sender, so this covers recording without publishing.
    tuner::AutoTuner silent;
    silent.characterization.open_run(clock->now(), 0);
    tuner::update_chain_telemetry(silent, window(6, {1}, {0}));  // records, publishes nothing
    EXPECT_EQ(silent.characterization.samples.size(), 1U);

    // A copy of the sender is kept because the value has to be read after the receiver is gone.
    auto tx = *t.telemetry_tx;
    // Drops the fixture's receiver; the status call that follows must then leave the seed message
    // in place.
    rx.reset();
    tuner::characterization_telemetry_status(t);
    EXPECT_EQ(tx.borrow()->message, "Autotuner runtime telemetry unavailable");
}

}  // namespace
