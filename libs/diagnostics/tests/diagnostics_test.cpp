/*
 * Drives the hash-report job from start to its final event in virtual time, so a one-minute run
 * needs no real waiting. The fixture wires a test clock, a broadcast channel and a task scope into
 * one service. A test starts a job, lets the io_context run, then compares two views of it: the
 * progress events on the channel and the entry returned by get. Starting only registers and queues
 * the job; phases advance when the context and clock are driven. The last tests cover error texts
 * and the JSON form of an event, without the fixture.
 */
#include <brovand_diagnostics/diagnostics.hpp>

#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace bd = brovand_diagnostics;
namespace broadcast = brovand_common::sync::broadcast;
using brovand_common::Uuid;
using brovand_common::runtime::Task;
using brovand_common::sim::TestClock;
using std::chrono::seconds;

// 2026-01-01T00:00:00Z, where the test clock's wall clock starts.
constexpr std::uint64_t WALL_START = 1'767'225'600;

// The receiver is taken by value so that it lives in the coroutine frame across each suspension.
// The final event is kept in the result. A failed receive also ends the loop, so the events
// returned may lack a final one.
Task<std::vector<bd::DiagnosticProgress>> collect_until_final(broadcast::Receiver<bd::DiagnosticProgress> rx) {
    std::vector<bd::DiagnosticProgress> events;
    for (;;) {
        auto next = co_await rx.recv();
        if (!next) break;
        events.push_back(*next);
        if (next->phase == bd::DiagnosticProgress::FINAL_PHASE) break;
    }
    co_return events;
}

// Takes what has already been delivered and never waits, so the clock must have been run first.
// The receiver has to be subscribed before the events of interest are sent.
std::vector<bd::DiagnosticProgress> drain(broadcast::Receiver<bd::DiagnosticProgress>& rx) {
    std::vector<bd::DiagnosticProgress> events;
    while (auto next = rx.try_recv()) events.push_back(*next);
    return events;
}

class DiagnosticsTest : public ::testing::Test {
protected:
    // Members are built in declaration order, whatever this list says: the clock and the task
    // scope need io, and the service needs the channel, the scope and the clock. Keep the
    // declarations in that order. The channel's 64 slots hold the longest run here, 18 events,
    // without a reader keeping up.
    DiagnosticsTest()
        : clock(std::make_shared<TestClock>(io)),
          channel(broadcast::channel<bd::DiagnosticProgress>(64)),
          tasks(std::make_shared<brovand_common::runtime::TaskScope>(io.get_executor())),
          service(bd::DiagnosticsService::create(channel.first, tasks, clock)) {}

    // A builder that succeeds and records each call.
    bd::ReportBuilder succeeding() {
        // The lambda captures the fixture, so it may be used only while the test is alive. The
        // call list is how tests prove that a builder ran once, or not at all after a cancel.
        return [this](const Uuid& id,
                      std::uint64_t elapsed) -> std::expected<bd::HashReportArtifact, bd::DiagnosticsError> {
            std::lock_guard lock(mutex);
            calls.emplace_back(id, elapsed);
            return bd::HashReportArtifact{id, elapsed, R"({"grade":"A"})", "A", {"warm"}, {"clean filters"}};
        };
    }

    // Uses EXPECT because a fatal gtest assertion cannot be used in a function that returns a
    // value. After a refused start the test goes on with a default Uuid and fails on its later
    // checks instead of reading an empty result.
    Uuid start(seconds window, bd::ReportBuilder builder) {
        auto id = service->start_hashreport(window, seconds(5), std::move(builder));
        EXPECT_TRUE(id.has_value());
        return id.value_or(Uuid{});
    }

    // Runs the context in virtual time until the next final event.
    std::vector<bd::DiagnosticProgress> run_to_end() {
        // Subscribing here, after the job was started, loses nothing, since the job has sent no
        // event until the context runs. The result has two layers, one from run_until and one from
        // the task inside it, and both are checked before being unwrapped.
        auto result = brovand_common::sim::run_until(io, *clock, collect_until_final(channel.first.subscribe()));
        if (!result || !*result) {
            ADD_FAILURE() << "the job did not end";
            return {};
        }
        return std::move(**result);
    }

    boost::asio::io_context io;
    std::shared_ptr<TestClock> clock;
    std::pair<broadcast::Sender<bd::DiagnosticProgress>, broadcast::Receiver<bd::DiagnosticProgress>> channel;
    std::shared_ptr<brovand_common::runtime::TaskScope> tasks;
    std::shared_ptr<bd::DiagnosticsService> service;
    std::mutex mutex;
    std::vector<std::pair<Uuid, std::uint64_t>> calls;
};

struct Expected {
    std::uint8_t phase;
    std::string phase_name;
    std::uint8_t pct;
    std::uint64_t elapsed;
    std::uint64_t eta;
};

