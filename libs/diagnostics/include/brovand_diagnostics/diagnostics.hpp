#pragma once
// Timed diagnostic jobs run in the background of the daemon, with their status
// kept for the management API. The one job that runs is the HashReport job:
// the miner keeps mining through an observation window while the job reports
// live progress, then a report builder supplied by the API turns the runtime
// state at the end of the window into the final report.
//
// The registry keeps every running job and the ten most recently finished
// ones. Progress goes out on a broadcast channel that the creator of the
// service owns; the WebSocket live stream subscribes to it.

#include <brovand_asic/error.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/broadcast.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/uuid.hpp>
#include <brovand_diagnostics/artifact.hpp>
#include <brovand_hal/error.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace brovand_diagnostics {

using brovand_common::Uuid;

enum class TestType : std::uint8_t {
    HashReport = 0,
    ChipHealth = 1,
    BoardHealth = 2,
    NetworkTest = 3,
    PsuProbe = 4,
    FpgaStatus = 5,
    AsicCommTest = 6,
    I2cScan = 7,
};

// "HashReport", "ChipHealth", ...: the name messages and events carry.
[[nodiscard]] std::string_view test_type_name(TestType type);

enum class RunStatus : std::uint8_t {
    Running = 0,
    Completed = 1,
    Failed = 2,
    Cancelled = 3,
};

// "running", "completed", "failed", "cancelled".
[[nodiscard]] std::string_view run_status_name(RunStatus status);

class DiagnosticsError {
public:
    enum class Kind : std::uint8_t { TestNotFound, AlreadyRunning, Hal, Asic, Subprocess, ReportGeneration, Io };

    [[nodiscard]] static DiagnosticsError test_not_found(Uuid id) { return DiagnosticsError(Kind::TestNotFound, id); }
    // `test_type` is the type's name, such as "HashReport".
    [[nodiscard]] static DiagnosticsError already_running(std::string test_type) {
        return DiagnosticsError(Kind::AlreadyRunning, std::move(test_type));
    }
    [[nodiscard]] static DiagnosticsError hal(brovand_hal::HalError error) {
        return DiagnosticsError(Kind::Hal, std::move(error));
    }
    [[nodiscard]] static DiagnosticsError asic(brovand_asic::AsicError error) {
        return DiagnosticsError(Kind::Asic, std::move(error));
    }
    [[nodiscard]] static DiagnosticsError subprocess(std::string text) {
        return DiagnosticsError(Kind::Subprocess, std::move(text));
    }
    [[nodiscard]] static DiagnosticsError report_generation(std::string text) {
        return DiagnosticsError(Kind::ReportGeneration, std::move(text));
    }
    [[nodiscard]] static DiagnosticsError io(brovand_hal::OsError error) {
        return DiagnosticsError(Kind::Io, std::move(error));
    }

    [[nodiscard]] Kind kind() const { return m_kind; }
    // "test not found: <uuid>", "a test of type HashReport is already
    // running", "HAL error: ...", "ASIC error: ...", "subprocess error: ...",
    // "report generation error: ...", "I/O error: ...".
    [[nodiscard]] std::string to_string() const;

private:
    using Payload =
        std::variant<Uuid, std::string, brovand_hal::HalError, brovand_asic::AsicError, brovand_hal::OsError>;
    DiagnosticsError(Kind kind, Payload payload) : m_kind(kind), m_payload(std::move(payload)) {}

    Kind m_kind;
    Payload m_payload;
};

// One live progress event of a job.
struct DiagnosticProgress {
    Uuid test_id;
    std::uint64_t elapsed_s = 0;
    std::uint64_t eta_s = 0;
    std::string event_type = "diagnostic_progress";
    std::string phase_name;
    std::string detail;
    // 1 to 5 while running; FINAL_PHASE for the completed, failed or
    // cancelled event.
    std::uint8_t phase = 0;
    std::uint8_t progress_pct = 0;
    TestType test_type = TestType::HashReport;

    static constexpr std::uint8_t FINAL_PHASE = 255;

    // The live-stream form: {"type","test_id","test_type","phase",
    // "phase_name","progress_pct","elapsed_s","eta_s","detail"} in that order.
    [[nodiscard]] std::string to_json() const;

