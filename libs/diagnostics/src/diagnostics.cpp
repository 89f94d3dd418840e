/*
 * Runs a timed hash report job as a coroutine and keeps a registry of runs that callers can query
 * and cancel. start_hashreport puts a Running entry in the registry under its lock, then spawns
 * run_diagnostic, which walks its phases, sends progress events, mirrors its state into the entry
 * and hands the final build to a blocking call. Cancelling just sets a token, which the job
 * notices between steps. Completed, failed and cancelled jobs all pass through mark_finished and
 * then remember_finished, which limits how many finished runs stay in the registry.
 */
#include <brovand_diagnostics/diagnostics.hpp>

#include <brovand_common/json.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/text.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

namespace brovand_diagnostics {

namespace {

namespace rt = brovand_common::runtime;
using brovand_common::clock::Clock;
using brovand_common::clock::Duration;
using brovand_common::clock::Instant;
using brovand_common::sync::CancellationToken;

// Must equal the number of advance() calls in run_diagnostic, because the percentage and the time
// left are both worked out from it.
constexpr std::uint8_t TOTAL_PHASES = 5;
constexpr std::string_view CANCELLED_TEXT = "Test cancelled by user";
constexpr std::string_view COMPLETED_TEXT = "Test completed successfully";

// Drops the fraction, so 1.9 s gives 1. A negative span gives 0; without that check the unsigned
// cast would turn it into a huge number.
std::uint64_t whole_seconds(Duration d) {
    if (d.count() <= 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Used for the created and completed stamps. Elapsed times come from clock.now() instead, so a
// wall clock change does not alter them.
std::uint64_t unix_seconds(const Clock& clock) {
    return whole_seconds(clock.wall_now().time_since_epoch());
}

// The builtin returns true on overflow and leaves a wrapped value in out, so the maximum is
// returned in its place. A percentage built on a wrapped product could fall back while time moves
// on.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
    return out;
}

// Progress on entering each phase; owned by the run task.
class ProgressTracker {
public:
    // Keeps a pointer to ctx, so the context must outlive the tracker. Elapsed time counts from
    // this construction.
    explicit ProgressTracker(const RunContext& ctx) : m_ctx(&ctx), m_start(ctx.clock->now()) {}

    // Counts the phase first, so n is at least 1 when it divides below. Entering phase 3 after 4 s
    // gives 60 percent, and with 2 phases left the estimate is (4 / 3) * 2 = 2 s, since the
    // average per phase is cut to whole seconds before it is multiplied.
    void advance(std::string_view phase_name, std::string_view detail) {
        m_done = static_cast<std::uint8_t>(m_done + 1);
        const std::uint64_t n = m_done;
        const std::uint64_t elapsed = elapsed_s();
        const std::uint64_t pct = std::min<std::uint64_t>(n * 100 / TOTAL_PHASES, 100);
        const std::uint64_t remaining = n > TOTAL_PHASES ? 0 : TOTAL_PHASES - n;
        const std::uint64_t eta = (elapsed / n) * remaining;
        send(m_done, std::string(phase_name), std::string(detail), static_cast<std::uint8_t>(pct), elapsed, eta);
    }

    // Leaves the phase count alone: the caller names the phase, which lets the closing events
    // carry FINAL_PHASE and the observation loop repeat its own number.
    void send(std::uint8_t phase, std::string phase_name, std::string detail, std::uint8_t pct,
              std::uint64_t elapsed, std::uint64_t eta) const {
        DiagnosticProgress event;
        event.test_id = m_ctx->test_id;
        event.elapsed_s = elapsed;
        event.eta_s = eta;
        event.phase_name = std::move(phase_name);
        event.detail = std::move(detail);
        event.phase = phase;
        event.progress_pct = pct;
        event.test_type = TestType::HashReport;
        // With no subscriber the event is simply dropped.
        (void)m_ctx->progress_tx.send(std::move(event));
    }

    [[nodiscard]] std::uint64_t elapsed_s() const { return whole_seconds(m_ctx->clock->now() - m_start); }
    [[nodiscard]] std::uint8_t phases_done() const { return m_done; }

private:
    const RunContext* m_ctx;
    Instant m_start;
    // Counts phases entered, the current one included, so it reads 3 throughout the observation
    // loop.
    std::uint8_t m_done = 0;
};

// Changes the progress fields and leaves the status as it is. An id that is not in the registry is
// skipped without an error.
void update_run_status(const RunContext& ctx, std::string_view phase, std::string_view message, std::uint8_t pct,
                       std::uint64_t elapsed) {
    std::lock_guard lock(ctx.runs->mutex);
    auto it = ctx.runs->map.find(ctx.test_id);
    if (it == ctx.runs->map.end()) return;
    it->second.phase = phase;
    it->second.message = message;
    it->second.progress_pct = pct;
    it->second.elapsed_s = elapsed;
}

// The closing values of a run. A completed run carries a report, a failed one an error text, and a
// cancelled one neither.
struct Outcome {
    RunStatus status;
    std::string message;
    std::uint8_t pct;
    std::optional<HashReportArtifact> report;
    std::optional<std::string> error;
};

// Sets all closing fields under one lock, so get() cannot return a half-finished run. Moving the
// status away from Running is also what lets start_hashreport accept the next job.
void mark_finished(const RunContext& ctx, Outcome outcome, std::uint64_t elapsed) {
    const std::uint64_t now = unix_seconds(*ctx.clock);
    std::lock_guard lock(ctx.runs->mutex);
    auto it = ctx.runs->map.find(ctx.test_id);
    if (it == ctx.runs->map.end()) return;
    DiagnosticRun& run = it->second;
    run.status = outcome.status;
    run.phase = run_status_name(outcome.status);
    run.message = std::move(outcome.message);
    run.progress_pct = outcome.pct;
    run.elapsed_s = elapsed;
    run.completed_at = now;
    run.report = std::move(outcome.report);
    run.error = std::move(outcome.error);
}

// The recent lock is let go before the registry lock is taken: the run never
// holds both.
void remember_finished(const RunContext& ctx) {
    // Carries the chosen id out of the first lock scope, so the erase can happen under the other
    // lock.
    std::optional<Uuid> evicted;
    {
        std::lock_guard lock(ctx.recent->mutex);
        ctx.recent->ids.push_back(ctx.test_id);
        // One id is added per finished run, so dropping one restores the limit. With a limit of 2
        // and a, b held, adding c drops a. With a limit of 0 the run drops itself. A running job
        // is not in this list and so cannot be evicted.
        if (ctx.recent->ids.size() > ctx.max_recent) {
            evicted = ctx.recent->ids.front();
            ctx.recent->ids.pop_front();
        }
    }
    if (!evicted) return;
    std::lock_guard lock(ctx.runs->mutex);
    ctx.runs->map.erase(*evicted);
}

// True when the wait ran its full length, false when the job was cancelled.
rt::Task<bool> wait_or_cancel(std::shared_ptr<Clock> clock, CancellationToken cancel, Duration duration) {
    // The index tells which argument finished first, so the sleep has to stay in first place for 0
    // to mean a full wait.
    auto first = co_await rt::select(clock->sleep(duration), cancel.cancelled());
    co_return first.index() == 0;
}

// Ends a cancelled job; the caller must co_return right after it. mark_finished has to come before
// remember_finished, which may erase this very entry.
void cancel_path(const RunContext& ctx, const ProgressTracker& tracker) {
    const std::uint64_t elapsed = tracker.elapsed_s();
    tracker.send(DiagnosticProgress::FINAL_PHASE, "cancelled", std::string(CANCELLED_TEXT), 0, elapsed, 0);
    mark_finished(ctx, Outcome{RunStatus::Cancelled, std::string(CANCELLED_TEXT), 0, std::nullopt, std::nullopt},
                  elapsed);
    remember_finished(ctx);
}

// The caller caps shown at total, so the text reads for example 30/600s and does not run past the
// window.
std::string observation_message(std::uint64_t shown, std::uint64_t total) {
    return "Timed observation " + std::to_string(shown) + "/" + std::to_string(total) +
           "s complete; final report will be generated from runtime state at the end of the window";
}

}  // namespace

// The switch has no default label, so a compiler can warn when an enumerator is added without a
// name. The return after it covers values outside the enumeration.
std::string_view test_type_name(TestType type) {
    switch (type) {
        case TestType::HashReport: return "HashReport";
        case TestType::ChipHealth: return "ChipHealth";
        case TestType::BoardHealth: return "BoardHealth";
        case TestType::NetworkTest: return "NetworkTest";
        case TestType::PsuProbe: return "PsuProbe";
        case TestType::FpgaStatus: return "FpgaStatus";
        case TestType::AsicCommTest: return "AsicCommTest";
        case TestType::I2cScan: return "I2cScan";
    }
    return "HashReport";
}

// mark_finished also stores this name as the phase of a finished run, so a change here shows up in
// two fields.
std::string_view run_status_name(RunStatus status) {
    switch (status) {
        case RunStatus::Running: return "running";
        case RunStatus::Completed: return "completed";
        case RunStatus::Failed: return "failed";
        case RunStatus::Cancelled: return "cancelled";
    }
    return "running";
}

// Several kinds share a string payload, so the kind selects the wording. Each kind must be built
// with the payload type read here, as std::get throws on a mismatch.
std::string DiagnosticsError::to_string() const {
    switch (m_kind) {
        case Kind::TestNotFound: return "test not found: " + std::get<Uuid>(m_payload).hyphenated();
        case Kind::AlreadyRunning:
            return "a test of type " + std::get<std::string>(m_payload) + " is already running";
        case Kind::Hal: return "HAL error: " + std::get<brovand_hal::HalError>(m_payload).to_string();
        case Kind::Asic: return "ASIC error: " + std::get<brovand_asic::AsicError>(m_payload).to_string();
        case Kind::Subprocess: return "subprocess error: " + std::get<std::string>(m_payload);
        case Kind::ReportGeneration: return "report generation error: " + std::get<std::string>(m_payload);
        case Kind::Io: return "I/O error: " + std::get<brovand_hal::OsError>(m_payload).to_string();
    }
    return {};
}

std::string DiagnosticProgress::to_json() const {
    std::string out;
    // Room for a usual event in one allocation; a longer detail text still makes the string grow.
    out.reserve(256);
    brovand_common::json::Writer w(out);
    w.begin_object();
    w.member("type", event_type);
    w.member("test_id", test_id.hyphenated());
    w.member("test_type", test_type_name(test_type));
    w.member("phase", phase);
    w.member("phase_name", phase_name);
    w.member("progress_pct", progress_pct);
    w.member("elapsed_s", elapsed_s);
    w.member("eta_s", eta_s);
    w.member("detail", detail);
    w.end_object();
    return out;
}

// The context is taken by value so that it lives in the coroutine frame across suspensions, where
// the tracker can keep pointing at it.
rt::Task<void> run_diagnostic(RunContext ctx) {
    ProgressTracker tracker(ctx);

    tracker.advance("system_identification", "Capturing miner identity and runtime topology");
    // Percentages in the registry are chosen so that they do not step back: 5, 10, then 10 to 90
    // during the observation, 92, 97 and 100 on success.
    update_run_status(ctx, "system_identification", "Capturing miner identity and runtime topology", 5, 0);
    if (!co_await wait_or_cancel(ctx.clock, ctx.cancel, std::chrono::seconds(1))) {
        cancel_path(ctx, tracker);
        co_return;
    }

    tracker.advance("baseline_capture", "Recording baseline temps, fans, and errors");
    update_run_status(ctx, "baseline_capture", "Recording baseline temps, fans, and errors", 10, tracker.elapsed_s());
    if (!co_await wait_or_cancel(ctx.clock, ctx.cancel, std::chrono::seconds(1))) {
        cancel_path(ctx, tracker);
        co_return;
    }

    tracker.advance("mining_performance", "Timed mining observation is in progress");
    // The window starts here and not at job start, so the waits of the first two phases do not
    // shorten it. The elapsed time reported still includes them.
    const Instant window_start = ctx.clock->now();
    // Used as a divisor below, and a window shorter than one second would otherwise round to 0.
    const std::uint64_t total_s = std::max<std::uint64_t>(whole_seconds(ctx.window), 1);
    const std::string phase_label = "phase_" + std::to_string(tracker.phases_done());
    for (;;) {
        const Duration e = ctx.clock->now() - window_start;
        // A zero or negative window leaves at once without an observation event. A cancel that
        // arrives as the window closes is left to the wait of the next phase.
        if (e >= ctx.window) break;
        if (ctx.cancel.is_cancelled()) {
            cancel_path(ctx, tracker);
            co_return;
        }
        const std::uint64_t e_s = whole_seconds(e);
        std::string message = observation_message(std::min(e_s, total_s), total_s);
        // Maps the window onto 10 to 90. For a 600 s window at 150 s this is 10 + 150 * 80 / 600 =
        // 30. Multiplying first matters, as 150 / 600 in whole numbers would be 0.
        const std::uint64_t pct = 10 + std::min<std::uint64_t>(saturating_mul(e_s, 80) / total_s, 80);
        const std::uint64_t elapsed = tracker.elapsed_s();
        const double elapsed_f = static_cast<double>(elapsed);
        // Projects the total from the share done: 152 s elapsed at 30 percent gives about 507 s in
        // all and 355 s left. The percentage is at least 10 here, so the division is defined.
        const double eta_f = std::max(elapsed_f * 100.0 / static_cast<double>(pct) - elapsed_f, 0.0);
        const auto eta = brovand_common::num::saturating_cast<std::uint64_t>(eta_f);
        tracker.send(tracker.phases_done(), phase_label, message, static_cast<std::uint8_t>(pct), elapsed, eta);
        update_run_status(ctx, "mining_performance", message, static_cast<std::uint8_t>(pct), elapsed);
        // The window is checked between waits, so the last one may run past its end: a 10 s window
        // with a 4 s interval is left at 12 s.
        if (!co_await wait_or_cancel(ctx.clock, ctx.cancel, ctx.progress_interval)) {
            cancel_path(ctx, tracker);
            co_return;
        }
    }

    tracker.advance("chip_health_scoring", "Summarizing timed observations into per-board health output");
    update_run_status(ctx, "chip_health_scoring", "Summarizing timed observations into per-board health output", 92,
                      tracker.elapsed_s());
    if (!co_await wait_or_cancel(ctx.clock, ctx.cancel, std::chrono::seconds(1))) {
        cancel_path(ctx, tracker);
        co_return;
    }

    tracker.advance("report_generation", "Persisting final diagnostic artifacts");
    update_run_status(ctx, "report_generation", "Persisting final diagnostic artifacts", 97, tracker.elapsed_s());

    // From here on a cancel request no longer stops the job. The builder
    // reads state and writes the stored report, so it runs off the reactor.
    const std::uint64_t built_at = tracker.elapsed_s();
    // The job owns copies of all it uses and holds no reference into this coroutine. The time is
    // fixed before the build begins, so the report does not count its own building.
    auto job = [builder = ctx.builder, id = ctx.test_id, built_at] { return builder(id, built_at); };
    rt::JoinResult<std::expected<HashReportArtifact, DiagnosticsError>> joined =
        co_await rt::run_blocking(std::move(job));
    // There are two layers of failure. If the blocking job itself did not deliver a result, that
    // error is wrapped as a report generation error; an error returned by the builder passes
    // through unchanged.
    std::expected<HashReportArtifact, DiagnosticsError> built =
        joined ? std::move(*joined)
               : std::unexpected(DiagnosticsError::report_generation(joined.error().to_error().display_chain()));

    // Read again so that the closing event and the registry include the time the build took.
    const std::uint64_t elapsed = tracker.elapsed_s();
    if (built) {
        tracker.send(DiagnosticProgress::FINAL_PHASE, "completed", std::string(COMPLETED_TEXT), 100, elapsed, 0);
        mark_finished(ctx,
                      Outcome{RunStatus::Completed, std::string(COMPLETED_TEXT), 100, std::move(*built), std::nullopt},
                      elapsed);
    } else {
        std::string text = built.error().to_string();
        tracker.send(DiagnosticProgress::FINAL_PHASE, "failed", text, 0, elapsed, 0);
        mark_finished(ctx, Outcome{RunStatus::Failed, text, 0, std::nullopt, text}, elapsed);
    }
    remember_finished(ctx);
}

// The registry and the recent list are held by shared pointers, which each job's context copies,
// so a job can still finish its bookkeeping after the service is gone.
DiagnosticsService::DiagnosticsService(ProgressSender progress_tx, std::shared_ptr<rt::TaskScope> tasks,
                                       std::shared_ptr<Clock> clock)
    : m_runs(std::make_shared<detail::Runs>()),
      m_recent(std::make_shared<detail::Recent>()),
      m_progress_tx(std::move(progress_tx)),
      m_tasks(std::move(tasks)),
      m_clock(std::move(clock)) {}

std::shared_ptr<DiagnosticsService> DiagnosticsService::create(ProgressSender progress_tx,
                                                               std::shared_ptr<rt::TaskScope> tasks,
                                                               std::shared_ptr<Clock> clock) {
    return std::make_shared<DiagnosticsService>(std::move(progress_tx), std::move(tasks), std::move(clock));
}

// Returns the id as soon as the job is spawned, without waiting for it. A refused start leaves the
// registry unchanged.
std::expected<Uuid, DiagnosticsError> DiagnosticsService::start_hashreport(Duration window, Duration progress_interval,
                                                                           ReportBuilder builder) {
    const Uuid test_id = Uuid::new_v4();
    // Given to both the registry entry and the job, so that cancel() can reach the job by way of
    // the entry.
    CancellationToken token;
    const std::uint64_t created_at = unix_seconds(*m_clock);
    {
        // One lock across the check and the insert: two starts racing each
        // other cannot both see no running job.
        std::lock_guard lock(m_runs->mutex);
        // A job that was asked to cancel still counts as running until it reaches mark_finished,
        // so a start made in between is refused.
        for (const auto& [id, run] : m_runs->map) {
            if (run.test_type == TestType::HashReport && run.status == RunStatus::Running) {
                return std::unexpected(
                    DiagnosticsError::already_running(std::string(test_type_name(TestType::HashReport))));
            }
        }
        // The entry must be in the map before the job is spawned, because the status updates skip
        // an id they cannot find.
        DiagnosticRun run;
        run.test_id = test_id;
        run.test_type = TestType::HashReport;
        run.status = RunStatus::Running;
        run.phase = "queued";
        run.message = "Diagnostic job created";
        run.created_at = created_at;
        run.cancel = token;
        m_runs->map.emplace(test_id, std::move(run));
    }

    RunContext ctx{
        .test_id = test_id,
        .window = window,
        .progress_interval = progress_interval,
        .builder = std::move(builder),
        .runs = m_runs,
        .recent = m_recent,
        .progress_tx = m_progress_tx,
        .max_recent = m_max_recent,
        .cancel = token,
        .clock = m_clock,
    };
    (void)m_tasks->spawn(run_diagnostic(std::move(ctx)));
    return test_id;
}

// True means the id is known, not that the job stopped. It is also returned for a finished run,
// and for one already building its report, which then ends as completed or failed.
bool DiagnosticsService::cancel(const Uuid& test_id) const {
    std::lock_guard lock(m_runs->mutex);
    auto it = m_runs->map.find(test_id);
    if (it == m_runs->map.end()) return false;
    it->second.cancel.cancel();
    return true;
}

// Hands out a copy taken under the lock, so the caller can read it while the job goes on. A
// finished run that was evicted gives nothing.
std::optional<DiagnosticRun> DiagnosticsService::get(const Uuid& test_id) const {
    std::lock_guard lock(m_runs->mutex);
    auto it = m_runs->map.find(test_id);
    if (it == m_runs->map.end()) return std::nullopt;
    return it->second;
}

}  // namespace brovand_diagnostics