void expect_events(const std::vector<bd::DiagnosticProgress>& events, const std::vector<Expected>& expected,
                   const Uuid& id) {
    // Keeps the indexing below in range. A fatal assertion returns from this helper only, so the
    // calling test continues after a size mismatch.
    ASSERT_EQ(events.size(), expected.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].phase, expected[i].phase);
        EXPECT_EQ(events[i].phase_name, expected[i].phase_name);
        EXPECT_EQ(events[i].progress_pct, expected[i].pct);
        EXPECT_EQ(events[i].elapsed_s, expected[i].elapsed);
        EXPECT_EQ(events[i].eta_s, expected[i].eta);
        EXPECT_EQ(events[i].test_id, id);
        EXPECT_EQ(events[i].event_type, "diagnostic_progress");
        EXPECT_EQ(events[i].test_type, bd::TestType::HashReport);
    }
}

TEST_F(DiagnosticsTest, OneMinuteWindowReportsEveryFiveSecondsThenCompletes) {
    const Uuid id = start(seconds(60), succeeding());
    auto queued = service->get(id);
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->status, bd::RunStatus::Running);
    EXPECT_EQ(queued->phase, "queued");
    EXPECT_EQ(queued->message, "Diagnostic job created");
    EXPECT_EQ(queued->created_at, WALL_START);
    EXPECT_FALSE(queued->completed_at);

    auto rx = channel.first.subscribe();
    const auto events = run_to_end();

    // Phases 1-3 at 0, 1 and 2 s; the window opens at 2 s, so the observation
    // events come at 2, 7, ... 57 s with 10 + e*80/60 percent.
    std::vector<Expected> expected = {
        {1, "system_identification", 20, 0, 0},
        {2, "baseline_capture", 40, 1, 0},
        {3, "mining_performance", 60, 2, 0},
    };
    // Integer results of 10 + e * 80 / 60, where e is the time observed so far: e = 5 gives 16 and
    // e = 55 gives 83. The percentage is not steadily rising over the whole run: it drops from 60
    // to 10 when the observation opens and from 83 to 80 at scoring.
    const std::uint8_t pcts[] = {10, 16, 23, 30, 36, 43, 50, 56, 63, 70, 76, 83};
    // Each is elapsed * (100 - pct) / pct, rounded down, with elapsed counted from the start of
    // the job: 2 * 90 / 10 = 18, then 7 * 84 / 16 = 36. It climbs at first because the percentage
    // starts again from 10. The scoring event follows the same rule: 62 * 20 / 80 = 15.
    const std::uint64_t etas[] = {18, 36, 40, 39, 39, 35, 32, 29, 24, 20, 16, 11};
    for (std::size_t k = 0; k < 12; ++k) expected.push_back({3, "phase_3", pcts[k], 2 + 5 * k, etas[k]});
    expected.push_back({4, "chip_health_scoring", 80, 62, 15});
    expected.push_back({5, "report_generation", 100, 63, 0});
    expected.push_back({255, "completed", 100, 63, 0});
    expect_events(events, expected, id);
    // Index 4 is the second observation event, after the three phase events and the one at 0 of 60
    // seconds.
    EXPECT_EQ(events[4].detail,
              "Timed observation 5/60s complete; final report will be generated from runtime state at the end of "
              "the window");
    EXPECT_EQ(events.back().detail, "Test completed successfully");

    ASSERT_EQ(calls.size(), 1U);
    // The builder is told the time since the job started, not the length of the window: 2 s of
    // opening phases, 60 s of observation and 1 s of scoring.
    EXPECT_EQ(calls[0], std::make_pair(id, std::uint64_t{63}));

    auto done = service->get(id);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, bd::RunStatus::Completed);
    EXPECT_EQ(done->phase, "completed");
    EXPECT_EQ(done->message, "Test completed successfully");
    EXPECT_EQ(done->progress_pct, 100);
    EXPECT_EQ(done->elapsed_s, 63U);
    EXPECT_EQ(done->completed_at, WALL_START + 63);
    ASSERT_TRUE(done->report);
    EXPECT_EQ(done->report->observed_seconds, 63U);
    EXPECT_EQ(done->report->grade, "A");
    EXPECT_FALSE(done->error);
}