    friend bool operator==(const DiagnosticProgress&, const DiagnosticProgress&) = default;
};

using ProgressSender = brovand_common::sync::broadcast::Sender<DiagnosticProgress>;

// The registry entry of one job.
struct DiagnosticRun {
    Uuid test_id;
    TestType test_type = TestType::HashReport;
    RunStatus status = RunStatus::Running;
    std::string phase;
    std::string message;
    std::uint8_t progress_pct = 0;
    // Seconds since the Unix epoch (0 when the wall clock reads before it).
    std::uint64_t created_at = 0;
    std::optional<std::uint64_t> completed_at;
    // Whole seconds since the run started, as of the last update.
    std::uint64_t elapsed_s = 0;
    // Present only when completed.
    std::optional<HashReportArtifact> report;
    // Present only when failed.
    std::optional<std::string> error;
    // Shared with the run task; cancelling it asks the run to stop.
    brovand_common::sync::CancellationToken cancel;
};

// Builds the final report of a job from the test id and the whole seconds
// the run has lasted. It runs on the blocking pool, so it may read files and
// write the stored report.
using ReportBuilder =
    std::function<std::expected<HashReportArtifact, DiagnosticsError>(const Uuid& test_id, std::uint64_t elapsed_s)>;

namespace detail {

struct Runs {
    std::mutex mutex;
    std::unordered_map<Uuid, DiagnosticRun> map;
};

struct Recent {
    std::mutex mutex;
    std::deque<Uuid> ids;  // oldest first
};

}  // namespace detail

inline constexpr std::size_t MAX_RECENT = 10;

// Everything one run task holds: its own clones of the shared registry,
// recent queue and progress channel, so it outlives the service.
struct RunContext {
    Uuid test_id;
    brovand_common::clock::Duration window{};
    brovand_common::clock::Duration progress_interval{};
    ReportBuilder builder;
    std::shared_ptr<detail::Runs> runs;
    std::shared_ptr<detail::Recent> recent;
    ProgressSender progress_tx;
    std::size_t max_recent = MAX_RECENT;
    brovand_common::sync::CancellationToken cancel;
    std::shared_ptr<brovand_common::clock::Clock> clock;
};

// The body of a HashReport job's task: five phases, the timed observation in
// the third, then the builder. Spawned by start_hashreport.
[[nodiscard]] brovand_common::runtime::Task<void> run_diagnostic(RunContext ctx);

class DiagnosticsService {
public:
    // Jobs are spawned into `tasks`, which the creator owns: dropping the
    // service leaves them running. Time comes from `clock`.
    DiagnosticsService(ProgressSender progress_tx, std::shared_ptr<brovand_common::runtime::TaskScope> tasks,
                       std::shared_ptr<brovand_common::clock::Clock> clock);

    [[nodiscard]] static std::shared_ptr<DiagnosticsService> create(
        ProgressSender progress_tx, std::shared_ptr<brovand_common::runtime::TaskScope> tasks,
        std::shared_ptr<brovand_common::clock::Clock> clock);

    // Starts a HashReport job observing for `window`, reporting every
    // `progress_interval`. Fails with AlreadyRunning while one is running.
    [[nodiscard]] std::expected<Uuid, DiagnosticsError> start_hashreport(
        brovand_common::clock::Duration window, brovand_common::clock::Duration progress_interval,
        ReportBuilder builder);

    // Whether the job is in the registry; if so its token is cancelled (which
    // changes nothing once the job has ended).
    bool cancel(const Uuid& test_id) const;

    [[nodiscard]] std::optional<DiagnosticRun> get(const Uuid& test_id) const;

    [[nodiscard]] const ProgressSender& progress_tx() const { return m_progress_tx; }
    [[nodiscard]] std::size_t max_recent() const { return m_max_recent; }

private:
    std::shared_ptr<detail::Runs> m_runs;
    std::shared_ptr<detail::Recent> m_recent;
    ProgressSender m_progress_tx;
    std::size_t m_max_recent = MAX_RECENT;
    std::shared_ptr<brovand_common::runtime::TaskScope> m_tasks;
    std::shared_ptr<brovand_common::clock::Clock> m_clock;
};

}  // namespace brovand_diagnostics