TEST_F(DiagnosticsTest, RegistryFollowsTheObservationAndCancelEndsIt) {
    auto rx = channel.first.subscribe();
    const Uuid id = start(seconds(60), succeeding());
    // Lets the job send its first event and wait on its first timer before time moves; the 14
    // seconds are then counted from the start of the job.
    clock->run_until_idle();
    clock->advance(seconds(14));

    auto mid = service->get(id);
    ASSERT_TRUE(mid);
    EXPECT_EQ(mid->phase, "mining_performance");
    // Observation events fall at 2, 7 and 12 s, so at 14 s the entry still shows the one from 12
    // s: 10 s observed, 10 + 10 * 80 / 60 = 23. The entry also keeps the phase name
    // mining_performance, where the event itself says phase_3.
    EXPECT_EQ(mid->progress_pct, 23);
    EXPECT_EQ(mid->elapsed_s, 12U);
    EXPECT_EQ(mid->message,
              "Timed observation 10/60s complete; final report will be generated from runtime state at the end of "
              "the window");

    EXPECT_TRUE(service->cancel(id));
    clock->run_until_idle();
    const auto events = drain(rx);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().phase_name, "cancelled");
    // The cancel takes effect at once, at 14 s, without waiting for the next observation at 17 s.
    EXPECT_EQ(events.back().elapsed_s, 14U);
    EXPECT_TRUE(calls.empty());
}

TEST_F(DiagnosticsTest, CancelInPhaseOneEndsTheJobCancelled) {
    auto rx = channel.first.subscribe();
    const Uuid id = start(seconds(60), succeeding());
    clock->run_until_idle();
    // Running until idle does not move the clock, so the job is still in phase 1 at second 0. That
    // is why the final event has 0 elapsed and completed_at equals the start time.
    EXPECT_TRUE(service->cancel(id));
    clock->run_until_idle();

    const auto events = drain(rx);
    expect_events(events, {{1, "system_identification", 20, 0, 0}, {255, "cancelled", 0, 0, 0}}, id);
    EXPECT_EQ(events.back().detail, "Test cancelled by user");

    auto run = service->get(id);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, bd::RunStatus::Cancelled);
    EXPECT_EQ(run->phase, "cancelled");
    EXPECT_EQ(run->message, "Test cancelled by user");
    // The 20 percent already reported is put back to 0; a cancelled job does not keep its last
    // progress.
    EXPECT_EQ(run->progress_pct, 0);
    EXPECT_EQ(run->completed_at, WALL_START);
    EXPECT_FALSE(run->report);
    EXPECT_FALSE(run->error);
    EXPECT_TRUE(calls.empty());

    // The entry is still there, so cancel finds it, but an ended job stays as
    // it was; and with nothing running a new job may start.
    EXPECT_TRUE(service->cancel(id));
    clock->run_until_idle();
    EXPECT_TRUE(drain(rx).empty());
    EXPECT_EQ(service->get(id)->status, bd::RunStatus::Cancelled);
    EXPECT_TRUE(service->start_hashreport(seconds(60), seconds(5), succeeding()));
}

TEST_F(DiagnosticsTest, BuilderErrorFailsTheJobWithItsText) {
    const Uuid id = start(
        seconds(0), [](const Uuid&, std::uint64_t) -> std::expected<bd::HashReportArtifact, bd::DiagnosticsError> {
            // The builder's error becomes the job's outcome: its text must appear unchanged in the
            // final event's detail and in both message and error of the entry.
            return std::unexpected(bd::DiagnosticsError::io(brovand_hal::OsError::from_errno(ENOENT)));
        });
    const auto events = run_to_end();
    const std::string text = "I/O error: No such file or directory (os error 2)";
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().phase, 255);
    EXPECT_EQ(events.back().phase_name, "failed");
    EXPECT_EQ(events.back().progress_pct, 0);
    EXPECT_EQ(events.back().detail, text);

    auto run = service->get(id);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, bd::RunStatus::Failed);
    EXPECT_EQ(run->phase, "failed");
    EXPECT_EQ(run->progress_pct, 0);
    EXPECT_EQ(run->message, text);
    EXPECT_EQ(run->error, text);
    EXPECT_FALSE(run->report);
    // A zero window skips the observation: phases take 1 + 1 + 0 + 1 s.
    EXPECT_EQ(run->elapsed_s, 3U);
}

TEST_F(DiagnosticsTest, CancelDuringReportGenerationIsIgnored) {
    bd::ReportBuilder inner = succeeding();
    // The builder cancels through the id it is given, because the outer id has no value until
    // start returns.
    const Uuid id = start(seconds(0), [this, inner](const Uuid& test_id, std::uint64_t elapsed) {
        // Cancel reports only that the entry exists, so it returns true even though the job is
        // past the point of being stopped. The builder calls back into the service here, so cancel
        // must be callable while a builder is running.
        EXPECT_TRUE(service->cancel(test_id));
        return inner(test_id, elapsed);
    });
    const auto events = run_to_end();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().phase_name, "completed");
    EXPECT_EQ(service->get(id)->status, bd::RunStatus::Completed);
}

TEST_F(DiagnosticsTest, OnlyOneHashReportRunsAtATime) {
    const Uuid first = start(seconds(60), succeeding());
    auto second = service->start_hashreport(seconds(60), seconds(5), succeeding());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), bd::DiagnosticsError::Kind::AlreadyRunning);
    EXPECT_EQ(second.error().to_string(), "a test of type HashReport is already running");

    EXPECT_TRUE(service->cancel(first));
    // Gives the job a chance to reach its cancelled end, which frees the place for the next start.
    clock->run_until_idle();
    EXPECT_TRUE(service->start_hashreport(seconds(60), seconds(5), succeeding()));
}

TEST_F(DiagnosticsTest, ConcurrentStartsGiveExactlyOneJob) {
    constexpr int STARTERS = 8;
    // Holds each thread until all eight have arrived, so that the starts overlap as closely as
    // possible.
    std::latch go(STARTERS);
    std::mutex results_mutex;
    std::vector<std::expected<Uuid, bd::DiagnosticsError>> results;
    {
        // The jthreads join when this inner block ends, so the results can be read below without
        // the lock. The context is never run in this test, so the job that won stays running and
        // cannot make room for a second.
        std::vector<std::jthread> threads;
        for (int i = 0; i < STARTERS; ++i) {
            threads.emplace_back([&] {
                go.arrive_and_wait();
                auto r = service->start_hashreport(seconds(60), seconds(5), succeeding());
                std::lock_guard lock(results_mutex);
                results.push_back(std::move(r));
            });
        }
    }
    int started = 0;
    for (const auto& r : results) {
        if (r) {
            ++started;
        } else {
            EXPECT_EQ(r.error().kind(), bd::DiagnosticsError::Kind::AlreadyRunning);
        }
    }
    EXPECT_EQ(started, 1);
}

TEST_F(DiagnosticsTest, EleventhFinishedJobEvictsTheFirst) {
    std::vector<Uuid> finished;
    for (int i = 0; i < 10; ++i) {
        finished.push_back(start(seconds(0), succeeding()));
        run_to_end();
    }
    // A running job is kept beside the ten finished ones.
    const Uuid running = start(seconds(0), succeeding());
    // Eleven entries exist at this point. The limit of ten counts finished jobs only, so starting
    // a job evicts nothing.
    for (const Uuid& id : finished) EXPECT_TRUE(service->get(id));
    EXPECT_EQ(service->get(running)->status, bd::RunStatus::Running);

    run_to_end();
    // Once the eleventh job finishes, the oldest finished one goes. Its id then behaves like one
    // never issued: get finds nothing and cancel returns false.
    EXPECT_FALSE(service->get(finished[0]));
    EXPECT_FALSE(service->cancel(finished[0]));
    for (std::size_t i = 1; i < finished.size(); ++i) EXPECT_TRUE(service->get(finished[i]));
    EXPECT_EQ(service->get(running)->status, bd::RunStatus::Completed);

    const Uuid never_issued = Uuid::new_v4();
    EXPECT_FALSE(service->get(never_issued));
    EXPECT_FALSE(service->cancel(never_issued));
}

TEST(DiagnosticsTexts, ErrorDisplays) {
    const Uuid id = *Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    struct Case {
        bd::DiagnosticsError error;
        std::string text;
    };
    const Case cases[] = {
        {bd::DiagnosticsError::test_not_found(id), "test not found: 0f8fad5b-d9cb-469f-a165-70867728950e"},
        {bd::DiagnosticsError::already_running("HashReport"), "a test of type HashReport is already running"},
        {bd::DiagnosticsError::asic(brovand_asic::AsicError::no_chips_detected(2)),
         "ASIC error: no chips detected on chain 2"},
        {bd::DiagnosticsError::subprocess("exit 1"), "subprocess error: exit 1"},
        {bd::DiagnosticsError::report_generation("no chains"), "report generation error: no chains"},
        {bd::DiagnosticsError::io(brovand_hal::OsError::from_errno(EACCES)),
         "I/O error: Permission denied (os error 13)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.to_string(), c.text);
    }
}

TEST(DiagnosticsTexts, ProgressJsonKeysInOrder) {
    bd::DiagnosticProgress event;
    // Given in upper case to show that parsing accepts it and that output is lower case. The
    // event's type and test type are left unset, so the JSON below also fixes their defaults.
    event.test_id = *Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
    event.elapsed_s = 7;
    event.eta_s = 36;
    event.phase_name = "phase_3";
    event.detail = "Timed \"observation\"";
    event.phase = 3;
    event.progress_pct = 16;
    // Compared as one string, so key order and spacing are part of the check, as is the escaping
    // of the quotes in the detail.
    EXPECT_EQ(event.to_json(),
              R"({"type":"diagnostic_progress","test_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
              R"("test_type":"HashReport","phase":3,"phase_name":"phase_3","progress_pct":16,"elapsed_s":7,)"
              R"("eta_s":36,"detail":"Timed \"observation\""})");
}

}  // namespace
